// vzreg: the registry of a machine root from the command line, in the manner
// of reg.exe: query, add, delete, export and import (.reg text).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "vyr_platform.h"
#include "vz/text.h"

namespace {

// Reads and changes registry keys and values, one command per run, and converts them to and from
// .reg text. main turns the arguments into Options and a KeyPath and passes them to the command's
// function, whose return value becomes the exit status. In between, a value travels as a Value,
// whose string data is UTF-16LE whatever the width of wchar_t: ReadValue and WriteValue convert at
// the registry's edge, and showing, parsing and exporting work on those bytes. Query and export
// first list a key's values and subkey names, then walk down the tree from those lists.
const char* const kUsage = R"(Usage: vzreg [--root DIR] COMMAND ...

The registry of a machine root (default: $VYRZIDI_ROOT, else /), in the
manner of reg.exe. KEY is ROOT\Path\To\Key with ROOT one of HKLM, HKCU,
HKCR, HKU or their long names (HKEY_LOCAL_MACHINE, ...).

  vzreg query KEY [/v NAME | /ve] [/s]
      Show the values of KEY and its subkeys (/s: the whole tree below).
  vzreg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]
      Create KEY and, with /v or /ve, set a value. TYPE is REG_SZ (default),
      REG_EXPAND_SZ, REG_MULTI_SZ (items separated by \0), REG_DWORD,
      REG_QWORD (decimal or 0x hex), REG_BINARY (hex digits) or REG_NONE.
      An existing value is overwritten.
  vzreg delete KEY [/v NAME | /ve | /va] [/f]
      Delete one value, the default value, all values, or (with none of
      these) KEY with everything below it.
  vzreg export KEY FILE [/y]
      Write KEY and everything below it as .reg text to FILE ("-": stdout).
  vzreg import FILE
      Apply a .reg text file ("-": stdin): [KEY] creates, [-KEY] deletes,
      "name"=- deletes a value.

Options may be written /x or -x. Exit status 0 on success, 1 on failure.
)";

// ---- text helpers ----------------------------------------------------------

// UTF-8 is decoded and encoded by the platform layer's own coder, not the
// locale's, which need not be UTF-8. Broken sequences become U+FFFD.
using vz::Utf16ToUtf8;
using vz::Utf16ToWide;
using vz::Utf8ToUtf16;
using vz::WideToUtf16;

std::wstring Utf8ToWide(const std::string& text)
{
    return Utf16ToWide(Utf8ToUtf16(text));
}

// Low byte first on any host, so U+20AC becomes AC 20. NULs are kept and none is added, so a
// caller that needs a terminator appends it beforehand.
std::vector<BYTE> Utf16Bytes(const std::u16string& units)
{
    std::vector<BYTE> bytes;
    for (char16_t u : units) {
        bytes.push_back(static_cast<BYTE>(u & 0xFF));
        bytes.push_back(static_cast<BYTE>(u >> 8));
    }
    return bytes;
}

// The inverse of Utf16Bytes. The i + 1 bound keeps the read inside the vector and drops an odd
// last byte: 61 00 62 gives the single unit 0x0061.
std::u16string BytesUtf16(const std::vector<BYTE>& bytes)
{
    std::u16string units;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        units += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    return units;
}

// These types are converted between wchar_t and UTF-16LE on their way in and out; data of other
// types passes through byte for byte.
bool IsStringType(DWORD type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Folds ASCII letters only. The bytes of a multi-byte UTF-8 character are all 0x80 or above and
// stay as they are, so names that differ in the case of such a letter do not compare equal.
std::string Upper(std::string text)
{
    for (auto& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// ---- registry access ---------------------------------------------------------

struct KeyPath {
    // One of the predefined root handles, not one opened here, so it is not closed. The commands
    // open or create SUB below it and close that handle.
    HKEY root = nullptr;
    std::string rootName; // long form, as shown
    // Has no trailing backslash. Empty means the root key itself, which Delete and Import test for
    // before they call RegDeleteTreeA.
    std::string sub;
    std::string Full() const { return sub.empty() ? rootName : rootName + "\\" + sub; }
};

bool ParseKeyPath(const std::string& text, KeyPath& path)
{
    std::string head = text.substr(0, text.find('\\'));
    std::string rest = head.size() < text.size() ? text.substr(head.size() + 1) : std::string();
    while (!rest.empty() && rest.back() == '\\')
        rest.pop_back();
    struct Root {
        const char* shortName;
        const char* longName;
        HKEY key;
    };
    const Root roots[] = {
        {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
        {"HKU", "HKEY_USERS", HKEY_USERS},
    };
    std::string upper = Upper(head);
    for (const auto& r : roots) {
        if (upper == r.shortName || upper == r.longName) {
            path.root = r.key;
            path.rootName = r.longName;
            path.sub = rest;
            return true;
        }
    }
    return false;
}

std::string ErrorText(LSTATUS status)
{
    switch (status) {
    case ERROR_FILE_NOT_FOUND:
        return "The system was unable to find the specified registry key or value.";
    case ERROR_ACCESS_DENIED:
        return "Access is denied.";
    case ERROR_BADDB:
    case ERROR_REGISTRY_CORRUPT:
        return "The registry database is damaged (error " + std::to_string(status) + ").";
    case ERROR_CANTOPEN:
        return "The registry database cannot be opened (error " + std::to_string(status) + ").";
    default:
        return "Error " + std::to_string(status) + ".";
    }
}

// Returns the exit status 1, so a command can report and leave in one statement. Writing to stderr
// keeps the message out of query and .reg output on stdout.
int Fail(const std::string& message)
{
    std::cerr << "ERROR: " << message << "\n";
    return 1;
}

int Fail(LSTATUS status)
{
    return Fail(ErrorText(status));
}

struct Value {
    std::string name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data; // as stored: strings as UTF-16LE
};

// Reads a value through the W function (so string data keeps its exact
// UTF-16 form) and gives its stored bytes.
LSTATUS ReadValue(HKEY key, const std::string& name, Value& value)
{
    std::wstring wideName = Utf8ToWide(name);
    DWORD type = 0, size = 0;
    // Without a buffer the call gives only the type and the size; the second call then fills a
    // buffer of that size. If the second one fails, its status is returned and VALUE stays
    // untouched.
    LSTATUS status = RegQueryValueExW(key, wideName.c_str(), nullptr, &type, nullptr, &size);
    if (status != ERROR_SUCCESS)
        return status;
    std::vector<BYTE> buffer(size);
    status = RegQueryValueExW(key, wideName.c_str(), nullptr, &type, buffer.data(), &size);
    if (status != ERROR_SUCCESS)
        return status;
    // The value may have shrunk between the two calls; bytes past the size now reported are not
    // part of it.
    buffer.resize(size);
    value.name = name;
    value.type = type;
    if (IsStringType(type)) {
        // Sized by the byte count, not by a terminator, so inner and trailing NULs survive. With a
        // four-byte wchar_t, "ab" and its NUL arrive as 12 bytes, make 3 wide characters and end
        // up as 61 00 62 00 00 00.
        std::wstring wide(buffer.size() / sizeof(wchar_t), L'\0');
        std::memcpy(wide.data(), buffer.data(), wide.size() * sizeof(wchar_t));
        value.data = Utf16Bytes(WideToUtf16(wide));
    } else {
        value.data = std::move(buffer);
    }
    return ERROR_SUCCESS;
}

// The counterpart of ReadValue. The size passed on covers just what VALUE holds and no terminator
// is added here, so DataFromText and Import append one when they build a string from text.
LSTATUS WriteValue(HKEY key, const Value& value)
{
    std::wstring wideName = Utf8ToWide(value.name);
    if (!IsStringType(value.type))
        return RegSetValueExW(key, wideName.c_str(), 0, value.type, value.data.empty() ? nullptr : value.data.data(),
                              static_cast<DWORD>(value.data.size()));
    // UTF-16 as stored, given to the W function as wchar_t.
    std::wstring wide = Utf16ToWide(BytesUtf16(value.data));
    return RegSetValueExW(key, wideName.c_str(), 0, value.type, reinterpret_cast<const BYTE*>(wide.data()),
                          static_cast<DWORD>(wide.size() * sizeof(wchar_t)));
}

// Calls NEXT with the indexes 0, 1, ... until it reports that there are no
// more items (success) or fails otherwise (its failure).
template <class Next>
LSTATUS ForEachIndex(Next next)
{
    // The loop has no bound of its own and ends only through a status from NEXT, so NEXT must hand
    // on ERROR_NO_MORE_ITEMS unchanged.
    for (DWORD index = 0;; ++index) {
        LSTATUS status = next(index);
        if (status == ERROR_NO_MORE_ITEMS)
            return ERROR_SUCCESS;
        if (status != ERROR_SUCCESS)
            return status;
    }
}

// Enumerates only the names and fetches type and data through ReadValue. One value that cannot be
// read ends the listing with its error, and the callers then make no use of the values read before
// it.
LSTATUS ListValues(HKEY key, std::vector<Value>& values)
{
    return ForEachIndex([&](DWORD index) {
        char name[16384];
        // Goes in as the buffer's size and comes back as the length of the name. It is set anew
        // for each index, or a short name would leave too little room for a longer one after it.
        DWORD chars = sizeof(name);
        LSTATUS status = RegEnumValueA(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (status != ERROR_SUCCESS)
            return status;
        Value value;
        status = ReadValue(key, std::string(name, chars), value);
        if (status == ERROR_SUCCESS)
            values.push_back(std::move(value));
        return status;
    });
}

// Gives names relative to KEY. The callers open each one below the same handle and join it to the
// full path for display.
LSTATUS ListSubKeys(HKEY key, std::vector<std::string>& names)
{
    return ForEachIndex([&](DWORD index) {
        char name[1024];
        DWORD chars = sizeof(name);
        LSTATUS status = RegEnumKeyExA(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_SUCCESS)
            names.emplace_back(name, chars);
        return status;
    });
}

// ---- data as text ------------------------------------------------------------

std::string TypeName(DWORD type)
{
    // ParseType compares against these names, so a change here also changes what /t accepts.
    switch (type) {
    case REG_NONE:
        return "REG_NONE";
    case REG_SZ:
        return "REG_SZ";
    case REG_EXPAND_SZ:
        return "REG_EXPAND_SZ";
    case REG_BINARY:
        return "REG_BINARY";
    case REG_DWORD:
        return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN:
        return "REG_DWORD_BIG_ENDIAN";
    case REG_LINK:
        return "REG_LINK";
    case REG_MULTI_SZ:
        return "REG_MULTI_SZ";
    case REG_QWORD:
        return "REG_QWORD";
    default:
        return "REG_UNKNOWN(" + std::to_string(type) + ")";
    }
}

// Tries TypeName of each candidate and ignores case, so reg_dword works. REG_LINK is not among
// them: it can be shown but not given with /t. TYPE is set on success only.
bool ParseType(const std::string& text, DWORD& type)
{
    const DWORD types[] = {REG_NONE,     REG_SZ,   REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_DWORD_BIG_ENDIAN,
                           REG_MULTI_SZ, REG_QWORD};
    for (DWORD t : types) {
        if (Upper(text) == TypeName(t)) {
            type = t;
            return true;
        }
    }
    return false;
}

std::string Hex(const std::vector<BYTE>& data)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (BYTE b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The text of a string value up to its first NUL.
std::string StringText(const std::vector<BYTE>& data)
{
    std::u16string units = BytesUtf16(data);
    auto nul = units.find(u'\0');
    return Utf16ToUtf8(nul == std::u16string::npos ? units : units.substr(0, nul));
}

// The one-line form for query. Numbers appear in hex without leading zeros, so the REG_DWORD bytes
// 0A 00 00 00 show as 0xa. REG_DWORD_BIG_ENDIAN takes the default branch and shows its raw bytes.
std::string ShowData(const Value& value)
{
    std::uint64_t number = 0;
    switch (value.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        return StringText(value.data);
    case REG_MULTI_SZ: {
        std::u16string units = BytesUtf16(value.data);
        // The NULs that close the list are not shown, only those between items: a NUL b NUL NUL
        // comes out as a\0b, the form that /d takes.
        while (!units.empty() && units.back() == u'\0')
            units.pop_back();
        std::string out;
        for (char16_t u : units)
            out += u == u'\0' ? std::string("\\0") : Utf16ToUtf8(std::u16string(1, u));
        return out;
    }
    case REG_DWORD:
    case REG_QWORD:
        // The type does not guarantee the length, so a REG_DWORD of 3 bytes is shown as raw hex.
        // The check also keeps the memcpy inside both the data and NUMBER.
        if (value.data.size() == (value.type == REG_DWORD ? 4u : 8u)) {
            std::memcpy(&number, value.data.data(), value.data.size());
            char text[32];
            std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(number));
            return text;
        }
        return Hex(value.data);
    default:
        return Hex(value.data);
    }
}

// HIGH holds the first digit of a pair, or -1 between bytes, so "0a,ff" gives 0A FF. Separators
// are skipped wherever they stand, which lets plain /d digits and .reg lists share this parser. An
// odd number of digits fails; empty text succeeds with no bytes.
bool ParseHexBytes(const std::string& text, std::vector<BYTE>& out)
{
    out.clear();
    int high = -1;
    for (char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c == ',' || c == ' ' || c == '\t' || c == '\\' || c == '\r' || c == '\n')
            continue;
        else
            return false;
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<BYTE>(high * 16 + digit));
            high = -1;
        }
    }
    return high < 0;
}

// Succeeds only if the whole text is used up and the result is at most LIMIT; VALUE is left alone
// otherwise. The base is fixed at 10 or 16, so 010 is ten and not an octal eight.
bool ParseNumber(const std::string& text, std::uint64_t& value, std::uint64_t limit)
{
    if (text.empty())
        return false;
    // strtoull reports overflow through errno but does not clear it, so an error left from earlier
    // would reject a good number.
    errno = 0;
    char* end = nullptr;
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    unsigned long long parsed = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    // strtoull accepts a minus sign and wraps the result, making -1 the largest value, hence the
    // test for it. The test of *end catches leftovers as in 12x.
    if (errno != 0 || *end != '\0' || text[0] == '-' || parsed > limit)
        return false;
    value = parsed;
    return true;
}

// Builds the stored bytes from the text of /d. Empty text gives a lone terminator for string
// types, zero for numbers and no bytes for the rest, so /v without /d still has something to
// store.
bool DataFromText(DWORD type, const std::string& text, const std::string& separator, std::vector<BYTE>& data)
{
    std::uint64_t number = 0;
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        data = Utf16Bytes(Utf8ToUtf16(text) + u'\0');
        return true;
    case REG_MULTI_SZ: {
        std::u16string units;
        std::size_t start = 0;
        // Each item ends with a NUL and one more closes the list: a\0b with the default separator
        // gives a NUL b NUL NUL, 10 bytes. The loop leaves by the break after the last item.
        // SEPARATOR must not be empty, or START would never advance; ParseOptions sets one
        // character or keeps the default.
        while (!text.empty()) {
            std::size_t at = text.find(separator, start);
            std::string item = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
            units += Utf8ToUtf16(item) + u'\0';
            if (at == std::string::npos)
                break;
            start = at + separator.size();
        }
        units += u'\0';
        data = Utf16Bytes(units);
        return true;
    }
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
        if (!ParseNumber(text.empty() ? "0" : text, number, 0xFFFFFFFFull))
            return false;
        data.resize(4);
        // The low byte is shifted out first and the index decides where it goes: 0x12345678
        // becomes 78 56 34 12 for REG_DWORD and 12 34 56 78 for the big-endian type.
        for (int i = 0; i < 4; ++i)
            data[static_cast<std::size_t>(type == REG_DWORD ? i : 3 - i)] = static_cast<BYTE>(number >> (8 * i));
        return true;
    case REG_QWORD:
        if (!ParseNumber(text.empty() ? "0" : text, number, ~0ull))
            return false;
        data.resize(8);
        std::memcpy(data.data(), &number, 8);
        return true;
    default:
        return ParseHexBytes(text, data);
    }
}

// ---- .reg text -----------------------------------------------------------------

std::string Quote(const std::string& text)
{
    // Escapes the two characters that ReadQuoted treats specially, so the path C:\a is written as
    // "C:\\a" and reads back unchanged.
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// hex lists wrapped as the registry editor wraps them.
std::string HexList(const std::string& prefix, const std::vector<BYTE>& data)
{
    static const char digits[] = "0123456789abcdef";
    std::string out = prefix;
    std::size_t column = prefix.size();
    for (std::size_t i = 0; i < data.size(); ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
        column += 2;
        // The last byte gets neither comma nor line break, since a backslash there would pull the
        // next line of the file into this value.
        if (i + 1 < data.size()) {
            out += ',';
            ++column;
            // A continuation line starts at column 2 and each byte with its comma takes three
            // columns, so the limit is passed at 77, after 25 bytes. RegLines removes the
            // backslash and the indent again.
            if (column > 76) {
                out += "\\\n  ";
                column = 2;
            }
        }
    }
    return out;
}

// Picks the plainest form that still restores type and bytes, and falls back to hex(type): for the
// rest, such as a REG_DWORD that is not 4 bytes long. The default value has an empty name and is
// written as @.
std::string ExportValue(const Value& value)
{
    std::string name = value.name.empty() ? "@" : Quote(value.name);
    if (value.type == REG_SZ) {
        // Plain text only when it reads back the same: one NUL at the end.
        std::u16string units = BytesUtf16(value.data);
        // BytesUtf16 would drop an odd byte, and quoted text has no form for an inner NUL, so both
        // cases go out as hex. For a NUL b NUL the first NUL is at index 1 and not at the last
        // index, 3, which rules out the quoted form.
        if (value.data.size() % 2 == 0 && !units.empty() && units.back() == u'\0' &&
            units.find(u'\0') == units.size() - 1)
            return name + "=" + Quote(Utf16ToUtf8(units.substr(0, units.size() - 1)));
    }
    if (value.type == REG_DWORD && value.data.size() == 4) {
        DWORD number = 0;
        std::memcpy(&number, value.data.data(), 4);
        char text[16];
        std::snprintf(text, sizeof(text), "%08x", number);
        return name + "=dword:" + text;
    }
    if (value.type == REG_BINARY)
        return HexList(name + "=hex:", value.data);
    char prefix[32];
    std::snprintf(prefix, sizeof(prefix), "=hex(%x):", value.type);
    return HexList(name + prefix, value.data);
}

// Writes the key's own section before those of its subkeys, each under its full path. The first
// failure ends the walk, with part of the text already in OUT.
LSTATUS ExportKey(HKEY key, const std::string& fullPath, std::ostream& out)
{
    std::vector<Value> values;
    std::vector<std::string> subKeys;
    LSTATUS status = ListValues(key, values);
    if (status == ERROR_SUCCESS)
        status = ListSubKeys(key, subKeys);
    if (status != ERROR_SUCCESS)
        return status;
    out << "\n[" << fullPath << "]\n";
    for (const auto& value : values)
        out << ExportValue(value) << "\n";
    for (const auto& name : subKeys) {
        HKEY sub = nullptr;
        status = RegOpenKeyExA(key, name.c_str(), 0, KEY_READ, &sub);
        if (status != ERROR_SUCCESS)
            return status;
        status = ExportKey(sub, fullPath + "\\" + name, out);
        // Closed before the status is looked at, so a failure deeper down leaves no handle open on
        // the way back up.
        RegCloseKey(sub);
        if (status != ERROR_SUCCESS)
            return status;
    }
    return ERROR_SUCCESS;
}

// Reads a quoted name or string at text[pos] ('"'); advances pos past it.
bool ReadQuoted(const std::string& text, std::size_t& pos, std::string& out)
{
    if (pos >= text.size() || text[pos] != '"')
        return false;
    out.clear();
    for (++pos; pos < text.size(); ++pos) {
        char c = text[pos];
        if (c == '\\' && pos + 1 < text.size()) {
            out += text[++pos];
        } else if (c == '"') {
            ++pos;
            return true;
        } else {
            out += c;
        }
    }
    return false;
}

// Carriage returns count as blanks, because getline removes only the LF of a CR LF line end.
std::string Trim(const std::string& text)
{
    std::size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos)
        return std::string();
    std::size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

// The file as UTF-8 logical lines: a UTF-16 file (as the registry editor
// writes) is converted, and lines continued with a backslash are joined.
std::vector<std::string> RegLines(std::string content)
{
    // Plain char may be signed, and 0xFF would then compare as -1; the casts make the byte order
    // mark match. The mark itself is left out of the conversion.
    if (content.size() >= 2 && static_cast<unsigned char>(content[0]) == 0xFF &&
        static_cast<unsigned char>(content[1]) == 0xFE) {
        std::vector<BYTE> bytes(content.begin() + 2, content.end());
        content = Utf16ToUtf8(BytesUtf16(bytes));
    } else if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        content.erase(0, 3);
    }
    std::vector<std::string> lines;
    std::istringstream in(content);
    std::string line, pending;
    while (std::getline(in, line)) {
        pending += Trim(line);
        // Searches the joined text and not LINE, because the later lines of a hex list no longer
        // contain "=hex". A line without it that ends in a backslash stays a line of its own.
        bool isHex = pending.find("=hex") != std::string::npos;
        if (isHex && !pending.empty() && pending.back() == '\\') {
            pending.pop_back();
            continue;
        }
        // Empty lines stay in the list, since Import takes the line numbers in its messages from
        // the index.
        lines.push_back(pending);
        pending.clear();
    }
    if (!pending.empty())
        lines.push_back(pending);
    return lines;
}

// Applies the script line by line, with CURRENT as the key that value lines write to. A bad line
// is reported and counted and the rest still runs, so a result of 1 can mean a partly applied
// script; nothing is undone. A missing header stops it before any change.
int Import(const std::string& content)
{
    std::vector<std::string> lines = RegLines(content);
    std::size_t first = 0;
    while (first < lines.size() && lines[first].empty())
        ++first;
    if (first == lines.size() || (lines[first] != "Windows Registry Editor Version 5.00" && lines[first] != "REGEDIT4"))
        return Fail("The file is not a registry script.");
    HKEY current = nullptr;
    // Also resets CURRENT, so it can run at each key line and once more at the end without closing
    // a handle twice.
    auto closeCurrent = [&] {
        if (current)
            RegCloseKey(current);
        current = nullptr;
    };
    // Set after a bad, failed or deleted key. CURRENT is null then, and without this flag each
    // value line below would be reported as standing outside a key.
    bool skipping = false;
    int failures = 0;
    for (std::size_t i = first + 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty() || line[0] == ';')
            continue;
        if (line.front() == '[') {
            closeCurrent();
            skipping = false;
            if (line.back() != ']') {
                std::cerr << "ERROR: line " << i + 1 << ": bad key line\n";
                ++failures;
                skipping = true;
                continue;
            }
            bool remove = line.size() > 2 && line[1] == '-';
            KeyPath path;
            // Cuts off the brackets and the minus sign: [-HKLM\A] has 9 characters, and the 6 from
            // index 2 on are HKLM\A. A root without a subkey is refused, so [-HKLM] cannot empty a
            // whole root.
            if (!ParseKeyPath(line.substr(remove ? 2 : 1, line.size() - (remove ? 3 : 2)), path) || path.sub.empty()) {
                std::cerr << "ERROR: line " << i + 1 << ": unknown key " << line << "\n";
                ++failures;
                skipping = true;
                continue;
            }
            LSTATUS status = ERROR_SUCCESS;
            if (remove) {
                status = RegDeleteTreeA(path.root, path.sub.c_str());
                // A key that is already gone is the state the script asks for, so the same
                // deletion can be applied twice.
                if (status == ERROR_FILE_NOT_FOUND)
                    status = ERROR_SUCCESS;
                skipping = true;
            } else {
                status = RegCreateKeyExA(path.root, path.sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &current,
                                         nullptr);
            }
            if (status != ERROR_SUCCESS) {
                std::cerr << "ERROR: line " << i + 1 << ": " << ErrorText(status) << "\n";
                ++failures;
                skipping = true;
            }
            continue;
        }
        if (skipping)
            continue;
        if (!current) {
            std::cerr << "ERROR: line " << i + 1 << ": value outside a key\n";
            ++failures;
            continue;
        }
        Value value;
        std::size_t pos = 0;
        if (line[0] == '@') {
            pos = 1;
        } else if (!ReadQuoted(line, pos, value.name)) {
            std::cerr << "ERROR: line " << i + 1 << ": bad value name\n";
            ++failures;
            continue;
        }
        std::string rest = Trim(line.substr(pos));
        if (rest.empty() || rest[0] != '=') {
            std::cerr << "ERROR: line " << i + 1 << ": '=' expected\n";
            ++failures;
            continue;
        }
        rest = Trim(rest.substr(1));
        bool ok = true;
        LSTATUS status = ERROR_SUCCESS;
        // Only the bare minus deletes. In "name"="-" REST still has its quotes here, and the
        // string is stored.
        if (rest == "-") {
            status = RegDeleteValueA(current, value.name.c_str());
            if (status == ERROR_FILE_NOT_FOUND)
                status = ERROR_SUCCESS;
        } else {
            if (!rest.empty() && rest[0] == '"') {
                std::string text;
                std::size_t at = 0;
                ok = ReadQuoted(rest, at, text);
                value.type = REG_SZ;
                value.data = Utf16Bytes(Utf8ToUtf16(text) + u'\0');
            } else if (rest.compare(0, 6, "dword:") == 0) {
                std::uint64_t number = 0;
                // The digits are hex without a prefix, so ParseNumber gets one put in front:
                // dword:00000010 is 16.
                ok = ParseNumber("0x" + rest.substr(6), number, 0xFFFFFFFFull) && rest.size() > 6;
                value.type = REG_DWORD;
                value.data.resize(4);
                std::memcpy(value.data.data(), &number, 4);
            } else if (rest.compare(0, 4, "hex:") == 0) {
                value.type = REG_BINARY;
                ok = ParseHexBytes(rest.substr(4), value.data);
            } else if (rest.compare(0, 4, "hex(") == 0) {
                std::size_t close = rest.find("):");
                std::uint64_t type = 0;
                // The type is hex as well: hex(b): means 11, REG_QWORD. The bytes that follow are
                // already in stored form, UTF-16LE with terminators for string types, so they need
                // no conversion.
                ok = close != std::string::npos && ParseNumber("0x" + rest.substr(4, close - 4), type, 0xFFFFFFFFull);
                value.type = static_cast<DWORD>(type);
                ok = ok && ParseHexBytes(rest.substr(close + 2), value.data);
            } else {
                ok = false;
            }
            if (ok)
                status = WriteValue(current, value);
        }
        // Bad text leaves STATUS at success because nothing was written, so OK has to be tested
        // first.
        if (!ok) {
            std::cerr << "ERROR: line " << i + 1 << ": bad value data\n";
            ++failures;
        } else if (status != ERROR_SUCCESS) {
            std::cerr << "ERROR: line " << i + 1 << ": " << ErrorText(status) << "\n";
            ++failures;
        }
    }
    closeCurrent();
    return failures ? 1 : 0;
}

// ---- commands ------------------------------------------------------------------

struct Options {
    std::vector<std::string> positional;
    // Empty means the default value, both for /ve and for /d given alone.
    std::string valueName;
    bool value = false;     // /v or /ve given
    bool allValues = false; // /va
    bool recursive = false; // /s
    std::string type = "REG_SZ";
    std::string data;
    bool haveData = false;
    // Two characters, a backslash and a zero, as typed on the command line; not a NUL.
    std::string separator = "\\0";
};

// A known switch, written /x or -x (an unknown /word is a file name).
bool IsSwitch(const std::string& arg, const char* name)
{
    // Compares the whole word, so /ve is not taken for /v and the order of the switch tests does
    // not matter.
    return arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-') && Upper(arg.substr(1)) == Upper(name);
}

bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto next = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = "Missing argument after " + arg;
                return false;
            }
            out = args[++i];
            return true;
        };
        if (IsSwitch(arg, "v")) {
            options.value = true;
            if (!next(options.valueName))
                return false;
        } else if (IsSwitch(arg, "ve")) {
            options.value = true;
            options.valueName.clear();
        } else if (IsSwitch(arg, "va")) {
            options.allValues = true;
        } else if (IsSwitch(arg, "s") && options.positional.size() == 1) {
            // "/s" is recursion for query and the separator for add.
            options.recursive = true;
            // A one-character argument next makes /s a separator, as in add KEY /t REG_MULTI_SZ /s
            // , /d a,b. At the end, or before a longer word such as /v, it means recursion. Either
            // way it counts only after the key.
            if (i + 1 < args.size() && args[i + 1].size() == 1) {
                options.separator = args[++i];
                options.recursive = false;
            }
        } else if (IsSwitch(arg, "t")) {
            if (!next(options.type))
                return false;
        } else if (IsSwitch(arg, "d")) {
            options.haveData = true;
            if (!next(options.data))
                return false;
        } else if (IsSwitch(arg, "f") || IsSwitch(arg, "y")) {
            // Never asked: there is no prompt to skip.
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" is too short for this branch and becomes positional, where import and
            // export read it as stdin or stdout.
            error = "Invalid option " + arg;
            return false;
        } else {
            options.positional.push_back(arg);
        }
    }
    return true;
}

void PrintValue(const Value& value)
{
    std::cout << "    " << (value.name.empty() ? "(Default)" : value.name) << "    " << TypeName(value.type) << "    "
              << ShowData(value) << "\n";
}

// Prints each key as it is reached, so a failure further down comes after output already shown.
// Without RECURSIVE the subkeys are named but not opened.
LSTATUS QueryTree(HKEY key, const std::string& fullPath, bool recursive)
{
    std::vector<Value> values;
    std::vector<std::string> subKeys;
    LSTATUS status = ListValues(key, values);
    if (status == ERROR_SUCCESS)
        status = ListSubKeys(key, subKeys);
    if (status != ERROR_SUCCESS)
        return status;
    std::cout << "\n" << fullPath << "\n";
    for (const auto& value : values)
        PrintValue(value);
    for (const auto& name : subKeys) {
        if (!recursive) {
            std::cout << "\n" << fullPath << "\\" << name;
            continue;
        }
        HKEY sub = nullptr;
        status = RegOpenKeyExA(key, name.c_str(), 0, KEY_READ, &sub);
        if (status != ERROR_SUCCESS)
            return status;
        status = QueryTree(sub, fullPath + "\\" + name, true);
        RegCloseKey(sub);
        if (status != ERROR_SUCCESS)
            return status;
    }
    // The subkey names above begin with a line break and end without one; this finishes the last
    // of them.
    if (!recursive && !subKeys.empty())
        std::cout << "\n";
    return ERROR_SUCCESS;
}

int Query(const Options& options, const KeyPath& path)
{
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExA(path.root, path.sub.c_str(), 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS)
        return Fail(status);
    if (options.value) {
        // Shown under its stored name, whatever case it was asked for in.
        std::vector<Value> values;
        status = ListValues(key, values);
        Value value;
        if (status == ERROR_SUCCESS) {
            status = ERROR_FILE_NOT_FOUND;
            for (auto& candidate : values) {
                // An empty name matches the default value if the key has one. With no match, the
                // not-found status set above stands.
                if (Upper(candidate.name) == Upper(options.valueName)) {
                    value = std::move(candidate);
                    status = ERROR_SUCCESS;
                    break;
                }
            }
        }
        RegCloseKey(key);
        if (status != ERROR_SUCCESS)
            return Fail(status);
        std::cout << "\n" << path.Full() << "\n";
        PrintValue(value);
        return 0;
    }
    status = QueryTree(key, path.Full(), options.recursive);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? 0 : Fail(status);
}

int Add(const Options& options, const KeyPath& path)
{
    HKEY key = nullptr;
    LSTATUS status =
        RegCreateKeyExA(path.root, path.sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS)
        return Fail(status);
    // Without /v, /ve or /d only the key is created. With /d alone the name is empty, so the
    // default value is set.
    if (options.value || options.haveData) {
        Value value;
        value.name = options.valueName;
        if (!ParseType(options.type, value.type)) {
            RegCloseKey(key);
            return Fail("Unknown type " + options.type);
        }
        if (!DataFromText(value.type, options.data, options.separator, value.data)) {
            RegCloseKey(key);
            return Fail("Invalid data for " + TypeName(value.type) + ": " + options.data);
        }
        status = WriteValue(key, value);
    }
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        return Fail(status);
    std::cout << "The operation completed successfully.\n";
    return 0;
}

int Delete(const Options& options, const KeyPath& path)
{
    LSTATUS status = ERROR_SUCCESS;
    if (options.value || options.allValues) {
        HKEY key = nullptr;
        status = RegOpenKeyExA(path.root, path.sub.c_str(), 0, KEY_READ | KEY_SET_VALUE, &key);
        if (status != ERROR_SUCCESS)
            return Fail(status);
        // If /va is given together with /v, all values go.
        if (options.allValues) {
            std::vector<Value> values;
            // The names are collected before the first deletion, because deleting during the
            // enumeration would shift the indexes and skip values.
            status = ListValues(key, values);
            for (std::size_t i = 0; status == ERROR_SUCCESS && i < values.size(); ++i)
                status = RegDeleteValueA(key, values[i].name.c_str());
        } else {
            status = RegDeleteValueA(key, options.valueName.c_str());
        }
        RegCloseKey(key);
    } else {
        // An empty sub would direct RegDeleteTreeA at everything below the root.
        if (path.sub.empty())
            return Fail("A root key cannot be deleted.");
        status = RegDeleteTreeA(path.root, path.sub.c_str());
    }
    if (status != ERROR_SUCCESS)
        return Fail(status);
    std::cout << "The operation completed successfully.\n";
    return 0;
}

int Export(const KeyPath& path, const std::string& file)
{
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExA(path.root, path.sub.c_str(), 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS)
        return Fail(status);
    // Collected in memory first, so a registry error midway leaves an existing FILE as it was.
    std::ostringstream text;
    text << "Windows Registry Editor Version 5.00\n";
    status = ExportKey(key, path.Full(), text);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        return Fail(status);
    text << "\n";
    // No success message here: stdout carries the .reg text and nothing else.
    if (file == "-") {
        std::cout << text.str();
        return 0;
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text.str();
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, still shows
    // in the test below.
    out.close();
    if (!out)
        return Fail("Cannot write " + file + ".");
    std::cout << "The operation completed successfully.\n";
    return 0;
}

int ImportFile(const std::string& file)
{
    std::ostringstream content;
    if (file == "-") {
        content << std::cin.rdbuf();
    } else {
        std::ifstream in(file, std::ios::binary);
        if (!in)
            return Fail("Cannot read " + file + ".");
        content << in.rdbuf();
    }
    // Empty input gives no lines, and Import refuses it for lack of a header.
    int result = Import(content.str());
    if (result == 0)
        std::cout << "The operation completed successfully.\n";
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return Fail("No command. See vzreg --help.");
    for (const auto& arg : args) {
        // Checked before anything is carried out, so asking for help at any position changes
        // nothing.
        if (arg == "--help" || arg == "-h" || arg == "/?") {
            std::cout << kUsage;
            return 0;
        }
    }
    if (args[0] == "--root") {
        if (args.size() < 2)
            return Fail("--root needs a folder.");
        // The registry calls take no root argument; the folder reaches them through the
        // environment, so it has to be set before the first of them. --root is accepted only in
        // front of the command.
        setenv("VYRZIDI_ROOT", args[1].c_str(), 1);
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty())
        return Fail("No command. See vzreg --help.");
    std::string command = Upper(args[0]);
    Options options;
    std::string error;
    if (!ParseOptions(std::vector<std::string>(args.begin() + 1, args.end()), options, error))
        return Fail(error);
    // The operand of import is a file and not a key, so it must be handled before the key parsing
    // below.
    if (command == "IMPORT") {
        if (options.positional.size() != 1)
            return Fail("import needs one file.");
        return ImportFile(options.positional[0]);
    }
    if (options.positional.empty())
        return Fail("A key is needed. See vzreg --help.");
    KeyPath path;
    if (!ParseKeyPath(options.positional[0], path))
        return Fail("Invalid key name " + options.positional[0] + ".");
    // The number of positional arguments is part of each match, so a surplus one, such as an
    // unknown /word, falls through to the message at the end.
    if (command == "QUERY" && options.positional.size() == 1)
        return Query(options, path);
    if (command == "ADD" && options.positional.size() == 1)
        return Add(options, path);
    if (command == "DELETE" && options.positional.size() == 1)
        return Delete(options, path);
    if (command == "EXPORT" && options.positional.size() == 2)
        return Export(path, options.positional[1]);
    return Fail("Invalid command line. See vzreg --help.");
}
