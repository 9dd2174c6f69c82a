// The one rule by which every program of both builds reads a COM port's
// number from its name: the platform layer's CreateFile and comm
// configuration calls, the library's card port discovery and the
// configuration program's port list. Plain C++, so that the Windows build,
// which has no platform layer, carries the same rule.
#pragma once

#include <climits>
#include <cstddef>
#include <string_view>

namespace vz {

namespace detail {

template <class Char> unsigned ComPortNumberOf(std::basic_string_view<Char> name)
{
    // Windows finds a port by its whole name, the name of a device link
    // ("COM5", reached as "\\.\COM5"); nothing reads a number out of it. So
    // the number is written as Windows writes it: decimal, from 1 up, with
    // no leading zero; "COM05" and "COM0" name no port, and neither does
    // anything after the digits. The letters may be in any case.
    if (name.size() < 4 || name.size() > 13)
        return 0;
    for (std::size_t i = 0; i < 3; ++i) {
        if ((static_cast<unsigned long>(name[i]) | 0x20u) != static_cast<unsigned char>("com"[i]))
            return 0;
    }
    if (name[3] == Char('0'))
        return 0;
    unsigned long long value = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        const Char c = name[i];
        if (c < Char('0') || c > Char('9'))
            return 0;
        value = value * 10 + static_cast<unsigned>(c - Char('0'));
    }
    return value <= UINT_MAX ? static_cast<unsigned>(value) : 0;
}

} // namespace detail

// The number n of the port named "COMn" (no "\\.\" before it), or 0 when
// NAME is no COM port's name.
inline unsigned ComPortNumber(std::string_view name)
{
    return detail::ComPortNumberOf(name);
}
inline unsigned ComPortNumber(std::wstring_view name)
{
    return detail::ComPortNumberOf(name);
}

} // namespace vz
