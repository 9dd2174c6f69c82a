// The configuration object (see SoftwareConfig.h).
#include "SoftwareConfig.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

#define VYR_KEY_PATH_CHARS 256

// The values of the key, in the order every read and write goes through them.
struct VALUE_ENTRY {
    // This name is a text key in the registry. Renaming one makes existing installations read that
    // value as missing, and VerifyRegistryKeys then stores the default under the new name.
    LPCTSTR pszName;
    DWORD dwType;
    std::size_t offset; // of the field in REGISTRY_KEYS
    // Limits how many bytes QueryField accepts, and is the exact number of bytes WriteField stores
    // for values that are not strings.
    DWORD cbField;
};

// Expands to two initializers, offset and cbField, so both come from the same field and cannot
// disagree within a row.
#define VYR_FIELD(field) offsetof(REGISTRY_KEYS, field), static_cast<DWORD>(sizeof(REGISTRY_KEYS::field))

// A field without a row here is neither loaded nor saved. REG_SZ rows must describe TCHAR arrays
// of VYR_REG_STRING_CHARS, because WriteField assumes that size. The row placed first is the one
// whose write failure SaveConfigToRegistry reports in the narrow build.
const VALUE_ENTRY REGISTRY_VALUES[] = {
    {TEXT("Registry Time Zone Key"), REG_SZ, VYR_FIELD(registryTimeZoneKey)},
    {TEXT("Source Time Zone Description"), REG_SZ, VYR_FIELD(sourceTimeZoneDescription)},
    {TEXT("Source Time Zone"), REG_BINARY, VYR_FIELD(sourceTimeZone)},
    {TEXT("DST Encoded"), REG_DWORD, VYR_FIELD(dstEncoded)},
    {TEXT("Time Code Source Smpte"), REG_DWORD, VYR_FIELD(timeCodeSourceSmpte)},
    {TEXT("Time Code Source Irig"), REG_DWORD, VYR_FIELD(timeCodeSourceIrig)},
    {TEXT("Freewheel Synchronize"), REG_DWORD, VYR_FIELD(freewheelSynchronize)},
    {TEXT("Freewheel Display"), REG_DWORD, VYR_FIELD(freewheelDisplay)},
    {TEXT("Time Code Loss Notify"), REG_DWORD, VYR_FIELD(timeCodeLossNotify)},
    {TEXT("PCI COM Port Number"), REG_DWORD, VYR_FIELD(pciComPortNumber)},
    {TEXT("PCI Virtual COM Port Number"), REG_DWORD, VYR_FIELD(pciVirtualComPortNumber)},
    {TEXT("Nmea Messages Bit Map"), REG_DWORD, VYR_FIELD(nmeaMessagesBitMap)},
    {TEXT("Nmea Baud Rate"), REG_DWORD, VYR_FIELD(nmeaBaudRate)},
    {TEXT("Nmea Data Bits"), REG_DWORD, VYR_FIELD(nmeaDataBits)},
    {TEXT("Nmea Parity"), REG_DWORD, VYR_FIELD(nmeaParity)},
    {TEXT("Nmea Stop Bits"), REG_DWORD, VYR_FIELD(nmeaStopBits)},
    {TEXT("Nmea Com Port Number"), REG_DWORD, VYR_FIELD(nmeaComPortNumber)},
};

const int REGISTRY_VALUE_COUNT = static_cast<int>(sizeof(REGISTRY_VALUES) / sizeof(REGISTRY_VALUES[0]));

// Characters in a buffer of CAPACITY, not counting the NUL (CAPACITY when
// there is none).
std::size_t BoundedLength(const TCHAR* psz, std::size_t capacity)
{
    std::size_t length = 0;
    // The bound is tested before the character is read, so psz[capacity] is not touched even when
    // the buffer has no NUL.
    while (length < capacity && psz[length] != 0)
        ++length;
    return length;
}

// Copies at most CAPACITY-1 characters and always ends with a NUL.
void CopyText(TCHAR* pszDest, std::size_t capacity, const TCHAR* pszSource)
{
    // CAPACITY must be at least 1, since the subtraction is unsigned. With a capacity of 4,
    // "ABCDE" gives length 3 and is stored as "ABC" and a NUL.
    std::size_t length = BoundedLength(pszSource, capacity - 1);
    std::char_traits<TCHAR>::copy(pszDest, pszSource, length);
    pszDest[length] = 0;
}

// Text that does not fit is cut without notice, and a destination already full or lacking a NUL is
// left alone. With capacity 8 and 5 characters used, CopyText gets a capacity of 3: two more
// characters and the NUL at index 7.
void AppendText(TCHAR* pszDest, std::size_t capacity, const TCHAR* pszSource)
{
    std::size_t used = BoundedLength(pszDest, capacity);
    if (used + 1 < capacity)
        CopyText(pszDest + used, capacity - used, pszSource);
}

// SOFTWARE\Vantrel\VyrZidiConfiguration\Parameters
void BuildKeyPath(TCHAR* pszPath)
{
    // This must come first: CopyText starts the string in an uninitialized buffer, and the appends
    // look for its NUL. The finished path has 17 + 20 + 11 = 48 characters, well inside the 256.
    CopyText(pszPath, VYR_KEY_PATH_CHARS, TEXT("SOFTWARE\\Vantrel\\"));
    AppendText(pszPath, VYR_KEY_PATH_CHARS, TEXT("VyrZidiConfiguration"));
    AppendText(pszPath, VYR_KEY_PATH_CHARS, TEXT("\\Parameters"));
}

// Opens the configuration's key as it stands.
bool OpenConfigKey(REGSAM samDesired, HKEY* phKey)
{
    TCHAR szKeyPath[VYR_KEY_PATH_CHARS];
    BuildKeyPath(szKeyPath);
    // Opening does not create the key, so a missing key and a refused access both give false. On
    // success the caller owns the handle and must close it.
    return RegOpenKeyEx(HKEY_LOCAL_MACHINE, szKeyPath, 0, samDesired, phKey) == ERROR_SUCCESS;
}

BYTE* FieldOf(REGISTRY_KEYS* psrKeys, const VALUE_ENTRY& value)
{
    // The same table row addresses its field in any record, be it srMyKeys, the defaults or a
    // scratch copy.
    return reinterpret_cast<BYTE*>(psrKeys) + value.offset;
}

// Reads a value into FIELD. A value that does not fit, that cannot be read,
// or a string that fills the whole field without its NUL counts as
// unreadable, and the field keeps what it held. The stored type is not
// compared: data that fits is taken byte for byte (the rest of the field
// is zero).
bool QueryField(HKEY hKey, const VALUE_ENTRY& value, BYTE* pField)
{
    // Sized for the whole record, so every field fits. The zeros terminate a shorter string that
    // was stored without its NUL.
    BYTE scratch[sizeof(REGISTRY_KEYS)] = {};
    // Goes in as the room available. A stored value larger than the field makes the query fail
    // instead of being cut.
    DWORD cbData = value.cbField;
    LSTATUS status = RegQueryValueEx(hKey, value.pszName, nullptr, nullptr, scratch, &cbData);
    if (status != ERROR_SUCCESS)
        return false;
    // A length equal to the capacity means no NUL was found: 256 characters without one are
    // refused, 255 are accepted.
    if (value.dwType == REG_SZ && BoundedLength(reinterpret_cast<const TCHAR*>(scratch),
                                                value.cbField / sizeof(TCHAR)) == value.cbField / sizeof(TCHAR))
        return false;
    // Copies the full field, not just cbData bytes, so nothing of a longer earlier value remains
    // behind a shorter new one. It runs after all checks, which is what leaves the field untouched
    // on failure.
    std::memcpy(pField, scratch, value.cbField);
    return true;
}

// Writes one value from a record with the table's type and size: a string
// with its length and NUL, in bytes of this build's characters.
LSTATUS WriteField(HKEY hKey, const VALUE_ENTRY& value, const BYTE* pField)
{
    if (value.dwType != REG_SZ)
        return RegSetValueEx(hKey, value.pszName, 0, value.dwType, pField, value.cbField);
    // A field filled to the end without a NUL is cut to fit its terminator.
    TCHAR szText[VYR_REG_STRING_CHARS];
    CopyText(szText, VYR_REG_STRING_CHARS, reinterpret_cast<const TCHAR*>(pField));
    // The size is in bytes and includes the NUL: "UTC (GMT)" has 9 characters, so 10 *
    // sizeof(TCHAR) bytes are stored.
    DWORD cbText = static_cast<DWORD>((BoundedLength(szText, VYR_REG_STRING_CHARS) + 1) * sizeof(TCHAR));
    return RegSetValueEx(hKey, value.pszName, 0, REG_SZ, reinterpret_cast<const BYTE*>(szText), cbText);
}

#ifndef UNICODE
// The configuration program tells its user why the configuration cannot be
// stored.
void ShowRegistryError(LSTATUS status)
{
    // Starts as an empty string so that the message below can still be built when the system has
    // no text for the status.
    CHAR szSystemText[1024] = "";
    FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(status),
                  MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), szSystemText, sizeof(szSystemText), nullptr);
    // The fixed wording takes 100 characters, so the extra 160 hold it together with the longest
    // system text and the NUL.
    CHAR szText[1024 + 160];
    std::snprintf(szText, sizeof(szText),
                  "Windows has returned the following error: %s\r\nTry using \"Run As Administrator\" to correct "
                  "the problem.",
                  szSystemText);
    MessageBox(nullptr, szText, "Application Error", MB_OK | MB_ICONERROR);
}
#endif

bool SameDate(const SYSTEMTIME& a, const SYSTEMTIME& b)
{
    // Fields are compared as stored, so the same day written once as a weekday rule and once as a
    // calendar date does not match.
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDayOfWeek == b.wDayOfWeek && a.wDay == b.wDay &&
           a.wHour == b.wHour && a.wMinute == b.wMinute;
}

} // namespace

int tzCompare(const void* a, const void* b)
{
    LONG lBiasA = static_cast<const TIME_ZONE_ENTRY*>(a)->rules.Bias;
    LONG lBiasB = static_cast<const TIME_ZONE_ENTRY*>(b)->rules.Bias;
    if (lBiasA < lBiasB)
        return -1;
    return lBiasA > lBiasB ? 1 : 0;
}

#ifdef UNICODE
CSoftwareConfig::CSoftwareConfig(void* cDebugOutputIn)
    : cDebugOutput(cDebugOutputIn), wTimeZoneCount(0), nFailedWrites(0)
#else
CSoftwareConfig::CSoftwareConfig() : wTimeZoneCount(0), nFailedWrites(0)
#endif
{
    GetKeyDefaults(&srMyKeys);
    VerifyRegistryKeys();
    LoadConfigFromRegistry();
    GetRegistryTimeZones();
}

void CSoftwareConfig::GetKeyDefaults(REGISTRY_KEYS* psrMyKeys)
{
    psrMyKeys->dstEncoded = 0;
    psrMyKeys->timeCodeSourceSmpte = 8;
    psrMyKeys->timeCodeSourceIrig = 14;
    psrMyKeys->freewheelSynchronize = 1;
    psrMyKeys->freewheelDisplay = 1;
    psrMyKeys->timeCodeLossNotify = 1;
    psrMyKeys->pciComPortNumber = 0;
    psrMyKeys->pciVirtualComPortNumber = 0;
    psrMyKeys->nmeaMessagesBitMap = 0;
    psrMyKeys->nmeaBaudRate = 9600;
    psrMyKeys->nmeaDataBits = 8;
    psrMyKeys->nmeaParity = 0;
    psrMyKeys->nmeaStopBits = 1;
    psrMyKeys->nmeaComPortNumber = 0;
    // Sets the three remaining fields, the two strings and the zone. With it every field is
    // assigned, which callers passing an uninitialized record depend on.
    SetTzDescToUTC(psrMyKeys);
}

void CSoftwareConfig::SetTzDescToUTC(REGISTRY_KEYS* psrMyKeys)
{
    // CopyText writes nothing beyond its NUL, so clearing first removes the tail of a longer
    // earlier name.
    std::memset(psrMyKeys->registryTimeZoneKey, 0, sizeof(psrMyKeys->registryTimeZoneKey));
    CopyText(psrMyKeys->registryTimeZoneKey, VYR_REG_STRING_CHARS, TEXT("GMT Standard Time"));
    std::memset(psrMyKeys->sourceTimeZoneDescription, 0, sizeof(psrMyKeys->sourceTimeZoneDescription));
    CopyText(psrMyKeys->sourceTimeZoneDescription, VYR_REG_STRING_CHARS, TEXT("UTC (GMT)"));
    std::memset(&psrMyKeys->sourceTimeZone, 0, sizeof(psrMyKeys->sourceTimeZone));
}

void CSoftwareConfig::VerifyRegistryKeys()
{
    TCHAR szKeyPath[VYR_KEY_PATH_CHARS];
    BuildKeyPath(szKeyPath);
    HKEY hKey = nullptr;
    DWORD dwDisposition = 0;
    // Opens the key if it exists and creates it otherwise; dwDisposition is not consulted. Full
    // access to this machine-wide key normally needs administrator rights, and without them the
    // record simply keeps what it holds.
    LSTATUS status = RegCreateKeyEx(HKEY_LOCAL_MACHINE, szKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                    nullptr, &hKey, &dwDisposition);
    if (status != ERROR_SUCCESS) {
#ifndef UNICODE
        ShowRegistryError(status);
#endif
        return;
    }
    REGISTRY_KEYS srDefaults;
    GetKeyDefaults(&srDefaults);
    // Receives values only to test that they can be read. Readable ones are not passed on to
    // srMyKeys; that is the work of LoadConfigFromRegistry.
    REGISTRY_KEYS srScratch;
    std::memset(&srScratch, 0, sizeof(srScratch));
    for (int i = 0; i < REGISTRY_VALUE_COUNT; ++i) {
        const VALUE_ENTRY& value = REGISTRY_VALUES[i];
        if (QueryField(hKey, value, FieldOf(&srScratch, value)))
            continue;
        WriteField(hKey, value, FieldOf(&srDefaults, value));
        // Happens whether or not the write succeeded, so the record and the defaults agree for
        // every value that could not be read.
        std::memcpy(FieldOf(&srMyKeys, value), FieldOf(&srDefaults, value), value.cbField);
    }
    RegCloseKey(hKey);
}

int CSoftwareConfig::LoadConfigFromRegistry()
{
    HKEY hKey = nullptr;
    if (!OpenConfigKey(KEY_READ, &hKey)) {
        VerifyRegistryKeys();
        return 1;
    }
    bool bAnyFailed = false;
    for (int i = 0; i < REGISTRY_VALUE_COUNT; ++i) {
        // A failure does not end the loop: the field keeps its earlier content for now, and the
        // remaining values are still read.
        if (!QueryField(hKey, REGISTRY_VALUES[i], FieldOf(&srMyKeys, REGISTRY_VALUES[i])))
            bAnyFailed = true;
    }
    // Closed before VerifyRegistryKeys, which opens a handle of its own with wider access and
    // tests every value again.
    RegCloseKey(hKey);
    if (bAnyFailed)
        VerifyRegistryKeys();
    return 1;
}

int CSoftwareConfig::SaveConfigToRegistry()
{
    HKEY hKey = nullptr;
    nFailedWrites = REGISTRY_VALUE_COUNT;
    if (!OpenConfigKey(KEY_SET_VALUE, &hKey))
        return 0;
    nFailedWrites = 0;
    for (int i = 0; i < REGISTRY_VALUE_COUNT; ++i) {
        LSTATUS status = WriteField(hKey, REGISTRY_VALUES[i], FieldOf(&srMyKeys, REGISTRY_VALUES[i]));
        if (status != ERROR_SUCCESS)
            ++nFailedWrites;
#ifndef UNICODE
        // The first write tells whether the configuration can be stored at all.
        if (i == 0 && status != ERROR_SUCCESS)
            ShowRegistryError(status);
#endif
    }
    RegCloseKey(hKey);
#ifdef UNICODE
    // A key left with some values new and some old is not a stored
    // configuration: the push that follows a save would send the mixture.
    return nFailedWrites == 0 ? 1 : 0;
#else
    return 1;
#endif
}

int CSoftwareConfig::SavePortNumbersToRegistry()
{
    HKEY hKey = nullptr;
    if (!OpenConfigKey(KEY_SET_VALUE, &hKey))
        return 0;
    // Rows are picked by field offset, not by index, so the table can be reordered without
    // changing this list.
    const std::size_t portFields[] = {offsetof(REGISTRY_KEYS, pciComPortNumber),
                                      offsetof(REGISTRY_KEYS, pciVirtualComPortNumber),
                                      offsetof(REGISTRY_KEYS, nmeaComPortNumber)};
    int nWritten = 0;
    for (int i = 0; i < REGISTRY_VALUE_COUNT; ++i) {
        for (std::size_t offset : portFields) {
            // The offset test comes first, so WriteField runs only for the three port rows. Each
            // offset matches one row, which makes 3 the highest possible count.
            if (REGISTRY_VALUES[i].offset == offset &&
                WriteField(hKey, REGISTRY_VALUES[i], FieldOf(&srMyKeys, REGISTRY_VALUES[i])) == ERROR_SUCCESS)
                ++nWritten;
        }
    }
    RegCloseKey(hKey);
    return nWritten == 3 ? 1 : 0;
}

int CSoftwareConfig::GetRegistryTimeZones()
{
    // Reset before anything can fail, so a database that cannot be opened leaves an empty
    // catalogue rather than the previous one.
    wTimeZoneCount = 0;
    // Every 64-bit Windows is of the NT family; only the old 9x family kept
    // the database elsewhere.
    OSVERSIONINFO osvi;
    std::memset(&osvi, 0, sizeof(osvi));
    // GetVersionEx requires the structure's size to be set before the call. If the call fails
    // anyway, the NT path is used.
    osvi.dwOSVersionInfoSize = sizeof(osvi);
    bool bNtFamily = !GetVersionEx(&osvi) || osvi.dwPlatformId == VER_PLATFORM_WIN32_NT;
    LPCTSTR pszZonesKey = bNtFamily ? TEXT("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones")
                                    : TEXT("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Time Zones");
    HKEY hZones = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, pszZonesKey, 0, KEY_READ, &hZones) != ERROR_SUCCESS)
        return 1;
    // dwIndex advances for every subkey, wTimeZoneCount only for zones that are kept, so skipped
    // zones leave no gaps in the catalogue.
    for (DWORD dwIndex = 0; wTimeZoneCount < VYR_MAX_TIME_ZONES; ++dwIndex) {
        TCHAR szName[512];
        // Set again on each pass, because RegEnumKeyEx replaces it with the length of the name it
        // returned.
        DWORD cchName = 512;
        if (RegEnumKeyEx(hZones, dwIndex, szName, &cchName, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        // The slot is provisional until the count goes up at the end of the pass. After a skip,
        // the next zone overwrites it.
        TIME_ZONE_ENTRY* pEntry = &tzEntries[wTimeZoneCount];
        std::memset(pEntry->keyName, 0, sizeof(pEntry->keyName));
        // The catalogue keeps at most 63 characters of the name; the subkey itself is opened with
        // the uncut szName.
        CopyText(pEntry->keyName, VYR_TZ_KEY_NAME_CHARS, szName);

        HKEY hZone = nullptr;
        if (RegOpenKeyEx(hZones, szName, 0, KEY_READ, &hZone) != ERROR_SUCCESS)
            continue;
        // A zone whose rules cannot be read is left out: with made-up rules
        // it could be found for a time code's zone it does not describe.
        BYTE tzi[1024];
        DWORD cbTzi = sizeof(tzi);
        // Fewer than 44 bytes cannot hold the rules and drop the zone. Longer data that fits the
        // buffer is accepted, and its first 44 bytes are used.
        if (RegQueryValueEx(hZone, TEXT("TZI"), nullptr, nullptr, tzi, &cbTzi) != ERROR_SUCCESS ||
            cbTzi < sizeof(REG_TZI_FORMAT)) {
            RegCloseKey(hZone);
            continue;
        }
        std::memcpy(&pEntry->rules, tzi, sizeof(REG_TZI_FORMAT));
        // Without a readable display name the list shows the key name.
        TCHAR szDisplay[VYR_TZ_DISPLAY_CHARS];
        std::memset(szDisplay, 0, sizeof(szDisplay));
        // Counted in bytes, unlike cchName above, which counts characters.
        DWORD cbDisplay = sizeof(szDisplay);
        std::memset(pEntry->displayName, 0, sizeof(pEntry->displayName));
        if (RegQueryValueEx(hZone, TEXT("Display"), nullptr, nullptr, reinterpret_cast<BYTE*>(szDisplay), &cbDisplay) ==
                ERROR_SUCCESS &&
            BoundedLength(szDisplay, VYR_TZ_DISPLAY_CHARS) < VYR_TZ_DISPLAY_CHARS)
            CopyText(pEntry->displayName, VYR_TZ_DISPLAY_CHARS, szDisplay);
        else
            CopyText(pEntry->displayName, VYR_TZ_DISPLAY_CHARS, pEntry->keyName);
        RegCloseKey(hZone);
        ++wTimeZoneCount;
    }
    RegCloseKey(hZones);
    // Sorting moves whole entries, so a pointer obtained earlier from FindTimeZoneByRules may
    // afterwards refer to a different zone.
    std::qsort(tzEntries, wTimeZoneCount, sizeof(TIME_ZONE_ENTRY), tzCompare);
    return 1;
}

const TIME_ZONE_ENTRY* CSoftwareConfig::FindTimeZoneByRules(const TIME_ZONE_INFORMATION* zone) const
{
    for (WORD i = 0; i < wTimeZoneCount; ++i) {
        const REG_TZI_FORMAT& rules = tzEntries[i].rules;
        // The all-zero zone set by SetTzDescToUTC matches only an entry whose three biases and
        // compared date fields are all 0, whatever its key name.
        if (rules.Bias == zone->Bias && rules.StandardBias == zone->StandardBias &&
            rules.DaylightBias == zone->DaylightBias && SameDate(rules.StandardDate, zone->StandardDate) &&
            SameDate(rules.DaylightDate, zone->DaylightDate))
            return &tzEntries[i];
    }
    return nullptr;
}
