// The library's exported operations (the three callback operations are in
// VyrCallbacks.cpp). They are thin: each reads the card status the serial
// event thread keeps, sends one message to the card, or reads or writes the
// stored configuration. The status is read as a whole-record copy, so that
// one answer never mixes two status reports.
#include <cstring>

#include "VyrLink.h"
#include "VyrMessages.h"
#include "VyrProcessState.h"
#include "VyrShared.h"
#include "VyrZidi.h"

namespace {

// Bytes of the card's status report past the lock status.
const int kDeviceStatusByte = 10;
const int kFirmwareMajorByte = 11;

DWORD DeviceStatus(const BYTE abStatus[VYR_STATUS_REPORT_SIZE])
{
    return abStatus[kDeviceStatusByte] != 0 ? 1 : 0;
}

} // namespace

extern "C" {

void WINAPI VYR_ApiGetConfiguration(DWORD* pdwConfiguration)
{
    if (!pdwConfiguration)
        return;
    VYR_API_LOCK();
    GetApiConfiguration(pdwConfiguration, DefaultApiConfigurationSteps());
}

DWORD WINAPI VYR_ApiGetDLLInitStatus()
{
    VYR_API_LOCK();
    return g_vyrState.initStatus;
}

void WINAPI VYR_ApiGetDLLVersion(DWORD* pMajor, DWORD* pMinor, DWORD* pRevision)
{
    VYR_API_LOCK();
    for (DWORD* p : {pMajor, pMinor, pRevision}) {
        if (p)
            *p = 1;
    }
}

DWORD WINAPI VYR_ApiGetDeviceStatus()
{
    VYR_API_LOCK();
    BYTE abStatus[VYR_STATUS_REPORT_SIZE];
    LoadStatusReport(abStatus);
    return DeviceStatus(abStatus);
}

// Also exported as VYR_ApiGetFirmwareVersion: there is no separate driver
// version, both names report the card's firmware.
DWORD WINAPI VYR_ApiGetDriverVersion(DWORD* pMajor, DWORD* pMinor, DWORD* pRevision)
{
    // A version that cannot be written whole is not given: the answer of a
    // card that is not ready.
    if (!pMajor || !pMinor || !pRevision)
        return 1;
    VYR_API_LOCK();
    BYTE abStatus[VYR_STATUS_REPORT_SIZE];
    LoadStatusReport(abStatus);
    if (DeviceStatus(abStatus))
        return 1;
    *pMajor = abStatus[kFirmwareMajorByte];
    *pMinor = abStatus[kFirmwareMajorByte + 1];
    *pRevision = abStatus[kFirmwareMajorByte + 2];
    return 0;
}

// The second name of the same function, at the same address.
DWORD WINAPI VYR_ApiGetFirmwareVersion(DWORD* pMajor, DWORD* pMinor, DWORD* pRevision)
    __attribute__((alias("VYR_ApiGetDriverVersion")));

DWORD WINAPI VYR_ApiGetFirmwareChecksum(DWORD* pChecksum)
{
    VYR_API_LOCK();
    if (pChecksum)
        *pChecksum = 0;
    return 1;
}

void WINAPI VYR_ApiGetLockStatus(API_LAST_LOCK_STATUS* pStatus)
{
    if (!pStatus)
        return;
    VYR_API_LOCK();
    BYTE abStatus[VYR_STATUS_REPORT_SIZE];
    LoadStatusReport(abStatus);
    std::memcpy(pStatus->status, abStatus, sizeof(pStatus->status));
}

DWORD WINAPI VYR_ApiGetTimeCodeGpsStatus()
{
    VYR_API_LOCK();
    return LoadShared(g_vyrState.gpsStatus);
}

DWORD WINAPI VYR_ApiGetTimeCodeStatus()
{
    VYR_API_LOCK();
    BYTE abStatus[VYR_STATUS_REPORT_SIZE];
    LoadStatusReport(abStatus);
    switch (abStatus[0]) {
    case 0:
        return 1;
    case 2:
        return 2;
    case 3:
    case 4:
        return 0;
    default: // 1, and 5 and above
        return 4;
    }
}

DWORD WINAPI VYR_ApiGetTimeCodeType()
{
    VYR_API_LOCK();
    return 0x8000;
}

DWORD WINAPI VYR_ApiPollTimeCode(_VYR_TIME_REV_A* pRecord)
{
    // No record to fill: nothing is asked of the card, and the link state
    // is left as it stands.
    if (!pRecord)
        return 3;
    // The record's reference is the moment of this call. No lock flag: the
    // wait for the card may last 5000 ms and must not hold other exports.
    LARGE_INTEGER liNow;
    QueryPerformanceCounter(&liNow);
    // The status that came with the frame the record was decoded from.
    BYTE bStatus = 0;
    if (PollTimeFrame(liNow.QuadPart, pRecord, &bStatus) != 0)
        return 3;
    return bStatus == 3 || bStatus == 4 ? 0 : 2;
}

DWORD WINAPI VYR_ApiRequestRecalibration()
{
    SendLetter('l');
    return 1;
}

DWORD WINAPI VYR_ApiSetConfiguration(const DWORD* pdwConfiguration)
{
    // No record: nothing to store or send.
    if (!pdwConfiguration)
        return VYR_CFG_NO_CONFIGURATION;
    VYR_API_LOCK();
    return SetApiConfiguration(pdwConfiguration, DefaultApiConfigurationSteps());
}

DWORD WINAPI VYR_ApiSetDateTime(const SYSTEMTIME* pTime)
{
    if (pTime)
        SendDateTime('c', *pTime);
    return 1;
}

DWORD WINAPI VYR_ApiSetFrameRate()
{
    VYR_API_LOCK();
    return 1;
}

void WINAPI VYR_ApiShutdown() {}

} // extern "C"
