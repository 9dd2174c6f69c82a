// FormatMessage: the system's texts of error codes, buffers, inserts.
#include <cstdarg>
#include <cstring>
#include <string>

#include "kernel_helpers.h"

namespace {

using FormatTest = kt::KernelTest;

// No arguments are passed with these flags, so inserts such as %1 in a system text must be left
// alone and not looked up.
const DWORD kSystemFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
const DWORD kLanguage = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);

// Gives the system's text of a code. FormatMessageW returns the length without the terminator, and
// 0 when it fails, so a code without a text gives an empty string and the buffer's contents are
// not read.
std::wstring SystemTextW(DWORD code)
{
    WCHAR buffer[512];
    DWORD n = FormatMessageW(kSystemFlags, nullptr, code, kLanguage, buffer, 512, nullptr);
    return std::wstring(buffer, n);
}

// A code and its English text, line end included. The text is narrow and is widened for the
// comparison.
struct Text {
    DWORD code;
    const char* text;
};

TEST_F(FormatTest, SystemTextsOfTheCodesTheSystemReports)
{
    const Text cases[] = {
        {ERROR_SUCCESS, "The operation completed successfully.\r\n"},
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
        {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
        {ERROR_INVALID_HANDLE, "The handle is invalid.\r\n"},
        {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
        {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small.\r\n"},
        {ERROR_MOD_NOT_FOUND, "The specified module could not be found.\r\n"},
        {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found.\r\n"},
        {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists.\r\n"},
        {WAIT_TIMEOUT, "The wait operation timed out.\r\n"},
        {ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller.\r\n"},
        {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service.\r\n"},
        {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client.\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::wstring wide = SystemTextW(c.code);
        if (kt::UnderWine()) {
            // Wine words its texts its own way ("Access denied.") and has
            // none for some codes (258): the form only, where it has one.
            if (wide.empty())
                continue;
            // Needed before the substr below: with fewer than three characters, size() - 3 would
            // wrap around.
            ASSERT_GE(wide.size(), 3u);
            EXPECT_EQ(L".\r\n", wide.substr(wide.size() - 3));
        } else {
            EXPECT_EQ(kt::Wide(c.text), wide);
        }
        // The narrow function must give the same text. Converting each wide character on its own
        // is a fair comparison only while the texts are ASCII.
        char narrow[512];
        DWORD n = FormatMessageA(kSystemFlags, nullptr, c.code, kLanguage, narrow, sizeof(narrow), nullptr);
        EXPECT_EQ(std::string(wide.begin(), wide.end()), std::string(narrow, n));
    }
}

TEST_F(FormatTest, EveryCodeOfTheCommonListHasAText)
{
    // The codes the system's programs may show to a person.
    const DWORD codes[] = {ERROR_PATH_NOT_FOUND,
                           ERROR_NOT_ENOUGH_MEMORY,
                           ERROR_SHARING_VIOLATION,
                           ERROR_NOT_SUPPORTED,
                           ERROR_BROKEN_PIPE,
                           ERROR_PIPE_BUSY,
                           ERROR_MORE_DATA,
                           ERROR_NO_MORE_ITEMS,
                           ERROR_OPERATION_ABORTED,
                           ERROR_IO_PENDING,
                           ERROR_SERVICE_NOT_ACTIVE,
                           ERROR_SERVICE_ALREADY_RUNNING,
                           ERROR_SERVICE_REQUEST_TIMEOUT,
                           ERROR_INVALID_SERVICE_CONTROL,
                           ERROR_TIMEOUT,
                           ERROR_SEM_TIMEOUT,
                           ERROR_NOT_ALL_ASSIGNED,
                           ERROR_BADKEY,
                           ERROR_CANTWRITE,
                           ERROR_KEY_DELETED,
                           ERROR_GEN_FAILURE,
                           ERROR_DEVICE_NOT_CONNECTED,
                           ERROR_NOT_FOUND,
                           ERROR_CANCELLED};
    for (DWORD code : codes) {
        SCOPED_TRACE(code);
        std::wstring text = SystemTextW(code);
        // At least one character besides the full stop and line end. This also keeps the indexes
        // below in range, and a code without a text, which comes back empty, stops the test here.
        ASSERT_GE(text.size(), 4u);
        EXPECT_EQ(L"\r\n", text.substr(text.size() - 2));
        EXPECT_EQ(L'.', text[text.size() - 3]);
    }
}

TEST_F(FormatTest, AllocatedBufferIsFreedWithLocalFree)
{
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is the address of this pointer,
    // hence the cast in the call. The size argument then means the least to allocate, so 0 will
    // do.
    LPWSTR wide = nullptr;
    DWORD n = FormatMessageW(kSystemFlags | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, ERROR_ACCESS_DENIED, 0,
                             reinterpret_cast<LPWSTR>(&wide), 0, nullptr);
    ASSERT_NE(nullptr, wide);
    EXPECT_EQ(SystemTextW(ERROR_ACCESS_DENIED), std::wstring(wide, n));
    // The length leaves out the terminator, which must still be there at wide[n].
    EXPECT_EQ(L'\0', wide[n]);
    // LocalFree returns null when it succeeds.
    EXPECT_EQ(nullptr, LocalFree(wide));

    LPSTR narrow = nullptr;
    n = FormatMessageA(kSystemFlags | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, ERROR_FILE_NOT_FOUND, 0,
                       reinterpret_cast<LPSTR>(&narrow), 0, nullptr);
    ASSERT_NE(nullptr, narrow);
    std::wstring expected = SystemTextW(ERROR_FILE_NOT_FOUND);
    // Built up to the terminator and without n, so the returned length is checked separately by
    // strlen below.
    EXPECT_EQ(std::string(expected.begin(), expected.end()), std::string(narrow));
    EXPECT_EQ(std::strlen(narrow), n);
    LocalFree(narrow);
}

TEST_F(FormatTest, FailuresSayWhy)
{
    // Too small by design: "Access is denied." with its line end takes 19 characters and a
    // terminator, and the call must fail rather than cut the text short.
    WCHAR small[8];
    SetLastError(0);
    EXPECT_EQ(0u, FormatMessageW(kSystemFlags, nullptr, ERROR_ACCESS_DENIED, 0, small, 8, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());

    WCHAR buffer[256];
    SetLastError(0);
    // Bit 29 is set in this code. Windows keeps that bit for codes defined by applications, so the
    // system has no text for it.
    EXPECT_EQ(0u, FormatMessageW(kSystemFlags, nullptr, 0x20001234, 0, buffer, 256, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND), GetLastError());
}

TEST_F(FormatTest, MaximumWidthJoinsTheLines)
{
    WCHAR buffer[256];
    DWORD n = FormatMessageW(kSystemFlags | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr, ERROR_ACCESS_DENIED, 0, buffer, 256,
                             nullptr);
    // "Access is denied. ": the line end becomes a blank.
    std::wstring text = SystemTextW(ERROR_ACCESS_DENIED);
    // The two characters of the line end are cut off and one blank is put in their place.
    EXPECT_EQ(text.substr(0, text.size() - 2) + L" ", std::wstring(buffer, n));
}

TEST_F(FormatTest, InsertsFromAnArgumentArray)
{
    // Inserts count from 1, so %1 is the first element. Each element is pointer-sized: a string
    // goes in as its address, a number as its value.
    DWORD_PTR arguments[] = {reinterpret_cast<DWORD_PTR>(L"COM5"), 42, 0xBEEF};
    WCHAR buffer[256];
    // With FORMAT_MESSAGE_ARGUMENT_ARRAY the last parameter is read as an array of DWORD_PTR and
    // not as a va_list; the cast only satisfies the signature.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                             L"Port %1 gave %2!d! (%3!04X!)%n100%% done%0 never shown", 0, 0, buffer, 256,
                             reinterpret_cast<va_list*>(arguments));
    // %1 without a format is a string, !d! gives 42 in decimal and !04X! gives at least four hex
    // digits. %n becomes a line end, %% a percent sign, and %0 ends the message there without a
    // line end, so the rest is dropped.
    EXPECT_EQ(std::wstring(L"Port COM5 gave 42 (BEEF)\r\n100% done"), std::wstring(buffer, n));

    // Ignored inserts stay as they are.
    n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_IGNORE_INSERTS, L"Value %1 kept", 0, 0, buffer, 256,
                       nullptr);
    // The call passes no arguments, so expanding %1 would have nothing to read.
    EXPECT_EQ(std::wstring(L"Value %1 kept"), std::wstring(buffer, n));
}

} // namespace
