// Text conversion and name folding for the registry.
#include "registry/regtext.h"

#include <cstdint>

#include "kobject.h"

namespace vz::reg {
namespace {

// Converts registry text and folds names so that spellings differing only in case compare equal.
// FoldName decodes characters, maps them through UpperCase and encodes them again; characters
// outside the listed ranges stay unchanged. Changing a mapping changes the folded form of names,
// so it would no longer match folds already stored.
char32_t UpperCase(char32_t c)
{
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') ? c - 0x20 : c;
    // 0xF7 is the division sign; subtracting would turn it into the multiplication sign.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return c - 0x20;
    if (c == 0xFF)
        return 0x178;
    if (c >= 0x100 && c <= 0x17F) {
        // Latin Extended-A: pairs of capital and small letters, with the
        // pairing shifting by one between 0x138 and 0x149 and after 0x178.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
            return (c % 2 == 0) ? c - 1 : c;
        if (c == 0x138 || c == 0x149 || c == 0x17F)
            return c;
        return (c % 2 == 1) ? c - 1 : c;
    }
    if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2)
        return c - 0x20;
    // Final sigma folds like ordinary sigma, 0x3C3 - 0x20.
    if (c == 0x3C2)
        return 0x3A3;
    if (c >= 0x430 && c <= 0x44F)
        return c - 0x20;
    if (c >= 0x450 && c <= 0x45F)
        return c - 0x50;
    return c;
}

} // namespace

// Low byte first on any host: 0x20AC becomes AC 20.
std::string Utf16ToBytes(const std::u16string& units)
{
    std::string bytes;
    bytes.resize(units.size() * 2);
    for (std::size_t i = 0; i < units.size(); ++i) {
        bytes[2 * i] = static_cast<char>(units[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(units[i] >> 8);
    }
    return bytes;
}

std::u16string BytesToUtf16(const unsigned char* bytes, std::size_t length)
{
    std::u16string units;
    units.reserve((length + 1) / 2);
    // An odd last byte becomes a unit of its own: 41 00 42 gives 0x0041 and 0x0042.
    for (std::size_t i = 0; i < length; i += 2) {
        char16_t u = bytes[i];
        if (i + 1 < length)
            u = static_cast<char16_t>(u | (bytes[i + 1] << 8));
        units += u;
    }
    return units;
}

std::string FoldName(const std::string& utf8)
{
    std::string out;
    out.reserve(utf8.size());
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* end = p + utf8.size();
    while (p < end) {
        if (*p < 0x80) {
            // Fast path: the names the system uses are ASCII.
            char c = static_cast<char>(*p++);
            out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c;
            continue;
        }
        EncodeUtf8(UpperCase(DecodeUtf8(p, end)), out);
    }
    return out;
}

std::string CleanUtf8(const char* text)
{
    std::string out;
    if (!text)
        return out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const auto* end = p + std::char_traits<char>::length(text);
    while (p < end) {
        if (*p < 0x80) {
            out += static_cast<char>(*p++);
            continue;
        }
        // Encoding again what was decoded leaves only sequences that EncodeUtf8 writes.
        EncodeUtf8(DecodeUtf8(p, end), out);
    }
    return out;
}

} // namespace vz::reg
