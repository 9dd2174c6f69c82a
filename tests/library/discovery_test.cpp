// Card port discovery against device records (and a fake sysfs card) in a
// private machine root: which devices make the card port list, with which
// port numbers, names and flags.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "VyrDiscovery.h"
#include "com_port_names.h"
#include "devrec.h"
#include "vz/card/devices.h"
#include "vzt.h"

namespace {

namespace fs = std::filesystem;
using vz::devrec::Record;

// The three properties the cases below turn on. A listed entry's flags must come back equal to
// this value, which means that each of the three was read.
constexpr DWORD kRequest = VYR_PORT_NAME | VYR_PORT_FRIENDLY_NAME | VYR_PORT_SERVICE; // 0x00000007

// Builds a record without adding it to the machine root. The default service is spelled exactly as
// the serial-only filter expects it; fields not set here keep Record's own defaults.
Record Device(const std::wstring& friendly, const std::wstring& portName, const std::wstring& service = L"Serial")
{
    Record r;
    r.friendlyName = friendly;
    r.portName = portName;
    r.service = service;
    return r;
}

// Runs a fresh enumeration; the port numbers of the list.
std::vector<int> Enumerate(DWORD request, BOOL serialOnly)
{
    // The list outlives a call, so it is emptied first; otherwise entries of an earlier
    // enumeration could mix with the ones compared here.
    ClearCardPortList();
    // Success is expected even when no device qualifies: the cases with an empty list pass through
    // here too. EXPECT is used because ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(EnumerateCardPorts(request, serialOnly));
    std::vector<int> numbers;
    for (int i = 0; i < CardPortList().count; ++i)
        numbers.push_back(CardPortList().entries[i].portNumber);
    return numbers;
}

// One device and the lists it must give. A listed number is the port number, plus 0x10000 when a
// service was read that is not exactly "Serial": COM7 under "PCIPort" gives 0x10007. The portName
// is compared only when the device is listed.
struct DeviceCase {
    const char* label;
    Record device;
    std::vector<int> listed;           // any service
    std::vector<int> listedSerialOnly; // serial service only
    std::wstring portName;             // of the listed entry
};

// A card port's name is read by the rule the platform opens ports by: a
// name that opens no port ("LPT1", "COM05") gives no card port.
TEST(CardPortDiscovery, PortNamesAreReadByThePlatformsRule)
{
    vzt::TempRoot root;
    std::vector<int> expected;
    for (const auto& c : vzt::kComPortNames) {
        // The friendly name carries no "(COM" part, so the number can come from PortName alone and
        // a refused name has nothing to fall back on.
        Record device = Device(L"Vantrel Serial Port Device", vzt::Widened(c.name));
        ASSERT_TRUE(vz::devrec::Add(device));
        if (c.number)
            expected.push_back(static_cast<int>(c.number));
    }
    // All the devices stand in one root, so this also checks that the list keeps the order in
    // which they were added.
    EXPECT_EQ(expected, Enumerate(kRequest, FALSE));
}

TEST(CardPortDiscovery, WhichDevicesAreListed)
{
    // Both text comparisons respect case: the service "serial" counts as a foreign one and gives
    // 0x10003 for COM3, while a card name in lower case keeps the device off the list altogether.
    const std::vector<DeviceCase> cases = {
        {"PortName and friendly name", Device(L"Pericom Serial Port Device (COM7)", L"COM7"), {7}, {7}, L"COM7"},
        {"no PortName: from the friendly name", Device(L"Pericom Serial Port Device (COM7)", L""), {7}, {7}, L"COM7"},
        {"PortName wins over the friendly name", Device(L"Vantrel Serial Port Device (COM3)", L"COM12"), {12}, {12},
         L"COM12"},
        {"service not Serial", Device(L"Pericom Serial Port Device (COM7)", L"COM7", L"PCIPort"), {0x10007}, {},
         L"COM7"},
        {"service differs in case only", Device(L"Vantrel Serial Port Device (COM3)", L"COM3", L"serial"), {0x10003},
         {}, L"COM3"},
        {"no (COM and no PortName", Device(L"Pericom Serial Port Device", L""), {}, {}, L""},
        {"(COM without a closing parenthesis", Device(L"Pericom Serial Port Device (COM7", L""), {}, {}, L""},
        {"Bluetooth port", Device(L"Standard Serial over Bluetooth link (COM4)", L"COM4"), {}, {}, L""},
        {"card name in other case", Device(L"vantrel serial port device (COM3)", L"COM3"), {}, {}, L""},
        {"no digits after COM", Device(L"Vantrel Serial Port Device (COMx)", L""), {}, {}, L""},
    };
    for (const DeviceCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A new root for each case, so that no case sees the device of the one before.
        vzt::TempRoot root;
        Record device = c.device;
        ASSERT_TRUE(vz::devrec::Add(device));
        EXPECT_EQ(c.listed, Enumerate(kRequest, FALSE));
        if (!c.listed.empty()) {
            // This refers into the shared list and must be used before the next Enumerate, which
            // clears it.
            const PORT_ENTRY& entry = CardPortList().entries[0];
            EXPECT_EQ(c.portName, entry.portName);
            EXPECT_EQ(c.device.friendlyName, entry.friendlyName);
            EXPECT_EQ(c.device.service, entry.service);
            // Holds also for the case without PortName: a port name taken from the friendly name
            // counts as read.
            EXPECT_EQ(kRequest, entry.flags);
        }
        // The same device again, now with the serial filter: entries that carried 0x10000 drop
        // out.
        EXPECT_EQ(c.listedSerialOnly, Enumerate(kRequest, TRUE));
    }
}

TEST(CardPortDiscovery, ThirtyCardPortsListTheFirstTwentyNine)
{
    vzt::TempRoot root;
    for (int port = 1; port <= 30; ++port) {
        Record card = vz::devrec::CardPort(port);
        ASSERT_TRUE(vz::devrec::Add(card));
    }
    std::vector<int> expected;
    for (int port = 1; port <= 29; ++port)
        expected.push_back(port);
    // The list is full at 29 entries. The thirtieth card port is left out silently, as the
    // enumeration still reports success.
    EXPECT_EQ(expected, Enumerate(kRequest, TRUE));
}

TEST(CardPortDiscovery, DevicesNotPresentOnlyOnRequest)
{
    vzt::TempRoot root;
    Record present = vz::devrec::CardPort(8), gone = vz::devrec::CardPort(7);
    gone.present = false;
    ASSERT_TRUE(vz::devrec::Add(present));
    ASSERT_TRUE(vz::devrec::Add(gone));
    EXPECT_EQ(std::vector<int>{8}, Enumerate(kRequest, TRUE));
    // The absent device follows in the order of adding, and its number bears no mark of its
    // absence: plain 7.
    EXPECT_EQ((std::vector<int>{8, 7}), Enumerate(kRequest | VYR_PORT_NOT_PRESENT_TOO, TRUE));
}

TEST(CardPortDiscovery, FlagsFollowTheRequestAndEveryFieldIsRead)
{
    vzt::TempRoot root;
    Record card = vz::devrec::CardPort(8);
    ASSERT_TRUE(vz::devrec::Add(card));

    // An ASSERT, because entry 0 is read next and must exist.
    ASSERT_EQ(std::vector<int>{8}, Enumerate(0xFF, TRUE));
    const PORT_ENTRY& all = CardPortList().entries[0];
    EXPECT_EQ(0xFFu, all.flags);
    EXPECT_STREQ(L"Vantrel", all.manufacturer);
    EXPECT_STREQ(L"ROOT", all.enumeratorName);
    EXPECT_STREQ(L"Vantrel Serial Port Device", all.deviceDescription);
    // The class GUID is read into the class field after the class name.
    EXPECT_STREQ(L"{4D36E978-E325-11CE-BFC1-08002BE10318}", all.deviceClass);

    // Without the service in the request the service reads as "Serial"
    // whatever the device has, so no service bit is set.
    Record other = Device(L"Vantrel Serial Port Device (COM9)", L"COM9", L"Other");
    ASSERT_TRUE(vz::devrec::Add(other));
    // COM9 passes the serial-only filter although its service is "Other", and its number is a
    // plain 9.
    EXPECT_EQ((std::vector<int>{8, 9}), Enumerate(VYR_PORT_NAME | VYR_PORT_FRIENDLY_NAME, TRUE));
    EXPECT_STREQ(L"Serial", CardPortList().entries[1].service);
    EXPECT_EQ(static_cast<DWORD>(VYR_PORT_NAME | VYR_PORT_FRIENDLY_NAME), CardPortList().entries[1].flags);

    // Without the friendly name in the request nothing can be a card port:
    // the name is read, but its flag is what counts for the "(COM" search,
    // and the port number stays unknown without PortName.
    Record noPortName = Device(L"Vantrel Serial Port Device (COM10)", L"");
    ASSERT_TRUE(vz::devrec::Add(noPortName));
    // With the service requested again, COM9 shows as 0x10000 + 9 = 0x10009. The third device has
    // no PortName to take a number from and is missing.
    EXPECT_EQ((std::vector<int>{8, 0x10009}), Enumerate(VYR_PORT_NAME | VYR_PORT_SERVICE, FALSE));
}

TEST(CardPortDiscovery, ReadDevicePropertyCopiesStringsOnly)
{
    vzt::TempRoot root;
    Record card = vz::devrec::CardPort(8);
    ASSERT_TRUE(vz::devrec::Add(card));
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    SP_DEVINFO_DATA device{};
    // SetupAPI requires the structure's size to be set before the call that fills it.
    device.cbSize = sizeof(device);
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));
    DWORD flags = 0;
    ASSERT_TRUE(SetupDiSetDeviceRegistryPropertyW(set, &device, SPDRP_CONFIGFLAGS, reinterpret_cast<BYTE*>(&flags),
                                                  sizeof(flags)));
    static WCHAR field[VYR_PORT_TEXT_CHARS];
    // Emptied beforehand, so that the check after the numeric property can tell that nothing was
    // written.
    field[0] = L'\0';
    EXPECT_TRUE(ReadDeviceProperty(set, &device, SPDRP_CONFIGFLAGS, field)); // a number: read, not copied
    EXPECT_STREQ(L"", field);
    EXPECT_FALSE(ReadDeviceProperty(set, &device, SPDRP_LOCATION_INFORMATION, field)); // the device lacks it
    EXPECT_TRUE(ReadDeviceProperty(set, &device, SPDRP_FRIENDLYNAME, field));
    EXPECT_STREQ(L"Vantrel Serial Port Device (COM8)", field);
    SetupDiDestroyDeviceInfoList(set);
}

TEST(CardPortDiscovery, PericomCardInSysfsIsListedByItsComLink)
{
    vzt::TempRoot root;
    const std::string base = root.Path();
    const std::string card = base + "/sys/devices/pci0000:00/0000:03:00.0";
    fs::create_directories(base + "/sys/bus/pci");
    fs::create_directories(card + "/ttyS4-port");
    std::ofstream(card + "/vendor") << "0x12d8\n";
    std::ofstream(card + "/device") << "0x7954\n";
    // The link target was created above as an empty directory; it marks the card as a device of
    // the PCI bus.
    fs::create_directory_symlink(base + "/sys/bus/pci", card + "/subsystem");
    fs::create_directories(base + "/sys/class/tty/ttyS4");
    fs::create_directory_symlink(card + "/ttyS4-port", base + "/sys/class/tty/ttyS4/device");
    fs::create_directories(base + "/dev");
    // This link supplies the port number: com5 leads to ttyS4, whose device link leads into the
    // card's directory. The target is written as seen from inside the root, without the base path.
    fs::create_symlink("/dev/ttyS4", base + "/dev/com5");
    EXPECT_EQ(std::vector<int>{5}, Enumerate(kRequest, TRUE));
    EXPECT_STREQ(L"Pericom Serial Port Device (COM5)", CardPortList().entries[0].friendlyName);
    EXPECT_STREQ(L"COM5", CardPortList().entries[0].portName);
}

TEST(CardPortDiscovery, SimulatedCardRegistersItsTwoPorts)
{
    vzt::TempRoot root;
    vz::card::Config config;
    config.commandPort = 8;
    config.nmeaPort = 7;
    {
        // The records last as long as this object; the inner block ends its life before the final
        // enumeration, which must find nothing. The command port is registered ahead of the NMEA
        // port, hence 8 before 7.
        vz::card::PortRecords records;
        ASSERT_TRUE(records.Register(config));
        EXPECT_EQ((std::vector<int>{8, 7}), Enumerate(kRequest, TRUE));
        EXPECT_STREQ(L"Vantrel Serial Port Device (COM8)", CardPortList().entries[0].friendlyName);
    }
    EXPECT_TRUE(Enumerate(kRequest, TRUE).empty());
}

TEST(CardPortDiscovery, CardProgramRegistersWhileItRuns)
{
    vzt::TempRoot root;
    // The child is given this test's root, so the records it registers are the ones enumerated
    // here.
    vzt::Child card(vzt::ProgramPath("vzcard"),
                    {"--root", root.Path(), "--port", "8", "--nmea-port", "7", "--register"});
    ASSERT_TRUE(card.Started());
    std::string ready;
    ASSERT_TRUE(card.ReadLine(ready, 20000));
    // Finding "ready" at position 0 means the line starts with it. Enumerating before this line
    // has come could miss the ports.
    ASSERT_EQ(0u, ready.rfind("ready", 0)) << ready;
    EXPECT_EQ((std::vector<int>{8, 7}), Enumerate(kRequest, TRUE));
    // The wait has to come before the last enumeration, since the ports stay registered while the
    // program runs.
    EXPECT_EQ(0, card.Wait(20000)); // the end of its input ends the card
    EXPECT_TRUE(Enumerate(kRequest, TRUE).empty());
}

} // namespace
