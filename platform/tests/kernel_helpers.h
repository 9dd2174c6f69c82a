// Small helpers of the kernel conformance tests, on both builds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "vyr_platform.h"
#include "vzt.h"

namespace kt {

inline std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// A thread started with CreateThread running FN; its handle.
inline HANDLE Start(std::function<DWORD()> fn, DWORD* id = nullptr)
{
    auto* body = new std::function<DWORD()>(std::move(fn));
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            std::unique_ptr<std::function<DWORD()>> f(static_cast<std::function<DWORD()>*>(p));
            return (*f)();
        },
        body, 0, id);
    if (!thread)
        delete body;
    return thread;
}

// Waits (bounded, so a fault cannot hang the suite) and closes the handle.
inline void Join(HANDLE thread)
{
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 20000));
    CloseHandle(thread);
}

// The exit code of a thread that has ended (bounded wait), its handle closed.
inline DWORD ExitCodeOf(HANDLE thread)
{
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 20000));
    DWORD code = 0xDEADu;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    CloseHandle(thread);
    return code;
}

inline long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// True when the Windows build runs under Wine, for the few places where Wine
// differs from Windows (each one says how).
inline bool UnderWine()
{
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// Windows may end a timed wait up to one clock tick early.
constexpr long long kTickSlackMs = 16;

// A machine root of its own and names unique to the test.
class KernelTest : public ::testing::Test {
protected:
    std::wstring Name(const std::string& base) const { return Wide(root.Unique(base)); }
    vzt::TempRoot root;
};

} // namespace kt
