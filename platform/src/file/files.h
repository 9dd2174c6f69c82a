// Inside the layer: how CreateFileW hands a device path to the area that
// serves it, and the helpers every FileObject uses for overlapped operations.
#pragma once

#include <string>
#include <string_view>

#include "kobject.h"
#include "vz/comname.h"
#include "win32/file.h"

namespace vz {

// Marks an overlapped operation as started: Internal = ERROR_IO_PENDING,
// InternalHigh = 0, and its event (if any) reset, as ReadFile/WriteFile/
// WaitCommEvent do before they start the operation.
void BeginOverlapped(OVERLAPPED* ov);

// Areas that serve a device namespace. Each returns a new handle or
// INVALID_HANDLE_VALUE with the last error set.
//   COM ports (comm area): number N of "\\.\COMn".
HANDLE OpenCommPort(unsigned number, DWORD access, DWORD flags);
// The number of the COM port that a name ("COMn", after any "\\.\") names:
// vz::ComPortNumber of vz/comname.h, the rule every program shares.
//   Named pipes (pipe area): NAME of "\\.\pipe\NAME", as UTF-8. Declared weak
//   so that a build without the pipe area still links; CreateFileW then
//   reports ERROR_FILE_NOT_FOUND for pipe paths.
HANDLE OpenNamedPipeClient(const std::string& name, DWORD access, DWORD flags, LPSECURITY_ATTRIBUTES sa)
    __attribute__((weak));

// Optional abilities of a FileObject, found by dynamic_cast.
class CancelTarget {
public:
    virtual ~CancelTarget() = default;
    // Cancels the operation that uses OV, or every pending one when OV is
    // null; false (ERROR_NOT_FOUND) when there was nothing to cancel.
    virtual BOOL CancelMatching(OVERLAPPED* ov) = 0;
};
class FlushTarget {
public:
    virtual ~FlushTarget() = default;
    virtual BOOL Flush() = 0;
};



// The calling thread's id as the layer's I/O cancellation keys it.
DWORD CurrentThreadKey();

} // namespace vz
