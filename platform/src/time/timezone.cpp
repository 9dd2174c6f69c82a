// Time zone information: the machine root's zone when the root names one
// (<root>/etc/vyrzidi/timezone holds a Windows zone key name, whose rules
// come from the root's registry time zone database), else the host's zone
// through the C library's rules (/etc/localtime, or UTC).
#include <time.h>

#include <cstring>
#include <fstream>
#include <string>

#include "clock.h"
#include "win32/registry.h"

namespace vz::systime {
namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kNsPerMinute = 60 * kNsPerSecond;

void CopyName(TZ_NAME_CHAR (&to)[32], const std::u16string& from)
{
    std::memset(to, 0, sizeof to);
    for (size_t i = 0; i < from.size() && i < 31; ++i)
        to[i] = from[i];
}

std::u16string ToU16(const std::wstring& text)
{
    std::u16string out;
    for (wchar_t c : text) {
        if (static_cast<uint32_t>(c) > 0xFFFF) {
            uint32_t v = static_cast<uint32_t>(c) - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

// The root's zone key name; empty when the root names none.
std::string RootZoneName()
{
    std::ifstream in(RootPath("etc/vyrzidi/timezone"));
    std::string name;
    if (!in || !std::getline(in, name))
        return {};
    while (!name.empty() && (name.back() == '\r' || name.back() == ' ' || name.back() == '\t'))
        name.pop_back();
    return name;
}

bool ReadString(HKEY key, const wchar_t* value, std::wstring& text)
{
    wchar_t buffer[128] = {};
    DWORD bytes = sizeof buffer - sizeof(wchar_t);
    DWORD type = 0;
    if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes) != ERROR_SUCCESS ||
        type != REG_SZ)
        return false;
    text.assign(buffer);
    return true;
}

// The zone KEYNAME of the root's registry database. False when it has none.
bool ZoneFromRegistry(const std::string& keyName, TIME_ZONE_INFORMATION& tz)
{
    std::wstring path = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\" + Widen(keyName.c_str());
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    // TZI: Bias, StandardBias, DaylightBias, StandardDate, DaylightDate.
    BYTE tzi[44] = {};
    DWORD bytes = sizeof tzi;
    DWORD type = 0;
    bool ok = RegQueryValueExW(key, L"TZI", nullptr, &type, tzi, &bytes) == ERROR_SUCCESS && type == REG_BINARY &&
              bytes == sizeof tzi;
    std::wstring standardName, daylightName;
    if (ok) {
        ReadString(key, L"Std", standardName);
        ReadString(key, L"Dlt", daylightName);
    }
    RegCloseKey(key);
    if (!ok)
        return false;
    std::memset(&tz, 0, sizeof tz);
    std::memcpy(&tz.Bias, tzi, 4);
    std::memcpy(&tz.StandardBias, tzi + 4, 4);
    std::memcpy(&tz.DaylightBias, tzi + 8, 4);
    std::memcpy(&tz.StandardDate, tzi + 12, 16);
    std::memcpy(&tz.DaylightDate, tzi + 28, 16);
    CopyName(tz.StandardName, ToU16(standardName));
    CopyName(tz.DaylightName, ToU16(daylightName));
    return true;
}

int64_t CivilNs(int year, int month, int day, int hour, int minute, int second, int ms)
{
    tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    return static_cast<int64_t>(timegm(&parts)) * kNsPerSecond + static_cast<int64_t>(ms) * 1000000;
}

int YearOf(int64_t ns)
{
    time_t seconds = static_cast<time_t>(ns / kNsPerSecond - (ns % kNsPerSecond < 0 ? 1 : 0));
    tm parts{};
    gmtime_r(&seconds, &parts);
    return parts.tm_year + 1900;
}

int DaysInMonth(int year, int month)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// The local time (as ns on a UTC scale) at which RULE changes in YEAR: an
// absolute date when wYear is set, else the wDay-th (5: last) wDayOfWeek of
// wMonth.
int64_t ChangeInYear(const SYSTEMTIME& rule, int year)
{
    int day = rule.wDay;
    if (rule.wYear == 0) {
        tm first{};
        first.tm_year = year - 1900;
        first.tm_mon = rule.wMonth - 1;
        first.tm_mday = 1;
        time_t t = timegm(&first);
        tm parts{};
        gmtime_r(&t, &parts);
        day = 1 + (rule.wDayOfWeek - parts.tm_wday + 7) % 7 + (rule.wDay - 1) * 7;
        while (day > DaysInMonth(year, rule.wMonth))
            day -= 7;
    }
    return CivilNs(year, rule.wMonth, day, rule.wHour, rule.wMinute, rule.wSecond, rule.wMilliseconds);
}

bool HasDaylight(const TIME_ZONE_INFORMATION& tz)
{
    return tz.DaylightDate.wMonth != 0 && tz.StandardDate.wMonth != 0;
}

// Whether UTCNS falls in the zone's daylight time. The daylight date is given
// in local standard time, the standard date in local daylight time.
bool InDaylight(const TIME_ZONE_INFORMATION& tz, int64_t utcNs)
{
    if (!HasDaylight(tz))
        return false;
    int year = YearOf(utcNs - static_cast<int64_t>(tz.Bias) * kNsPerMinute);
    int64_t start =
        ChangeInYear(tz.DaylightDate, year) + static_cast<int64_t>(tz.Bias + tz.StandardBias) * kNsPerMinute;
    int64_t end = ChangeInYear(tz.StandardDate, year) + static_cast<int64_t>(tz.Bias + tz.DaylightBias) * kNsPerMinute;
    if (start < end)
        return utcNs >= start && utcNs < end;
    // Southern hemisphere: daylight time spans the new year.
    return !(utcNs >= end && utcNs < start);
}

// ---- the host's zone ---------------------------------------------------------------

struct LocalInfo {
    long offset; // seconds east of UTC
    bool daylight;
};

LocalInfo HostLocal(int64_t seconds)
{
    time_t t = static_cast<time_t>(seconds);
    tm parts{};
    localtime_r(&t, &parts);
    return {parts.tm_gmtoff, parts.tm_isdst > 0};
}

// A change of the host's rules as a Windows rule date: the local time before
// the change, as the wDay-th (5: last) weekday of the month.
SYSTEMTIME RuleDate(int64_t localSeconds)
{
    time_t t = static_cast<time_t>(localSeconds);
    tm parts{};
    gmtime_r(&t, &parts);
    SYSTEMTIME rule{};
    rule.wMonth = static_cast<WORD>(parts.tm_mon + 1);
    rule.wDayOfWeek = static_cast<WORD>(parts.tm_wday);
    int occurrence = (parts.tm_mday - 1) / 7 + 1;
    if (parts.tm_mday + 7 > DaysInMonth(parts.tm_year + 1900, parts.tm_mon + 1))
        occurrence = 5;
    rule.wDay = static_cast<WORD>(occurrence);
    rule.wHour = static_cast<WORD>(parts.tm_hour);
    rule.wMinute = static_cast<WORD>(parts.tm_min);
    rule.wSecond = static_cast<WORD>(parts.tm_sec);
    return rule;
}

DWORD HostZone(int64_t nowNs, TIME_ZONE_INFORMATION& tz)
{
    tzset();
    std::memset(&tz, 0, sizeof tz);
    int64_t now = nowNs / kNsPerSecond;
    int year = YearOf(nowNs);
    int64_t from = CivilNs(year, 1, 1, 0, 0, 0, 0) / kNsPerSecond;
    int64_t to = CivilNs(year + 1, 1, 1, 0, 0, 0, 0) / kNsPerSecond;
    LocalInfo current = HostLocal(now);
    // The year's changes of daylight time, found hour by hour and then to the second.
    int64_t toDaylight = 0, toStandard = 0;
    long standardOffset = current.daylight ? 0 : current.offset;
    long daylightOffset = current.daylight ? current.offset : 0;
    bool haveStandard = !current.daylight, haveDaylight = current.daylight;
    LocalInfo previous = HostLocal(from);
    for (int64_t t = from + 3600; t <= to; t += 3600) {
        LocalInfo info = HostLocal(t);
        if (info.daylight != previous.daylight) {
            int64_t lo = t - 3600, hi = t; // the change lies in (lo, hi]
            while (hi - lo > 1) {
                int64_t mid = lo + (hi - lo) / 2;
                (HostLocal(mid).daylight == previous.daylight ? lo : hi) = mid;
            }
            if (info.daylight) {
                toDaylight = hi;
                daylightOffset = info.offset;
                standardOffset = previous.offset;
            } else {
                toStandard = hi;
                standardOffset = info.offset;
                daylightOffset = previous.offset;
            }
            haveStandard = haveDaylight = true;
        }
        previous = info;
    }
    (void)haveStandard;
    tz.Bias = static_cast<LONG>(-standardOffset / 60);
    CopyName(tz.StandardName, ToU16(Widen(tzname[0] ? tzname[0] : "UTC")));
    CopyName(tz.DaylightName, ToU16(Widen(tzname[1] ? tzname[1] : "")));
    if (toDaylight == 0 || toStandard == 0)
        return TIME_ZONE_ID_UNKNOWN;
    tz.DaylightBias = static_cast<LONG>(-(daylightOffset - standardOffset) / 60);
    tz.DaylightDate = RuleDate(toDaylight + standardOffset);
    tz.StandardDate = RuleDate(toStandard + daylightOffset);
    return haveDaylight && current.daylight ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

// The root's zone (TIME_ZONE_ID_INVALID when the root names one its
// registry lacks), or the host's when the root names none.
DWORD CurrentZone(int64_t nowNs, TIME_ZONE_INFORMATION& tz, DWORD& error)
{
    std::string name = RootZoneName();
    if (name.empty())
        return HostZone(nowNs, tz);
    if (!ZoneFromRegistry(name, tz)) {
        if (name != "UTC") {
            std::memset(&tz, 0, sizeof tz);
            error = ERROR_FILE_NOT_FOUND;
            return TIME_ZONE_ID_INVALID;
        }
        // UTC needs no database.
        std::memset(&tz, 0, sizeof tz);
        CopyName(tz.StandardName, u"Coordinated Universal Time");
        CopyName(tz.DaylightName, u"Coordinated Universal Time");
    }
    if (!HasDaylight(tz))
        return TIME_ZONE_ID_UNKNOWN;
    return InDaylight(tz, nowNs) ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

} // namespace

int64_t LocalFromUtcNs(int64_t utcNs)
{
    if (RootZoneName().empty()) {
        tzset();
        return utcNs + static_cast<int64_t>(HostLocal(utcNs / kNsPerSecond).offset) * kNsPerSecond;
    }
    TIME_ZONE_INFORMATION tz{};
    DWORD error = ERROR_SUCCESS;
    DWORD id = CurrentZone(utcNs, tz, error);
    if (id == TIME_ZONE_ID_INVALID)
        return utcNs;
    LONG bias = tz.Bias + (id == TIME_ZONE_ID_DAYLIGHT ? tz.DaylightBias : tz.StandardBias);
    return utcNs - static_cast<int64_t>(bias) * kNsPerMinute;
}

} // namespace vz::systime

extern "C" DWORD WINAPI GetTimeZoneInformation(LPTIME_ZONE_INFORMATION lpTimeZoneInformation)
{
    if (!lpTimeZoneInformation)
        return vz::Fail(ERROR_NOACCESS, TIME_ZONE_ID_INVALID);
    DWORD error = ERROR_SUCCESS;
    DWORD id = vz::systime::CurrentZone(vz::systime::CurrentClock()->NowNs(), *lpTimeZoneInformation, error);
    if (id == TIME_ZONE_ID_INVALID)
        return vz::Fail(error, TIME_ZONE_ID_INVALID);
    return id;
}
