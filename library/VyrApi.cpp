// The library's exported operations.
#include "VyrZidi.h"
#include "VyrProcessState.h"
#include "VyrShared.h"

extern "C" DWORD WINAPI VYR_ApiGetDLLInitStatus()
{
    VYR_API_LOCK();
    return g_vyrState.initStatus;
}
