// Hardware serial ports from sysfs: a tty with a "device" link is a port;
// the nearest PCI or USB ancestor of that device names it.
#include "setupapi/hardware.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "kobject.h"

namespace vz::devices {
namespace {

std::string ReadLink(const std::string& path)
{
    char buffer[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::string BaseName(const std::string& path)
{
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ReadFirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    return line;
}

std::string Upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// "0x12d8" -> "12D8"
std::string HexId(const std::string& text)
{
    std::string digits = text.rfind("0x", 0) == 0 ? text.substr(2) : text;
    digits = Upper(digits);
    while (digits.size() < 4)
        digits.insert(0, "0");
    return digits;
}

std::string Subsystem(const std::string& dir) { return BaseName(ReadLink(dir + "/subsystem")); }

// tty name -> COM number, from the links <root>/dev/comN. A link names a tty
// by the last component of its target, so that both /dev/ttyS4 and a path
// inside a test root match.
std::map<std::string, int> ComLinks()
{
    std::map<std::string, int> numbers;
    std::string devDir = RootPath("dev");
    DIR* dir = opendir(devDir.c_str());
    if (!dir)
        return numbers;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() < 4 || name.compare(0, 3, "com") != 0)
            continue;
        if (!std::all_of(name.begin() + 3, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            continue;
        int number = std::atoi(name.c_str() + 3);
        std::string target = ReadLink(devDir + "/" + name);
        if (number <= 0 || target.empty())
            continue;
        std::string tty = BaseName(target);
        auto it = numbers.find(tty);
        // Two links to one tty: the lower number wins, as a port has one name.
        if (it == numbers.end() || number < it->second)
            numbers[tty] = number;
    }
    closedir(dir);
    return numbers;
}

struct Identity {
    std::string enumerator, hardware, location, description, mfg, service;
};

// Walks up from the tty's device to the first PCI or USB device.
bool IdentifyBus(const std::string& device, const std::string& tty, Identity& id)
{
    std::string devicesRoot = RootPath("sys/devices");
    std::string dir = device;
    while (!dir.empty() && dir != "/" && dir.size() >= devicesRoot.size()) {
        std::string subsystem = Subsystem(dir);
        if (subsystem == "pci") {
            std::string vendor = HexId(ReadFirstLine(dir + "/vendor"));
            std::string product = HexId(ReadFirstLine(dir + "/device"));
            id.enumerator = "PCI";
            id.hardware = "VEN_" + vendor + "&DEV_" + product;
            id.location = BaseName(dir);
            if (vendor == "12D8") {
                id.description = "Pericom Serial Port Device";
                id.mfg = "Pericom";
            } else {
                id.description = "Communications Port";
                id.mfg = "(Standard port types)";
            }
            id.service = "Serial";
            return true;
        }
        if (subsystem == "usb" && access((dir + "/idVendor").c_str(), F_OK) == 0) {
            id.enumerator = "USB";
            id.hardware = "VID_" + HexId(ReadFirstLine(dir + "/idVendor")) + "&PID_" +
                          HexId(ReadFirstLine(dir + "/idProduct"));
            id.location = BaseName(dir);
            id.description = "USB Serial Device";
            id.mfg = "(Standard port types)";
            id.service = tty.rfind("ttyACM", 0) == 0 ? "usbser" : "Serial";
            return true;
        }
        dir = dir.substr(0, dir.find_last_of('/'));
    }
    return false;
}

} // namespace

std::vector<HardwarePort> ScanHardwarePorts()
{
    std::vector<HardwarePort> ports;
    std::string classDir = RootPath("sys/class/tty");
    DIR* dir = opendir(classDir.c_str());
    if (!dir)
        return ports;
    std::vector<std::string> ttys;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            ttys.emplace_back(entry->d_name);
    }
    closedir(dir);
    std::sort(ttys.begin(), ttys.end());

    std::map<std::string, int> links = ComLinks();
    for (const std::string& tty : ttys) {
        char resolved[PATH_MAX];
        if (!realpath((classDir + "/" + tty + "/device").c_str(), resolved))
            continue; // virtual terminals and pseudo-terminals have no device
        auto link = links.find(tty);
        int number = link == links.end() ? 0 : link->second;
        Identity id;
        if (!IdentifyBus(resolved, tty, id)) {
            // The kernel keeps placeholder UARTs that may have no hardware
            // behind them; only a port someone linked is taken as real.
            if (number == 0)
                continue;
            id.enumerator = "ACPI";
            id.hardware = "PNP0501";
            id.location = BaseName(resolved);
            id.description = "Communications Port";
            id.mfg = "(Standard port types)";
            id.service = "Serial";
        }
        HardwarePort port;
        port.tty = tty;
        port.sysfsPath = resolved;
        port.enumerator = id.enumerator;
        port.instanceId = Upper(id.enumerator + "\\" + id.hardware + "\\" + id.location + "&" + tty);
        port.description = id.description;
        port.mfg = id.mfg;
        port.service = id.service;
        port.comNumber = number;
        ports.push_back(std::move(port));
    }
    return ports;
}

} // namespace vz::devices
