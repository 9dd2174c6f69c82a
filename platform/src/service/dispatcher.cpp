// The service program's side: the control dispatcher, the control handler
// and the status it reports.
//
// The dispatcher runs on the thread that calls StartServiceCtrlDispatcherW,
// as on Windows: ServiceMain gets a thread of its own, and every control
// handler call happens here. SIGTERM and SIGINT are the stop control, the
// control signal (records.h) carries the others; all are blocked from here
// on in this thread and in every thread it or its descendants start, and
// read from a signalfd, so no thread is ever interrupted by them.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "kobject.h"
#include "locks.h"
#include "process/spawn.h"
#include "records.h"
#include "vz/operator.h"
#include "win32/process.h"
#include "win32/service.h"

namespace vz {
namespace {

// The one status handle of the one service of this process.
SERVICE_STATUS_HANDLE const kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(static_cast<std::uintptr_t>(0x5E7C0DE0));

struct ServiceHost {
    Mutex hostLock;
    bool dispatching VZ_GUARDED_BY(hostLock) = false;
    std::wstring name VZ_GUARDED_BY(hostLock);
    LPSERVICE_MAIN_FUNCTIONW main VZ_GUARDED_BY(hostLock) = nullptr;
    LPHANDLER_FUNCTION_EX handlerEx VZ_GUARDED_BY(hostLock) = nullptr;
    LPHANDLER_FUNCTION handler VZ_GUARDED_BY(hostLock) = nullptr;
    LPVOID context VZ_GUARDED_BY(hostLock) = nullptr;
    SERVICE_STATUS status VZ_GUARDED_BY(hostLock){};
    // The record this process serves when a root's control manager started it.
    std::string record VZ_GUARDED_BY(hostLock);
    unsigned long long startTime VZ_GUARDED_BY(hostLock) = 0;
    // Written when the service reports SERVICE_STOPPED.
    int stoppedFd = -1;
    std::vector<std::wstring> args VZ_GUARDED_BY(hostLock);
};

ServiceHost& Host()
{
    static auto* host = new ServiceHost;
    return *host;
}

void WriteStatusLocked(ServiceHost& host) VZ_REQUIRES(host.hostLock)
{
    if (host.record.empty())
        return;
    RecordFile file;
    file.SetNumber("State", host.status.dwCurrentState);
    file.SetNumber("ControlsAccepted", host.status.dwControlsAccepted);
    file.SetNumber("Win32ExitCode", host.status.dwWin32ExitCode);
    file.SetNumber("SpecificExitCode", host.status.dwServiceSpecificExitCode);
    file.SetNumber("CheckPoint", host.status.dwCheckPoint);
    file.SetNumber("WaitHint", host.status.dwWaitHint);
    file.SetNumber("Pid", static_cast<unsigned long long>(getpid()));
    file.SetNumber("StartTime", host.startTime);
    WriteRecordFile(host.record + "/status", file);
}

sigset_t ControlSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, ServiceControlSignal());
    return set;
}

// Whether the service takes CONTROL now.
bool AcceptsLocked(ServiceHost& host, DWORD control) VZ_REQUIRES(host.hostLock)
{
    DWORD accepted = host.status.dwControlsAccepted;
    switch (control) {
    case SERVICE_CONTROL_STOP:
        return accepted & SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
        return accepted & SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN:
        return accepted & SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_INTERROGATE:
        return true;
    default:
        return control >= 128 && control <= 255;
    }
}

// On the dispatcher's thread, outside the host lock: the handler may report
// a status from inside.
void Deliver(DWORD control)
{
    auto& host = Host();
    LPHANDLER_FUNCTION_EX handlerEx = nullptr;
    LPHANDLER_FUNCTION handler = nullptr;
    LPVOID context = nullptr;
    {
        MutexLock guard(host.hostLock);
        if (!AcceptsLocked(host, control) || host.status.dwCurrentState == SERVICE_STOPPED)
            return;
        handlerEx = host.handlerEx;
        handler = host.handler;
        context = host.context;
    }
    if (handlerEx)
        handlerEx(control, 0, nullptr, context);
    else if (handler)
        handler(control);
}

DWORD WINAPI ServiceMainThread(LPVOID)
{
    auto& host = Host();
    LPSERVICE_MAIN_FUNCTIONW main = nullptr;
    std::vector<std::wstring> args;
    {
        MutexLock guard(host.hostLock);
        main = host.main;
        args = host.args;
    }
    std::vector<LPWSTR> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    main(static_cast<DWORD>(args.size()), argv.data());
    return 0;
}

} // namespace
} // namespace vz

namespace vz {
namespace {

// The handler of the one service of this process (one of the two forms).
SERVICE_STATUS_HANDLE RegisterHandler(LPHANDLER_FUNCTION handler, LPHANDLER_FUNCTION_EX handlerEx, LPVOID context)
{
    auto& host = Host();
    MutexLock guard(host.hostLock);
    if (!host.dispatching)
        return Fail(ERROR_SERVICE_NOT_IN_EXE, SERVICE_STATUS_HANDLE{});
    host.handler = handler;
    host.handlerEx = handlerEx;
    host.context = context;
    return kStatusHandle;
}

} // namespace
} // namespace vz

extern "C" {

BOOL WINAPI StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable)
{
    if (!lpServiceStartTable || !lpServiceStartTable[0].lpServiceName || !lpServiceStartTable[0].lpServiceProc)
        return vz::Fail(ERROR_INVALID_PARAMETER, FALSE);
    auto& host = vz::Host();

    sigset_t controls = vz::ControlSignals();
    pthread_sigmask(SIG_BLOCK, &controls, nullptr);
    int signals = signalfd(-1, &controls, SFD_CLOEXEC);
    int stopped = eventfd(0, EFD_CLOEXEC);
    if (signals < 0 || stopped < 0) {
        DWORD error = vz::ErrorFromErrno(errno);
        if (signals >= 0)
            close(signals);
        if (stopped >= 0)
            close(stopped);
        return vz::Fail(error, FALSE);
    }
    {
        vz::MutexLock guard(host.hostLock);
        if (host.dispatching) {
            close(signals);
            close(stopped);
            return vz::Fail(ERROR_SERVICE_ALREADY_RUNNING, FALSE);
        }
        host.dispatching = true;
        // From here on this is a service process: its message boxes must
        // reach the operator and wait for the answer.
        vz::MarkServiceProcess();
        host.name = lpServiceStartTable[0].lpServiceName;
        host.main = lpServiceStartTable[0].lpServiceProc;
        host.stoppedFd = stopped;
        host.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        host.status.dwCurrentState = SERVICE_START_PENDING;
        host.args = {host.name};
        if (const char* record = std::getenv(vz::kServiceRecordVariable)) {
            host.record = record;
            host.startTime = vz::ProcessStartTime(getpid());
            vz::RecordFile launch;
            if (vz::ReadRecordFile(host.record + "/launch", launch)) {
                for (const auto& arg : launch.args)
                    host.args.push_back(vz::Widen(arg.c_str()));
            }
            // Connected: the manager now knows this process serves the record.
            vz::WriteStatusLocked(host);
        }
    }

    HANDLE thread = CreateThread(nullptr, 0, vz::ServiceMainThread, nullptr, 0, nullptr);
    if (!thread) {
        DWORD error = GetLastError();
        vz::MutexLock guard(host.hostLock);
        host.status.dwCurrentState = SERVICE_STOPPED;
        host.status.dwWin32ExitCode = ERROR_SERVICE_NO_THREAD;
        vz::WriteStatusLocked(host);
        host.dispatching = false;
        close(signals);
        close(stopped);
        return vz::Fail(error, FALSE);
    }
    CloseHandle(thread);

    // Until the service reports that it has stopped.
    for (;;) {
        pollfd fds[2] = {{stopped, POLLIN, 0}, {signals, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents & POLLIN)
            break;
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
                continue;
            int sig = static_cast<int>(info.ssi_signo);
            DWORD control = sig == vz::ServiceControlSignal() ? static_cast<DWORD>(info.ssi_int)
                                                               : DWORD{SERVICE_CONTROL_STOP};
            vz::Deliver(control);
        }
    }
    close(signals);
    {
        vz::MutexLock guard(host.hostLock);
        host.stoppedFd = -1;
    }
    close(stopped);
    return TRUE;
}

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                           LPVOID lpContext)
{
    (void)lpServiceName; // one service per process: its name is not needed
    return lpHandlerProc ? vz::RegisterHandler(nullptr, lpHandlerProc, lpContext)
                         : vz::Fail(ERROR_INVALID_PARAMETER, SERVICE_STATUS_HANDLE{});
}

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc)
{
    (void)lpServiceName;
    return lpHandlerProc ? vz::RegisterHandler(lpHandlerProc, nullptr, nullptr)
                         : vz::Fail(ERROR_INVALID_PARAMETER, SERVICE_STATUS_HANDLE{});
}

BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus)
{
    if (hServiceStatus != vz::kStatusHandle)
        return vz::Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!lpServiceStatus || lpServiceStatus->dwCurrentState < SERVICE_STOPPED ||
        lpServiceStatus->dwCurrentState > SERVICE_PAUSED)
        return vz::Fail(ERROR_INVALID_DATA, FALSE);
    auto& host = vz::Host();
    vz::MutexLock guard(host.hostLock);
    if (!host.dispatching)
        return vz::Fail(ERROR_INVALID_HANDLE, FALSE);
    host.status = *lpServiceStatus;
    host.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    vz::WriteStatusLocked(host);
    if (lpServiceStatus->dwCurrentState == SERVICE_STOPPED && host.stoppedFd >= 0) {
        std::uint64_t one = 1;
        ssize_t n = write(host.stoppedFd, &one, sizeof one);
        (void)n;
    }
    return TRUE;
}

} // extern "C"
