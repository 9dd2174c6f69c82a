// File mappings backed by memory: views, names, lifetime, limits.
#include <cstring>
#include <memory>

#include "kernel_helpers.h"

namespace {

using SharedMemoryTest = kt::KernelTest;

// Tests file mappings that have no file behind them: views of one section show the same bytes, a
// view outlasts the handles, a name lasts only while a handle holds it, and each refused request
// leaves a specific error. Sections come from the two helpers here; the second also insists that
// the name is new and returns a mapped view with the handle. Where a test checks the last error,
// it must read it before another API call can replace it.
HANDLE CreateSection(const std::wstring& name, DWORD size, DWORD protect = PAGE_READWRITE)
{
    // INVALID_HANDLE_VALUE asks for memory from the paging file instead of a real file. The high
    // half of the size is 0, so SIZE is the whole length, and an empty name is passed as null,
    // which gives an unnamed section.
    return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, protect, 0, size, name.empty() ? nullptr : name.c_str());
}

// Creates NAME's section, which must be new (the last error says so), and
// maps all of it writable.
void CreateNewMapped(const std::wstring& name, HANDLE* section, DWORD** view)
{
    // A creation that makes a new section resets the last error to 0. Planting another value first
    // means that a leftover 0 cannot pass for that reset.
    SetLastError(12345);
    *section = CreateSection(name, 4096);
    // A failed ASSERT returns only from this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well. ASSERT also needs a void function, hence the out
    // parameters.
    ASSERT_NE(nullptr, *section);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
    *view = static_cast<DWORD*>(MapViewOfFile(*section, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(nullptr, *view);
}

TEST_F(SharedMemoryTest, TwoViewsOfOneSectionShareTheBytes)
{
    HANDLE section = CreateSection(L"", 8192);
    ASSERT_NE(nullptr, section);
    auto* a = static_cast<BYTE*>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    // Length 0 above maps all 8192 bytes, while this view covers just the first 4096. Offset 100,
    // used below, lies in both.
    auto* b = static_cast<BYTE*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 4096));
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_NE(a, b);
    for (int i = 0; i < 8192; ++i)
        ASSERT_EQ(0, a[i]) << i; // new memory is zero
    // Seven bytes are the six letters and the terminator that the string comparison needs.
    std::memcpy(a + 100, "shared", 7);
    EXPECT_STREQ("shared", reinterpret_cast<const char*>(b + 100));
    EXPECT_TRUE(UnmapViewOfFile(a));
    EXPECT_TRUE(UnmapViewOfFile(b));
    CloseHandle(section);
}

TEST_F(SharedMemoryTest, AViewOutlivesTheHandle)
{
    HANDLE section = CreateSection(L"", 4096);
    auto* view = static_cast<DWORD*>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(nullptr, view);
    // Closed before the first write, so from here on only the view keeps the section's memory
    // alive.
    CloseHandle(section);
    view[10] = 0xABCD;
    EXPECT_EQ(0xABCDu, view[10]);
    EXPECT_TRUE(UnmapViewOfFile(view));
}

TEST_F(SharedMemoryTest, NamedSectionsAreSharedWhileHeld)
{
    std::wstring name = Name("Block");
    HANDLE first = nullptr;
    DWORD* view = nullptr;
    ASSERT_NO_FATAL_FAILURE(CreateNewMapped(name, &first, &view));
    view[0] = 1234;

    // Creating a name that exists still succeeds and returns a handle to the existing section;
    // only the last error tells the two cases apart.
    HANDLE second = CreateSection(name, 4096);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
    HANDLE opened = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
    ASSERT_NE(nullptr, opened);
    auto* other = static_cast<const DWORD*>(MapViewOfFile(opened, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(nullptr, other);
    EXPECT_EQ(1234u, other[0]);
    UnmapViewOfFile(other);
    // Both extra handles must go before the first one is closed, or the name would still be found
    // by the open that has to fail below.
    CloseHandle(opened);
    CloseHandle(second);

    // The last handle takes the name with it; the view keeps its memory.
    CloseHandle(first);
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_EQ(1234u, view[0]);

    // So the name makes a new section, from zero, apart from the old view.
    HANDLE fresh = nullptr;
    DWORD* freshView = nullptr;
    // If the old name had survived, the helper would see ERROR_ALREADY_EXISTS instead of success
    // and fail here.
    ASSERT_NO_FATAL_FAILURE(CreateNewMapped(name, &fresh, &freshView));
    EXPECT_EQ(0u, freshView[0]);
    freshView[0] = 5;
    EXPECT_EQ(1234u, view[0]);
    UnmapViewOfFile(freshView);
    UnmapViewOfFile(view);
    CloseHandle(fresh);
}

TEST_F(SharedMemoryTest, RefusedRequests)
{
    SetLastError(0);
    EXPECT_EQ(nullptr, CreateSection(L"", 0)); // memory needs a size
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());

    // Two units of 64 KiB, so that offset 65536 is a valid place to start a second view.
    HANDLE section = CreateSection(L"", 65536 * 2);
    ASSERT_NE(nullptr, section);
    SetLastError(0);
    EXPECT_EQ(nullptr, MapViewOfFile(section, FILE_MAP_READ, 0, 4096, 16)); // not on a 64 KiB boundary
    EXPECT_EQ(static_cast<DWORD>(ERROR_MAPPED_ALIGNMENT), GetLastError());
    SetLastError(0);
    // Asks for 196608 bytes of a section that has 131072.
    EXPECT_EQ(nullptr, MapViewOfFile(section, FILE_MAP_READ, 0, 0, 65536 * 3)); // past the end
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    // Length 0 means up to the end, so from offset 65536 this maps the last 65536 bytes.
    auto* second = static_cast<DWORD*>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 65536, 0));
    ASSERT_NE(nullptr, second);
    second[0] = 7;
    auto* whole = static_cast<DWORD*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(nullptr, whole);
    // 65536 / 4 is element 16384, the same DWORD that was written as element 0 of the second view.
    EXPECT_EQ(7u, whole[65536 / sizeof(DWORD)]);
    UnmapViewOfFile(whole);
    EXPECT_TRUE(UnmapViewOfFile(second + 100)); // any address inside the view

    HANDLE readOnly = CreateSection(L"", 4096, PAGE_READONLY);
    ASSERT_NE(nullptr, readOnly);
    SetLastError(0);
    // A view may not ask for more access than the section's own page protection gives.
    EXPECT_EQ(nullptr, MapViewOfFile(readOnly, FILE_MAP_WRITE, 0, 0, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    CloseHandle(readOnly);

    // A valid handle of the wrong type is refused just as a bad handle value would be.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetLastError(0);
    EXPECT_EQ(nullptr, MapViewOfFile(event, FILE_MAP_READ, 0, 0, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    CloseHandle(event);
    CloseHandle(section);

    // Memory that is no view (not static data: on Windows that is the view
    // of the executable's image).
    std::unique_ptr<int[]> heap(new int[1000]);
    SetLastError(0);
    EXPECT_FALSE(UnmapViewOfFile(heap.get() + 10));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_ADDRESS), GetLastError());
}

TEST_F(SharedMemoryTest, ANameTakenByAnotherTypeIsRefused)
{
    std::wstring name = Name("Taken");
    // Events and sections share one set of names, so this event blocks the name for a section.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(nullptr, event);
    SetLastError(0);
    EXPECT_EQ(nullptr, CreateSection(name, 4096));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    SetLastError(0);
    // The name exists but belongs to another type, so the error differs from the
    // ERROR_FILE_NOT_FOUND that a free name gives.
    EXPECT_EQ(nullptr, OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    CloseHandle(event);
}

} // namespace
