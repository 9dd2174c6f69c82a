// Text forms inside the registry (the coder is the layer's, vz/text.h): names are kept as UTF-8 and compared in an
// upper-case folded form; string data is kept as UTF-16LE code units, as
// Windows keeps it, and converted for the W (wchar_t) and A (UTF-8) callers.
#pragma once

#include <cstddef>
#include <string>

#include "vz/text.h"
#include "win32/types.h"

namespace vz::reg {

// UTF-16 code units as they are stored (little endian) and back. An odd
// trailing byte counts as a unit of its own.
std::string Utf16ToBytes(const std::u16string& units);
std::u16string BytesToUtf16(const unsigned char* bytes, std::size_t length);

// The folded (upper-case) form under which names are compared. Windows
// compares names by an upper-case table; this covers ASCII, Latin-1,
// Latin Extended-A, Greek and Cyrillic, which is all the system's names use.
std::string FoldName(const std::string& utf8);

// UTF-8 with broken sequences replaced, so that one name has one spelling.
std::string CleanUtf8(const char* text);

// Does this type hold text that the A functions convert?
inline bool IsStringType(DWORD type)
{
    return type == 1 /* REG_SZ */ || type == 2 /* REG_EXPAND_SZ */ || type == 7 /* REG_MULTI_SZ */;
}

} // namespace vz::reg
