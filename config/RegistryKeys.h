// The configuration record: one field per value of the registry key
// SOFTWARE\Vantrel\VyrZidiConfiguration\Parameters, in the key's order.
// Characters are wide where UNICODE is defined (the library and the
// service) and narrow otherwise (the configuration program).
#pragma once

#include "vyr_platform.h"

#define VYR_REG_STRING_CHARS 256

struct REGISTRY_KEYS {
    TCHAR registryTimeZoneKey[VYR_REG_STRING_CHARS];
    TCHAR sourceTimeZoneDescription[VYR_REG_STRING_CHARS];
    TIME_ZONE_INFORMATION sourceTimeZone;
    DWORD dstEncoded;
    DWORD timeCodeSourceSmpte;
    DWORD timeCodeSourceIrig;
    DWORD freewheelSynchronize;
    DWORD freewheelDisplay;
    DWORD timeCodeLossNotify;
    DWORD pciComPortNumber;
    DWORD pciVirtualComPortNumber;
    DWORD nmeaMessagesBitMap;
    DWORD nmeaBaudRate;
    DWORD nmeaDataBits;
    DWORD nmeaParity;
    DWORD nmeaStopBits;
    DWORD nmeaComPortNumber;
};

static_assert(sizeof(TIME_ZONE_INFORMATION) == 172, "the zone is stored as 172 bytes");
