// Text coding of the Linux platform layer, for the tools that work with what
// the layer stores (the registry keeps strings as UTF-16 code units, as
// Windows does). The layer's own UTF-8 coder, not the locale's, which need
// not be UTF-8: a broken UTF-8 sequence decodes to U+FFFD, never to nothing,
// so that a text never silently changes length.
#pragma once

#include <string>
#include <string_view>

namespace vz {

// One code point: decoded from UTF-8 at P (before END, advancing P; broken,
// overlong or surrogate sequences give U+FFFD), or appended to OUT as UTF-8
// (a code point UTF-8 cannot carry becomes U+FFFD).
char32_t DecodeUtf8(const unsigned char*& p, const unsigned char* end);
void EncodeUtf8(char32_t c, std::string& out);

// UTF-8 (NULs included) to UTF-16 code units and back; an unpaired
// surrogate becomes U+FFFD on the way to UTF-8.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view units);

// wchar_t (UTF-32 on Linux) to UTF-16 and back. Surrogate pairs join to one
// wchar_t; an unpaired surrogate is passed on as it is.
std::u16string WideToUtf16(std::wstring_view text);
std::wstring Utf16ToWide(std::u16string_view units);

} // namespace vz
