// vzwatch: a client of the card access library for people. It loads
// VyrZidi_x64 by name as any client does, registers for every event, and
// shows each one as a line: the top of second with the card's time and the
// decoded time code, the half minute, frame alarms, lock and link changes.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "VyrZidi.h"
#include "vz_cardlibrary.h"
#include "vz_cli.h"

namespace {

// main loads the library, registers OnEvent for the events in the enable mask and then merely
// polls, while the library's threads deliver the events. OnEvent prints each one and counts the
// tops of second; the polling loop uses that count to stop after --seconds and to notice a silent
// card. The two sides share the atomic flag and counter, and this mutex, which keeps their output
// from mixing. The options have to be parsed before registering, since the callback reads g_json
// without a lock.
std::mutex g_outputLock;
std::atomic<bool> g_stop{false};
std::atomic<unsigned> g_seconds{0};
bool g_json = false;

// A type beyond the table gets the same name as type 0, "no frame", so the index never leaves the
// array.
const char* TypeName(DWORD dwType)
{
    static const char* const kNames[] = {"no frame", "SMPTE", "IRIG-B (type 5)", "IRIG-B (type 4)"};
    return dwType < std::size(kNames) ? kNames[dwType] : kNames[0];
}

// A code missing from the table becomes plain "event"; the JSON output still shows its number.
const char* EventName(DWORD dwStatus)
{
    static const struct {
        DWORD code;
        const char* name;
    } kEvents[] = {
        {VYR_CB_HALF_MINUTE, "half minute"},
        {VYR_CB_LOCK_GAINED, "lock gained"},
        {VYR_CB_LOCK_LOST, "lock lost"},
        {VYR_CB_FRAME_ALARM, "frame alarm"},
        {VYR_CB_FRAME_ALARM_EX, "frame alarm (ex)"},
        {VYR_CB_TOP_OF_SECOND, "top of second"},
        {VYR_CB_LINK_DOWN, "link down"},
        {VYR_CB_LINK_UP, "link up"},
    };
    for (const auto& e : kEvents)
        if (e.code == dwStatus)
            return e.name;
    return "event";
}

DWORD WINAPI OnEvent(DWORD dwStatus, void* data, DWORD dataLen)
{
    std::lock_guard<std::mutex> lock(g_outputLock);
    // The data is read as a time record only when its length matches exactly. Other events leave r
    // null and are shown by name alone.
    const auto* r = dataLen == sizeof(_VYR_TIME_REV_A) ? static_cast<const _VYR_TIME_REV_A*>(data) : nullptr;
    if (g_json) {
        nlohmann::ordered_json j = {{"event", dwStatus}, {"name", EventName(dwStatus)}};
        if (r) {
            char date[16], time[16];
            // The remainders cap the digits, so that even odd values from the card fit the 16-byte
            // buffers: ten characters for the date, eight for the time.
            std::snprintf(date, sizeof date, "%04u-%02u-%02u", r->year % 10000u, r->month % 100u, r->day % 100u);
            std::snprintf(time, sizeof time, "%02u:%02u:%02u", r->hours % 100u, r->minutes % 100u, r->seconds % 100u);
            j["type"] = r->timeCodeType;
            j["date"] = date;
            j["time"] = time;
            j["ms"] = r->milliseconds;
            j["valid"] = r->valid;
        }
        std::printf("%s\n", j.dump().c_str());
    } else if (r) {
        // The digits hold the frame's own time of day (units first).
        const BYTE* d = r->digits;
        std::printf("%-17s %04u-%02u-%02u %02u:%02u:%02u  +%3u ms  %s%s", EventName(dwStatus), r->year, r->month,
                    r->day, r->hours, r->minutes, r->seconds, r->milliseconds, TypeName(r->timeCodeType),
                    r->valid ? "" : " (invalid)");
        // For type 1 the digits lie at the even indices, from frame units at d[0] to tens of hours
        // at d[14]. The other types use adjacent ones: d[0] = 5 and d[1] = 4 are 45 seconds, and
        // the day of the year is in d[6] to d[8].
        if (r->timeCodeType == 1)
            std::printf("  frame %u%u:%u%u:%u%u.%u%u", d[14], d[12], d[10], d[8], d[6], d[4], d[2], d[0]);
        else if (r->timeCodeType != 0)
            std::printf("  frame %u%u:%u%u:%u%u day %u%u%u", d[5], d[4], d[3], d[2], d[1], d[0], d[8], d[7], d[6]);
        std::printf("\n");
    } else {
        std::printf("%-17s\n", EventName(dwStatus));
    }
    std::fflush(stdout);
    // Counted after the line is printed and flushed, so that when main sees the final count the
    // last second is already out.
    if (dwStatus == VYR_CB_TOP_OF_SECOND)
        ++g_seconds;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Loads the card access library VyrZidi_x64 from beside this program, as the\n"
                 "time synchronization service does, and shows every event it delivers: each\n"
                 "top of second with the card's own date and time and the time code frame\n"
                 "decoded at that second, the half minute, frame alarms, lock gained and lost,\n"
                 "and the link to the card going up or down. The first process to load the\n"
                 "library owns the card; a second one gets no events and is told so.",
                 "vzwatch"};
    app.footer("On Linux the machine root comes from VYRZIDI_ROOT (default /).");
    unsigned nSeconds = 0;
    app.add_option("--seconds", nSeconds, "stop after N tops of second (default: run until Ctrl-C)")->option_text("N");
    app.add_flag("--json", g_json, "one JSON object per event instead of a line of text");
    if (const int code = vztool::ParseCommandLine(app, argc, argv); code >= 0)
        return code;

    vztool::CardLibrary library;
    if (!vztool::LoadCardLibrary("vzwatch", library))
        return 1;
    // Registrations belong to this thread, which stays alive.
    library.enable(VYR_CB_ENABLE_MASK, OnEvent);
    std::signal(SIGINT, [](int) { g_stop = true; });
    std::signal(SIGTERM, [](int) { g_stop = true; });
    auto lastEvent = std::chrono::steady_clock::now();
    unsigned seen = 0;
    while (!g_stop && (nSeconds == 0 || g_seconds < nSeconds)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // A changed count restarts the ten-second watch. Other events don't, so a card that sends
        // no tops of second is reported even if its link events arrive.
        if (g_seconds != seen) {
            seen = g_seconds;
            lastEvent = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastEvent > std::chrono::seconds(10)) {
            std::lock_guard<std::mutex> lock(g_outputLock);
            std::fprintf(stderr, "vzwatch: no top of second for 10 s (no card found, or the card is silent)\n");
            // Starting the wait afresh repeats the message every ten seconds or so instead of on
            // every 100 ms poll.
            lastEvent = std::chrono::steady_clock::now();
        }
    }
    // std::_Exit does not write out stdio buffers, so this has to happen first.
    std::fflush(stdout);
    // The library's threads run until the process ends: leave without
    // running the unload hooks under them.
    std::_Exit(0);
}
