// The library's cross-process block, its lock flags, and this process's state.
#include "VyrShared.h"
#include "VyrProcessState.h"

// Windows: a global named section open only to the local system account
// and administrators, shared across logon sessions (the service runs in
// session 0). Linux: a block of the machine root's service account. Either
// way a process of another account gets the private block and stays
// passive.
VZ_SHARED_BLOCK(VYR_SHARED_STATE, SharedBlock, "VyrZidi_x64_SharedState")

VYR_PROCESS_STATE g_vyrState = {VYR_INIT_STATUS_NOT_STARTED};

namespace {
// Used only if the shared block cannot be had at all, so that the exports
// still answer instead of crashing the client. Its lock flags exclude only
// this process's threads.
VYR_SHARED_STATE g_privateBlock;

} // namespace

VYR_SHARED_STATE* VyrSharedState()
{
    VYR_SHARED_STATE* pShared = SharedBlock();
    return pShared ? pShared : &g_privateBlock;
}

BOOL VyrSharedStateJoined()
{
    return SharedBlock() != nullptr;
}

BOOL TakeLockFlag(volatile LONG* pFlag)
{
    for (int nTry = 1; nTry <= 30; ++nTry) {
        // The exchange alone: a plain read beside it would race with the
        // holder's release, and exchanging 1 into a held flag changes nothing.
        if (InterlockedExchange(pFlag, 1) == 0)
            return TRUE;
        // No sleep after the last try: the caller goes on at once.
        if (nTry < 30)
            Sleep(10);
    }
    return FALSE;
}

void ReleaseLockFlag(volatile LONG* pFlag, BOOL bTaken)
{
    if (bTaken)
        InterlockedExchange(pFlag, 0);
}

void ReleaseSharedState()
{
    if (SharedBlock())
        VZ_RELEASE_SHARED_BLOCK(SharedBlock);
}
