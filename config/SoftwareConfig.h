// The configuration object: the stored configuration (REGISTRY_KEYS) and the
// catalogue of Windows time zones.
//
// One source, built twice: with UNICODE for the card access library and the
// service (wide strings; the constructor takes the owner's debug output),
// and without it for the configuration program (narrow strings; failures to
// reach the key are shown in an "Application Error" message box).
#pragma once

#include "RegistryKeys.h"
#include "vyr_platform.h"

// Room in the catalogue; zones beyond it are not stored.
#define VYR_MAX_TIME_ZONES 512
#define VYR_TZ_KEY_NAME_CHARS 64
#define VYR_TZ_DISPLAY_CHARS 256

// The layout of the time zone database's "TZI" value (44 bytes, little
// endian): the rules of TIME_ZONE_INFORMATION without the names.
struct REG_TZI_FORMAT {
    LONG Bias;
    LONG StandardBias;
    LONG DaylightBias;
    SYSTEMTIME StandardDate;
    SYSTEMTIME DaylightDate;
};
static_assert(sizeof(REG_TZI_FORMAT) == 44, "TZI is 44 bytes");

// One time zone of the catalogue.
struct TIME_ZONE_ENTRY {
    TCHAR keyName[VYR_TZ_KEY_NAME_CHARS];    // the zone's subkey, "GMT Standard Time"
    TCHAR displayName[VYR_TZ_DISPLAY_CHARS]; // its value "Display"
    REG_TZI_FORMAT rules;                    // its value "TZI"
};

// The sort order of the catalogue (qsort): by Bias, most negative first.
int tzCompare(const void* a, const void* b);

// Large (the catalogue has room for 512 zones): always created with new.
class CSoftwareConfig {
public:
#ifdef UNICODE
    // The owner's debug output is kept for the owner; nothing here uses it.
    explicit CSoftwareConfig(void* cDebugOutputIn);
#else
    CSoftwareConfig();
#endif
    CSoftwareConfig(const CSoftwareConfig&) = delete;
    CSoftwareConfig& operator=(const CSoftwareConfig&) = delete;

    // Fills PSRMYKEYS with the defaults of every value; reads nothing.
    void GetKeyDefaults(REGISTRY_KEYS* psrMyKeys);
    // The time code's zone becomes UTC: "GMT Standard Time", "UTC (GMT)"
    // and an all-zero TIME_ZONE_INFORMATION.
    void SetTzDescToUTC(REGISTRY_KEYS* psrMyKeys);
    // Creates the key and every missing or unreadable value with its
    // default, which also goes into the record.
    void VerifyRegistryKeys();
    // Reads the key into the record; values that cannot be read are
    // recreated by VerifyRegistryKeys. Returns 1.
    int LoadConfigFromRegistry();
    // Writes the record and counts in nFailedWrites the values it could not
    // write. The library's and the service's build answer 1 only when every
    // value was written; the configuration program's answers 1 when the key
    // could be opened for writing (it tells its user of a failed first write
    // itself). 0 otherwise.
    int SaveConfigToRegistry();
    // Writes only "PCI COM Port Number", "PCI Virtual COM Port Number" and
    // "Nmea Com Port Number" from the record, so that what another program
    // saved meanwhile survives; 1 when all three were written, else 0.
    int SavePortNumbersToRegistry();
    // Rebuilds the catalogue from the time zone database, sorted by Bias.
    // Returns 1.
    int GetRegistryTimeZones();
    // The first catalogue entry whose rules equal ZONE's (names, seconds and
    // milliseconds not compared), or null.
    const TIME_ZONE_ENTRY* FindTimeZoneByRules(const TIME_ZONE_INFORMATION* zone) const;

#ifdef UNICODE
    void* cDebugOutput;
#endif
    REGISTRY_KEYS srMyKeys;
    TIME_ZONE_ENTRY tzEntries[VYR_MAX_TIME_ZONES];
    WORD wTimeZoneCount;
    // Values that the last SaveConfigToRegistry could not write: all 17 when
    // the key could not be opened, 0 when everything was stored (and before
    // any save).
    int nFailedWrites;
};
