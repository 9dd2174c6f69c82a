// A client of the library for the card link's tests: loads VyrZidi_x64 at
// run time, binds its exports by name, registers a callback from its main
// thread (which stays alive) and records every call it receives.
//
//   load                 -> ok | error N
//   enable BITS          -> the export's result (BITS in hex)
//   disable BITS         -> the export's result
//   events               -> one line per call received since the last
//                           "events", then "end"
//   exit
// A call's line: "cb STATUS LEN" and, with a time record,
// " type hh:mm:ss.ms dd/mm/yyyy valid digits(16 hex) ref".
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "VyrZidi.h"
#include "client_commands.h"

namespace {

std::mutex g_eventsLock;
std::vector<std::string> g_events;

DWORD WINAPI OnCallback(DWORD dwStatus, void* data, DWORD dataLen)
{
    std::ostringstream line;
    line << "cb " << std::hex << dwStatus << std::dec << ' ' << dataLen;
    if (data && dataLen == sizeof(_VYR_TIME_REV_A)) {
        const auto* r = static_cast<const _VYR_TIME_REV_A*>(data);
        char text[160];
        std::snprintf(text, sizeof(text), " %u %02u:%02u:%02u.%03u %02u/%02u/%04u %u ", static_cast<unsigned>(r->timeCodeType),
                      r->hours, r->minutes, r->seconds, r->milliseconds, r->day, r->month, r->year, r->valid);
        line << text;
        for (BYTE d : r->digits)
            line << std::hex << static_cast<unsigned>(d & 0x0F);
        line << std::dec << ' ' << r->referenceCount;
    }
    std::lock_guard<std::mutex> lock(g_eventsLock);
    g_events.push_back(line.str());
    return 0;
}

} // namespace

int main()
{
    vzc::RunCommands([](const std::string& cmd, std::istringstream& words, std::ostringstream& out) {
        if (cmd == "enable" || cmd == "disable") {
            unsigned bits = 0;
            words >> std::hex >> bits;
            DWORD result = 0xFFFFFFFFu;
            if (cmd == "enable") {
                if (auto fn = vzc::Export<DWORD(WINAPI*)(DWORD, VYR_CALLBACK)>("VYR_ApiEnableCallback"))
                    result = fn(bits, OnCallback);
            } else if (auto fn = vzc::Export<DWORD(WINAPI*)(DWORD)>("VYR_ApiDisableCallback")) {
                result = fn(bits);
            }
            out << std::hex << result;
        } else if (cmd == "events") {
            std::vector<std::string> events;
            {
                std::lock_guard<std::mutex> lock(g_eventsLock);
                events.swap(g_events);
            }
            for (const std::string& e : events)
                std::cout << e << '\n';
            out << "end";
        } else {
            return false;
        }
        return true;
    });
    // The library's threads run until the process ends: leave without
    // running the unload hooks under them.
    std::fflush(stdout);
    std::_Exit(0);
}
