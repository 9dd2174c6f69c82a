// A client program of the library for cross-process tests: loads
// VyrZidi_x64 as any client does and answers one line per command read from
// standard input.
//
//   load | unload | status | shared | threads | mutex NAME | setflag api|port 0|1 | exit
//
// "mutex NAME" answers 1 while some process holds a handle of the named
// mutex NAME, else 0.
//
// Linux only, with the sleeps of the worker thread held by the test: a
// worker calls the status export, or takes a lock flag of the library's
// block with the library's own code; the test watches its sleeps.
//   start status | start lock api|port | sleeps | step | join | unlock api|port
//   enable BITS 0|1 (null or a real function) | disable BITS | clear | counts
// (BITS in decimal or 0x hex; registrations belong to the main thread.)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "client_commands.h"

#ifdef _WIN32
#include <tlhelp32.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <thread>

#include "VyrShared.h"
#include "sleep_steps.h"
#include "vyr_platform.h"
#endif

namespace {

using vzc::Export;
using vzc::g_library;

// Offsets of the library's cross-process block.
constexpr std::size_t kMagic = 0, kApiLock = 16, kPortLock = 20, kAttachCount = 24;
// The six callbackCount words: 0x20, 0x10, 0x08, 0x01, 0x02, 0x04.
constexpr std::size_t kCallbackCounts = 80;

// A callback for registrations; it only counts its calls.
volatile unsigned g_callbackCalls = 0;
DWORD WINAPI ClientCallback(DWORD dwStatus, void* data, DWORD dataLen)
{
    (void)dwStatus;
    (void)data;
    (void)dataLen;
    g_callbackCalls = g_callbackCalls + 1;
    return 0;
}

DWORD Bits(std::istringstream& words)
{
    std::string text;
    words >> text;
    return static_cast<DWORD>(std::strtoul(text.c_str(), nullptr, 0));
}

#ifdef _WIN32
// The block is the library's global named section; mapped here while the
// library is loaded, so that it says what the library's processes share.
void* g_blockView = nullptr;

volatile unsigned char* SharedBlock()
{
    void*& block = g_blockView;
    if (!g_library)
        return nullptr;
    if (block)
        return static_cast<volatile unsigned char*>(block);
    HANDLE section = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, L"Global\\VyrZidi_x64_SharedState");
    if (!section)
        return nullptr;
    block = MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 120);
    CloseHandle(section);
    return static_cast<volatile unsigned char*>(block);
}

int ThreadCount()
{
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 te{};
    te.dwSize = sizeof(te);
    int n = 0;
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
        if (te.th32OwnerProcessID == GetCurrentProcessId())
            ++n;
    }
    CloseHandle(snap);
    return n;
}
#else
// The block is a file of the machine root; map it without taking part.
volatile unsigned char* SharedBlock()
{
    static void* block = nullptr;
    if (block)
        return static_cast<volatile unsigned char*>(block);
    const char* root = std::getenv("VYRZIDI_ROOT");
    std::string path = std::string(root && *root ? root : "") + "/run/vyrzidi/shm/VyrZidi_x64_SharedState";
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0)
        return nullptr;
    void* p = mmap(nullptr, 120, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED)
        return nullptr;
    block = p;
    return static_cast<volatile unsigned char*>(block);
}

int ThreadCount()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}
#endif

unsigned Word(volatile unsigned char* block, std::size_t offset)
{
    return *reinterpret_cast<volatile unsigned*>(block + offset);
}

using StatusFn = DWORD(WINAPI*)();

StatusFn StatusExport()
{
    return Export<StatusFn>("VYR_ApiGetDLLInitStatus");
}

#ifndef _WIN32
volatile LONG* FlagWord(const std::string& which)
{
    volatile unsigned char* block = SharedBlock();
    if (!block || (which != "api" && which != "port"))
        return nullptr;
    return reinterpret_cast<volatile LONG*>(block + (which == "api" ? kApiLock : kPortLock));
}

std::thread g_worker;
long g_workerResult = -1;
#endif

} // namespace

int main()
{
    return vzc::RunCommands([](const std::string& cmd, std::istringstream& words, std::ostringstream& out) {
        if (cmd == "unload") {
#ifdef _WIN32
            // This view must not keep the block alive after the library goes.
            if (g_blockView)
                UnmapViewOfFile(g_blockView);
            g_blockView = nullptr;
#endif
            out << (g_library && FreeLibrary(g_library) ? "ok" : "error");
            g_library = nullptr;
        } else if (cmd == "status") {
            auto fn = StatusExport();
            if (fn)
                out << fn();
            else
                out << "error";
        } else if (cmd == "shared") {
            volatile unsigned char* block = SharedBlock();
            if (block)
                out << std::hex << Word(block, kMagic) << std::dec << ' ' << Word(block, kApiLock) << ' '
                    << Word(block, kPortLock) << ' ' << Word(block, kAttachCount);
            else
                out << "error";
        } else if (cmd == "threads") {
            out << ThreadCount();
        } else if (cmd == "mutex") {
            std::string name;
            words >> name;
            HANDLE hMutex = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
            out << (hMutex ? 1 : 0);
            if (hMutex)
                CloseHandle(hMutex);
        } else if (cmd == "setflag") {
            std::string which;
            unsigned value = 0;
            words >> which >> value;
            volatile unsigned char* block = SharedBlock();
            if (block && (which == "api" || which == "port")) {
                *reinterpret_cast<volatile unsigned*>(block + (which == "api" ? kApiLock : kPortLock)) = value;
                out << "ok";
            } else {
                out << "error";
            }
#ifndef _WIN32
        } else if (cmd == "start" && !g_worker.joinable()) {
            std::string what, which;
            words >> what >> which;
            StatusFn status = StatusExport();
            volatile LONG* pFlag = FlagWord(which);
            if (what == "status" && status) {
                g_worker = std::thread([status] {
                    vzt::SteppedSleeps::Enroll();
                    g_workerResult = static_cast<long>(status());
                });
                out << "ok";
            } else if (what == "lock" && pFlag) {
                g_worker = std::thread([pFlag] {
                    vzt::SteppedSleeps::Enroll();
                    g_workerResult = TakeLockFlag(pFlag);
                });
                out << "ok";
            } else {
                out << "error";
            }
        } else if (cmd == "sleeps") {
            unsigned count = 0;
            words >> count;
            // Waits until COUNT sleeps have begun (or a wide time-out).
            vzt::SteppedSleeps::WaitBegun(static_cast<int>(count));
            out << vzt::SteppedSleeps::Begun();
        } else if (cmd == "step") {
            vzt::SteppedSleeps::Step();
            out << "ok";
        } else if (cmd == "join" && g_worker.joinable()) {
            g_worker.join();
            vzt::SteppedSleeps::Reset();
            out << g_workerResult;
        } else if (cmd == "unlock") {
            std::string which;
            words >> which;
            if (volatile LONG* pFlag = FlagWord(which)) {
                ReleaseLockFlag(pFlag, TRUE);
                out << "ok";
            } else {
                out << "error";
            }
#endif
        } else if (cmd == "enable") {
            using Fn = DWORD(WINAPI*)(DWORD, DWORD(WINAPI*)(DWORD, void*, DWORD));
            DWORD bits = Bits(words);
            int withFunction = 0;
            words >> withFunction;
            if (auto fn = Export<Fn>("VYR_ApiEnableCallback"))
                out << fn(bits, withFunction ? ClientCallback : nullptr);
            else
                out << "error";
        } else if (cmd == "disable") {
            using Fn = DWORD(WINAPI*)(DWORD);
            DWORD bits = Bits(words);
            if (auto fn = Export<Fn>("VYR_ApiDisableCallback"))
                out << fn(bits);
            else
                out << "error";
        } else if (cmd == "clear") {
            using Fn = DWORD(WINAPI*)();
            if (auto fn = Export<Fn>("VYR_ApiClearEnhanced"))
                out << fn();
            else
                out << "error";
        } else if (cmd == "counts") {
            volatile unsigned char* block = SharedBlock();
            if (block) {
                for (std::size_t i = 0; i < 6; ++i)
                    out << (i ? " " : "") << Word(block, kCallbackCounts + 4 * i);
            } else {
                out << "error";
            }
        } else {
            return false;
        }
        return true;
    });
}
