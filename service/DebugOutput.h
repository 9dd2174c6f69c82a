// The service's debug-trace sink. It holds no data of its own: the sink's
// state is process-wide, and the service opens no trace file, so every
// message is dropped unless a file has been opened.
#pragma once

#include "vyr_platform.h"

// Option bits of _opflags.
#define VYR_DBG_WRITE 0x2u     // write lines to the file (under the mutex)
#define VYR_DBG_NO_PREFIX 0x4u // no "tag (thread id): " prefix

extern HANDLE hDebugFile;
extern HANDLE hDebugFileMutex;
extern DWORD _opflags;
extern WCHAR _tcSoftware[256];

class CDebugOutput {
public:
    CDebugOutput() = default;
    void DebugMsg(const WCHAR* msg);
};
