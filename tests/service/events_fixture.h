// The service's event log entries as its tests read them: found by their
// place after a mark, as their time stamps may come from a simulated clock.
#pragma once

#include <string>
#include <vector>

#include "vyr_platform.h"
#include "vz/eventlog.h"

namespace svct {

inline const char kEventSource[] = "VYRPCI Event - Vantrel";

// Where the event log stands now.
inline size_t EventMark()
{
    return vz::ReadEvents().size();
}

// The service's entries written after MARK, optionally of one ID.
inline std::vector<vz::EventRecord> ServiceEvents(size_t mark, int id = -1)
{
    const std::vector<vz::EventRecord> all = vz::ReadEvents();
    std::vector<vz::EventRecord> found;
    for (size_t i = mark; i < all.size(); ++i) {
        const vz::EventRecord& e = all[i];
        if (e.source == kEventSource && (id < 0 || e.id == static_cast<unsigned>(id)))
            found.push_back(e);
    }
    return found;
}

inline bool HasEntry(const std::vector<vz::EventRecord>& events, unsigned id, const std::string& type,
                     const std::vector<std::string>& strings)
{
    for (const vz::EventRecord& e : events)
        if (e.id == id && e.type == type && e.strings == strings)
            return true;
    return false;
}

// Waits up to SECONDS for the service's entry ID whose first string is
// FIRST, written after MARK; the entry into FOUND when it is not null.
inline bool WaitForEntry(size_t mark, unsigned id, const std::string& first, int seconds,
                         vz::EventRecord* found = nullptr)
{
    for (int i = 0; i < seconds * 10; ++i) {
        for (const vz::EventRecord& e : ServiceEvents(mark, static_cast<int>(id))) {
            if (!e.strings.empty() && e.strings[0] == first) {
                if (found)
                    *found = e;
                return true;
            }
        }
        Sleep(100);
    }
    return false;
}

} // namespace svct
