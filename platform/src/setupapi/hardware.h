// Hardware serial ports of the machine root, read from its sysfs tree.
#pragma once

#include <string>
#include <vector>

namespace vz::devices {

struct HardwarePort {
    std::string tty;         // "ttyS4"
    std::string sysfsPath;   // the tty's device folder, resolved
    std::string instanceId;  // "PCI\VEN_12D8&DEV_7954\0000:03:00.0&TTYS4"
    std::string enumerator;  // "PCI", "USB", "ACPI"
    std::string description; // "Pericom Serial Port Device"
    std::string mfg;
    std::string service;
    int comNumber = 0;       // from the root's COM links; 0: no link
};

// Every listed port, by tty name. Reads <root>/sys/class/tty and the links
// <root>/dev/comN at each call, so that a change shows at the next set.
std::vector<HardwarePort> ScanHardwarePorts();

} // namespace vz::devices
