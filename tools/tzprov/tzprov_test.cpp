// The Windows time zone database made from tzdata and CLDR: rules in
// Windows form for a year, and the registry key as Windows has it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "tzprov.h"
#include "vzt.h"

namespace {

using vz::tzprov::Tzi;

// A date in Windows rule form: month, day of week, occurrence, hour, minute.
struct Rule {
    WORD month, dayOfWeek, week, hour, minute;
};

SYSTEMTIME Date(const Rule& r)
{
    SYSTEMTIME d{};
    d.wMonth = r.month;
    d.wDayOfWeek = r.dayOfWeek;
    d.wDay = r.week;
    d.wHour = r.hour;
    d.wMinute = r.minute;
    return d;
}

std::string Show(const SYSTEMTIME& d)
{
    return std::to_string(d.wYear) + "/" + std::to_string(d.wMonth) + " dow " + std::to_string(d.wDayOfWeek) + " #" +
           std::to_string(d.wDay) + " " + std::to_string(d.wHour) + ":" + std::to_string(d.wMinute) + ":" +
           std::to_string(d.wSecond) + "." + std::to_string(d.wMilliseconds);
}

struct ZoneCase {
    const char* key;
    int year;
    std::int32_t bias, standardBias, daylightBias;
    Rule standard, daylight;
};

const Rule kNone = {0, 0, 0, 0, 0};

// What Windows holds for these zones. Where Windows' values come from its
// own conventions rather than from the rules, the case says so.
const ZoneCase kZones[] = {
    // Second Sunday of March 2:00, first Sunday of November 2:00 (local
    // daylight time when it ends).
    {"Pacific Standard Time", 2024, 480, 0, -60, {11, 0, 1, 2, 0}, {3, 0, 2, 2, 0}},
    {"Eastern Standard Time", 2024, 300, 0, -60, {11, 0, 1, 2, 0}, {3, 0, 2, 2, 0}},
    // The rules of another year: the United States before 2007 changed on
    // the first Sunday of April and the last Sunday of October.
    {"Pacific Standard Time", 2006, 480, 0, -60, {10, 0, 5, 2, 0}, {4, 0, 1, 2, 0}},
    // Europe changes at 1:00 UTC on the last Sundays of March and October.
    {"GMT Standard Time", 2024, 0, 0, -60, {10, 0, 5, 2, 0}, {3, 0, 5, 1, 0}},
    {"W. Europe Standard Time", 2024, -60, 0, -60, {10, 0, 5, 3, 0}, {3, 0, 5, 2, 0}},
    // Daylight time spans the new year: it ends in April, starts in October.
    {"AUS Eastern Standard Time", 2024, -600, 0, -60, {4, 0, 1, 3, 0}, {10, 0, 1, 2, 0}},
    // No daylight time: zero dates, and Windows' DaylightBias of -60.
    {"India Standard Time", 2024, -330, 0, -60, kNone, kNone},
    {"Nepal Standard Time", 2024, -345, 0, -60, kNone, kNone},
    // The plain UTC zones are all zero but for their Bias.
    {"UTC", 2024, 0, 0, 0, kNone, kNone},
    {"UTC-11", 2024, 660, 0, 0, kNone, kNone},
};

class TimeZoneRules : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (int year : {2006, 2024}) {
            vz::tzprov::Options options;
            options.year = year;
            std::vector<vz::tzprov::WindowsZone> zones;
            std::string error;
            ASSERT_TRUE(vz::tzprov::BuildTimeZones(options, zones, error)) << error;
            for (auto& zone : zones)
                built_[{zone.keyName, year}] = zone;
        }
    }
    static const vz::tzprov::WindowsZone* Find(const std::string& key, int year)
    {
        auto it = built_.find({key, year});
        return it == built_.end() ? nullptr : &it->second;
    }
    static std::map<std::pair<std::string, int>, vz::tzprov::WindowsZone> built_;
};

std::map<std::pair<std::string, int>, vz::tzprov::WindowsZone> TimeZoneRules::built_;

TEST_F(TimeZoneRules, MatchWhatWindowsHolds)
{
    for (const auto& c : kZones) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.year));
        const auto* zone = Find(c.key, c.year);
        ASSERT_NE(nullptr, zone);
        const Tzi& tzi = zone->tzi;
        EXPECT_EQ(c.bias, tzi.bias);
        EXPECT_EQ(c.standardBias, tzi.standardBias);
        EXPECT_EQ(c.daylightBias, tzi.daylightBias);
        EXPECT_EQ(Show(Date(c.standard)), Show(tzi.standardDate));
        EXPECT_EQ(Show(Date(c.daylight)), Show(tzi.daylightDate));
    }
}

TEST_F(TimeZoneRules, NamesAndDisplayTextsFollowWindows)
{
    struct Names {
        const char* key;
        const char* display;
        const char* standard;
        const char* daylight;
    };
    const Names cases[] = {
        {"GMT Standard Time", "(UTC+00:00) Dublin, Edinburgh, Lisbon, London", "GMT Standard Time",
         "GMT Daylight Time"},
        {"Pacific Standard Time", "(UTC-08:00) Pacific Time (US & Canada)", "Pacific Standard Time",
         "Pacific Daylight Time"},
        {"UTC", "(UTC) Coordinated Universal Time", "Coordinated Universal Time", "Coordinated Universal Time"},
    };
    for (const auto& c : cases) {
        const auto* zone = Find(c.key, 2024);
        ASSERT_NE(nullptr, zone) << c.key;
        EXPECT_EQ(c.display, zone->display);
        EXPECT_EQ(c.standard, zone->standardName);
        EXPECT_EQ(c.daylight, zone->daylightName);
    }
}

TEST_F(TimeZoneRules, EveryZoneHasSaneRules)
{
    for (const auto& [id, zone] : built_) {
        SCOPED_TRACE(zone.keyName + " " + std::to_string(id.second));
        const Tzi& t = zone.tzi;
        EXPECT_GE(t.bias, -14 * 60);
        EXPECT_LE(t.bias, 12 * 60);
        EXPECT_EQ(0u, zone.display.find("(UTC"));
        bool hasDaylight = t.daylightDate.wMonth != 0;
        EXPECT_EQ(hasDaylight, t.standardDate.wMonth != 0);
        for (const SYSTEMTIME& d : {t.standardDate, t.daylightDate}) {
            EXPECT_EQ(0, d.wYear);
            if (hasDaylight) {
                EXPECT_GE(d.wDay, 1);
                EXPECT_LE(d.wDay, 5);
                EXPECT_LE(d.wDayOfWeek, 6);
                EXPECT_LE(d.wHour, 23);
            }
        }
    }
}

TEST(TimeZoneProvisioning, WritesTheKeyAsWindowsHasIt)
{
    vzt::TempRoot root;
    vz::tzprov::Options options;
    options.year = 2024;
    std::string error;
    std::size_t count = 0;
    ASSERT_TRUE(vz::tzprov::ProvisionTimeZones(options, error, &count)) << error;
    EXPECT_GT(count, 130u);

    HKEY zones = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones", 0,
                            KEY_READ, &zones));
    DWORD subKeys = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(zones, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(count, subKeys);

    HKEY pacific = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(zones, L"Pacific Standard Time", 0, KEY_READ, &pacific));
    BYTE tzi[64] = {};
    DWORD type = 0, size = sizeof(tzi);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(pacific, L"TZI", nullptr, &type, tzi, &size));
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
    ASSERT_EQ(44u, size);
    // Bias 480, StandardBias 0, DaylightBias -60, then the two dates as
    // SYSTEMTIME words: year, month, day of week, occurrence, hour, ...
    const BYTE expected[44] = {
        0xE0, 0x01, 0,  0, 0, 0, 0, 0, 0xC4, 0xFF, 0xFF, 0xFF,             //
        0,    0,    11, 0, 0, 0, 1, 0, 2,    0,    0,    0,    0, 0, 0, 0, // first Sunday of November, 2:00
        0,    0,    3,  0, 0, 0, 2, 0, 2,    0,    0,    0,    0, 0, 0, 0, // second Sunday of March, 2:00
    };
    EXPECT_EQ(0, std::memcmp(expected, tzi, sizeof(expected)));
    WCHAR text[256] = {};
    size = sizeof(text);
    ASSERT_EQ(ERROR_SUCCESS,
              RegQueryValueExW(pacific, L"Display", nullptr, &type, reinterpret_cast<BYTE*>(text), &size));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    EXPECT_EQ(std::wstring(L"(UTC-08:00) Pacific Time (US & Canada)"), text);
    size = sizeof(text);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(pacific, L"Dlt", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size));
    EXPECT_EQ(std::wstring(L"Pacific Daylight Time"), text);
    RegCloseKey(pacific);
    RegCloseKey(zones);

    // Provisioning again replaces the key rather than adding to it.
    ASSERT_TRUE(vz::tzprov::ProvisionTimeZones(options, error, &count)) << error;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones", 0,
                            KEY_READ, &zones));
    ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(zones, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(count, subKeys);
    RegCloseKey(zones);
}

TEST(TimeZoneProvisioning, ProgramWritesIntoTheNamedRoot)
{
    vzt::TempRoot root;
    {
        vzt::Child program(vzt::ProgramPath("vztzprov"), {"--root", root.Path(), "--year", "2024"});
        std::string line;
        ASSERT_TRUE(program.ReadLine(line, 60000));
        EXPECT_EQ(0u, line.find("Wrote ")) << line;
        EXPECT_EQ(0, program.Wait(60000));
    }
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\UTC", 0,
                            KEY_READ, &key));
    RegCloseKey(key);

    vzt::Child bad(vzt::ProgramPath("vztzprov"), {"--year", "nineteen"});
    EXPECT_EQ(2, bad.Wait());
    vzt::Child missing(vzt::ProgramPath("vztzprov"), {"--zoneinfo", root.Path() + "/nothing"});
    EXPECT_EQ(1, missing.Wait());
}

} // namespace
