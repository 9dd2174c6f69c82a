// A second process for the kernel tests, driven line by line on standard
// input; each command answers one line.
//
//   mutex-create NAME OWN       CreateMutexW (OWN 0|1): "ok ERR" or "fail ERR"
//   mutex-open NAME             OpenMutexW: "ok" or "fail ERR"
//   mutex-wait NAME MS          WaitForSingleObject: the result, in decimal
//   mutex-release NAME          ReleaseMutex: "ok" or "fail ERR"
//   mutex-close NAME            CloseHandle: "ok"
//   map-create NAME SIZE        CreateFileMappingW and a view: "ok ERR" or "fail ERR"
//   map-open NAME               OpenFileMappingW and a view: "ok" or "fail ERR"
//   map-read NAME OFFSET        the DWORD at OFFSET of the view
//   map-write NAME OFFSET VALUE stores a DWORD: "ok"
//   map-close NAME              unmaps and closes: "ok"
//   thread                      CreateThread, then waits for it: "ok" or "fail ERR"
//   pid                         GetCurrentProcessId
//   exit CODE                   ends the process at once, holding what it holds
// Linux only:
//   block-map NAME SIZE         VzMapSharedBlock: "ok" or "fail"
//   block-read OFFSET           the DWORD at OFFSET of the block
//   block-write OFFSET VALUE    "ok"
//   block-release               VzReleaseSharedBlock: "ok"
//   prio CLASS                  SetPriorityClass then the thread's nice value: "ok NICE" or "fail ERR"
//   no-nice-right               gives up raising its priority (CAP_SYS_NICE, RLIMIT_NICE): "ok" or "fail"
//   user UID                    becomes the account UID (group UID too, no others): "ok" or "fail"
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "vyr_platform.h"

#ifndef _WIN32
#include <grp.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

void Answer(const std::string& line)
{
    std::cout << line << std::endl;
}

std::string Result(bool ok, bool withError = false)
{
    DWORD error = GetLastError();
    if (ok)
        return withError ? "ok " + std::to_string(error) : "ok";
    return "fail " + std::to_string(error);
}

struct Mapping {
    HANDLE handle = nullptr;
    DWORD* view = nullptr;
};

std::map<std::string, HANDLE> g_mutexes;
std::map<std::string, Mapping> g_mappings;

DWORD WINAPI Nothing(LPVOID)
{
    return 7;
}

} // namespace

int main()
{
    std::string line;
#ifndef _WIN32
    DWORD* block = nullptr;
#endif
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command, name;
        in >> command;
        if (command == "mutex-create") {
            int own = 0;
            in >> name >> own;
            SetLastError(12345);
            HANDLE mutex = CreateMutexW(nullptr, own ? TRUE : FALSE, Wide(name).c_str());
            if (mutex)
                g_mutexes[name] = mutex;
            Answer(Result(mutex != nullptr, true));
        } else if (command == "mutex-open") {
            in >> name;
            HANDLE mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, Wide(name).c_str());
            if (mutex)
                g_mutexes[name] = mutex;
            Answer(Result(mutex != nullptr));
        } else if (command == "mutex-wait") {
            DWORD ms = 0;
            in >> name >> ms;
            Answer(std::to_string(WaitForSingleObject(g_mutexes[name], ms)));
        } else if (command == "mutex-release") {
            in >> name;
            Answer(Result(ReleaseMutex(g_mutexes[name]) != FALSE));
        } else if (command == "mutex-close") {
            in >> name;
            CloseHandle(g_mutexes[name]);
            g_mutexes.erase(name);
            Answer("ok");
        } else if (command == "map-create" || command == "map-open") {
            DWORD size = 0;
            in >> name >> size;
            SetLastError(12345);
            HANDLE handle = command == "map-create" ? CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                                                         0, size, Wide(name).c_str())
                                                    : OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, Wide(name).c_str());
            DWORD error = GetLastError();
            if (!handle) {
                Answer("fail " + std::to_string(error));
                continue;
            }
            void* view = MapViewOfFile(handle, FILE_MAP_ALL_ACCESS, 0, 0, 0);
            if (!view) {
                Answer(Result(false));
                CloseHandle(handle);
                continue;
            }
            g_mappings[name] = Mapping{handle, static_cast<DWORD*>(view)};
            Answer(command == "map-create" ? "ok " + std::to_string(error) : "ok");
        } else if (command == "map-read") {
            std::size_t offset = 0;
            in >> name >> offset;
            Answer(std::to_string(g_mappings[name].view[offset / sizeof(DWORD)]));
        } else if (command == "map-write") {
            std::size_t offset = 0;
            DWORD value = 0;
            in >> name >> offset >> value;
            g_mappings[name].view[offset / sizeof(DWORD)] = value;
            Answer("ok");
        } else if (command == "map-close") {
            in >> name;
            UnmapViewOfFile(g_mappings[name].view);
            CloseHandle(g_mappings[name].handle);
            g_mappings.erase(name);
            Answer("ok");
        } else if (command == "thread") {
            HANDLE thread = CreateThread(nullptr, 0, Nothing, nullptr, 0, nullptr);
            if (!thread) {
                Answer(Result(false));
                continue;
            }
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
            Answer("ok");
        } else if (command == "pid") {
            Answer(std::to_string(GetCurrentProcessId()));
        } else if (command == "exit") {
            int code = 0;
            in >> code;
            std::cout.flush();
            std::exit(code);
#ifndef _WIN32
        } else if (command == "block-map") {
            std::size_t size = 0;
            in >> name >> size;
            block = static_cast<DWORD*>(VzMapSharedBlock(name.c_str(), size));
            Answer(block ? "ok" : "fail");
        } else if (command == "block-read") {
            std::size_t offset = 0;
            in >> offset;
            Answer(std::to_string(block[offset / sizeof(DWORD)]));
        } else if (command == "block-write") {
            std::size_t offset = 0;
            DWORD value = 0;
            in >> offset >> value;
            block[offset / sizeof(DWORD)] = value;
            Answer("ok");
        } else if (command == "block-release") {
            VzReleaseSharedBlock(block);
            Answer("ok");
        } else if (command == "prio") {
            DWORD priorityClass = 0;
            in >> std::hex >> priorityClass;
            if (!SetPriorityClass(GetCurrentProcess(), priorityClass)) {
                Answer(Result(false));
                continue;
            }
            errno = 0;
            int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
            Answer("ok " + std::to_string(nice));
        } else if (command == "no-nice-right") {
            // Even a root process then may not lower its nice value.
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
            bool ok = syscall(SYS_capget, &header, caps) == 0;
            caps[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
            caps[CAP_SYS_NICE / 32].permitted &= ~(1u << (CAP_SYS_NICE % 32));
            rlimit none{0, 0};
            ok = ok && syscall(SYS_capset, &header, caps) == 0 && setrlimit(RLIMIT_NICE, &none) == 0;
            Answer(ok ? "ok" : "fail");
        } else if (command == "user") {
            long uid = -1;
            in >> uid;
            const auto id = static_cast<uid_t>(uid);
            const gid_t group = static_cast<gid_t>(uid);
            Answer(uid >= 0 && setgroups(1, &group) == 0 && setgid(group) == 0 && setuid(id) == 0 ? "ok" : "fail");
#endif
        } else {
            Answer("unknown " + command);
        }
    }
    return 0;
}
