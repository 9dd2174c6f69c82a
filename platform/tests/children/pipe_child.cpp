// A second process for the pipe tests.
//
//   pipe_child serve NAME   creates \\.\pipe\NAME (authenticated users may
//                           read and write), writes "ready" (or "error N"),
//                           answers one client's message with "echo:" and
//                           the message, then waits for its input to end
//   pipe_child open NAME    opens \\.\pipe\NAME, sends "hi" and writes the
//                           answer (or "error N"); exits with 0 on success
//   pipe_child serve-limited NAME N
//                           as serve, with at most N descriptors, answering
//                           client after client until its input ends
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "vyr_platform.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

int Serve(const std::string& name)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;AU)", SDDL_REVISION_1,
                                                         &sd, nullptr);
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    HANDLE pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 1024, 1024, 5000, &sa);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
        char buffer[256];
        DWORD count = 0;
        if (ReadFile(pipe, buffer, sizeof buffer, &count, nullptr)) {
            std::string answer = "echo:" + std::string(buffer, count);
            WriteFile(pipe, answer.data(), static_cast<DWORD>(answer.size()), &count, nullptr);
        }
    }
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
    }
    CloseHandle(pipe);
    LocalFree(sd);
    return 0;
}

#ifndef _WIN32
// The Linux layer's own: the descriptor limit has no Windows counterpart.
int ServeLimited(const std::string& name, const char* limit)
{
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = std::strtoul(limit, nullptr, 10);
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
        std::printf("error rlimit\n");
        return 1;
    }
    PSECURITY_DESCRIPTOR sd = nullptr;
    ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;AU)", SDDL_REVISION_1,
                                                         &sd, nullptr);
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    HANDLE pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 1024, 1024, 5000, &sa);
    LocalFree(sd);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    // The end of the input ends the process, whatever the server is doing.
    std::thread([] {
        char line[64];
        while (std::fgets(line, sizeof line, stdin)) {
        }
        _exit(0);
    }).detach();
    for (;;) {
        if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
            char buffer[256];
            DWORD count = 0;
            if (ReadFile(pipe, buffer, sizeof buffer, &count, nullptr)) {
                std::string answer = "echo:" + std::string(buffer, count);
                WriteFile(pipe, answer.data(), static_cast<DWORD>(answer.size()), &count, nullptr);
            }
        }
        DisconnectNamedPipe(pipe);
    }
}
#endif

int Open(const std::string& name)
{
    HANDLE pipe = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    char buffer[256];
    DWORD count = 0;
    if (!WriteFile(pipe, "hi", 2, &count, nullptr) || !ReadFile(pipe, buffer, sizeof buffer, &count, nullptr)) {
        std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    std::printf("%s\n", std::string(buffer, count).c_str());
    CloseHandle(pipe);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 100;
    std::string mode = argv[1];
    std::string name = std::string("\\\\.\\pipe\\") + argv[2];
    if (mode == "serve")
        return Serve(name);
    if (mode == "open")
        return Open(name);
#ifndef _WIN32
    if (mode == "serve-limited" && argc >= 4)
        return ServeLimited(name, argv[3]);
#endif
    return 100;
}
