// A stand-in for the card access library, placed as VyrZidi_x64 beside the
// service tests: it answers the start-up status the test chooses, keeps the
// callback the service registers, and delivers to it as the library does
// (a disable returns only after a delivery in progress has ended).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "VyrZidi.h"
#include "stublib.h"

namespace {

std::mutex registrationLock; // held while a callback runs, as in the library
VYR_CALLBACK registered = nullptr;
DWORD enabledBits = 0;
std::atomic<DWORD> initStatus{0};
std::atomic<DWORD> enableResult{1};
std::atomic<BYTE> lockStatus{3}; // the first byte of the lock status
std::atomic<DWORD> recalibrations{0};
std::atomic<DWORD> lockStatusCalls{0};
std::mutex setTimeLock;
DWORD setTimeCalls = 0;
SYSTEMTIME lastSetTime{};
std::atomic<DWORD> callsUnderAToken{0};

// A service process the test starts through the control manager cannot be
// called into: its start-up status comes from VZSTUB_INIT_STATUS.
[[maybe_unused]] const bool kStatusFromEnvironment = [] {
    if (const char* status = std::getenv("VZSTUB_INIT_STATUS"))
        initStatus = static_cast<DWORD>(std::strtoul(status, nullptr, 10));
    return true;
}();

// While the file VZSTUB_HOLD_DISABLE names exists, a disable waits (after
// making that name with ".held" added), so that a test can act while the
// service's shutdown is in it.
void HoldDisableWhileAsked()
{
    const char* hold = std::getenv("VZSTUB_HOLD_DISABLE");
    std::error_code ec;
    if (!hold || !std::filesystem::exists(hold, ec))
        return;
    std::filesystem::create_directory(std::string(hold) + ".held", ec);
    while (std::filesystem::exists(hold, ec))
        Sleep(20);
}

// Counts a call made by a thread that acts as someone else.
void NoteToken()
{
    HANDLE hToken = nullptr;
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &hToken)) {
        ++callsUnderAToken;
        CloseHandle(hToken);
    }
}

} // namespace

extern "C" {

DWORD WINAPI VYR_ApiGetDLLInitStatus()
{
    return initStatus;
}

DWORD WINAPI VYR_ApiGetTimeCodeType()
{
    return 0x8000;
}

DWORD WINAPI VYR_ApiPollTimeCode(_VYR_TIME_REV_A* /*pRecord*/)
{
    return 3;
}

DWORD WINAPI VYR_ApiEnableCallback(DWORD bits, VYR_CALLBACK function)
{
    std::lock_guard<std::mutex> lock(registrationLock);
    if (!enableResult)
        return 0;
    if (!registered)
        registered = function;
    enabledBits |= bits;
    return enabledBits;
}

DWORD WINAPI VYR_ApiDisableCallback(DWORD bits)
{
    HoldDisableWhileAsked();
    std::lock_guard<std::mutex> lock(registrationLock);
    if (!(enabledBits & bits))
        return VYR_CB_NOT_REGISTERED;
    enabledBits &= ~bits;
    if (!enabledBits)
        registered = nullptr;
    return enabledBits;
}

DWORD WINAPI VYR_ApiGetFirmwareVersion(DWORD* pMajor, DWORD* pMinor, DWORD* pRevision)
{
    *pMajor = 7;
    *pMinor = 8;
    *pRevision = 9;
    return 0;
}

void WINAPI VYR_ApiGetLockStatus(API_LAST_LOCK_STATUS* pStatus)
{
    NoteToken();
    ++lockStatusCalls;
    BYTE bytes[10] = {static_cast<BYTE>(lockStatus.load()), 1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::memcpy(pStatus, bytes, sizeof bytes);
}

DWORD WINAPI VYR_ApiRequestRecalibration()
{
    NoteToken();
    ++recalibrations;
    return 0;
}

DWORD WINAPI VYR_ApiSetDateTime(const SYSTEMTIME* pTime)
{
    NoteToken();
    std::lock_guard<std::mutex> lock(setTimeLock);
    ++setTimeCalls;
    lastSetTime = *pTime;
    return 0;
}

void VzStubSetInitStatus(DWORD status)
{
    initStatus = status;
}

void VzStubSetLockStatus(BYTE first)
{
    lockStatus = first;
}

DWORD VzStubRecalibrations()
{
    return recalibrations;
}

DWORD VzStubLockStatusCalls()
{
    return lockStatusCalls;
}

DWORD VzStubCallsUnderAToken()
{
    return callsUnderAToken;
}

DWORD VzStubSetTimeCalls(SYSTEMTIME* pLast)
{
    std::lock_guard<std::mutex> lock(setTimeLock);
    if (pLast)
        *pLast = lastSetTime;
    return setTimeCalls;
}

void VzStubSetEnableResult(DWORD result)
{
    enableResult = result;
}

DWORD VzStubEnabledBits()
{
    std::lock_guard<std::mutex> lock(registrationLock);
    return enabledBits;
}

DWORD VzStubDeliver(DWORD dwStatus, void* data, DWORD dataLen)
{
    std::lock_guard<std::mutex> lock(registrationLock);
    if (!registered || !(enabledBits & dwStatus))
        return 0;
    registered(dwStatus, data, dataLen);
    return 1;
}
}
