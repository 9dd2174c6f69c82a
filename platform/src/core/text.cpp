// The layer's text coder: UTF-8, UTF-16 and wchar_t (UTF-32 on Linux).
// Invalid input becomes U+FFFD rather than being dropped, so that a name
// never silently changes length.
#include <cstring>

#include "kobject.h"
#include "vz/text.h"

namespace vz {

namespace {

// Converts text between UTF-8, UTF-16 and wchar_t one code point at a time. The string functions
// loop over a decoder that moves a pointer forward and hand each result to an encoder or append it
// directly. Unpaired surrogates pass between UTF-16 and wchar_t unchanged, but become U+FFFD on
// the way to UTF-8, which cannot hold them.
constexpr char32_t kReplacement = 0xFFFD;

void EncodeUtf16(char32_t c, std::u16string& out)
{
    if (c > 0x10FFFF)
        c = kReplacement;
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        // U+1F600 leaves 0xF600 here: the top ten bits, 0x3D, give 0xD83D and the low ten, 0x200,
        // give 0xDE00.
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 | (c >> 10));
        out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
    }
}

// Decodes one code point from UTF-16; an unpaired surrogate comes back as
// itself (the caller decides what to do with it).
char32_t DecodeUtf16(const char16_t*& p, const char16_t* end)
{
    char32_t c = *p++;
    if (c >= 0xD800 && c <= 0xDBFF && p != end && *p >= 0xDC00 && *p <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (*p - 0xDC00);
        ++p;
    }
    return c;
}

} // namespace

// The caller must pass p < end, since the first byte is read unchecked. At least that byte is
// consumed on each call, so the conversion loops end even on broken input.
char32_t DecodeUtf8(const unsigned char*& p, const unsigned char* end)
{
    std::uint32_t c = *p++;
    int extra = 0;
    if (c < 0x80)
        return c;
    if ((c & 0xE0) == 0xC0) {
        c &= 0x1F;
        extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
        c &= 0x0F;
        extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
        c &= 0x07;
        extra = 3;
    } else {
        return kReplacement;
    }
    for (int i = 0; i < extra; ++i) {
        // The byte that breaks a sequence is not consumed: C3 41 gives U+FFFD and then 'A'.
        if (p == end || (*p & 0xC0) != 0x80)
            return kReplacement;
        c = (c << 6) | (*p++ & 0x3F);
    }
    // Overlong forms and surrogates are as invalid as broken sequences.
    static const std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    // The minimum is indexed by the number of continuation bytes. C0 80 decodes to 0, below the
    // 0x80 a two-byte form must reach, so it is refused.
    if (c < minimum[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return kReplacement;
    return c;
}

void EncodeUtf8(char32_t c, std::string& out)
{
    // Lone surrogates from DecodeUtf16 or from wchar_t text end up here and are replaced.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = kReplacement;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string Narrow(const wchar_t* text)
{
    std::string out;
    // A null pointer gives an empty string, as it does in Widen.
    if (!text)
        return out;
    for (; *text; ++text)
        EncodeUtf8(static_cast<char32_t>(static_cast<std::uint32_t>(*text)), out);
    return out;
}

std::wstring Widen(const char* text)
{
    std::wstring out;
    if (!text)
        return out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const auto* end = p + std::strlen(text);
    while (p < end)
        out += static_cast<wchar_t>(DecodeUtf8(p, end));
    return out;
}

std::u16string Utf8ToUtf16(std::string_view text)
{
    std::u16string out;
    // Enough for any input: no UTF-8 byte yields more than one unit, and four bytes yield at most
    // two.
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end)
        EncodeUtf16(DecodeUtf8(p, end), out);
    return out;
}

std::string Utf16ToUtf8(std::u16string_view units)
{
    std::string out;
    // Only a starting size, since one unit can need three bytes.
    out.reserve(units.size());
    const char16_t* p = units.data();
    const char16_t* end = p + units.size();
    while (p < end)
        EncodeUtf8(DecodeUtf16(p, end), out);
    return out;
}

std::u16string WideToUtf16(std::wstring_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (wchar_t w : text) {
        auto c = static_cast<char32_t>(w);
        // Surrogate values are copied as they are, so a lone one survives the way back through
        // Utf16ToWide. Two adjacent halves come back as one character.
        if (c >= 0xD800 && c <= 0xDFFF)
            out += static_cast<char16_t>(c);
        else
            EncodeUtf16(c, out);
    }
    return out;
}

std::wstring Utf16ToWide(std::u16string_view units)
{
    std::wstring out;
    out.reserve(units.size());
    const char16_t* p = units.data();
    const char16_t* end = p + units.size();
    while (p < end)
        out += static_cast<wchar_t>(DecodeUtf16(p, end));
    return out;
}

} // namespace vz
