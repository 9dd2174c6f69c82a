// Registry keys: creation, lookup, enumeration, deletion and access rights.
// Each test works below its own key HKLM\SOFTWARE\VyrZidiTest\<unique> and
// deletes it afterwards (Wine keeps a real registry between runs).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "registry_fixture.h"

namespace {

using RegistryKeys = RegistryTest;

// Exercises the registry calls against the key that the fixture opens as base, so every path here
// is relative to it. The tests create keys, look at them through a second call or a second handle,
// and compare the exact error codes for missing, deleted, closed or under-privileged ones. Wide
// and narrow functions are mixed to show that they reach the same keys. The version test at the
// end uses no fixture and touches no key.
TEST_F(RegistryKeys, CreateMakesEveryMissingLevelThenOpensExisting)
{
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(base, L"One\\Two\\Three", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                             KEY_ALL_ACCESS, nullptr, &key, &disposition));
    EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
    RegCloseKey(key);

    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(base, L"One\\Two\\Three", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                             KEY_ALL_ACCESS, nullptr, &key, &disposition));
    // The same call on an existing path succeeds too, so the disposition is the only sign of
    // whether anything was created.
    EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
    RegCloseKey(key);

    // The levels in between exist as keys of their own.
    for (const wchar_t* level : {L"One", L"One\\Two"}) {
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(base, level, 0, KEY_READ, &key)) << level;
        RegCloseKey(key);
    }
}

TEST_F(RegistryKeys, NamesCompareWithoutCaseAndKeepTheirCase)
{
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(base, L"MixedCase\\Inner", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    RegCloseKey(key);

    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(base, L"MIXEDCASE\\inner", 0, KEY_READ, &key));
    RegCloseKey(key);

    DWORD disposition = 0;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(base, L"mixedcase", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition));
    EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
    RegCloseKey(key);

    // The spelling from the first creation survives: neither the lookup in capitals nor the create
    // call in small letters renames the key or adds a second one.
    EXPECT_EQ(std::vector<std::wstring>{L"MixedCase"}, SubKeys(base));
}

TEST_F(RegistryKeys, MissingKeyIsFileNotFound)
{
    HKEY key = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(base, L"Nothing\\Here", 0, KEY_READ, &key));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(base, "Nothing", 0, KEY_READ, &key));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyW(base, L"Nothing"));
}

TEST_F(RegistryKeys, PathsMayNotStartWithASeparator)
{
    HKEY key = nullptr;
    // Paths are relative to the handle, so a leading backslash is an error in itself and not a
    // missing key.
    EXPECT_EQ(ERROR_BAD_PATHNAME,
              RegCreateKeyExW(base, L"\\Leading", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    EXPECT_EQ(ERROR_BAD_PATHNAME, RegOpenKeyExW(base, L"\\Leading", 0, KEY_READ, &key));
}

TEST_F(RegistryKeys, EnumerationListsSubkeysInNameOrderAndEnds)
{
    // Created out of order on purpose, so a listing in creation order would fail the comparison.
    for (const wchar_t* name : {L"delta", L"Alpha", L"charlie", L"Bravo"}) {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(base, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
        RegCloseKey(key);
    }
    std::vector<std::wstring> expected = {L"Alpha", L"Bravo", L"charlie", L"delta"};
    EXPECT_EQ(expected, SubKeys(base));

    // Past the end, and a name buffer too small for the name.
    WCHAR name[8];
    DWORD chars = 8;
    // Four keys take the indexes 0 to 3, so 4 is the first one past the end.
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyExW(base, 4, name, &chars, nullptr, nullptr, nullptr, nullptr));
    chars = 5; // "Alpha" needs 6 with its NUL
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExW(base, 0, name, &chars, nullptr, nullptr, nullptr, nullptr));

    char narrow[16];
    DWORD narrowChars = sizeof(narrow);
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExA(base, 1, narrow, &narrowChars, nullptr, nullptr, nullptr, nullptr));
    EXPECT_STREQ("Bravo", narrow);
    // On input the count is the buffer's size, 16; on return it is the name's length without the
    // NUL.
    EXPECT_EQ(5u, narrowChars);
}

TEST_F(RegistryKeys, DeleteRefusesKeysWithSubkeysAndInvalidatesHandles)
{
    HKEY parent = nullptr, child = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(base, L"Parent", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &parent, nullptr));
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(parent, L"Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr));

    // Child still exists, so the plain delete refuses; DeleteTreeRemovesKeysAndValuesBelow covers
    // the call that takes subkeys along.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(base, L"Parent"));

    // Deletes by a path of two levels, in other case than at creation, and removes only the last
    // level. The handle in child stays open meanwhile.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(base, L"parent\\CHILD"));
    // The open handle names a key that is gone.
    DWORD value = 7;
    EXPECT_EQ(ERROR_KEY_DELETED,
              RegSetValueExW(child, L"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)));
    DWORD size = sizeof(value);
    EXPECT_EQ(ERROR_KEY_DELETED,
              RegQueryValueExW(child, L"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size));
    // Deleting a key does not release handles to it, so this one still has to be closed, and
    // closing it succeeds.
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(child));

    // The delete refused earlier now works because the subkey is gone; the open parent handle does
    // not prevent it.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(base, L"Parent"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyW(base, L"Parent"));
    RegCloseKey(parent);
    EXPECT_TRUE(SubKeys(base).empty());
}

TEST_F(RegistryKeys, DeleteTreeRemovesKeysAndValuesBelow)
{
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(base, L"Tree\\A\\B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    // Puts a value at the deepest level, so the tree delete has to cope with a branch two levels
    // down that is not empty.
    SetDword(key, L"deep", 1);
    RegCloseKey(key);
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(base, L"Tree\\C", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    RegCloseKey(key);

    ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeW(base, L"Tree"));
    // The named key goes too, not just what lies below it.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(base, L"Tree", 0, KEY_READ, &key));
    EXPECT_TRUE(SubKeys(base).empty());
}

TEST_F(RegistryKeys, HandleRightsLimitWhatTheHandleMayDo)
{
    SetDword(base, L"value", 5);
    HKEY reader = nullptr;
    // A null subkey name opens the same key again, here with fewer rights than base has. Rights
    // belong to the handle, so base can still write.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(base, nullptr, 0, KEY_READ, &reader));
    DWORD value = 9;
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegSetValueExW(reader, L"value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteValueW(reader, L"value"));
    DWORD size = sizeof(value);
    ASSERT_EQ(ERROR_SUCCESS,
              RegQueryValueExW(reader, L"value", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size));
    // value held 9 before the read, so getting 5 shows both that the query filled it and that the
    // refused write changed nothing.
    EXPECT_EQ(5u, value);
    RegCloseKey(reader);

    HKEY writer = nullptr;
    // KEY_SET_VALUE does not include the right to query, so this handle is the reverse of the
    // reader: it writes but cannot read.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(base, nullptr, 0, KEY_SET_VALUE, &writer));
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegQueryValueExW(writer, L"value", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size));
    EXPECT_EQ(ERROR_SUCCESS,
              RegSetValueExW(writer, L"value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)));
    RegCloseKey(writer);
}

TEST_F(RegistryKeys, ClosingChecksTheHandle)
{
    // Predefined roots are not opened by the caller, and closing one reports success; later tests
    // go on using it.
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_LOCAL_MACHINE));
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(base, nullptr, 0, KEY_READ, &key));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
    // Nothing may be opened between the two closes: a new handle could take the same value, and
    // this call would then close it.
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(key));
    DWORD size = 0;
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegQueryValueExW(key, L"x", nullptr, nullptr, nullptr, &size));
}

TEST_F(RegistryKeys, NarrowFunctionsNameTheSameKeys)
{
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExA(base, "Narrow\\Key", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition));
    EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
    RegCloseKey(key);
    // Created through the narrow function and found through the wide one, in other case as well.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(base, L"narrow\\key", 0, KEY_READ, &key));
    RegCloseKey(key);
    // The inner key goes first, since a key that still has a subkey cannot be deleted this way.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(base, "Narrow\\Key"));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(base, "Narrow"));
}

TEST_F(RegistryKeys, QueryInfoCountsSubkeysAndValues)
{
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(base, L"Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    RegCloseKey(key);
    SetDword(base, L"first", 1);
    SetString(base, L"LongerName", L"text");

    DWORD subKeys = 0, maxSubKey = 0, values = 0, maxName = 0, maxData = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(base, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr, &values,
                                              &maxName, &maxData, nullptr, nullptr));
    EXPECT_EQ(1u, subKeys);
    // Name lengths are in characters without the NUL: 3 for "Sub", and 10 for "LongerName" below.
    EXPECT_EQ(3u, maxSubKey);
    EXPECT_EQ(2u, values);
    EXPECT_EQ(10u, maxName);
    // Data length is in bytes and includes the stored NUL. "text" takes 5 characters, which is
    // more than the 4 bytes of the DWORD, so the string sets the maximum.
    EXPECT_EQ(5 * sizeof(WCHAR), maxData);
}

TEST(RegistryVersion, ReportsAnNtFamilySystem)
{
    OSVERSIONINFOW info{};
    // The caller states the structure's size before the call; that is how the function knows which
    // layout it has been given.
    info.dwOSVersionInfoSize = sizeof(info);
    ASSERT_TRUE(GetVersionExW(&info));
    EXPECT_EQ(static_cast<DWORD>(VER_PLATFORM_WIN32_NT), info.dwPlatformId);
    EXPECT_GE(info.dwMajorVersion, 6u);

    OSVERSIONINFOEXA extended{};
    extended.dwOSVersionInfoSize = sizeof(extended);
    // The extended structure begins with the same fields as the plain one, so it can be passed
    // through the plain type, with its larger size marking the difference.
    ASSERT_TRUE(GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&extended)));
    EXPECT_EQ(static_cast<DWORD>(VER_PLATFORM_WIN32_NT), extended.dwPlatformId);
    EXPECT_EQ(info.dwMajorVersion, extended.dwMajorVersion);

    OSVERSIONINFOW wrong{};
    // 12 bytes match neither layout, so the call must fail instead of filling part of the
    // structure.
    wrong.dwOSVersionInfoSize = 12;
    EXPECT_FALSE(GetVersionExW(&wrong));
}

} // namespace
