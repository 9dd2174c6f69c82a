// Opening by path: what a COM port name or a file path gives when there is
// nothing behind it, and plain files with overlapped results. The serial
// behaviour itself is checked natively (platform/tests/linux/comm_*.cpp):
// Wine's serial ports do not work on pseudo-terminals.
#include <gtest/gtest.h>

#include <string>

#include "vyr_platform.h"
#include "vzt.h"

namespace {

// A folder of this test's own for plain files.
std::string ScratchDir(const vzt::TempRoot& root)
{
#ifdef _WIN32
    // MAX_PATH is both the buffer's size and the length passed to GetTempPathA, so the two must
    // change together.
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    // GetTempPathA's result already ends in a backslash, so the folder name follows it directly.
    // The folder's own backslash is added only on return, so that callers can append a bare file
    // name.
    std::string dir = std::string(temp) + root.Unique("vzcomm");
    CreateDirectoryA(dir.c_str(), nullptr);
    return dir + "\\";
#else
    // Nothing is created here: the root's own path serves as the folder, which is why
    // RemoveScratch does nothing in this build.
    return root.Path() + "/";
#endif
}

// Deletes just the one named file and then the folder. RemoveDirectoryA fails on a folder that
// still holds something, so a test that makes a second file must delete that one itself, and its
// handles must be closed before this runs.
void RemoveScratch(const std::string& dir, const std::string& file)
{
#ifdef _WIN32
    DeleteFileA((dir + file).c_str());
    RemoveDirectoryA(dir.c_str());
#else
    (void)dir;
    (void)file;
#endif
}

TEST(CommOpen, MissingPortIsFileNotFound)
{
    vzt::TempRoot root;
    // Not a port on either build (Wine links COM1 to the first serial device).
    for (const wchar_t* name : {L"\\\\.\\COM87", L"\\\\.\\com87"}) {
        // Cleared on each round, so that the error checked below cannot be left over from the name
        // before.
        SetLastError(0);
        HANDLE h =
            CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
    // The narrow function, this time without FILE_FLAG_OVERLAPPED, must end in the same error.
    HANDLE h = CreateFileA("\\\\.\\COM87", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(CommOpen, UnknownDevicesAreFileNotFound)
{
    vzt::TempRoot root;
    std::string unique = root.Unique("vz_no_such_pipe");
    // Widening character by character is enough for an ASCII name.
    std::wstring pipe = L"\\\\.\\pipe\\" + std::wstring(unique.begin(), unique.end());
    // Three kinds of name: a pipe nobody serves, a device nobody defines, and a port number with a
    // leading zero, which must not be taken for a port either.
    for (const std::wstring& name : {pipe, std::wstring(L"\\\\.\\VZNOSUCHDEVICE"), std::wstring(L"\\\\.\\COM087")}) {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
}

TEST(CommOpen, DefaultConfigOfMissingPortFails)
{
    vzt::TempRoot root;
    COMMCONFIG cc{};
    DWORD size = sizeof(cc);
    EXPECT_FALSE(GetDefaultCommConfigW(L"COM87", &cc, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BADKEY));
    // The layout must match the Windows ABI: 4 bytes of size, 2 of version, 2 reserved, 28 of DCB
    // and three DWORDs make 48; the trailing character array with its padding brings it to 52.
    EXPECT_EQ(sizeof(COMMCONFIG), 52u);
    EXPECT_EQ(sizeof(DCB), 28u);
}

TEST(CommOpen, PlainFilesOpenAsTheirDispositionSays)
{
    vzt::TempRoot root;
    std::string dir = ScratchDir(root);
    std::string path = dir + "plain.bin";

    // Run before the file is made: OPEN_EXISTING must fail and must not create it, or the
    // CREATE_NEW below would fail.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, &written, nullptr));
    EXPECT_EQ(written, 10u);
    CloseHandle(h);

    // The first handle is closed by now, so the refusal comes from the file's existence and not
    // from a sharing conflict.
    h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));

    // OPEN_ALWAYS succeeds and still sets the last error when the file was there, so the old value
    // is cleared to prove that this call set it.
    SetLastError(0);
    h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    char buf[16] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(h, buf, 4, &got, nullptr));
    EXPECT_EQ(std::string(buf, got), "0123");
    // At the end a synchronous read reads nothing, successfully.
    ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &got, nullptr));
    // Ten bytes were written and four read, so six are left although 16 were asked for. Only the
    // next read starts at the end and gives 0.
    EXPECT_EQ(got, 6u);
    ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &got, nullptr));
    EXPECT_EQ(got, 0u);
    CloseHandle(h);
    RemoveScratch(dir, "plain.bin");
}

TEST(CommOpen, OverlappedResultOfAFileRead)
{
    vzt::TempRoot root;
    std::string dir = ScratchDir(root);
    std::string path = dir + "overlapped.bin";
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_OVERLAPPED,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED ov{};
    // Manual reset, so the event stays set after GetOverlappedResult has waited on it. All three
    // operations share it, which works because each one is finished before the next starts.
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    // The write may finish at once or be pending; both are right, and GetOverlappedResult then
    // gives the count in either case.
    if (!WriteFile(h, "abcdef", 6, &n, &ov)) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_EQ(n, 6u);

    // A read at an offset; its event is set at completion.
    OVERLAPPED at{};
    // The position comes from the OVERLAPPED, not from the handle: three bytes from offset 2 of
    // "abcdef" are "cde".
    at.Offset = 2;
    at.hEvent = ov.hEvent;
    char buf[8] = {};
    if (!ReadFile(h, buf, 3, &n, &at)) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    ASSERT_TRUE(GetOverlappedResult(h, &at, &n, TRUE));
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(std::string(buf, 3), "cde");
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(HasOverlappedIoCompleted(&at));

    // At the end an overlapped read reports the end of the file.
    OVERLAPPED end{};
    end.Offset = 6;
    end.hEvent = ov.hEvent;
    // The end of the file may be reported by ReadFile itself or only by GetOverlappedResult. Both
    // ways are folded into ok and error, so the checks below hold for either.
    BOOL ok = ReadFile(h, buf, 3, &n, &end);
    DWORD error = ok ? 0 : GetLastError();
    if (!ok && error == ERROR_IO_PENDING) {
        ok = GetOverlappedResult(h, &end, &n, TRUE);
        error = ok ? 0 : GetLastError();
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_HANDLE_EOF));

    // Not a comm device.
    DCB dcb{};
    EXPECT_FALSE(GetCommState(h, &dcb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(ov.hEvent);
    CloseHandle(h);
    RemoveScratch(dir, "overlapped.bin");
}

TEST(CommOpen, InvalidHandlesAreRejected)
{
    char buf[4];
    DWORD n = 0;
    // A value that no call in this test returned as a handle.
    HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7FF0));
    EXPECT_FALSE(ReadFile(bogus, buf, sizeof(buf), &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    DCB dcb{};
    EXPECT_FALSE(GetCommState(bogus, &dcb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // An event is a handle, but no comm device.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(SetCommMask(event, EV_RXCHAR));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(event);
}

} // namespace
