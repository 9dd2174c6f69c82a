// A program that enters through wmain and leaves while a thread of its own
// keeps writing into an object that a static destructor frees. The destructor
// frees the object, waits a little, and writes into the file named by its
// first argument "parked" when the thread did not run meanwhile, "ran" when
// it did. Exits with 7.
//
// With "lock" as its second argument the thread holds a critical section
// the whole time, and another static destructor enters it: the exit work
// cannot finish, and the process must still end with 7.
#include <atomic>
#include <cstdio>
#include <string>

#include "vyr_platform.h"

namespace {

std::string g_marker;
std::atomic<unsigned long> g_writes{0};

struct Victim {
    int* cells = new int[1024]();
    ~Victim()
    {
        delete[] cells;
        cells = nullptr;
        unsigned long before = g_writes.load();
        Sleep(100);
        unsigned long after = g_writes.load();
        if (FILE* f = std::fopen(g_marker.c_str(), "w")) {
            std::fputs(before == after ? "parked" : "ran", f);
            std::fclose(f);
        }
    }
};

Victim g_victim;

CRITICAL_SECTION g_section;
bool g_holdSection = false;

// Destroyed before g_victim (constructed after it).
struct SectionUser {
    ~SectionUser()
    {
        if (g_holdSection) {
            EnterCriticalSection(&g_section);
            LeaveCriticalSection(&g_section);
        }
    }
};

SectionUser g_sectionUser;

DWORD WINAPI Writer(LPVOID)
{
    if (g_holdSection)
        EnterCriticalSection(&g_section);
    for (unsigned i = 0;; ++i) {
        int* cells = g_victim.cells;
        if (cells)
            cells[i % 1024] = static_cast<int>(i);
        g_writes.fetch_add(1);
    }
}

} // namespace

int wmain(int argc, wchar_t** argv);

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2)
        return 2;
    for (const wchar_t* p = argv[1]; *p; ++p)
        g_marker += static_cast<char>(*p);
    InitializeCriticalSection(&g_section);
    g_holdSection = argc > 2 && std::wstring(argv[2]) == L"lock";
    HANDLE thread = CreateThread(nullptr, 0, Writer, nullptr, 0, nullptr);
    if (!thread)
        return 3;
    while (g_writes.load() < 1000)
        Sleep(1);
    return 7;
}
