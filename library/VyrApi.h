// The library's exported operations, as a client program sees them.
#pragma once

#include "vyr_platform.h"

extern "C" {
// 0: the owner start-up succeeded in this process; 255: not started, failed,
// or this process is not the library's owner.
DWORD WINAPI VYR_ApiGetDLLInitStatus();
}
