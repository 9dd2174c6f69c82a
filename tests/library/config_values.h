// The library's configuration values as the tests set and read them: DWORDs
// under the configuration key of the machine root.
#pragma once

#include <gtest/gtest.h>

#include "vyr_platform.h"

namespace vzlib {

inline const wchar_t kParameters[] = L"SOFTWARE\\Vantrel\\VyrZidiConfiguration\\Parameters";

// Stores a DWORD under the configuration key, creating the key as needed.
inline void SetDword(const wchar_t* pszName, DWORD dwValue)
{
    HKEY hKey = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParameters, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(hKey, pszName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwValue), sizeof(dwValue)),
              ERROR_SUCCESS);
    RegCloseKey(hKey);
}

// The stored DWORD, or -1 when there is none.
inline long long GetDword(const wchar_t* pszName)
{
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParameters, 0, KEY_READ, &hKey) != ERROR_SUCCESS)
        return -1;
    DWORD dwValue = 0, cb = sizeof(dwValue);
    LSTATUS status = RegQueryValueExW(hKey, pszName, nullptr, nullptr, reinterpret_cast<BYTE*>(&dwValue), &cb);
    RegCloseKey(hKey);
    return status == ERROR_SUCCESS ? static_cast<long long>(dwValue) : -1;
}

} // namespace vzlib
