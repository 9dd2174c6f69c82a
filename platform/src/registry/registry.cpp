// The Win32 registry functions over the registry database.
//
// Opened keys are handles of their own kind (not kernel handles): a value
// names an entry of this file's key table, which holds the database the key
// was opened in, the key's row and the access granted.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/handle_table.h"
#include "kobject.h"
#include "registry/regdb.h"
#include "registry/regtext.h"
#include "vz/fault.h"
#include "win32/registry.h"

namespace vz::reg {
namespace {

// Carries out the Win32 registry calls for wide and narrow callers through one shared set of
// operations. An exported function turns its names into UTF-8 with Wide or Ansi and hands over to
// an Impl function, which checks the arguments, has Resolve turn the HKEY into a database, a row
// and rights, and then calls the Database. Value data passes through FromCaller on the way in and
// ToCaller on the way out, so both kinds of caller share one stored form. Handles made by an open
// or create stay in a process-wide table until RegCloseKey removes them.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

struct OpenKey {
    // Shared ownership keeps the database object alive for as long as the handle exists, whatever
    // Database::Current returns later.
    std::shared_ptr<Database> db;
    std::int64_t id = 0;
    // The rights as MapAccess returned them, so later checks can test plain KEY_ bits without
    // thinking of generic ones.
    REGSAM access = 0;
};

using KeyTable = HandleTable<HKEY, OpenKey>;

// The table is allocated on first use and never deleted, so a call made while static objects are
// being destroyed still finds it.
KeyTable& Keys()
{
    // Apart from kernel handles and device information sets.
    static auto* table = new KeyTable(0x7A000000);
    return *table;
}

// Gives 0 for anything but these four roots. The fixed row ids start at 1, so 0 cannot be mistaken
// for a root, and Resolve goes on to look such a handle up in the key table.
std::int64_t PredefinedRoot(HKEY key)
{
    if (key == HKEY_CLASSES_ROOT)
        return kRootClasses;
    if (key == HKEY_CURRENT_USER)
        return kRootCurrentUser;
    if (key == HKEY_LOCAL_MACHINE)
        return kRootLocalMachine;
    if (key == HKEY_USERS)
        return kRootUsers;
    return 0;
}

// What an HKEY names: a database, a key row and the rights of the handle.
struct Target {
    std::shared_ptr<Database> db;
    std::int64_t id = 0;
    REGSAM access = 0;
    bool predefined = false;
};

// For a predefined key with no database yet, reading gives
// ERROR_FILE_NOT_FOUND; writing creates the database.
DWORD Resolve(HKEY key, bool forWrite, Target& target)
{
    if (std::int64_t root = PredefinedRoot(key)) {
        DWORD error = 0;
        target.db = Database::Current(forWrite, error);
        if (!target.db)
            return error;
        target.id = root;
        // Predefined keys have no stored rights, so for them only the database's Writable() can
        // hold back a change.
        target.access = KEY_ALL_ACCESS;
        target.predefined = true;
        return ERROR_SUCCESS;
    }
    // FORWRITE has no effect on an opened key: it stays with the database it was opened in.
    // Writers therefore still have to test Writable() after this succeeds.
    auto open = Keys().Lookup(key);
    if (!open)
        return ERROR_INVALID_HANDLE;
    target.db = open->db;
    target.id = open->id;
    target.access = open->access;
    return ERROR_SUCCESS;
}

// Replaces generic rights by the plain KEY_ bits they stand for and leaves the other bits alone:
// KEY_SET_VALUE | GENERIC_READ becomes KEY_SET_VALUE | KEY_READ.
REGSAM MapAccess(REGSAM sam, bool writable)
{
    // The 32-bit and 64-bit view flags are dropped, so both reach the same keys.
    sam &= ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
    // With a read-only database the maximum is KEY_READ, which has none of the bits in
    // kWriteRights, so the open succeeds. KEY_ALL_ACCESS would be refused by the caller's check.
    if (sam & MAXIMUM_ALLOWED)
        sam = (sam & ~MAXIMUM_ALLOWED) | (writable ? KEY_ALL_ACCESS : KEY_READ);
    if (sam & GENERIC_READ)
        sam = (sam & ~GENERIC_READ) | KEY_READ;
    if (sam & GENERIC_WRITE)
        sam = (sam & ~GENERIC_WRITE) | KEY_WRITE;
    if (sam & GENERIC_EXECUTE)
        sam = (sam & ~GENERIC_EXECUTE) | KEY_EXECUTE;
    if (sam & GENERIC_ALL)
        sam = (sam & ~GENERIC_ALL) | KEY_ALL_ACCESS;
    return sam;
}

// Counts UTF-16 code units, the unit of Windows' name length limits.
std::size_t Utf16Length(const std::string& utf8)
{
    // An accented letter that takes two bytes in UTF-8 counts as one here, and a character above
    // U+FFFF counts as two.
    return Utf8ToUtf16(utf8).size();
}

// Splits at backslashes without looking at the database. "A\B" gives A and B; a leading or doubled
// backslash is ERROR_BAD_PATHNAME. PARTS may hold the first components after a failure, so it is
// only of use on success.
DWORD SplitPath(const std::string& path, std::vector<std::string>& parts)
{
    parts.clear();
    // No components means the key itself; deleting the tree below an open handle depends on this.
    if (path.empty())
        return ERROR_SUCCESS;
    if (path.front() == '\\')
        return ERROR_BAD_PATHNAME;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('\\', start);
        if (end == std::string::npos)
            end = path.size();
        // Two backslashes in a row make an empty component. In "A\\B" the second search starts at
        // 2 and finds a separator at 2.
        if (end == start)
            return ERROR_BAD_PATHNAME;
        std::string part = path.substr(start, end - start);
        if (Utf16Length(part) > kMaxKeyNameChars)
            return ERROR_INVALID_PARAMETER;
        parts.push_back(std::move(part));
        // A single trailing separator is accepted.
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

// Each call adds its own entry, so two opens of one key have separate rights and are closed
// separately.
HKEY NewHandle(const std::shared_ptr<Database>& db, std::int64_t id, REGSAM access)
{
    auto open = std::make_shared<OpenKey>();
    open->db = db;
    open->id = id;
    open->access = access;
    return Keys().Insert(std::move(open));
}

// A write that the fault hook makes fail gives its error code.
bool WriteFaulted(DWORD& error)
{
    // Callers ask this after their argument and access checks and just before the database write,
    // so an injected failure leaves the database unchanged.
    if (!FaultHit(VZ_FAULT_REG_WRITE, &error))
        return false;
    // A hit without a code must still look like a failure, since callers return this value as
    // their result.
    if (error == ERROR_SUCCESS)
        error = ERROR_CANTWRITE;
    return true;
}

// ---- text of names and data for the two kinds of caller -----------------

struct Wide {
    // A null name becomes the empty string, which stands for the default value or, as a path, for
    // the key itself.
    static std::string Name(LPCWSTR name) { return name ? Narrow(name) : std::string(); }
    // Length of a name in the caller's characters.
    static std::size_t Chars(const std::string& utf8) { return Widen(utf8.c_str()).size(); }
    // Copies the terminator too and does not know the size of OUT: the caller must first have
    // checked that Chars() + 1 characters fit.
    static void CopyName(const std::string& utf8, LPWSTR out)
    {
        std::wstring wide = Widen(utf8.c_str());
        std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
    }
    // Strings are stored as UTF-16 bytes but handed out as wchar_t, so the size changes where
    // wchar_t is wider. With a four-byte wchar_t, "abc" and its terminator are 8 bytes stored and
    // 16 bytes for the caller. Sizes reported to a caller must come from this result, not from
    // row.data.
    static std::string ToCaller(const ValueRow& row)
    {
        if (!IsStringType(row.type) && row.type != REG_LINK)
            return row.data;
        std::u16string units = BytesToUtf16(reinterpret_cast<const unsigned char*>(row.data.data()), row.data.size());
        std::wstring wide = Utf16ToWide(units);
        return std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t));
    }
    static std::string FromCaller(DWORD type, const BYTE* data, DWORD size)
    {
        if (!data)
            return std::string();
        // Binary and numeric data must stay byte for byte as given; only text, with REG_LINK
        // counted as text, is converted.
        if (!IsStringType(type) && type != REG_LINK)
            return std::string(reinterpret_cast<const char*>(data), size);
        // Whole characters only; wchar_t may be unaligned in the buffer.
        std::wstring text(size / sizeof(wchar_t), L'\0');
        // Copying into an aligned string avoids reading wchar_t through a BYTE pointer.
        // Terminators within SIZE are copied like other characters, so they are stored too.
        std::memcpy(text.data(), data, text.size() * sizeof(wchar_t));
        return Utf16ToBytes(WideToUtf16(text));
    }
};

// The narrow calls take and give UTF-8, whatever code page a Windows program would expect.
struct Ansi {
    static std::string Name(LPCSTR name) { return CleanUtf8(name); }
    // The caller's character is a byte here, so a name with one two-byte letter is longer by one
    // than the same name measured by Wide.
    static std::size_t Chars(const std::string& utf8) { return utf8.size(); }
    static void CopyName(const std::string& utf8, LPSTR out) { std::memcpy(out, utf8.c_str(), utf8.size() + 1); }
    static std::string ToCaller(const ValueRow& row)
    {
        if (!IsStringType(row.type))
            return row.data;
        // The result may be shorter or longer than the stored bytes: "abc" with its terminator
        // shrinks from 8 bytes to 4, while a character stored as one unit can take three bytes in
        // UTF-8.
        std::u16string units = BytesToUtf16(reinterpret_cast<const unsigned char*>(row.data.data()), row.data.size());
        return Utf16ToUtf8(units);
    }
    static std::string FromCaller(DWORD type, const BYTE* data, DWORD size)
    {
        if (!data)
            return std::string();
        if (!IsStringType(type))
            return std::string(reinterpret_cast<const char*>(data), size);
        // SIZE alone sets the end of the text. A terminator that the caller counted is stored and
        // one left out is not added.
        return Utf16ToBytes(Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size)));
    }
};

// ---- the operations, once for both kinds of caller -----------------------

LSTATUS OpenKeyImpl(HKEY key, const std::string& subKey, REGSAM sam, PHKEY result)
{
    // Once RESULT is known to be usable it is cleared, so a later failure leaves a null handle
    // rather than an old one.
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::vector<std::string> parts;
    DWORD error = SplitPath(subKey, parts);
    if (error != ERROR_SUCCESS)
        return error;
    Target target;
    // Opening never asks for the database to be created; a predefined key without one gives
    // ERROR_FILE_NOT_FOUND.
    error = Resolve(key, false, target);
    if (error != ERROR_SUCCESS)
        return error;
    std::int64_t id = 0;
    error = target.db->FindKey(target.id, parts, id);
    if (error != ERROR_SUCCESS)
        return error;
    // The rights of the parent handle play no part: the new handle gets what SAM asks for, limited
    // only by whether the database can be written.
    REGSAM access = MapAccess(sam, target.db->Writable());
    // Refusing here means that a handle with write rights is not given out for a read-only
    // database, instead of failing at its first write.
    if ((access & kWriteRights) && !target.db->Writable())
        return ERROR_ACCESS_DENIED;
    *result = NewHandle(target.db, id, access);
    return ERROR_SUCCESS;
}

LSTATUS CreateKeyImpl(HKEY key, const std::string& subKey, DWORD options, REGSAM sam, PHKEY result, LPDWORD disposition)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    // Options outside these three are refused before the database is touched or created.
    if (options & ~(REG_OPTION_VOLATILE | REG_OPTION_NON_VOLATILE | REG_OPTION_BACKUP_RESTORE))
        return ERROR_INVALID_PARAMETER;
    std::vector<std::string> parts;
    DWORD error = SplitPath(subKey, parts);
    if (error != ERROR_SUCCESS)
        return error;
    Target target;
    error = Resolve(key, true, target);
    if (error != ERROR_SUCCESS)
        return error;
    REGSAM access = MapAccess(sam, target.db->Writable());
    std::int64_t id = 0;
    // Looking first lets an existing key be opened without a write transaction, and so also from a
    // read-only database.
    error = target.db->FindKey(target.id, parts, id);
    if (error == ERROR_SUCCESS) {
        if ((access & kWriteRights) && !target.db->Writable())
            return ERROR_ACCESS_DENIED;
        if (disposition)
            *disposition = REG_OPENED_EXISTING_KEY;
        *result = NewHandle(target.db, id, access);
        return ERROR_SUCCESS;
    }
    // Only a missing key leads on to creation; other errors go back to the caller.
    if (error != ERROR_FILE_NOT_FOUND)
        return error;
    // Creating is governed by the right to write the registry, not by the
    // rights of the parent's handle (as on Windows, where the parent key's
    // security decides). Volatile keys are kept like the others.
    if (!target.db->Writable())
        return ERROR_ACCESS_DENIED;
    // Reached only when the key has to be made, so the fault hook does not disturb the opening of
    // an existing key.
    if (WriteFaulted(error))
        return error;
    bool created = false;
    error = target.db->CreateKey(target.id, parts, id, created);
    if (error != ERROR_SUCCESS)
        return error;
    // CREATED can be false although the lookup above found nothing: another process may have made
    // the key in between. The disposition then reports an existing key.
    if (disposition)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = NewHandle(target.db, id, access);
    return ERROR_SUCCESS;
}

template <class Text>
LSTATUS QueryValueImpl(HKEY key, const std::string& name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size)
{
    // DATA without SIZE is refused, as the buffer's length would be unknown. SIZE without DATA
    // asks for the needed size, and neither of them just tests for the value or reads its type.
    if (reserved || (data && !size))
        return ERROR_INVALID_PARAMETER;
    Target target;
    DWORD error = Resolve(key, false, target);
    if (error != ERROR_SUCCESS)
        return error;
    if (!(target.access & KEY_QUERY_VALUE))
        return ERROR_ACCESS_DENIED;
    ValueRow row;
    error = target.db->GetValue(target.id, name, row);
    if (error != ERROR_SUCCESS)
        return error;
    std::string out = Text::ToCaller(row);
    if (type)
        *type = row.type;
    if (!size)
        return ERROR_SUCCESS;
    // Sizes are measured after conversion, in the bytes this caller will receive.
    auto needed = static_cast<DWORD>(out.size());
    if (data) {
        // The buffer is left untouched when too small. With 8 bytes needed and *size at 4, *size
        // becomes 8 and the caller can try again; the type has already been given.
        if (*size < needed) {
            *size = needed;
            return ERROR_MORE_DATA;
        }
        std::memcpy(data, out.data(), out.size());
    }
    *size = needed;
    return ERROR_SUCCESS;
}

template <class Text> LSTATUS SetValueImpl(HKEY key, const std::string& name, DWORD type, const BYTE* data, DWORD size)
{
    // A null pointer is accepted only with size 0, which stores empty data.
    if (!data && size)
        return ERROR_NOACCESS;
    Target target;
    // Asking for write access lets a value set directly on a predefined key create the database.
    DWORD error = Resolve(key, true, target);
    if (error != ERROR_SUCCESS)
        return error;
    if (!(target.access & KEY_SET_VALUE) || !target.db->Writable())
        return ERROR_ACCESS_DENIED;
    if (WriteFaulted(error))
        return error;
    return target.db->SetValue(target.id, name, type, Text::FromCaller(type, data, size));
}

LSTATUS DeleteValueImpl(HKEY key, const std::string& name)
{
    Target target;
    // Resolved as for reading, because a missing database has no value to delete and need not be
    // created for that.
    DWORD error = Resolve(key, false, target);
    if (error != ERROR_SUCCESS)
        return error;
    if (!(target.access & KEY_SET_VALUE) || !target.db->Writable())
        return ERROR_ACCESS_DENIED;
    if (WriteFaulted(error))
        return error;
    return target.db->DeleteValue(target.id, name);
}

template <class Text, class Char>
LSTATUS EnumKeyImpl(HKEY key, DWORD index, Char* name, LPDWORD nameChars, LPDWORD reserved, Char* className,
                    LPDWORD classChars, PFILETIME lastWrite)
{
    if (!name || !nameChars || reserved)
        return ERROR_INVALID_PARAMETER;
    Target target;
    DWORD error = Resolve(key, false, target);
    // A predefined key exists even without a database, so it is listed as an empty key rather than
    // reported as missing.
    if (error == ERROR_FILE_NOT_FOUND && PredefinedRoot(key))
        return ERROR_NO_MORE_ITEMS;
    if (error != ERROR_SUCCESS)
        return error;
    if (!(target.access & KEY_ENUMERATE_SUB_KEYS))
        return ERROR_ACCESS_DENIED;
    std::string found;
    std::int64_t written = 0;
    error = target.db->EnumKey(target.id, index, found, written);
    if (error != ERROR_SUCCESS)
        return error;
    std::size_t chars = Text::Chars(found);
    // The buffer must also hold the terminator: a name of 3 characters needs *nameChars to be at
    // least 4. On success *nameChars becomes 3, so a caller looping over the keys has to set it
    // back to the buffer size before each call.
    if (chars + 1 > *nameChars)
        return ERROR_MORE_DATA;
    Text::CopyName(found, name);
    *nameChars = static_cast<DWORD>(chars);
    // Classes are not kept, so the class is given as empty, and only where there is room for its
    // terminator.
    if (className && classChars && *classChars) {
        className[0] = 0;
        *classChars = 0;
    }
    if (lastWrite) {
        // The 64-bit time is split into halves: 0x01DA000012345678 gives low 0x12345678 and high
        // 0x01DA0000.
        lastWrite->dwLowDateTime = static_cast<DWORD>(written);
        lastWrite->dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(written) >> 32);
    }
    return ERROR_SUCCESS;
}

template <class Text, class Char>
LSTATUS EnumValueImpl(HKEY key, DWORD index, Char* name, LPDWORD nameChars, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD size)
{
    if (!name || !nameChars || reserved || (data && !size))
        return ERROR_INVALID_PARAMETER;
    Target target;
    DWORD error = Resolve(key, false, target);
    if (error == ERROR_FILE_NOT_FOUND && PredefinedRoot(key))
        return ERROR_NO_MORE_ITEMS;
    if (error != ERROR_SUCCESS)
        return error;
    if (!(target.access & KEY_QUERY_VALUE))
        return ERROR_ACCESS_DENIED;
    ValueRow row;
    error = target.db->EnumValue(target.id, index, row);
    if (error != ERROR_SUCCESS)
        return error;
    std::size_t chars = Text::Chars(row.name);
    // The name is checked before anything is written, so a name that does not fit leaves the
    // outputs untouched.
    if (chars + 1 > *nameChars)
        return ERROR_MORE_DATA;
    Text::CopyName(row.name, name);
    *nameChars = static_cast<DWORD>(chars);
    if (type)
        *type = row.type;
    std::string out = Text::ToCaller(row);
    auto needed = static_cast<DWORD>(out.size());
    if (data) {
        // By now the name, its length and the type have been filled in. A caller that retries with
        // a larger data buffer must therefore reset *nameChars as well.
        if (*size < needed) {
            *size = needed;
            return ERROR_MORE_DATA;
        }
        std::memcpy(data, out.data(), out.size());
    }
    if (size)
        *size = needed;
    return ERROR_SUCCESS;
}

template <class Text, class Char>
LSTATUS QueryInfoImpl(HKEY key, Char* className, LPDWORD classChars, LPDWORD reserved, LPDWORD subKeys,
                      LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                      LPDWORD maxValueLen, LPDWORD securityDescriptor, PFILETIME lastWrite)
{
    if (reserved)
        return ERROR_INVALID_PARAMETER;
    Target target;
    DWORD error = Resolve(key, false, target);
    if (error != ERROR_SUCCESS)
        return error;
    if (!(target.access & KEY_QUERY_VALUE))
        return ERROR_ACCESS_DENIED;
    // Working on one copy makes the counts and maximum lengths agree with each other even if the
    // key changes meanwhile.
    KeySnapshot info;
    error = target.db->QueryInfo(target.id, info);
    if (error != ERROR_SUCCESS)
        return error;
    // Name lengths leave out the terminator: with subkeys "Run" and "Services" the result is 8,
    // and the buffer for RegEnumKeyEx needs 9. Data is converted just to measure it, so the
    // maximum fits what this caller would get. An empty key gives zeros.
    DWORD longestKey = 0, longestName = 0, longestData = 0;
    for (const auto& child : info.children)
        longestKey = std::max(longestKey, static_cast<DWORD>(Text::Chars(child.name)));
    for (const auto& row : info.values) {
        longestName = std::max(longestName, static_cast<DWORD>(Text::Chars(row.name)));
        longestData = std::max(longestData, static_cast<DWORD>(Text::ToCaller(row).size()));
    }
    if (className && classChars && *classChars)
        className[0] = 0;
    if (classChars)
        *classChars = 0;
    if (subKeys)
        *subKeys = static_cast<DWORD>(info.children.size());
    if (maxSubKeyLen)
        *maxSubKeyLen = longestKey;
    if (maxClassLen)
        *maxClassLen = 0;
    if (values)
        *values = static_cast<DWORD>(info.values.size());
    if (maxValueNameLen)
        *maxValueNameLen = longestName;
    if (maxValueLen)
        *maxValueLen = longestData;
    if (securityDescriptor)
        *securityDescriptor = 0;
    if (lastWrite) {
        lastWrite->dwLowDateTime = static_cast<DWORD>(info.lastWrite);
        lastWrite->dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(info.lastWrite) >> 32);
    }
    return ERROR_SUCCESS;
}

// TREE chooses between removing a whole subtree and removing one key that has no subkeys. NOSUBKEY
// matters only for a tree: the key itself is then kept and just emptied.
LSTATUS DeleteKeyImpl(HKEY key, const std::string& subKey, bool tree, bool noSubKey)
{
    std::vector<std::string> parts;
    DWORD error = SplitPath(subKey, parts);
    if (error != ERROR_SUCCESS)
        return error;
    Target target;
    error = Resolve(key, false, target);
    if (error != ERROR_SUCCESS)
        return error;
    std::int64_t id = 0;
    // The lookup comes before the write check, so a missing key is reported as missing even when
    // the database is read-only.
    error = target.db->FindKey(target.id, parts, id);
    if (error != ERROR_SUCCESS)
        return error;
    if (!target.db->Writable())
        return ERROR_ACCESS_DENIED;
    if (WriteFaulted(error))
        return error;
    if (tree)
        return target.db->DeleteTree(id, !noSubKey);
    return target.db->DeleteKey(id);
}

} // namespace
} // namespace vz::reg

using namespace vz::reg;

extern "C" {

// The unnamed options argument is ignored.
LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult)
{
    return OpenKeyImpl(hKey, Wide::Name(lpSubKey), samDesired, phkResult);
}

LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult)
{
    return OpenKeyImpl(hKey, Ansi::Name(lpSubKey), samDesired, phkResult);
}

// The class string and the security attributes are ignored, which is why queries report an empty
// class and a descriptor size of 0.
LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD dwOptions, REGSAM samDesired,
                               const SECURITY_ATTRIBUTES*, PHKEY phkResult, LPDWORD lpdwDisposition)
{
    return CreateKeyImpl(hKey, Wide::Name(lpSubKey), dwOptions, samDesired, phkResult, lpdwDisposition);
}

LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD dwOptions, REGSAM samDesired,
                               const SECURITY_ATTRIBUTES*, PHKEY phkResult, LPDWORD lpdwDisposition)
{
    return CreateKeyImpl(hKey, Ansi::Name(lpSubKey), dwOptions, samDesired, phkResult, lpdwDisposition);
}

LSTATUS WINAPI RegCloseKey(HKEY hKey)
{
    // Predefined keys have no table entry, so closing one does nothing and succeeds.
    if (PredefinedRoot(hKey))
        return ERROR_SUCCESS;
    return Keys().Remove(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData)
{
    return QueryValueImpl<Wide>(hKey, Wide::Name(lpValueName), lpReserved, lpType, lpData, lpcbData);
}

LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData)
{
    return QueryValueImpl<Ansi>(hKey, Ansi::Name(lpValueName), lpReserved, lpType, lpData, lpcbData);
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    return SetValueImpl<Wide>(hKey, Wide::Name(lpValueName), dwType, lpData, cbData);
}

LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    return SetValueImpl<Ansi>(hKey, Ansi::Name(lpValueName), dwType, lpData, cbData);
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName)
{
    return DeleteValueImpl(hKey, Wide::Name(lpValueName));
}

LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName)
{
    return DeleteValueImpl(hKey, Ansi::Name(lpValueName));
}

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime)
{
    return EnumKeyImpl<Wide>(hKey, dwIndex, lpName, lpcchName, lpReserved, lpClass, lpcchClass, lpftLastWriteTime);
}

LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime)
{
    return EnumKeyImpl<Ansi>(hKey, dwIndex, lpName, lpcchName, lpReserved, lpClass, lpcchClass, lpftLastWriteTime);
}

LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    return EnumValueImpl<Wide>(hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData, lpcbData);
}

LSTATUS WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    return EnumValueImpl<Ansi>(hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData, lpcbData);
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                                LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                                LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                                PFILETIME lpftLastWriteTime)
{
    return QueryInfoImpl<Wide>(hKey, lpClass, lpcchClass, lpReserved, lpcSubKeys, lpcbMaxSubKeyLen, lpcbMaxClassLen,
                               lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen, lpcbSecurityDescriptor,
                               lpftLastWriteTime);
}

LSTATUS WINAPI RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                                LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                                LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                                PFILETIME lpftLastWriteTime)
{
    return QueryInfoImpl<Ansi>(hKey, lpClass, lpcchClass, lpReserved, lpcSubKeys, lpcbMaxSubKeyLen, lpcbMaxClassLen,
                               lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen, lpcbSecurityDescriptor,
                               lpftLastWriteTime);
}

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey)
{
    // Null has to be refused here: Name() would turn it into an empty path, which means the key
    // itself.
    if (!lpSubKey)
        return ERROR_INVALID_PARAMETER;
    return DeleteKeyImpl(hKey, Wide::Name(lpSubKey), false, false);
}

LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey)
{
    if (!lpSubKey)
        return ERROR_INVALID_PARAMETER;
    return DeleteKeyImpl(hKey, Ansi::Name(lpSubKey), false, false);
}

LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey)
{
    // Null is noted before Name() makes it an empty string. Null empties hKey but keeps it, while
    // an empty string deletes hKey too.
    return DeleteKeyImpl(hKey, Wide::Name(lpSubKey), true, lpSubKey == nullptr);
}

LSTATUS WINAPI RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey)
{
    return DeleteKeyImpl(hKey, Ansi::Name(lpSubKey), true, lpSubKey == nullptr);
}

} // extern "C"
