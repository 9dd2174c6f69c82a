// The Windows time zone database for a machine root, made from the system's
// tzdata (/usr/share/zoneinfo) and CLDR's Windows zone mapping
// (windowsZones.xml): one subkey per Windows zone under
// HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Time Zones with the
// values Display, Std, Dlt (REG_SZ) and TZI (REG_BINARY, 44 bytes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vyr_platform.h"

namespace vz::tzprov {

// The registry's "TZI" value, little endian: the rules of one zone for one
// year in Windows form. A date's wYear is 0, wDay the occurrence of
// wDayOfWeek in the month (1 to 4, 5 for the last), wHour/wMinute the local
// time of the change; a zone without daylight time has zero dates.
struct Tzi {
    std::int32_t bias = 0;
    std::int32_t standardBias = 0;
    std::int32_t daylightBias = 0;
    SYSTEMTIME standardDate{};
    SYSTEMTIME daylightDate{};
};
static_assert(sizeof(Tzi) == 44, "TZI is 44 bytes");

struct WindowsZone {
    std::string keyName;  // "Pacific Standard Time"
    std::string ianaName; // the CLDR territory "001" zone, "America/Los_Angeles"
    std::string display;  // "(UTC-08:00) Pacific Time (US & Canada)"
    std::string standardName;
    std::string daylightName;
    Tzi tzi;
};

struct Options {
    int year = 0; // 0: the current year
    std::string zoneinfoDir = "/usr/share/zoneinfo";
    std::string windowsZonesXml = "/usr/share/unicode/cldr/common/supplemental/windowsZones.xml";
};

inline const char* const kTimeZonesKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones";

// The rules of the IANA zone NAME for YEAR. False (and ERROR) when the zone
// cannot be read.
bool RulesForZone(const std::string& zoneinfoDir, const std::string& name, int year, Tzi& tzi, std::string& error);

// Every Windows zone of the mapping, with its rules for the year.
bool BuildTimeZones(const Options& options, std::vector<WindowsZone>& zones, std::string& error);

// Replaces the time zone key of the current machine root's registry with
// the zones of BuildTimeZones. COUNT receives the number of zones written.
bool ProvisionTimeZones(const Options& options, std::string& error, std::size_t* count = nullptr);

// The 44 bytes of a TZI value.
std::vector<BYTE> TziBytes(const Tzi& tzi);

} // namespace vz::tzprov
