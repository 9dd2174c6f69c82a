// The names of a registry key's subkeys, in the registry's order: a walk
// over the public registry calls, shared by the device installer and the
// registry tests.
#pragma once

#include <string>
#include <vector>

#include "vyr_platform.h"

namespace vz {

inline std::vector<std::wstring> SubKeyNames(HKEY key)
{
    std::vector<std::wstring> names;
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        DWORD chars = 256;
        if (RegEnumKeyExW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(name, chars);
    }
    return names;
}

} // namespace vz
