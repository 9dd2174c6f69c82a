// A service program for the service tests. It prints what happens to it,
// one line each, on its standard output (the record's log when the control
// manager started it):
//   arg N TEXT          each element of its argument vector, at start
//   main N ARGS...      ServiceMain ran with N arguments
//   control CODE same|other   a control arrived, on the dispatcher's thread or not
//   dispatcher-returned
//
// Its first argument chooses how it behaves:
//   normal [STOPCODE]   runs, accepts stop and pause/continue; reports
//                       STOPPED with Win32 exit code STOPCODE (0) when stopped
//   hang                never reports that it runs
//   crash               runs, then dies without reporting
//   ignorestop          runs and accepts stop, but goes on running
//   linger FILE         as normal, and goes on for a second after its
//                       dispatcher returned; appends "PID start" and
//                       "PID exit" to FILE
#include <csignal>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <string>

#include "vyr_platform.h"

namespace {

SERVICE_STATUS_HANDLE g_status = nullptr;
DWORD g_dispatcherThread = 0;
DWORD g_stopCode = 0;
std::string g_mode;
std::string g_marker;

void Mark(const char* what)
{
    if (!g_marker.empty())
        std::ofstream(g_marker, std::ios::app) << GetCurrentProcessId() << ' ' << what << '\n';
}

void Say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void Report(DWORD state, DWORD accepted, DWORD exitCode = 0)
{
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = accepted;
    status.dwWin32ExitCode = exitCode;
    SetServiceStatus(g_status, &status);
}

const DWORD kAccepts = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;

DWORD WINAPI Handler(DWORD control, DWORD, LPVOID, LPVOID)
{
    Say("control " + std::to_string(control) + (GetCurrentThreadId() == g_dispatcherThread ? " same" : " other"));
    switch (control) {
    case SERVICE_CONTROL_STOP:
        if (g_mode == "ignorestop")
            break;
        Report(SERVICE_STOP_PENDING, 0);
        Report(SERVICE_STOPPED, 0, g_stopCode);
        break;
    case SERVICE_CONTROL_PAUSE:
        Report(SERVICE_PAUSED, kAccepts);
        break;
    case SERVICE_CONTROL_CONTINUE:
        Report(SERVICE_RUNNING, kAccepts);
        break;
    default:
        break;
    }
    return NO_ERROR;
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv)
{
    std::string line = "main " + std::to_string(argc);
    for (DWORD i = 0; i < argc; ++i) {
        line += ' ';
        for (const wchar_t* p = argv[i]; *p; ++p)
            line += static_cast<char>(*p);
    }
    Say(line);
    g_status = RegisterServiceCtrlHandlerExW(argv[0], Handler, nullptr);
    if (!g_status) {
        Say("register failed " + std::to_string(GetLastError()));
        return;
    }
    if (g_mode == "hang") {
        Report(SERVICE_START_PENDING, 0);
        return;
    }
    Report(SERVICE_RUNNING, kAccepts);
    if (g_mode == "crash") {
        Sleep(300);
        std::abort();
    }
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i)
        Say("arg " + std::to_string(i) + " " + argv[i]);
    g_mode = argc > 1 ? argv[1] : "normal";
    if (g_mode == "normal" && argc > 2)
        g_stopCode = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 0));
    if (g_mode == "linger" && argc > 2)
        g_marker = argv[2];
    Mark("start");
    g_dispatcherThread = GetCurrentThreadId();
    wchar_t name[] = L"VzTestService";
    SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        Say("dispatcher failed " + std::to_string(GetLastError()));
        return 2;
    }
    Say("dispatcher-returned");
    if (g_mode == "linger") {
        Sleep(1000);
        Mark("exit");
    }
    return 0;
}
