/*
 * Adds a device record for each configured COM port and remembers its instance id, so that
 * Unregister or the destructor can remove it again.
 */
#include "vz/card/devices.h"

#include "devrec.h"

namespace vz::card {

PortRecords::~PortRecords() { Unregister(); }

bool PortRecords::Register(const Config& config, std::string* error)
{
    Unregister();
    for (int port : {config.commandPort, config.nmeaPort}) {
        // A port of 0 or less means none.
        if (port <= 0)
            continue;
        devrec::Record record = devrec::CardPort(port);
        DWORD code = 0;
        if (!devrec::Add(record, L"VYRZIDI_CARD", &code)) {
            if (error)
                *error = "cannot register COM" + std::to_string(port) + ": error " + std::to_string(code);
            // Removes the first port's record when the second fails, so registration is all or
            // nothing.
            Unregister();
            return false;
        }
        ids_.push_back(record.instanceId);
    }
    return true;
}

void PortRecords::Unregister()
{
    for (const std::wstring& id : ids_)
        devrec::Remove(id);
    ids_.clear();
}

} // namespace vz::card
