// A client of the library as the service is one: loads VyrZidi_x64 at run
// time by file name and finds every export by name (no link-time
// dependency), then runs one command a line from its standard input.
//
//   load                   -> ok | error N
//   missing                -> the export names not found, then "end"
//   alias                  -> "same" when both firmware names are one address
//   init | device | gps | tcstatus | type | framerate | recal | shutdown
//                          -> the export's result ("-" for none)
//   version [null]         -> "MAJOR MINOR REVISION" (or "-" with null pointers)
//   firmware | driver      -> "RESULT MAJOR MINOR REVISION" (99 where not written)
//   checksum               -> "RESULT VALUE"
//   lock                   -> the ten status bytes
//   poll                   -> "RESULT MS TYPE VALID REF-IS-NOW" (record untouched: TYPE 99)
//   setcfg W0 .. W28       -> the result (words in decimal; negative allowed)
//   getcfg                 -> the 29 words (or "untouched" when nothing was written)
//   settime M D Y H MI S MS-> the result
//   nulls                  -> every export that takes a pointer, given null
//                             pointers: "getcfg - lock - firmware R driver R
//                             partial R A C checksum R poll R setcfg R
//                             settime R" ("partial": the firmware version
//                             with only the minor's pointer null)
//   enable BITS | enablenull BITS | disable BITS  (hex) -> the result (hex)
//   enableinside BITS      -> as enable; the callback calls the status exports
//   enablethread BITS      -> registers from a thread that then ends
//   events                 -> one line per call since the last, then "end"
//   inside                 -> what the exports answered inside callbacks
//   hammer THREADS ROUNDS  -> status exports from many threads at once: "ok"
//   stress SECONDS         -> threads enabling and disabling callbacks,
//                             polling, setting the configuration and the
//                             card's time, reading the status, all at once:
//                             "ok CALLS" (callbacks received meanwhile)
//   unload                 -> FreeLibrary's result; the bound exports are kept
//   exit
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VyrZidi.h"
#include "client_commands.h"
#include "counter_clock.h"

namespace {

std::mutex g_eventsLock;
std::vector<std::string> g_events;
std::vector<std::string> g_inside;

const char* const kExportNames[] = {
    "VYR_ApiClearEnhanced",        "VYR_ApiDisableCallback",      "VYR_ApiEnableCallback",
    "VYR_ApiGetConfiguration",     "VYR_ApiGetDLLInitStatus",     "VYR_ApiGetDLLVersion",
    "VYR_ApiGetDeviceStatus",      "VYR_ApiGetDriverVersion",     "VYR_ApiGetFirmwareChecksum",
    "VYR_ApiGetFirmwareVersion",   "VYR_ApiGetLockStatus",        "VYR_ApiGetTimeCodeGpsStatus",
    "VYR_ApiGetTimeCodeStatus",    "VYR_ApiGetTimeCodeType",      "VYR_ApiPollTimeCode",
    "VYR_ApiRequestRecalibration", "VYR_ApiSetConfiguration",     "VYR_ApiSetDateTime",
    "VYR_ApiSetFrameRate",         "VYR_ApiShutdown",
};

// Bound once at load and kept after an unload, as a careless client would.
struct Exports {
    PFN_VYR_ApiClearEnhanced ClearEnhanced;
    PFN_VYR_ApiDisableCallback DisableCallback;
    PFN_VYR_ApiEnableCallback EnableCallback;
    PFN_VYR_ApiGetConfiguration GetConfiguration;
    PFN_VYR_ApiGetDLLInitStatus GetDLLInitStatus;
    PFN_VYR_ApiGetDLLVersion GetDLLVersion;
    PFN_VYR_ApiGetDeviceStatus GetDeviceStatus;
    PFN_VYR_ApiGetDriverVersion GetDriverVersion;
    PFN_VYR_ApiGetFirmwareChecksum GetFirmwareChecksum;
    PFN_VYR_ApiGetFirmwareVersion GetFirmwareVersion;
    PFN_VYR_ApiGetLockStatus GetLockStatus;
    PFN_VYR_ApiGetTimeCodeGpsStatus GetTimeCodeGpsStatus;
    PFN_VYR_ApiGetTimeCodeStatus GetTimeCodeStatus;
    PFN_VYR_ApiGetTimeCodeType GetTimeCodeType;
    PFN_VYR_ApiPollTimeCode PollTimeCode;
    PFN_VYR_ApiRequestRecalibration RequestRecalibration;
    PFN_VYR_ApiSetConfiguration SetConfiguration;
    PFN_VYR_ApiSetDateTime SetDateTime;
    PFN_VYR_ApiSetFrameRate SetFrameRate;
    PFN_VYR_ApiShutdown Shutdown;
} g_api = {};

FARPROC Export(const char* pszName) { return vzc::Export<FARPROC>(pszName); }

template <class Fn> void Bind(Fn& fn, const char* pszName) { fn = vzc::Export<Fn>(pszName); }

void BindAll()
{
    Bind(g_api.ClearEnhanced, "VYR_ApiClearEnhanced");
    Bind(g_api.DisableCallback, "VYR_ApiDisableCallback");
    Bind(g_api.EnableCallback, "VYR_ApiEnableCallback");
    Bind(g_api.GetConfiguration, "VYR_ApiGetConfiguration");
    Bind(g_api.GetDLLInitStatus, "VYR_ApiGetDLLInitStatus");
    Bind(g_api.GetDLLVersion, "VYR_ApiGetDLLVersion");
    Bind(g_api.GetDeviceStatus, "VYR_ApiGetDeviceStatus");
    Bind(g_api.GetDriverVersion, "VYR_ApiGetDriverVersion");
    Bind(g_api.GetFirmwareChecksum, "VYR_ApiGetFirmwareChecksum");
    Bind(g_api.GetFirmwareVersion, "VYR_ApiGetFirmwareVersion");
    Bind(g_api.GetLockStatus, "VYR_ApiGetLockStatus");
    Bind(g_api.GetTimeCodeGpsStatus, "VYR_ApiGetTimeCodeGpsStatus");
    Bind(g_api.GetTimeCodeStatus, "VYR_ApiGetTimeCodeStatus");
    Bind(g_api.GetTimeCodeType, "VYR_ApiGetTimeCodeType");
    Bind(g_api.PollTimeCode, "VYR_ApiPollTimeCode");
    Bind(g_api.RequestRecalibration, "VYR_ApiRequestRecalibration");
    Bind(g_api.SetConfiguration, "VYR_ApiSetConfiguration");
    Bind(g_api.SetDateTime, "VYR_ApiSetDateTime");
    Bind(g_api.SetFrameRate, "VYR_ApiSetFrameRate");
    Bind(g_api.Shutdown, "VYR_ApiShutdown");
}

std::string Record(const char* pszPrefix, DWORD dwStatus, const void* data, DWORD dataLen)
{
    std::ostringstream line;
    line << pszPrefix << std::hex << dwStatus << std::dec << ' ' << dataLen;
    if (data && dataLen == sizeof(_VYR_TIME_REV_A)) {
        const auto* r = static_cast<const _VYR_TIME_REV_A*>(data);
        line << ' ' << r->timeCodeType << ' ' << r->seconds << ' ' << static_cast<unsigned>(r->valid);
    }
    return line.str();
}

DWORD WINAPI OnCallback(DWORD dwStatus, void* data, DWORD dataLen)
{
    std::string line = Record("cb ", dwStatus, data, dataLen);
    std::lock_guard<std::mutex> lock(g_eventsLock);
    g_events.push_back(line);
    return 0;
}

// Calls the status exports from the delivery thread, which the library
// allows, and records what they answered.
DWORD WINAPI OnCallbackCallingIn(DWORD dwStatus, void* data, DWORD dataLen)
{
    OnCallback(dwStatus, data, dataLen);
    API_LAST_LOCK_STATUS lockStatus = {};
    g_api.GetLockStatus(&lockStatus);
    DWORD dwMajor = 99, dwMinor = 99, dwRevision = 99;
    const DWORD dwFirmware = g_api.GetFirmwareVersion(&dwMajor, &dwMinor, &dwRevision);
    std::ostringstream line;
    line << g_api.GetDLLInitStatus() << ' ' << g_api.GetTimeCodeStatus() << ' ' << g_api.GetDeviceStatus() << ' '
         << dwFirmware << ' ' << dwMajor << '.' << dwMinor << '.' << dwRevision << ' '
         << static_cast<unsigned>(lockStatus.status[0]) << ' ' << g_api.SetFrameRate();
    std::lock_guard<std::mutex> lock(g_eventsLock);
    g_inside.push_back(line.str());
    return 0;
}

using vzc::CountsPerMs;
using vzc::Now;

std::string Poll()
{
    _VYR_TIME_REV_A record = {};
    record.timeCodeType = 99;
    const LONGLONG llBefore = Now();
    const DWORD dwResult = g_api.PollTimeCode(&record);
    const LONGLONG llAfter = Now();
    std::ostringstream out;
    out << dwResult << ' ' << (llAfter - llBefore) / CountsPerMs() << ' ' << record.timeCodeType << ' '
        << static_cast<unsigned>(record.valid) << ' '
        << (record.referenceCount >= llBefore && record.referenceCount <= llAfter ? 1 : 0);
    return out.str();
}

void Hammer(int nThreads, int nRounds)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; ++t) {
        threads.emplace_back([nRounds] {
            for (int i = 0; i < nRounds; ++i) {
                DWORD a = 0, b = 0, c = 0;
                API_LAST_LOCK_STATUS s;
                g_api.GetDLLVersion(&a, &b, &c);
                g_api.GetFirmwareVersion(&a, &b, &c);
                g_api.GetLockStatus(&s);
                g_api.GetTimeCodeStatus();
                g_api.GetDeviceStatus();
                g_api.GetTimeCodeGpsStatus();
                g_api.GetFirmwareChecksum(&a);
                g_api.EnableCallback(VYR_CB_TOP_OF_SECOND, OnCallback);
                g_api.DisableCallback(VYR_CB_TOP_OF_SECOND);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
}

std::atomic<unsigned> g_stressCalls{0};

DWORD WINAPI OnStressCallback(DWORD dwStatus, void* data, DWORD dataLen)
{
    // The record is the registration's own until the next delivery.
    if (data && dataLen == sizeof(_VYR_TIME_REV_A)) {
        _VYR_TIME_REV_A copy;
        std::memcpy(&copy, data, sizeof(copy));
        (void)copy;
    }
    (void)dwStatus;
    if (dwStatus == VYR_CB_TOP_OF_SECOND)
        g_api.GetTimeCodeStatus();
    ++g_stressCalls;
    return 0;
}

unsigned Stress(int nSeconds)
{
    g_stressCalls = 0;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Registrations that come and go while deliveries run.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&stop, t] {
            const DWORD dwBits = t == 0 ? VYR_CB_TOP_OF_SECOND : (VYR_CB_TOP_OF_SECOND | VYR_CB_FRAME_ALARM | VYR_CB_HALF_MINUTE);
            while (!stop) {
                g_api.EnableCallback(dwBits, OnStressCallback);
                std::this_thread::sleep_for(std::chrono::milliseconds(300 + 100 * t));
                if (t == 2)
                    g_api.ClearEnhanced();
                g_api.DisableCallback(dwBits);
            }
        });
    }
    // One registration that stays, so that deliveries run throughout.
    g_api.EnableCallback(VYR_CB_TOP_OF_SECOND | VYR_CB_FRAME_ALARM_EX | VYR_CB_LOCK_GAINED | VYR_CB_LOCK_LOST,
                         OnStressCallback);
    threads.emplace_back([&stop] {
        while (!stop) {
            _VYR_TIME_REV_A record;
            g_api.PollTimeCode(&record);
        }
    });
    threads.emplace_back([&stop] {
        while (!stop) {
            DWORD adw[VYR_CFG_WORDS];
            g_api.GetConfiguration(adw);
            g_api.SetConfiguration(adw);
        }
    });
    threads.emplace_back([&stop] {
        while (!stop) {
            SYSTEMTIME st;
            GetSystemTime(&st);
            g_api.SetDateTime(&st);
            g_api.RequestRecalibration();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&stop] {
            while (!stop) {
                DWORD a = 0, b = 0, c = 0;
                API_LAST_LOCK_STATUS s;
                g_api.GetLockStatus(&s);
                g_api.GetFirmwareVersion(&a, &b, &c);
                g_api.GetDeviceStatus();
                g_api.GetTimeCodeGpsStatus();
                g_api.GetTimeCodeStatus();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(nSeconds));
    stop = true;
    for (std::thread& t : threads)
        t.join();
    g_api.DisableCallback(VYR_CB_TOP_OF_SECOND | VYR_CB_FRAME_ALARM_EX | VYR_CB_LOCK_GAINED | VYR_CB_LOCK_LOST);
    return g_stressCalls.load();
}

bool Handle(const std::string& cmd, std::istringstream& words, std::ostringstream& out)
{
    if (cmd == "missing") {
        for (const char* pszName : kExportNames) {
            if (!Export(pszName))
                std::cout << pszName << '\n';
        }
        out << "end";
    } else if (cmd == "alias") {
        FARPROC a = Export("VYR_ApiGetDriverVersion"), b = Export("VYR_ApiGetFirmwareVersion");
        out << (a && a == b ? "same" : "different");
    } else if (cmd == "init") {
        out << g_api.GetDLLInitStatus();
    } else if (cmd == "device") {
        out << g_api.GetDeviceStatus();
    } else if (cmd == "gps") {
        out << g_api.GetTimeCodeGpsStatus();
    } else if (cmd == "tcstatus") {
        out << g_api.GetTimeCodeStatus();
    } else if (cmd == "type") {
        out << g_api.GetTimeCodeType();
    } else if (cmd == "framerate") {
        out << g_api.SetFrameRate();
    } else if (cmd == "recal") {
        out << g_api.RequestRecalibration();
    } else if (cmd == "shutdown") {
        g_api.Shutdown();
        out << "-";
    } else if (cmd == "version") {
        std::string arg;
        words >> arg;
        if (arg == "null") {
            g_api.GetDLLVersion(nullptr, nullptr, nullptr);
            out << "-";
        } else {
            DWORD a = 99, b = 99, c = 99;
            g_api.GetDLLVersion(&a, &b, &c);
            out << a << ' ' << b << ' ' << c;
        }
    } else if (cmd == "firmware" || cmd == "driver") {
        DWORD a = 99, b = 99, c = 99;
        DWORD r = (cmd == "firmware" ? g_api.GetFirmwareVersion : g_api.GetDriverVersion)(&a, &b, &c);
        out << r << ' ' << a << ' ' << b << ' ' << c;
    } else if (cmd == "checksum") {
        DWORD v = 99;
        DWORD r = g_api.GetFirmwareChecksum(&v);
        out << r << ' ' << v;
    } else if (cmd == "lock") {
        API_LAST_LOCK_STATUS s;
        for (BYTE& b : s.status)
            b = 99;
        g_api.GetLockStatus(&s);
        for (int i = 0; i < 10; ++i)
            out << (i ? " " : "") << static_cast<unsigned>(s.status[i]);
    } else if (cmd == "poll") {
        out << Poll();
    } else if (cmd == "setcfg") {
        DWORD adw[VYR_CFG_WORDS] = {};
        for (DWORD& w : adw) {
            long long v = 0;
            words >> v;
            w = static_cast<DWORD>(v);
        }
        out << g_api.SetConfiguration(adw);
    } else if (cmd == "getcfg") {
        DWORD adw[VYR_CFG_WORDS];
        for (DWORD& w : adw)
            w = 0xDEADBEEFu;
        g_api.GetConfiguration(adw);
        if (adw[0] == 0xDEADBEEFu) {
            out << "untouched";
        } else {
            for (int i = 0; i < VYR_CFG_WORDS; ++i)
                out << (i ? " " : "") << static_cast<LONG>(adw[i]);
        }
    } else if (cmd == "nulls") {
        g_api.GetConfiguration(nullptr);
        out << "getcfg -";
        g_api.GetLockStatus(nullptr);
        out << " lock -";
        out << " firmware " << g_api.GetFirmwareVersion(nullptr, nullptr, nullptr);
        out << " driver " << g_api.GetDriverVersion(nullptr, nullptr, nullptr);
        DWORD a = 99, c = 99;
        out << " partial " << g_api.GetFirmwareVersion(&a, nullptr, &c) << ' ' << a << ' ' << c;
        out << " checksum " << g_api.GetFirmwareChecksum(nullptr);
        out << " poll " << g_api.PollTimeCode(nullptr);
        out << " setcfg " << g_api.SetConfiguration(nullptr);
        out << " settime " << g_api.SetDateTime(nullptr);
    } else if (cmd == "settime") {
        // Month, day, year, hour, minute, second, milliseconds, as the
        // card's message carries them; a day of the week it does not carry.
        SYSTEMTIME st = {};
        for (WORD SYSTEMTIME::*field : {&SYSTEMTIME::wMonth, &SYSTEMTIME::wDay, &SYSTEMTIME::wYear, &SYSTEMTIME::wHour,
                                        &SYSTEMTIME::wMinute, &SYSTEMTIME::wSecond, &SYSTEMTIME::wMilliseconds}) {
            unsigned value = 0;
            words >> value;
            st.*field = static_cast<WORD>(value);
        }
        st.wDayOfWeek = 6;
        out << g_api.SetDateTime(&st);
    } else if (cmd == "enable" || cmd == "enablenull" || cmd == "enableinside" || cmd == "disable" ||
               cmd == "enablethread") {
        unsigned bits = 0;
        words >> std::hex >> bits;
        DWORD result = 0xFFFFFFFFu;
        if (cmd == "enable")
            result = g_api.EnableCallback(bits, OnCallback);
        else if (cmd == "enablenull")
            result = g_api.EnableCallback(bits, nullptr);
        else if (cmd == "enableinside")
            result = g_api.EnableCallback(bits, OnCallbackCallingIn);
        else if (cmd == "enablethread")
            std::thread([&] { result = g_api.EnableCallback(bits, OnCallback); }).join();
        else
            result = g_api.DisableCallback(bits);
        out << std::hex << result;
    } else if (cmd == "events" || cmd == "inside") {
        std::vector<std::string> lines;
        {
            std::lock_guard<std::mutex> lock(g_eventsLock);
            lines.swap(cmd == "events" ? g_events : g_inside);
        }
        for (const std::string& e : lines)
            std::cout << e << '\n';
        out << "end";
    } else if (cmd == "hammer") {
        int nThreads = 0, nRounds = 0;
        words >> nThreads >> nRounds;
        Hammer(nThreads, nRounds);
        out << "ok";
    } else if (cmd == "stress") {
        int nSeconds = 0;
        words >> nSeconds;
        out << "ok " << Stress(nSeconds);
    } else if (cmd == "unload") {
        out << FreeLibrary(vzc::g_library);
    } else {
        return false;
    }
    return true;
}

} // namespace

int main()
{
    // The owner's threads run until the process ends: after "exit", leave
    // without running the unload hooks under them.
    return vzc::RunCommands(Handle, BindAll, [] {
        std::fflush(stdout);
        std::_Exit(0);
    });
}
