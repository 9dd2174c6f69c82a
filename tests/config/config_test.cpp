// The configuration store in a private machine root. This source is built
// twice, like the store: with UNICODE (the library's and the service's
// build) and without (the configuration program's). The Windows build runs
// it under Wine, against Wine's registry; tests that need what only our
// platform layer offers (a machine root of its own, fault injection, users)
// are skipped there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include "tzprov.h"
#include "vz/fault.h"
#endif

#include "SoftwareConfig.h"
#include "vzt.h"

namespace {

// Tests CSoftwareConfig by going around it: the helpers below read and write the configuration key
// through the registry API itself, so what the store reports is checked against what is really
// stored. The usual path is to open a Root, construct one object so that the key exists with its
// defaults, alter raw values or the record, and then look at a second object or at the raw values.
// The Root has to exist before the first registry call and outlive the last one. Message boxes are
// checked by counting lines in a log under that root.
const wchar_t* const kKeyPath = L"SOFTWARE\\Vantrel\\VyrZidiConfiguration\\Parameters";

#ifndef _WIN32
// The message boxes shown are read from the machine root's record, which
// this suite and its children ask for.
class RecordBoxes : public ::testing::Environment {
public:
    // The last argument overwrites a value inherited from the caller's environment. Child
    // processes started later inherit the setting from here.
    void SetUp() override { setenv("VYRZIDI_MESSAGEBOX_LOG", "1", 1); }
};
// The variable exists for its initializer, which registers the environment before main runs the
// tests. GoogleTest takes ownership of the object, so it must not be deleted here.
const ::testing::Environment* const g_recordBoxes = ::testing::AddGlobalTestEnvironment(new RecordBoxes);
#endif

// A machine root of the test's own. Under Wine the registry is the
// prefix's, shared by every test: the configuration key is removed before
// and after each test instead.
class Root {
public:
    // Members are built before this body runs, so the temporary root is already there when the key
    // is removed. The destructor mirrors this: its body runs before root_ goes away.
    Root() { RemoveKey(); }
    ~Root() { RemoveKey(); }
    // A copy would remove the key in its own destructor while the first Root was still in use.
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;
    const std::string& Path() const { return root_.Path(); }

private:
    // Deletes the parent of Parameters with everything below it. The result is ignored because a
    // key that does not exist is the normal case for a fresh start. Without _WIN32 the body is
    // empty, as the root is the test's own.
    static void RemoveKey()
    {
#ifdef _WIN32
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vantrel\\VyrZidiConfiguration");
#endif
    }
    vzt::TempRoot root_;
};

// Hides the constructors' difference between the two builds. Construction itself creates the key
// and fills in missing values, which is why some tests call this and drop the result just to seed
// the registry.
std::unique_ptr<CSoftwareConfig> Construct()
{
#ifdef UNICODE
    return std::make_unique<CSoftwareConfig>(nullptr);
#else
    return std::make_unique<CSoftwareConfig>();
#endif
}

// Wrapping one side in a string makes EXPECT_EQ compare characters; two TCHAR pointers would be
// compared by address. The text must be terminated.
std::basic_string<TCHAR> Text(const TCHAR* text)
{
    return std::basic_string<TCHAR>(text);
}

// The result of one raw read. When status is not ERROR_SUCCESS, data may be empty, and the two
// decoders below cope with that.
struct Stored {
    LSTATUS status = ERROR_GEN_FAILURE;
    DWORD type = 0;
    std::vector<BYTE> data;
};

// Asks twice: first without a buffer to learn type and size in bytes, then for the data. A missing
// key and a missing value both end in an error status instead of a failed test, so callers can
// check for absence.
Stored ReadValue(const wchar_t* name)
{
    Stored value;
    HKEY key = nullptr;
    value.status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, KEY_READ, &key);
    if (value.status != ERROR_SUCCESS)
        return value;
    DWORD size = 0;
    value.status = RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size);
    if (value.status == ERROR_SUCCESS) {
        value.data.resize(size);
        value.status = RegQueryValueExW(key, name, nullptr, &value.type, value.data.data(), &size);
    }
    RegCloseKey(key);
    return value;
}

// Creates the key if needed, otherwise opens it. The assertions return from this helper only; the
// calling test records the failure but runs on. They also require the helper to return void.
void WriteValue(const wchar_t* name, DWORD type, const void* data, DWORD size)
{
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size));
    RegCloseKey(key);
}

void WriteDword(const wchar_t* name, DWORD value)
{
    WriteValue(name, REG_DWORD, &value, sizeof(value));
}

void WriteString(const wchar_t* name, const std::wstring& text)
{
    // The size is in bytes and includes the terminator: "Tokyo Standard Time" has 19 characters,
    // so 20 times sizeof(wchar_t) is stored.
    WriteValue(name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

DWORD Dword(const Stored& value)
{
    // Stays in place when the data are not exactly four bytes, so an absent or wrongly sized value
    // shows up as a mismatch and not as a plausible 0.
    DWORD number = 0xDEADBEEF;
    if (value.data.size() == sizeof(number))
        std::memcpy(&number, value.data.data(), sizeof(number));
    return number;
}

std::wstring String(const Stored& value)
{
    std::wstring text(value.data.size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), value.data.data(), text.size() * sizeof(wchar_t));
    // Going through c_str() cuts the text at the first NUL, so the stored terminator does not take
    // part in comparisons. Data without a NUL still end properly, as the wstring supplies its own.
    return text.c_str();
}

// Message boxes shown, as the Linux layer records them; under Wine one
// would wait for a click, and none is expected where this is asked.
int MessageBoxCount(const Root& root)
{
    // If no box was ever recorded the file may not exist; the first getline then fails and the
    // count is 0.
    std::ifstream in(root.Path() + "/var/log/vyrzidi/messagebox.jsonl");
    int lines = 0;
    for (std::string line; std::getline(in, line);)
        ++lines;
    return lines;
}

struct DwordDefault {
    const wchar_t* name;
    DWORD value;
};

// Used in two ways: by name against the registry, and by position against the array in
// ExpectDefaultRecord. A new DWORD setting has to be added at the same place in both.
const DwordDefault kDwordDefaults[] = {
    {L"DST Encoded", 0},
    {L"Time Code Source Smpte", 8},
    {L"Time Code Source Irig", 14},
    {L"Freewheel Synchronize", 1},
    {L"Freewheel Display", 1},
    {L"Time Code Loss Notify", 1},
    {L"PCI COM Port Number", 0},
    {L"PCI Virtual COM Port Number", 0},
    {L"Nmea Messages Bit Map", 0},
    {L"Nmea Baud Rate", 9600},
    {L"Nmea Data Bits", 8},
    {L"Nmea Parity", 0},
    {L"Nmea Stop Bits", 1},
    {L"Nmea Com Port Number", 0},
};

void ExpectDefaultRecord(const REGISTRY_KEYS& keys)
{
    EXPECT_EQ(Text(TEXT("GMT Standard Time")), keys.registryTimeZoneKey);
    EXPECT_EQ(Text(TEXT("UTC (GMT)")), keys.sourceTimeZoneDescription);
    TIME_ZONE_INFORMATION zero;
    std::memset(&zero, 0, sizeof(zero));
    // Compares the raw bytes, so the zone's names and dates must be zero too, not just its biases.
    EXPECT_EQ(0, std::memcmp(&zero, &keys.sourceTimeZone, sizeof(zero)));
    // Same order and length as kDwordDefaults. The loop below takes its bound from this array and
    // indexes the table with it, so a field added only here would read past the table's end.
    const DWORD fields[] = {
        keys.dstEncoded,         keys.timeCodeSourceSmpte, keys.timeCodeSourceIrig, keys.freewheelSynchronize,
        keys.freewheelDisplay,   keys.timeCodeLossNotify,  keys.pciComPortNumber,   keys.pciVirtualComPortNumber,
        keys.nmeaMessagesBitMap, keys.nmeaBaudRate,        keys.nmeaDataBits,       keys.nmeaParity,
        keys.nmeaStopBits,       keys.nmeaComPortNumber};
    for (std::size_t i = 0; i < sizeof(fields) / sizeof(fields[0]); ++i)
        EXPECT_EQ(kDwordDefaults[i].value, fields[i]) << kDwordDefaults[i].name;
}

TEST(SoftwareConfig, FirstUseCreatesTheKeyWithEveryDefault)
{
    Root root;
    auto config = Construct();
    ExpectDefaultRecord(config->srMyKeys);

    // The record in memory could hold defaults that were never saved; these reads show that they
    // reached the registry, with the right type.
    for (const auto& d : kDwordDefaults) {
        Stored value = ReadValue(d.name);
        ASSERT_EQ(ERROR_SUCCESS, value.status) << d.name;
        EXPECT_EQ(static_cast<DWORD>(REG_DWORD), value.type) << d.name;
        EXPECT_EQ(d.value, Dword(value)) << d.name;
    }
    Stored zone = ReadValue(L"Registry Time Zone Key");
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), zone.type);
    EXPECT_EQ(L"GMT Standard Time", String(zone));
    // "GMT Standard Time" has 17 characters, so 18 units are stored.
    EXPECT_EQ(18 * sizeof(wchar_t), zone.data.size()) << "length plus the NUL";
    EXPECT_EQ(L"UTC (GMT)", String(ReadValue(L"Source Time Zone Description")));
    Stored tz = ReadValue(L"Source Time Zone");
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), tz.type);
    // 172 is the size of TIME_ZONE_INFORMATION: three 4-byte biases, two names of 32 16-bit units
    // (64 bytes each) and two 16-byte dates, or 12 + 128 + 32.
    EXPECT_EQ(std::vector<BYTE>(172, 0), tz.data);
    EXPECT_EQ(0, MessageBoxCount(root));
}

TEST(SoftwareConfig, AMissingValueIsWrittenBackAloneWithItsDefault)
{
    Root root;
    Construct();
    // These values differ from their defaults, so a repair that rewrote the whole key instead of
    // the one missing value would be noticed.
    WriteDword(L"Nmea Parity", 2);
    WriteDword(L"PCI COM Port Number", 5);
    WriteString(L"Registry Time Zone Key", L"Tokyo Standard Time");
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, KEY_SET_VALUE, &key));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueW(key, L"Nmea Baud Rate"));
    RegCloseKey(key);

    auto config = Construct();
    EXPECT_EQ(9600u, config->srMyKeys.nmeaBaudRate);
    EXPECT_EQ(2u, config->srMyKeys.nmeaParity);
    EXPECT_EQ(5u, config->srMyKeys.pciComPortNumber);
    EXPECT_EQ(Text(TEXT("Tokyo Standard Time")), config->srMyKeys.registryTimeZoneKey);
    EXPECT_EQ(9600u, Dword(ReadValue(L"Nmea Baud Rate")));
    EXPECT_EQ(2u, Dword(ReadValue(L"Nmea Parity")));
    EXPECT_EQ(L"Tokyo Standard Time", String(ReadValue(L"Registry Time Zone Key")));
}

TEST(SoftwareConfig, AStringThatDoesNotFitIsReplacedByTheDefault)
{
    struct Case {
        const char* label;
        std::wstring text;
        bool withNul;
        bool kept;
    };
    // The limit counts the terminator: 255 characters and a NUL make 256 units and are kept, while
    // 256 and a NUL make 257 and are refused.
    const Case cases[] = {
        {"255 characters", std::wstring(255, L'x'), true, true},
        {"256 characters", std::wstring(256, L'x'), true, false},
        // Fills the field exactly, with no room for its end: not taken as it
        // would leave the record's string unterminated.
        {"256 characters without NUL", std::wstring(256, L'x'), false, false},
        {"300 characters", std::wstring(300, L'x'), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Root root;
        Construct();
        // Built by hand because WriteString adds a terminator in all cases, and one case here
        // needs to store the text without it.
        std::wstring data = c.text;
        if (c.withNul)
            data.push_back(L'\0');
        WriteValue(L"Registry Time Zone Key", REG_SZ, data.data(), static_cast<DWORD>(data.size() * sizeof(wchar_t)));
        auto config = Construct();
        std::basic_string<TCHAR> expected(TEXT("GMT Standard Time"));
        if (c.kept)
            expected.assign(c.text.begin(), c.text.end());
        EXPECT_EQ(expected, config->srMyKeys.registryTimeZoneKey);
        // A refused string is also replaced in the registry, not just in the object's record.
        EXPECT_EQ(c.kept ? c.text : L"GMT Standard Time", String(ReadValue(L"Registry Time Zone Key")));
    }
}

TEST(SoftwareConfig, ADwordStoredAsBinaryIsTakenByteForByte)
{
    Root root;
    Construct();
    const BYTE four[4] = {13, 0, 0, 0};
    WriteValue(L"Time Code Source Smpte", REG_BINARY, four, sizeof(four));
    // The first four bytes alone would read as 7, so a store that merely cut the value short would
    // be told apart from one that falls back to 14.
    const BYTE eight[8] = {7, 0, 0, 0, 0, 0, 0, 0};
    WriteValue(L"Time Code Source Irig", REG_BINARY, eight, sizeof(eight));

    auto config = Construct();
    EXPECT_EQ(13u, config->srMyKeys.timeCodeSourceSmpte);
    // Kept as it is stored: nothing was wrong with it.
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), ReadValue(L"Time Code Source Smpte").type);
    // Eight bytes do not fit a DWORD: the default, written as a DWORD.
    EXPECT_EQ(14u, config->srMyKeys.timeCodeSourceIrig);
    Stored irig = ReadValue(L"Time Code Source Irig");
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), irig.type);
    EXPECT_EQ(14u, Dword(irig));
}

TEST(SoftwareConfig, SavedRecordComesBackFieldForField)
{
    Root root;
    auto config = Construct();
    REGISTRY_KEYS& keys = config->srMyKeys;
    // The whole record is compared with memcmp further down, so padding and the unused tails of
    // the strings must have a known content as well.
    std::memset(&keys, 0, sizeof(keys));
    std::basic_string<TCHAR> zoneKey = TEXT("Pacific Standard Time");
    std::basic_string<TCHAR> description = TEXT("(UTC-08:00) Pacific Time (US & Canada)");
    std::char_traits<TCHAR>::copy(keys.registryTimeZoneKey, zoneKey.c_str(), zoneKey.size() + 1);
    std::char_traits<TCHAR>::copy(keys.sourceTimeZoneDescription, description.c_str(), description.size() + 1);
    TIME_ZONE_INFORMATION& tz = keys.sourceTimeZone;
    tz.Bias = 480;
    tz.DaylightBias = -60;
    // The zone's names are 16-bit units whatever TCHAR is in this build, hence u16string and the
    // factor 2. The added 1 copies the terminator.
    const std::u16string standardName = u"Pacific Standard Time", daylightName = u"Pacific Daylight Time";
    std::memcpy(tz.StandardName, standardName.c_str(), (standardName.size() + 1) * 2);
    std::memcpy(tz.DaylightName, daylightName.c_str(), (daylightName.size() + 1) * 2);
    // In a zone rule with year 0, the day is the occurrence of the weekday within the month: the
    // first Sunday of November at 2:00 here, and the second Sunday of March at 2:00 below.
    tz.StandardDate = {0, 11, 0, 1, 2, 0, 0, 0};
    tz.DaylightDate = {0, 3, 0, 2, 2, 0, 0, 0};
    // From here on the numbers all differ from the defaults, so a field the save left out would
    // come back with its old value and fail the comparison.
    keys.dstEncoded = 1;
    keys.timeCodeSourceSmpte = 12;
    keys.timeCodeSourceIrig = 15;
    keys.freewheelSynchronize = 0;
    keys.freewheelDisplay = 0;
    keys.timeCodeLossNotify = 0;
    keys.pciComPortNumber = 8;
    keys.pciVirtualComPortNumber = 7;
    keys.nmeaMessagesBitMap = 0x25;
    keys.nmeaBaudRate = 115200;
    keys.nmeaDataBits = 7;
    keys.nmeaParity = 2;
    keys.nmeaStopBits = 2;
    keys.nmeaComPortNumber = 7;
    ASSERT_EQ(1, config->SaveConfigToRegistry());

    auto reloaded = Construct();
    EXPECT_EQ(0, std::memcmp(&keys, &reloaded->srMyKeys, sizeof(keys)));
    EXPECT_EQ(0, MessageBoxCount(root));
}

TEST(SoftwareConfig, SavingThePortNumbersLeavesWhatOthersSavedMeanwhile)
{
    Root root;
    auto config = Construct();
    config->VerifyRegistryKeys();
    config->LoadConfigFromRegistry();
    // Saved by another program while this object was being used.
    WriteDword(L"Nmea Baud Rate", 38400);
    WriteDword(L"Time Code Source Smpte", 1);

    config->srMyKeys.pciComPortNumber = 8;
    config->srMyKeys.pciVirtualComPortNumber = 7;
    config->srMyKeys.nmeaComPortNumber = 7;
    // The object still holds the 9600 and 8 it loaded earlier. A full save would put them back
    // over 38400 and 1, which is what the last two checks look for.
    EXPECT_EQ(1, config->SavePortNumbersToRegistry());
    EXPECT_EQ(8u, Dword(ReadValue(L"PCI COM Port Number")));
    EXPECT_EQ(7u, Dword(ReadValue(L"PCI Virtual COM Port Number")));
    EXPECT_EQ(7u, Dword(ReadValue(L"Nmea Com Port Number")));
    EXPECT_EQ(38400u, Dword(ReadValue(L"Nmea Baud Rate")));
    EXPECT_EQ(1u, Dword(ReadValue(L"Time Code Source Smpte")));
}

class TimeZoneCatalogue : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef _WIN32
        GTEST_SKIP() << "provisions the time zone database from tzdata into a machine root (Linux)";
#else
        vz::tzprov::Options options;
        options.year = 2024;
        std::string error;
        ASSERT_TRUE(vz::tzprov::ProvisionTimeZones(options, error, &provisioned)) << error;
#endif
    }
    // Built with the fixture, before SetUp runs, so the zones are provisioned into this root. The
    // test bodies construct their configuration only after that.
    Root root;
    std::size_t provisioned = 0;
};

TEST_F(TimeZoneCatalogue, HoldsEveryZoneOrderedByBias)
{
    auto config = Construct();
    ASSERT_EQ(provisioned, config->wTimeZoneCount);
    const TIME_ZONE_ENTRY* entries = config->tzEntries;
    int gmt = -1, utc = -1;
    for (int i = 0; i < config->wTimeZoneCount; ++i) {
        if (i > 0) {
            // Zones may share a bias, so neighbours can be equal; the order among them is not
            // checked.
            EXPECT_LE(entries[i - 1].rules.Bias, entries[i].rules.Bias) << i;
        }
        if (Text(entries[i].keyName) == TEXT("GMT Standard Time"))
            gmt = i;
        if (Text(entries[i].keyName) == TEXT("UTC"))
            utc = i;
    }
    // Bias is UTC minus local time in minutes, so ascending order begins furthest east: -840 is
    // UTC+14.
    EXPECT_EQ(-840, entries[0].rules.Bias);
    // At least 1 and not 0, because the loop below reads the entry before each of the two.
    ASSERT_GE(gmt, 1);
    ASSERT_GE(utc, 1);
    for (int at : {gmt, utc}) {
        EXPECT_EQ(0, entries[at].rules.Bias);
        EXPECT_LT(entries[at - 1].rules.Bias, 60);
    }
    EXPECT_EQ(Text(TEXT("(UTC+00:00) Dublin, Edinburgh, Lisbon, London")), entries[gmt].displayName);
}

TEST_F(TimeZoneCatalogue, FindsTheFirstZoneWithTheSameRules)
{
    auto config = Construct();
    TIME_ZONE_INFORMATION pacific;
    std::memset(&pacific, 0, sizeof(pacific));
    pacific.Bias = 480;
    pacific.DaylightBias = -60;
    pacific.StandardDate = {0, 11, 0, 1, 2, 0, 0, 0};
    pacific.DaylightDate = {0, 3, 0, 2, 2, 0, 0, 0};
    // Names, seconds and milliseconds do not take part.
    pacific.StandardDate.wSecond = 30;
    pacific.DaylightDate.wMilliseconds = 500;
    pacific.StandardName[0] = u'X';

    const TIME_ZONE_ENTRY* found = config->FindTimeZoneByRules(&pacific);
    ASSERT_NE(nullptr, found);
    // Baja California keeps the same rules; either may sort first.
    std::basic_string<TCHAR> key = found->keyName;
    EXPECT_TRUE(key == TEXT("Pacific Standard Time") || key == TEXT("Pacific Standard Time (Mexico)"));
    // Proves that the match is the first one: no entry ahead of it may have the same bias,
    // daylight start and standard month.
    for (const TIME_ZONE_ENTRY* e = config->tzEntries; e < found; ++e)
        EXPECT_FALSE(e->rules.Bias == 480 && e->rules.DaylightDate.wMonth == 3 && e->rules.DaylightDate.wDay == 2 &&
                     e->rules.StandardDate.wMonth == 11)
            << "an earlier entry has the same rules";

    // One deviation from the matching rules. Each is applied to a fresh copy of pacific, so a null
    // result can be put down to that single field.
    struct Change {
        const char* label;
        void (*apply)(TIME_ZONE_INFORMATION&);
    };
    const Change changes[] = {
        {"daylight time starts at 3:00", [](TIME_ZONE_INFORMATION& z) { z.DaylightDate.wHour = 3; }},
        {"another bias", [](TIME_ZONE_INFORMATION& z) { z.Bias = 470; }},
        {"no daylight bias", [](TIME_ZONE_INFORMATION& z) { z.DaylightBias = 0; }},
        {"a standard bias", [](TIME_ZONE_INFORMATION& z) { z.StandardBias = 1; }},
        {"a year in the rule", [](TIME_ZONE_INFORMATION& z) { z.StandardDate.wYear = 2024; }},
    };
    for (const auto& change : changes) {
        TIME_ZONE_INFORMATION zone = pacific;
        change.apply(zone);
        EXPECT_EQ(nullptr, config->FindTimeZoneByRules(&zone)) << change.label;
    }
}

TEST(TimeZoneCatalogueLimits, KeepsAtMost512ZonesAndSkipsUnreadableOnes)
{
#ifdef _WIN32
    GTEST_SKIP() << "rewrites the machine's time zone database; needs a machine root of its own (Linux)";
#else
    Root root;
    HKEY zones = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &zones, nullptr));
    {
        // With no zones at all, even all-zero rules must find nothing, which shows that unused
        // entries do not count as matches. The block ends this object before the zones are added.
        auto empty = Construct();
        EXPECT_EQ(0, empty->wTimeZoneCount);
        TIME_ZONE_INFORMATION utc;
        std::memset(&utc, 0, sizeof(utc));
        EXPECT_EQ(nullptr, empty->FindTimeZoneByRules(&utc));
    }
    // 600 readable zones, plus one without rules and one without a display
    // name, and a name longer than the entry holds.
    for (int i = 0; i < 602; ++i) {
        // Numbers 0 to 599 are complete zones, 600 gets no rules, and 601 gets an 80-character
        // name and no display name.
        std::wstring name = L"Zone " + std::to_wstring(i);
        if (i == 601)
            name = std::wstring(80, L'L');
        HKEY zone = nullptr;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegCreateKeyExW(zones, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &zone, nullptr));
        BYTE tzi[44] = {};
        // Bias is the first field of the 44-byte TZI value. It falls from 600 to -1 as the zones
        // are created, the opposite of the catalogue's ascending order.
        LONG bias = 600 - i;
        std::memcpy(tzi, &bias, sizeof(bias));
        if (i != 600) {
            ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(zone, L"TZI", 0, REG_BINARY, tzi, sizeof(tzi)));
        }
        if (i != 601) {
            std::wstring display = L"(UTC) " + name;
            ASSERT_EQ(ERROR_SUCCESS,
                      RegSetValueExW(zone, L"Display", 0, REG_SZ, reinterpret_cast<const BYTE*>(display.c_str()),
                                     static_cast<DWORD>((display.size() + 1) * sizeof(wchar_t))));
        }
        RegCloseKey(zone);
    }
    RegCloseKey(zones);

    auto config = Construct();
    // 601 of the 602 zones have rules, more than the catalogue takes, so it must be filled exactly
    // to its limit.
    ASSERT_EQ(VYR_MAX_TIME_ZONES, config->wTimeZoneCount);
    for (int i = 0; i < config->wTimeZoneCount; ++i) {
        const TIME_ZONE_ENTRY& e = config->tzEntries[i];
        EXPECT_NE(Text(TEXT("Zone 600")), e.keyName) << "a zone without rules is left out";
        EXPECT_LT(std::char_traits<TCHAR>::length(e.keyName), static_cast<std::size_t>(VYR_TZ_KEY_NAME_CHARS));
        // Which zones make it into the full catalogue is not fixed here, so the long name is
        // checked only if present. The other names begin with Z.
        if (e.keyName[0] == TEXT('L')) {
            EXPECT_EQ(std::basic_string<TCHAR>(63, TEXT('L')), e.keyName);
            EXPECT_EQ(Text(e.keyName), e.displayName) << "no display name: the key name";
        }
    }
#endif
}

// Writes that fail part way, refused by the registry itself: every value
// that can be written still is, and the failures are counted. The library's
// build reports the save as failed, so that no caller takes a mixture of
// old and new values for the new configuration; the configuration program's
// keeps its answer and tells its user, only for the first value.
TEST(SoftwareConfig, FailedWritesAreCountedAndFailTheLibrarysSave)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs the Linux platform layer's fault injection";
#else
    // skip and count choose the failing writes by their position in the save, which makes 17 in
    // all. Skip 16 therefore hits the last one, and skip 11 with count 2 fails positions 11 and 12
    // counted from 0, Nmea Baud Rate among them. Reordering the store's writes means adjusting
    // these numbers.
    struct Case {
        const char* what;
        DWORD skip; // writes that succeed before the one that fails
        DWORD count;
        const wchar_t* unwritten; // a value that keeps what it held
    };
    const Case cases[] = {
        {"the first value", 0, 1, L"Registry Time Zone Key"},
        {"a value in the middle", 8, 1, L"Time Code Loss Notify"},
        {"the last value", 16, 1, L"Nmea Com Port Number"},
        {"two values", 11, 2, L"Nmea Baud Rate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Root root;
        auto config = Construct();
        // A copy, not a reference: the record is changed in place below, and the unwritten value
        // is later expected to equal what was stored before.
        const REGISTRY_KEYS before = config->srMyKeys;
        REGISTRY_KEYS& keys = config->srMyKeys;
        std::memset(keys.registryTimeZoneKey, 0, sizeof(keys.registryTimeZoneKey));
        keys.registryTimeZoneKey[0] = TEXT('Z');
        keys.timeCodeLossNotify = 0;
        keys.nmeaMessagesBitMap = 0x41;
        keys.nmeaBaudRate = 4800;
        keys.nmeaComPortNumber = 9;
        // Armed only after construction, whose own writes of the defaults would otherwise use up
        // the skip count.
        VzInjectFault(VZ_FAULT_REG_WRITE, ERROR_CANTWRITE, c.count, c.skip);
#ifdef UNICODE
        EXPECT_EQ(0, config->SaveConfigToRegistry());
#else
        EXPECT_EQ(1, config->SaveConfigToRegistry());
#endif
        // Disarmed before the next object is built, so that neither its writes nor the second save
        // can be hit.
        VzInjectFault(VZ_FAULT_REG_WRITE, 0, 0, 0);
        EXPECT_EQ(static_cast<int>(c.count), config->nFailedWrites);

        auto reloaded = Construct();
        const REGISTRY_KEYS& stored = reloaded->srMyKeys;
        // In this and the next three checks, the value named by the case must still be the old one
        // and the others the new ones. This shows that the save goes on after a failure.
        EXPECT_EQ(std::wstring(c.unwritten) == L"Registry Time Zone Key" ? before.registryTimeZoneKey[0] : TEXT('Z'),
                  stored.registryTimeZoneKey[0]);
        EXPECT_EQ(std::wstring(c.unwritten) == L"Time Code Loss Notify" ? before.timeCodeLossNotify : 0u,
                  stored.timeCodeLossNotify);
        EXPECT_EQ(std::wstring(c.unwritten) == L"Nmea Com Port Number" ? before.nmeaComPortNumber : 9u,
                  stored.nmeaComPortNumber);
        EXPECT_EQ(std::wstring(c.unwritten) == L"Nmea Baud Rate" ? before.nmeaBaudRate : 4800u, stored.nmeaBaudRate);

        // The next save that writes everything is whole again.
        EXPECT_EQ(1, config->SaveConfigToRegistry());
        // The count belongs to the latest save and does not add up over several.
        EXPECT_EQ(0, config->nFailedWrites);
#ifdef UNICODE
        EXPECT_EQ(0, MessageBoxCount(root));
#else
        // The narrow build shows a box only when the very first write fails. The successful save
        // just above must not add another.
        EXPECT_EQ(c.skip == 0 ? 1 : 0, MessageBoxCount(root));
#endif
    }
#endif
}

// The configuration program's message for a failed first write.
TEST(SoftwareConfig, AFailedFirstWriteIsShownOnlyByTheConfigurationProgram)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs the Linux platform layer's fault injection";
#else
    Root root;
    auto config = Construct();
    VzInjectFault(VZ_FAULT_REG_WRITE, ERROR_ACCESS_DENIED, 1, 0);
    config->SaveConfigToRegistry();
    VzInjectFault(VZ_FAULT_REG_WRITE, 0, 0, 0);
#ifdef UNICODE
    EXPECT_EQ(0, MessageBoxCount(root));
#else
    ASSERT_EQ(1, MessageBoxCount(root));
    std::ifstream in(root.Path() + "/var/log/vyrzidi/messagebox.jsonl");
    std::string line;
    std::getline(in, line);
    EXPECT_NE(std::string::npos, line.find("\"caption\":\"Application Error\"")) << line;
    EXPECT_NE(std::string::npos, line.find("\"text\":\"Windows has returned the following error: Access is denied."))
        << line;
    // The record is JSON, so line breaks and quotes appear in the file as escape sequences, and
    // the pattern has to contain the backslashes themselves.
    EXPECT_NE(std::string::npos, line.find("\\r\\nTry using \\\"Run As Administrator\\\" to correct the problem.\""))
        << line;
    // The closing brace makes type the last field and keeps a longer number that starts with 16
    // from matching.
    EXPECT_NE(std::string::npos, line.find("\"type\":16}")) << line;
#endif
#endif
}

// A real unprivileged process: it may read the registry but not write it.
TEST(SoftwareConfig, AnUnprivilegedProcessKeepsItsDefaultsAndWritesNothing)
{
#ifdef _WIN32
    GTEST_SKIP() << "starts a child as another user (Linux)";
#else
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start a child as another user";
    struct Case {
        const char* label;
        bool keyExists;
        bool parityMissing;
        const char* record; // "<Nmea Baud Rate> <Nmea Parity>" as the child sees them
        int narrowMessages; // construction tries to reach the key for writing this often
    };
    // Stored values show through where they exist: with only the parity missing, the child sees
    // the stored 19200 and the default 0. Without the key both numbers are defaults, 9600 and 0.
    const Case cases[] = {
        {"key present", true, false, "19200 2", 1},
        // The load misses a value and verifies again.
        {"key present, a value missing", true, true, "19200 0", 2},
        {"no key yet", false, false, "9600 0", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Root root;
        // Lets the child's user enter and read the root but not write to it.
        ASSERT_EQ(0, chmod(root.Path().c_str(), 0755));
        // The message box record is written by the unprivileged user, as an
        // installer would allow for the real log.
        std::string logDir = root.Path() + "/var/log/vyrzidi";
        ASSERT_EQ(0, system(("mkdir -p '" + logDir + "'").c_str()));
        ASSERT_EQ(0, chmod(logDir.c_str(), 0777));
        if (c.keyExists) {
            Construct();
            WriteDword(L"Nmea Baud Rate", 19200);
            WriteDword(L"Nmea Parity", 2);
            if (c.parityMissing) {
                HKEY key = nullptr;
                ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, KEY_SET_VALUE, &key));
                ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueW(key, L"Nmea Parity"));
                RegCloseKey(key);
            }
        } else {
            // A registry without the key, readable by everyone.
            vz::tzprov::Options options;
            std::string error;
            ASSERT_TRUE(vz::tzprov::ProvisionTimeZones(options, error)) << error;
        }
        // The child starts as root and gives up its rights on "drop". That has to come before
        // "construct", since construction already tries to write to the key.
        vzt::Child child(vzt::ProgramPath(VZ_CONFIG_CHILD), {});
        ASSERT_TRUE(child.Started());
        EXPECT_EQ("0", child.Ask("drop"));
        // What is stored is read; what is missing stays at its default, as it
        // cannot be written back.
        EXPECT_EQ(c.record, child.Ask("construct"));
        EXPECT_EQ("0", child.Ask("save"));
        EXPECT_EQ(0, child.Wait());

        // Read back by the parent, which is still root. A value missing before must still be
        // missing, which rules out a repair by the child; the status is the same whether the value
        // or the whole key is absent.
        Stored parity = ReadValue(L"Nmea Parity");
        EXPECT_EQ(c.keyExists && !c.parityMissing ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND, parity.status);
#ifdef UNICODE
        EXPECT_EQ(0, MessageBoxCount(root));
#else
        // The save cannot open the key for writing and says nothing.
        EXPECT_EQ(c.narrowMessages, MessageBoxCount(root));
#endif
    }
#endif
}

} // namespace
