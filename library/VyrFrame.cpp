// Load and unload of the library, and the owner start-up.
#include <new>

#include "VyrApp.h"
#include "VyrLink.h"
#include "VyrProcessState.h"
#include "VyrShared.h"

namespace {

const wchar_t kCallbackCountMutex[] = L"Mutex_VQ_CBCount";
const wchar_t kLastIntMutex[] = L"Mutex_VQ_LastInt";

// Full access for the local system account and administrators; wait and
// release for authenticated users, so that the service and programs of
// other accounts share the mutexes.
const wchar_t kMutexAccessList[] = L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100001;;;AU)";

// The owner's threads run this module's code for as long as the process
// lives; a client that unloads the library (the service does, at its stop)
// must not pull the code from under them. The module is pinned once they
// exist: a later FreeLibrary leaves it loaded.
void PinModule()
{
    HMODULE hSelf = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&DllMain)), &hSelf);
}

// The owner's start-up: the two shared mutexes (under the access list
// above) and the serial event thread; TRUE when all succeeded.
BOOL StartOwner()
{
    PSECURITY_DESCRIPTOR pDescriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kMutexAccessList, SDDL_REVISION_1, &pDescriptor,
                                                              nullptr))
        return FALSE;
    SECURITY_ATTRIBUTES sa = {sizeof(sa), pDescriptor, FALSE};

    BOOL bStarted = FALSE;
    g_vyrState.hCallbackCountMutex = CreateMutexW(&sa, FALSE, kCallbackCountMutex);
    if (g_vyrState.hCallbackCountMutex) {
        // Nothing waits on it; its creation is a condition of the start-up.
        HANDLE hLastInt = CreateMutexW(&sa, FALSE, kLastIntMutex);
        if (hLastInt) {
            DWORD dwThreadId = 0;
            HANDLE hThread = CreateThread(nullptr, 0, SerialEventThread, nullptr, 0, &dwThreadId);
            if (hThread) {
                PinModule();
                g_vyrState.serialThreadId = dwThreadId;
                CloseHandle(hThread);
                bStarted = TRUE;
            }
        }
    }
    LocalFree(pDescriptor);
    return bStarted;
}

void ProcessAttach()
{
    VYR_SHARED_STATE* pShared = VyrSharedState();
    // The registration lock is ready before the owner's threads start: its
    // delivery thread takes it at its first top of second.
    if (!g_vyrState.registrationLockReady) {
        InitializeCriticalSection(&g_vyrState.registrationLock);
        g_vyrState.registrationLockReady = TRUE;
    }
    // The magic is claimed in one atomic step, so that of two processes
    // loading at the same moment only one becomes the owner. It is set before
    // anything can fail: a failed start-up is not retried by a later process
    // while this one holds the library.
    // A process that cannot see the shared block stays passive (status 255):
    // an owner may be running elsewhere with the card port.
    const LONG lMagic = static_cast<LONG>(VYR_SHARED_MAGIC);
    const LONG lSeen = pShared->magic;
    if (VyrSharedStateJoined() && lSeen != lMagic &&
        InterlockedCompareExchange(&pShared->magic, lMagic, lSeen) == lSeen) {
        g_vyrState.context = new (std::nothrow) CVyrContext;
        g_vyrState.initStatus = StartOwner() ? VYR_INIT_STATUS_STARTED : VYR_INIT_STATUS_NOT_STARTED;
    }

    if (!g_vyrState.hCallbackCountMutex)
        g_vyrState.hCallbackCountMutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kCallbackCountMutex);
    InterlockedIncrement(&pShared->attachCount);
}

void ProcessDetach()
{
    VYR_SHARED_STATE* pShared = VyrSharedState();
    RemoveAllRegistrations();
    InterlockedDecrement(&pShared->attachCount);
    // Without a library thread in this process nothing can use them any
    // more: a process that loads and unloads the library again and again
    // must not collect them. Where the threads run, they stay.
    if (!g_vyrState.serialThreadId) {
        if (g_vyrState.registrationLockReady) {
            DeleteCriticalSection(&g_vyrState.registrationLock);
            g_vyrState.registrationLockReady = FALSE;
        }
        if (g_vyrState.hCallbackCountMutex) {
            CloseHandle(g_vyrState.hCallbackCountMutex);
            g_vyrState.hCallbackCountMutex = nullptr;
        }
    }
    ReleaseSharedState();
}

} // namespace

BOOL CVyrAPIApp::InitInstance()
{
    CWinApp::InitInstance();
    return TRUE;
}

CVyrAPIApp theApp;

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved)
{
    (void)hInstance;
    (void)lpReserved;
    switch (dwReason) {
    case DLL_PROCESS_ATTACH:
        ProcessAttach();
        AfxDllAttachApp();
        break;
    case DLL_PROCESS_DETACH:
        ProcessDetach();
        break;
    default:
        break;
    }
    return TRUE;
}

VZ_DLL_ENTRY(DllMain)
