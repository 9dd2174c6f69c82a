// Test-only fault injection: chosen platform calls fail on demand.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "internal.h"
#include "vz/fault.h"

namespace {

struct Fault {
    DWORD error = 0;
    DWORD count = 0;
    DWORD skip = 0;
};

struct Faults {
    std::mutex lock;
    Fault points[VZ_FAULT_COUNT];
    bool armed = false;
};

Faults& TheFaults()
{
    static auto* faults = new Faults;
    return *faults;
}

const char* const kPointNames[VZ_FAULT_COUNT] = {"thread", "event", "mutex", "regwrite", "port", "setupcomm"};

bool ParseNumber(const std::string& text, DWORD& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (*end != '\0')
        return false;
    value = static_cast<DWORD>(v);
    return true;
}

// "point:error[:count[:skip]],..." with COUNT 1 and SKIP 0 when left out.
// Entries that do not parse are ignored.
void ArmFromEnvironmentLocked(Faults& faults)
{
    faults.armed = true;
    const char* setting = std::getenv("VYRZIDI_FAULTS");
    if (!setting)
        return;
    std::string text(setting);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        std::string entry = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? text.size() + 1 : comma + 1;
        std::string fields[4];
        int n = 0;
        for (std::size_t pos = 0; n < 4;) {
            std::size_t colon = entry.find(':', pos);
            fields[n++] = entry.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
            if (colon == std::string::npos)
                break;
            pos = colon + 1;
        }
        int point = -1;
        for (int i = 0; i < VZ_FAULT_COUNT; ++i) {
            if (fields[0] == kPointNames[i])
                point = i;
        }
        Fault fault;
        fault.count = 1;
        if (point < 0 || n < 2 || !ParseNumber(fields[1], fault.error))
            continue;
        if (n >= 3 && !ParseNumber(fields[2], fault.count))
            continue;
        if (n >= 4 && !ParseNumber(fields[3], fault.skip))
            continue;
        faults.points[point] = fault;
    }
}

} // namespace

extern "C" void VzInjectFault(VzFaultPoint point, DWORD error, DWORD count, DWORD skip)
{
    if (point < 0 || point >= VZ_FAULT_COUNT)
        return;
    auto& faults = TheFaults();
    std::lock_guard<std::mutex> guard(faults.lock);
    // The environment arms first, so that what a test asks for later wins.
    if (!faults.armed)
        ArmFromEnvironmentLocked(faults);
    faults.points[point] = count ? Fault{error, count, skip} : Fault{};
}

extern "C" BOOL VzFaultHit(VzFaultPoint point)
{
    if (point < 0 || point >= VZ_FAULT_COUNT)
        return FALSE;
    auto& faults = TheFaults();
    DWORD error = 0;
    {
        std::lock_guard<std::mutex> guard(faults.lock);
        if (!faults.armed)
            ArmFromEnvironmentLocked(faults);
        Fault& fault = faults.points[point];
        if (fault.count == 0)
            return FALSE;
        if (fault.skip > 0) {
            --fault.skip;
            return FALSE;
        }
        --fault.count;
        error = fault.error;
    }
    SetLastError(error);
    return TRUE;
}
