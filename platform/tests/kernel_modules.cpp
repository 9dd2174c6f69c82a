// Dynamic libraries: loading by name, exports, file names, handles.
#include <cwctype>
#include <string>

#include "kernel_helpers.h"

namespace {

using ModuleTest = kt::KernelTest;

// A library present on both builds that exports a kernel function.
#ifdef _WIN32
const wchar_t kLibrary[] = L"kernel32.dll";
const wchar_t kLibraryNoExtension[] = L"kernel32";
const wchar_t kLibraryFile[] = L"kernel32.dll";
const wchar_t kExecutableFile[] = L"platform_conformance.exe";
#else
// The platform layer itself: "X.dll" is the shared object "X.so" beside the
// executable.
const wchar_t kLibrary[] = L"libvzplatform.dll";
const wchar_t kLibraryNoExtension[] = L"libvzplatform";
const wchar_t kLibraryFile[] = L"libvzplatform.so";
const wchar_t kExecutableFile[] = L"platform_conformance";
#endif

// Compares just the tail, lowering both sides, because Windows may report a path in a letter case
// other than the one it was loaded with.
bool EndsWithNoCase(const std::wstring& text, const std::wstring& suffix)
{
    // Must come first: text.size() - suffix.size() is unsigned and would wrap to a huge index for
    // a suffix longer than the text.
    if (text.size() < suffix.size())
        return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (std::towlower(static_cast<wint_t>(text[text.size() - suffix.size() + i])) !=
            std::towlower(static_cast<wint_t>(suffix[i])))
            return false;
    }
    return true;
}

// A null module stands for the running executable.
std::wstring FileName(HMODULE module)
{
    WCHAR buffer[1024];
    DWORD n = GetModuleFileNameW(module, buffer, 1024);
    // Built from the returned count and not up to a terminator, so a failed call, which returns 0,
    // gives an empty string.
    return std::wstring(buffer, n);
}

TEST_F(ModuleTest, LoadsByNameAndFindsExportsByName)
{
    HMODULE module = LoadLibraryW(kLibrary);
    ASSERT_NE(nullptr, module);
    using GetId = DWORD(WINAPI*)(void);
    // Through void(*)(): the one cast between function types that says "on purpose".
    auto getId = reinterpret_cast<GetId>(reinterpret_cast<void (*)()>(GetProcAddress(module, "GetCurrentThreadId")));
    ASSERT_NE(nullptr, getId);
    // Calling through the found pointer and comparing with the directly linked function shows that
    // the export is the real one, not just some non-null address.
    EXPECT_EQ(GetCurrentThreadId(), getId());

    // Cleared first so that an error left by an earlier call cannot pass for the expected one.
    SetLastError(0);
    EXPECT_EQ(nullptr, GetProcAddress(module, "NoSuchExportAnywhere"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
    EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(ModuleTest, OneModuleHowEverItIsNamed)
{
    HMODULE byName = LoadLibraryW(kLibrary);
    // LoadLibrary adds ".dll" to a name that has no extension, so this must reach the same module.
    HMODULE withoutExtension = LoadLibraryW(kLibraryNoExtension);
    // Copies each wide character into a char, which loses nothing because the library names are
    // plain ASCII.
    HMODULE narrow = LoadLibraryA(std::string(kLibrary, kLibrary + wcslen(kLibrary)).c_str());
    ASSERT_NE(nullptr, byName);
    EXPECT_EQ(byName, withoutExtension);
    EXPECT_EQ(byName, narrow);
    // This lookup adds no reference, so it has no matching FreeLibrary in the loop below; the four
    // loads do.
    EXPECT_EQ(byName, GetModuleHandleW(kLibrary));
    std::wstring path = FileName(byName);
    EXPECT_TRUE(EndsWithNoCase(path, kLibraryFile)) << std::string(path.begin(), path.end());
    HMODULE byPath = LoadLibraryW(path.c_str());
    EXPECT_EQ(byName, byPath);
    for (HMODULE m : {byName, withoutExtension, narrow, byPath})
        EXPECT_TRUE(FreeLibrary(m));
}

TEST_F(ModuleTest, MissingModule)
{
    SetLastError(0);
    EXPECT_EQ(nullptr, LoadLibraryW(L"vz_no_such_module.dll"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
    SetLastError(0);
    EXPECT_EQ(nullptr, LoadLibraryA("vz_no_such_module"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
    SetLastError(0);
    EXPECT_EQ(nullptr, GetModuleHandleW(L"vz_no_such_module.dll"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
}

TEST_F(ModuleTest, TheExecutablesFileName)
{
    std::wstring path = FileName(nullptr);
    EXPECT_TRUE(EndsWithNoCase(path, kExecutableFile)) << std::string(path.begin(), path.end());
    // Asking for the module of a null name gives the executable's own handle, so both ways must
    // lead to one path.
    EXPECT_EQ(path, FileName(GetModuleHandleW(nullptr)));
    char narrow[1024];
    DWORD n = GetModuleFileNameA(nullptr, narrow, sizeof(narrow));
    EXPECT_EQ(std::string(path.begin(), path.end()), std::string(narrow, n));
}

TEST_F(ModuleTest, TooSmallABufferTruncates)
{
    std::wstring path = FileName(nullptr);
    // Guards the checks below: buffers of 6 and 4 characters truncate just because the path is
    // longer than 8.
    ASSERT_GT(path.size(), 8u);
    WCHAR small[6];
    SetLastError(0);
    // A truncated call returns the buffer size, while a full one returns the length without the
    // terminator. With the path "C:\dir\a.exe" the buffer would hold "C:\di" and a terminator, and
    // the result would be 6.
    EXPECT_EQ(6u, GetModuleFileNameW(nullptr, small, 6));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    // Compares five characters, since the sixth place is the one where Windows and Wine differ.
    EXPECT_EQ(path.substr(0, 5), std::wstring(small, 5));
    // Terminated since Windows Vista; Wine 8 keeps the older way (all
    // nSize characters, no terminator).
    if (!kt::UnderWine()) {
        EXPECT_EQ(L'\0', small[5]);
    }

    char narrow[4];
    SetLastError(0);
    // Same rule for the narrow form: 4 comes back, for three characters of the path and the
    // terminator.
    EXPECT_EQ(4u, GetModuleFileNameA(nullptr, narrow, 4));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    if (!kt::UnderWine()) {
        EXPECT_EQ('\0', narrow[3]);
    }
}

TEST_F(ModuleTest, HandleExFindsAModuleByNameOrByAnAddressInside)
{
    HMODULE byName = nullptr, byAddress = nullptr, pinned = nullptr;
    // With the count unchanged the handle is only borrowed, so neither byName nor byAddress is
    // given to FreeLibrary.
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, kLibrary, &byName));
    ASSERT_NE(nullptr, byName);
    FARPROC inside = GetProcAddress(byName, "GetCurrentThreadId");
    ASSERT_NE(nullptr, inside);
    // With the FROM_ADDRESS flag the name parameter carries an address inside the module instead
    // of a string, hence the casts.
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(inside)), &byAddress));
    EXPECT_EQ(byName, byAddress);
    // A counted reference is given back by FreeLibrary; a pinned one never.
    HMODULE counted = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(0, kLibrary, &counted));
    EXPECT_EQ(byName, counted);
    EXPECT_TRUE(FreeLibrary(counted));
    // A pin lasts until the process ends, so nothing undoes it here and the lookup by name below
    // must still succeed.
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, kLibrary, &pinned));
    EXPECT_EQ(byName, pinned);
    EXPECT_EQ(byName, GetModuleHandleW(kLibrary));
}

TEST_F(ModuleTest, HandleExRefusesPinWithUnchangedCountAndAMissingModule)
{
    // Starts as a non-null junk value, so finding null after the refused call proves that the call
    // itself wrote it.
    HMODULE module = reinterpret_cast<HMODULE>(1);
    SetLastError(0);
    // The two flags contradict each other: one asks to hold the module for good, the other to
    // leave its count alone.
    EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                    kLibrary, &module));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(nullptr, module);

    SetLastError(0);
    EXPECT_FALSE(GetModuleHandleExW(0, L"NoSuchModuleAnywhere.dll", &module));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
    EXPECT_EQ(nullptr, module);
}

} // namespace
