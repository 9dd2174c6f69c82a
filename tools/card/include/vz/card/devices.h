// The simulated card's ports as device records, so that the device
// installer lists them as a real card's: "Vantrel Serial Port Device (COMn)"
// with PortName COMn, service "Serial", present. Records go into the current
// machine root (VYRZIDI_ROOT); they stay until Unregister or destruction.
#pragma once

#include <string>
#include <vector>

#include "vz/card/simcard.h"

namespace vz::card {

class PortRecords {
public:
    PortRecords() = default;
    ~PortRecords();
    PortRecords(const PortRecords&) = delete;
    PortRecords& operator=(const PortRecords&) = delete;

    // The command port, then the second port when the card has one.
    bool Register(const Config& config, std::string* error = nullptr);
    void Unregister();

private:
    std::vector<std::wstring> ids_;
};

} // namespace vz::card
