// Inside the layer: starting programs, shared by CreateProcessW and the
// service control manager's record backend.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "win32/types.h"

namespace vz {

// The environment variable that tells a service process which record of the
// control manager it serves; children of that process do not inherit it.
constexpr const char* kServiceRecordVariable = "VYRZIDI_SERVICE_RECORD";

// The file NAME stands for, as CreateProcessW finds a program: '\' is '/';
// "X.exe" that does not exist is "X" in the same folder (and "X" without an
// extension may be "X.exe"); a name without a folder is looked for in the
// application's folder, the system directory and then PATH. ERROR_SUCCESS
// with PATH set, or ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND /
// ERROR_ACCESS_DENIED.
DWORD ResolveProgram(const std::string& name, std::string& path);

// The folder that holds the platform library ("the system directory").
std::string SystemDirectory();

// This process's environment as a child inherits it ("NAME=value" each).
std::vector<std::string> InheritedEnvironment();

// Win32 error code for an exec failure.
DWORD ErrorFromExec(int err);

} // namespace vz
