// Registry values: types and data kept as stored, sizes in the caller's
// characters, buffers too small, missing values, and the two text forms.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "registry_fixture.h"

namespace {

using RegistryValues = RegistryTest;

// Copies the bytes, so a test case owns its data and does not depend on the variable it came from.
// The size is in bytes; 0 gives an empty vector.
std::vector<BYTE> Bytes(const void* data, std::size_t size)
{
    const auto* p = static_cast<const BYTE*>(data);
    return std::vector<BYTE>(p, p + size);
}

// The length comes from size(), so NULs inside the text count too. The list "one\0two\0" has 8
// characters, and the string's own terminator makes 9, which gives the double NUL that ends a
// REG_MULTI_SZ. Text is copied as raw memory, so wchar_t and WCHAR must have the same width.
std::vector<BYTE> WideBytes(const std::wstring& text)
{
    // Whole buffer, the terminating NUL(s) included.
    return Bytes(text.c_str(), (text.size() + 1) * sizeof(WCHAR));
}

// One value to store and expect back unchanged. Empty data stands for a value of zero bytes, which
// the test writes with a null pointer.
struct TypedCase {
    const char* label;
    DWORD type;
    std::vector<BYTE> data;
};

TEST_F(RegistryValues, EveryTypeReadsBackAsStored)
{
    const DWORD dword = 0x12345678;
    const ULONGLONG qword = 0x0102030405060708ull;
    // Zeros at both ends and in a value above 0x7F's company show that binary data is neither cut
    // at a NUL nor trimmed.
    const BYTE binary[] = {0x00, 0xFF, 0x10, 0x80, 0x00};
    // The string list needs its explicit length of 8; without it the wstring would stop at the
    // first NUL and hold only "one".
    const std::vector<TypedCase> cases = {
        {"string", REG_SZ, WideBytes(L"Pacific Standard Time")},
        {"empty string", REG_SZ, WideBytes(L"")},
        {"non-ASCII string", REG_SZ, WideBytes(L"Z\u00fcrich \u20ac \u00c5")},
        {"expandable string", REG_EXPAND_SZ, WideBytes(L"%SystemRoot%\\x")},
        {"string list", REG_MULTI_SZ, WideBytes(std::wstring(L"one\0two\0", 8))},
        {"binary", REG_BINARY, Bytes(binary, sizeof(binary))},
        {"empty binary", REG_BINARY, {}},
        {"dword", REG_DWORD, Bytes(&dword, sizeof(dword))},
        {"qword", REG_QWORD, Bytes(&qword, sizeof(qword))},
        {"no type", REG_NONE, Bytes(binary, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The cases share the name "v", so from the second one on each write also has to replace
        // the type and size left by the case before.
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(base, L"v", 0, c.type, c.data.empty() ? nullptr : c.data.data(),
                                                static_cast<DWORD>(c.data.size())));
        // 0xFFFF matches no type in the table, so the REG_NONE case, whose type is 0, cannot pass
        // merely because the call left the variable alone.
        DWORD type = 0xFFFF, size = 0;
        ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(base, L"v", nullptr, &type, nullptr, &size));
        EXPECT_EQ(c.type, type);
        EXPECT_EQ(c.data.size(), size);
        // Four spare bytes make the buffer larger than the data, so the size that comes back must
        // be the value's and not the buffer's. They also keep the pointer non-null for the empty
        // binary, which would otherwise be a second size query.
        std::vector<BYTE> out(size + 4, 0xCC);
        DWORD outSize = static_cast<DWORD>(out.size());
        ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(base, L"v", nullptr, &type, out.data(), &outSize));
        EXPECT_EQ(c.data.size(), outSize);
        out.resize(outSize);
        EXPECT_EQ(c.data, out);
    }
}

TEST_F(RegistryValues, BinaryOfFourBytesReadsIntoADwordByteForByte)
{
    // Stored lowest byte first, as a little-endian DWORD lies in memory: 0x0D followed by three
    // zeros reads as 13. The type stays REG_BINARY, so a reader that insists on REG_DWORD would
    // turn this value down.
    const BYTE raw[4] = {0x0D, 0x00, 0x00, 0x00};
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(base, L"Time Code Source Smpte", 0, REG_BINARY, raw, sizeof(raw)));
    DWORD value = 0, type = 0, size = sizeof(value);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(base, L"Time Code Source Smpte", nullptr, &type,
                                              reinterpret_cast<BYTE*>(&value), &size));
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
    EXPECT_EQ(13u, value);
    EXPECT_EQ(4u, size);
}

TEST_F(RegistryValues, SmallBufferGetsMoreDataAndTheNeededSize)
{
    SetString(base, L"s", L"abc");
    // With no data pointer the call only reports the size, and succeeds even though the size
    // passed in is 0.
    DWORD size = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(base, L"s", nullptr, nullptr, nullptr, &size));
    EXPECT_EQ(4 * sizeof(WCHAR), size);

    WCHAR buffer[8];
    // The filler leaves no NUL in the buffer, so the string comparison further down only stops
    // after "abc" if the read stored the terminator itself.
    for (auto& c : buffer)
        c = L'Z';
    // Room for the three letters but not for their terminator, which counts as data: 3 characters
    // offered, 4 needed.
    size = 3 * sizeof(WCHAR);
    EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExW(base, L"s", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size));
    EXPECT_EQ(4 * sizeof(WCHAR), size);

    // The failed call replaced the size with the needed one, so the real capacity has to be set
    // again before the next read.
    size = sizeof(buffer);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(base, L"s", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size));
    EXPECT_EQ(4 * sizeof(WCHAR), size);
    EXPECT_EQ(std::wstring(L"abc"), std::wstring(buffer));

    // A DWORD buffer is too small for a longer binary value.
    const BYTE eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(base, L"b", 0, REG_BINARY, eight, sizeof(eight)));
    DWORD value = 0;
    size = sizeof(value);
    EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExW(base, L"b", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size));
    EXPECT_EQ(8u, size);
}

// Each half writes with one character width and reads with the other, using a name in different
// case, so text conversion and case-blind name lookup are tested together.
TEST_F(RegistryValues, NarrowAndWideSeeTheSameStrings)
{
    SetString(base, L"wide", L"Hello");
    char narrow[16] = {};
    DWORD type = 0, size = sizeof(narrow);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(base, "WIDE", nullptr, &type, reinterpret_cast<BYTE*>(narrow), &size));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    // Sizes are in bytes of the caller's form: "Hello" with its NUL is 6 bytes here, while "World"
    // read wide below is 6 WCHARs.
    EXPECT_EQ(6u, size);
    EXPECT_STREQ("Hello", narrow);

    const char text[] = "World";
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExA(base, "narrow", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text)));
    WCHAR wide[16] = {};
    size = sizeof(wide);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(base, L"Narrow", nullptr, &type, reinterpret_cast<BYTE*>(wide), &size));
    EXPECT_EQ(6 * sizeof(WCHAR), size);
    EXPECT_EQ(std::wstring(L"World"), std::wstring(wide));

    // Binary data passes both ways untouched.
    const BYTE raw[3] = {'a', 0, 'b'};
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(base, "raw", 0, REG_BINARY, raw, sizeof(raw)));
    BYTE out[3] = {};
    size = sizeof(out);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(base, L"raw", nullptr, nullptr, out, &size));
    EXPECT_EQ(0, std::memcmp(raw, out, sizeof(raw)));
}

TEST_F(RegistryValues, MissingAndDeletedValuesAreFileNotFound)
{
    DWORD size = 0;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(base, L"absent", nullptr, nullptr, nullptr, &size));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueW(base, L"absent"));

    SetDword(base, L"Nmea Baud Rate", 9600);
    // Deletes under another spelling of the name; the original spelling must then be gone for both
    // the wide and the narrow call.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueW(base, L"NMEA BAUD RATE"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(base, L"Nmea Baud Rate", nullptr, nullptr, nullptr, &size));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueA(base, "Nmea Baud Rate"));
}

TEST_F(RegistryValues, OverwritingReplacesTypeAndDataUnderTheFirstName)
{
    SetDword(base, L"Setting", 1);
    SetString(base, L"SETTING", L"now text");
    DWORD type = 0, size = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(base, L"setting", nullptr, &type, nullptr, &size));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    // "now text" has 8 characters, 9 with the NUL. The 4 bytes of the earlier DWORD must not show
    // in the size.
    EXPECT_EQ(9 * sizeof(WCHAR), size);

    WCHAR name[32];
    // Going in, this is the name buffer's capacity with room for the NUL; coming back, it is the
    // length without it, 7 for "Setting".
    DWORD chars = 32;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(base, 0, name, &chars, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(std::wstring(L"Setting"), std::wstring(name, chars));
}

TEST_F(RegistryValues, DefaultValueHasTheEmptyName)
{
    // A null name on writing and an empty name on reading must reach the same value.
    SetString(base, nullptr, L"default");
    WCHAR text[16] = {};
    DWORD size = sizeof(text);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(base, L"", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size));
    EXPECT_EQ(std::wstring(L"default"), std::wstring(text));
}

TEST_F(RegistryValues, EnumerationReportsEveryValue)
{
    SetDword(base, L"Nmea Parity", 2);
    SetString(base, L"Display", L"(UTC) Coordinated Universal Time");
    const BYTE tzi[44] = {0xE0, 0x01};
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(base, L"TZI", 0, REG_BINARY, tzi, sizeof(tzi)));

    // Keyed by name, so the comparison does not depend on the order in which values are
    // enumerated.
    std::map<std::wstring, std::pair<DWORD, DWORD>> seen; // name -> type, size
    for (DWORD index = 0;; ++index) {
        WCHAR name[64];
        // Both counts are overwritten by the call, so they are set afresh on each turn; a short
        // name would otherwise shrink the room for the next.
        DWORD chars = 64, type = 0, size = 0;
        LSTATUS status = RegEnumValueW(base, index, name, &chars, nullptr, &type, nullptr, &size);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        ASSERT_EQ(ERROR_SUCCESS, status);
        seen[std::wstring(name, chars)] = {type, size};
    }
    std::map<std::wstring, std::pair<DWORD, DWORD>> expected = {
        {L"Nmea Parity", {REG_DWORD, 4}},
        {L"Display", {REG_SZ, 33 * sizeof(WCHAR)}},
        {L"TZI", {REG_BINARY, 44}},
    };
    EXPECT_EQ(expected, seen);

    // A data buffer too small for each: the needed size comes back.
    for (DWORD index = 0; index < 3; ++index) {
        WCHAR name[64];
        DWORD chars = 64;
        // Two bytes are fewer than the smallest value here, the 4-byte DWORD, so each of the three
        // reads has to fail.
        BYTE data[2];
        DWORD size = sizeof(data);
        EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(base, index, name, &chars, nullptr, nullptr, data, &size));
        // The name must arrive even though the data did not fit. A wrong name would make the map
        // add an entry of size 0, and the comparison would fail.
        EXPECT_EQ(expected[std::wstring(name)].second, size) << index;
    }
}

TEST_F(RegistryValues, BadArgumentsAreRefused)
{
    SetDword(base, L"v", 1);
    DWORD value = 0;
    // A data buffer without a size pointer gives the call no capacity to respect, unlike the size
    // query, which leaves out the data instead.
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              RegQueryValueExW(base, L"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), nullptr));
    EXPECT_EQ(ERROR_NOACCESS, RegSetValueExW(base, L"v", 0, REG_BINARY, nullptr, 4));
    // No data at all is a valid empty value.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(base, L"v", 0, REG_BINARY, nullptr, 0));
    // Starts at 99 so that the 0 expected below must have been written by the call.
    DWORD size = 99;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(base, L"v", nullptr, nullptr, nullptr, &size));
    EXPECT_EQ(0u, size);
}

} // namespace
