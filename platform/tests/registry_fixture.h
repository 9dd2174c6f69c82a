// A private key for each registry test: HKLM\SOFTWARE\VyrZidiTest\<unique>
// in a fresh machine root, removed after the test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vyr_platform.h"
#include "vz/regkeys.h"
#include "vzt.h"

// Gives every registry test an empty key of its own, open with full rights as base, and clears it
// away afterwards. SetUp builds the path and insists that the key is new; TearDown closes the
// handle, deletes the tree and then the shared parent if nothing else is left in it. The static
// helpers write values and list subkeys for the tests.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string unique = root.Unique("Key");
        // Widens character by character, which is right only for ASCII names.
        path = L"SOFTWARE\\VyrZidiTest\\" + std::wstring(unique.begin(), unique.end());
        DWORD disposition = 0;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                 KEY_ALL_ACCESS, nullptr, &base, &disposition));
        ASSERT_EQ(static_cast<DWORD>(REG_CREATED_NEW_KEY), disposition);
    }

    void TearDown() override
    {
        if (base)
            RegCloseKey(base);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
        HKEY parent = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\VyrZidiTest", 0, KEY_READ, &parent) == ERROR_SUCCESS) {
            // Starts at 1 so that a failed query leaves the parent in place.
            DWORD subKeys = 1;
            RegQueryInfoKeyW(parent, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr);
            RegCloseKey(parent);
            if (subKeys == 0)
                RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\VyrZidiTest");
        }
    }

    static std::vector<std::wstring> SubKeys(HKEY key) { return vz::SubKeyNames(key); }

    static void SetDword(HKEY key, const wchar_t* name, DWORD value)
    {
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)));
    }

    static void SetString(HKEY key, const wchar_t* name, const std::wstring& text)
    {
        // The size is in bytes and counts the NUL: "text" is stored as 5 characters.
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                                static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))));
    }

    vzt::TempRoot root;
    std::wstring path;
    HKEY base = nullptr;
};
