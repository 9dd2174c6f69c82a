// The 29-word configuration record of the configuration exports: its
// checks, and its exchange with a configuration object.
#include <cstring>

#include "SoftwareConfig.h"
#include "VyrLink.h"

namespace {

// Exchanges a configuration object's settings with a flat record of DWORDs. On the way in,
// SetApiConfiguration creates an object, ApplyApiConfiguration checks the whole record before it
// changes that object, and the result is saved and then pushed. On the way out,
// GetApiConfiguration fills a local record from a new object and copies it to the caller.
// Creating, saving and pushing go through a table of function pointers, so the same sequence can
// run with other steps. A result of 0 from the check, the apply or the set means success.
bool IsFlag(DWORD dwWord) { return dwWord <= 1; }

// The words are unsigned on the interface; a bias travels as two's complement.
bool SignedWithin(DWORD dwWord, LONG lLow, LONG lHigh)
{
    // A bias of -60 arrives as 0xFFFFFFC4. The cast turns it back into -60 before the comparison;
    // compared unsigned, it would lie far above the upper limit.
    const LONG lValue = static_cast<LONG>(dwWord);
    return lValue >= lLow && lValue <= lHigh;
}

// Year 0 has to pass, because Windows uses it in a time zone rule for a changeover that recurs
// every year.
bool IsYear(DWORD dwWord) { return dwWord == 0 || (dwWord >= 1900 && dwWord <= 2200); }

// Year, month, day of week, day, hour, minute from six words starting at
// NFIRST; a word read as unsigned also fails when it was meant negative.
DWORD CheckDate(const DWORD* pdwRecord, int nFirst, DWORD dwYearBit)
{
    // Limits for month, day of week, day, hour and minute, in record order. Zero passes for all
    // five; Windows marks a zone without a changeover by month 0.
    const DWORD adwLimits[5] = {12, 7, 31, 23, 59};
    DWORD dwBits = IsYear(pdwRecord[nFirst]) ? 0 : dwYearBit;
    for (int i = 0; i < 5; ++i) {
        // Each word reports in its own bit, counted up from the year's, so the error bits of one
        // date must stay consecutive and in record order. An hour of 24 is found at i = 3 and sets
        // dwYearBit << 4.
        if (pdwRecord[nFirst + 1 + i] > adwLimits[i])
            dwBits |= dwYearBit << (i + 1);
    }
    return dwBits;
}

bool IsNmeaBaudRate(DWORD dwRate)
{
    for (DWORD dwStandard : {4800u, 9600u, 19200u, 38400u, 57600u, 115200u}) {
        if (dwRate == dwStandard)
            return true;
    }
    return false;
}

// The record's words that are registry values of their own, both ways.
struct DWORD_WORD {
    int nWord;
    DWORD REGISTRY_KEYS::*pField;
};
// Fourteen words go through this table; three biases and two dates of six words make up the other
// 15 of the 29. A new row is copied both ways at once, but its check has to be added to
// CheckApiConfiguration by hand.
const DWORD_WORD kDwordWords[] = {
    {VYR_CFG_DST_ENCODED, &REGISTRY_KEYS::dstEncoded},
    {VYR_CFG_FREEWHEEL_DISPLAY, &REGISTRY_KEYS::freewheelDisplay},
    {VYR_CFG_FREEWHEEL_SYNCHRONIZE, &REGISTRY_KEYS::freewheelSynchronize},
    {VYR_CFG_TIME_CODE_LOSS_NOTIFY, &REGISTRY_KEYS::timeCodeLossNotify},
    {VYR_CFG_PCI_COM_PORT, &REGISTRY_KEYS::pciComPortNumber},
    {VYR_CFG_PCI_VIRTUAL_COM_PORT, &REGISTRY_KEYS::pciVirtualComPortNumber},
    {VYR_CFG_NMEA_MESSAGES, &REGISTRY_KEYS::nmeaMessagesBitMap},
    {VYR_CFG_NMEA_BAUD_RATE, &REGISTRY_KEYS::nmeaBaudRate},
    {VYR_CFG_NMEA_DATA_BITS, &REGISTRY_KEYS::nmeaDataBits},
    {VYR_CFG_NMEA_PARITY, &REGISTRY_KEYS::nmeaParity},
    {VYR_CFG_NMEA_STOP_BITS, &REGISTRY_KEYS::nmeaStopBits},
    {VYR_CFG_NMEA_COM_PORT, &REGISTRY_KEYS::nmeaComPortNumber},
    {VYR_CFG_SOURCE_SMPTE, &REGISTRY_KEYS::timeCodeSourceSmpte},
    {VYR_CFG_SOURCE_IRIG, &REGISTRY_KEYS::timeCodeSourceIrig},
};

void TakeDate(SYSTEMTIME& date, const DWORD* pdwWords)
{
    date = {};
    // The narrowing to WORD loses nothing here: CheckDate has already held the year to 2200 and
    // the other words to 59 or less.
    date.wYear = static_cast<WORD>(pdwWords[0]);
    date.wMonth = static_cast<WORD>(pdwWords[1]);
    date.wDayOfWeek = static_cast<WORD>(pdwWords[2]);
    date.wDay = static_cast<WORD>(pdwWords[3]);
    date.wHour = static_cast<WORD>(pdwWords[4]);
    date.wMinute = static_cast<WORD>(pdwWords[5]);
}

void GiveDate(const SYSTEMTIME& date, DWORD* pdwWords)
{
    pdwWords[0] = date.wYear;
    pdwWords[1] = date.wMonth;
    pdwWords[2] = date.wDayOfWeek;
    pdwWords[3] = date.wDay;
    pdwWords[4] = date.wHour;
    pdwWords[5] = date.wMinute;
}

template <std::size_t N> void CopyName(TCHAR (&target)[N], const TCHAR* pszSource)
{
    // Clearing the whole field removes the tail of a longer default name and supplies the
    // terminator, since the loop stops after N - 1 characters and cuts a longer source there.
    std::memset(target, 0, sizeof(target));
    for (std::size_t i = 0; i + 1 < N && pszSource[i]; ++i)
        target[i] = pszSource[i];
}

CSoftwareConfig* NewConfiguration() { return NewLinkConfiguration(true); }
int SaveConfiguration(CSoftwareConfig* pConfig) { return pConfig->SaveConfigToRegistry(); }

} // namespace

// Collects the bits of all failed checks instead of stopping at the first, so one call reports
// every fault found. The pointer must lead to a full record, as no length is passed.
DWORD CheckApiConfiguration(const DWORD* r)
{
    DWORD dwBits = 0;
    if (!IsFlag(r[VYR_CFG_DST_ENCODED]))
        dwBits |= VYR_CFG_BAD_DST_ENCODED;
    if (!IsFlag(r[VYR_CFG_FREEWHEEL_DISPLAY]))
        dwBits |= VYR_CFG_BAD_FREEWHEEL_DISPLAY;
    if (!IsFlag(r[VYR_CFG_FREEWHEEL_SYNCHRONIZE]))
        dwBits |= VYR_CFG_BAD_FREEWHEEL_SYNCHRONIZE;
    if (!IsFlag(r[VYR_CFG_TIME_CODE_LOSS_NOTIFY]))
        dwBits |= VYR_CFG_BAD_TIME_CODE_LOSS_NOTIFY;
    const DWORD dwSmpte = r[VYR_CFG_SOURCE_SMPTE];
    const DWORD dwIrig = r[VYR_CFG_SOURCE_IRIG];
    const bool bSmpteOk = dwSmpte == 7 || dwSmpte == 8 || dwSmpte == 12 || dwSmpte == 13;
    const bool bIrigOk = dwIrig == 7 || dwIrig == 14 || dwIrig == 15;
    if (!bSmpteOk || !bIrigOk)
        dwBits |= VYR_CFG_BAD_SOURCE;
    if (!SignedWithin(r[VYR_CFG_BIAS], -90000, 90000))
        dwBits |= VYR_CFG_BAD_BIAS;
    if (!SignedWithin(r[VYR_CFG_STANDARD_BIAS], -7200, 7200))
        dwBits |= VYR_CFG_BAD_STANDARD_BIAS;
    dwBits |= CheckDate(r, VYR_CFG_STANDARD_DATE, VYR_CFG_BAD_STANDARD_YEAR);
    if (!SignedWithin(r[VYR_CFG_DAYLIGHT_BIAS], -7200, 7200))
        dwBits |= VYR_CFG_BAD_DAYLIGHT_BIAS;
    dwBits |= CheckDate(r, VYR_CFG_DAYLIGHT_DATE, VYR_CFG_BAD_DAYLIGHT_YEAR);
    // The five words of the serial line format and message map share one bit. The largest map
    // accepted is 127, so only its low seven bits may be set.
    if (r[VYR_CFG_NMEA_MESSAGES] >= 128 || !IsNmeaBaudRate(r[VYR_CFG_NMEA_BAUD_RATE]) ||
        (r[VYR_CFG_NMEA_DATA_BITS] != 7 && r[VYR_CFG_NMEA_DATA_BITS] != 8) || r[VYR_CFG_NMEA_PARITY] > 2 ||
        (r[VYR_CFG_NMEA_STOP_BITS] != 1 && r[VYR_CFG_NMEA_STOP_BITS] != 2))
        dwBits |= VYR_CFG_BAD_NMEA;
    return dwBits;
}

DWORD ApplyApiConfiguration(CSoftwareConfig* pConfig, const DWORD* r)
{
    // Checked before the first write, so a refused record leaves the object as it was.
    const DWORD dwBits = CheckApiConfiguration(r);
    if (dwBits)
        return dwBits;
    REGISTRY_KEYS& keys = pConfig->srMyKeys;
    // The defaults come first because the record covers only part of the keys; loaded later, they
    // would overwrite the words just taken from it.
    pConfig->GetKeyDefaults(&keys);
    for (const DWORD_WORD& w : kDwordWords)
        keys.*w.pField = r[w.nWord];

    // The zone's names stay empty and its dates' seconds and milliseconds 0.
    TIME_ZONE_INFORMATION& zone = keys.sourceTimeZone;
    zone = {};
    zone.Bias = static_cast<LONG>(r[VYR_CFG_BIAS]);
    zone.StandardBias = static_cast<LONG>(r[VYR_CFG_STANDARD_BIAS]);
    TakeDate(zone.StandardDate, r + VYR_CFG_STANDARD_DATE);
    zone.DaylightBias = static_cast<LONG>(r[VYR_CFG_DAYLIGHT_BIAS]);
    TakeDate(zone.DaylightDate, r + VYR_CFG_DAYLIGHT_DATE);

    // Without a matching catalogue entry the defaults' names stay.
    if (const TIME_ZONE_ENTRY* pEntry = pConfig->FindTimeZoneByRules(&zone)) {
        CopyName(keys.registryTimeZoneKey, pEntry->keyName);
        CopyName(keys.sourceTimeZoneDescription, pEntry->displayName);
    }
    return 0;
}

// Must write every word of the record: GetApiConfiguration passes an uninitialised array and hands
// all of it to the caller.
void FillApiConfiguration(const CSoftwareConfig& config, DWORD* r)
{
    const REGISTRY_KEYS& keys = config.srMyKeys;
    for (const DWORD_WORD& w : kDwordWords)
        r[w.nWord] = keys.*w.pField;
    const TIME_ZONE_INFORMATION& zone = keys.sourceTimeZone;
    r[VYR_CFG_BIAS] = static_cast<DWORD>(zone.Bias);
    r[VYR_CFG_STANDARD_BIAS] = static_cast<DWORD>(zone.StandardBias);
    GiveDate(zone.StandardDate, r + VYR_CFG_STANDARD_DATE);
    r[VYR_CFG_DAYLIGHT_BIAS] = static_cast<DWORD>(zone.DaylightBias);
    GiveDate(zone.DaylightDate, r + VYR_CFG_DAYLIGHT_DATE);
}

const API_CONFIGURATION_STEPS& DefaultApiConfigurationSteps()
{
    static const API_CONFIGURATION_STEPS steps = {NewConfiguration, SaveConfiguration, PushConfiguration};
    return steps;
}

DWORD SetApiConfiguration(const DWORD* pdwRecord, const API_CONFIGURATION_STEPS& steps)
{
    CSoftwareConfig* pConfig = steps.pfnNew();
    // Without an object nothing was read or written; not a success.
    if (!pConfig)
        return VYR_CFG_NO_CONFIGURATION;
    DWORD dwResult = ApplyApiConfiguration(pConfig, pdwRecord);
    if (dwResult == 0) {
        // The push reads the registry: after a failed save it would send the
        // old configuration as if it were the new one.
        if (steps.pfnSave(pConfig))
            steps.pfnPush();
        else
            dwResult = VYR_CFG_NOT_SAVED;
    }
    // The object belongs to this function. Refusal, failed save and success all arrive here, so an
    // early return added above would leak it.
    delete pConfig;
    return dwResult;
}

void GetApiConfiguration(DWORD* pdwRecord, const API_CONFIGURATION_STEPS& steps)
{
    CSoftwareConfig* pConfig = steps.pfnNew();
    if (!pConfig)
        return;
    // Filled whole from a local copy, so that the caller's record is either
    // untouched or complete.
    DWORD adwRecord[VYR_CFG_WORDS];
    FillApiConfiguration(*pConfig, adwRecord);
    std::memcpy(pdwRecord, adwRecord, sizeof(adwRecord));
    delete pConfig;
}
