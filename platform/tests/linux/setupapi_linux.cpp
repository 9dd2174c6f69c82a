// The device installer's Linux backing: device records of the machine root
// and their present flag, the COM port interface set, and hardware ports
// read from a fake sysfs tree in the root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "../setupapi_fixture.h"

namespace {

namespace fs = std::filesystem;

using DeviceRecords = DeviceTest;

// An error comes back as text, such as <13> for ERROR_INVALID_DATA, so a failed comparison shows
// the code instead of an empty string. The caller must have filled device by enumeration.
std::wstring Property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property)
{
    WCHAR text[512];
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<BYTE*>(text),
                                           sizeof(text), nullptr))
        return L"<" + std::to_wstring(GetLastError()) + L">";
    return text;
}

std::wstring PortName(HDEVINFO set, SP_DEVINFO_DATA& device)
{
    HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    // SetupDiOpenDevRegKey reports failure with INVALID_HANDLE_VALUE, not null.
    if (key == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE))
        return L"<no key>";
    WCHAR text[64];
    DWORD size = sizeof(text);
    std::wstring name = L"<none>";
    if (RegQueryValueExW(key, L"PortName", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size) == ERROR_SUCCESS)
        name = text;
    RegCloseKey(key);
    return name;
}

TEST_F(DeviceRecords, PresentFlagDecidesThePresentSets)
{
    std::wstring present = AddRecord({L"Vantrel Serial Port Device (COM8)", L"COM8"});
    DeviceSpec gone = {L"Vantrel Serial Port Device (COM9)", L"COM9"};
    gone.present = false;
    std::wstring absent = AddRecord(gone);
    struct Case {
        const char* label;
        const GUID* guid;
        DWORD flags;
        bool presentListed, absentListed;
    };
    // Both records are COM ports and differ in the present flag, so the absent one may drop out
    // just where DIGCF_PRESENT is set, whether the set is chosen by class, by interface or not at
    // all.
    const Case cases[] = {
        {"all classes", nullptr, DIGCF_ALLCLASSES, true, true},
        {"all classes, present", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT, true, false},
        {"COM port interface", &GUID_DEVINTERFACE_COMPORT, DIGCF_DEVICEINTERFACE, true, true},
        {"COM port interface, present", &GUID_DEVINTERFACE_COMPORT, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT, true,
         false},
        {"Ports class, present", &GUID_DEVCLASS_PORTS, DIGCF_PRESENT, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.presentListed, Listed(c.guid, c.flags, present));
        EXPECT_EQ(c.absentListed, Listed(c.guid, c.flags, absent));
    }
}

TEST_F(DeviceRecords, OnlyPortsOfferTheComPortInterface)
{
    // Differs from the Ports class only in the first field, 4D36E96F against 4D36E978, so the
    // whole GUID has to be compared.
    static const GUID kOtherClass = {0x4D36E96Fu, 0xE325u, 0x11CEu, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
    DeviceSpec other = {L"Some Mouse", L""};
    other.classGuid = &kOtherClass;
    std::wstring mouse = AddRecord(other);
    std::wstring port = AddRecord({L"USB Serial Port (COM12)", L""});
    EXPECT_FALSE(Listed(&GUID_DEVINTERFACE_COMPORT, DIGCF_DEVICEINTERFACE, mouse));
    EXPECT_TRUE(Listed(&GUID_DEVINTERFACE_COMPORT, DIGCF_DEVICEINTERFACE, port));
    // Shows that the mouse record exists, so its absence from the interface set above is down to
    // its class.
    EXPECT_TRUE(Listed(nullptr, DIGCF_ALLCLASSES, mouse));

    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_COMPORT, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof(iface);
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_COMPORT, 0, &iface));
    EXPECT_TRUE(IsEqualGUID(GUID_DEVINTERFACE_COMPORT, iface.InterfaceClassGuid));
    EXPECT_EQ(static_cast<DWORD>(SPINT_ACTIVE), iface.Flags);
    // Index 0 was the port; that index 1 is already past the end shows the mouse adds no
    // interface.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_COMPORT, 1, &iface));
    // Read before the set is destroyed, as that call may change the last error.
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DeviceRecords, RecordsShowInTheRootsRegistryAndLeaveIt)
{
    std::wstring id = AddRecord({L"Vantrel Serial Port Device (COM8)", L"COM8"});
    // rfind with position 0 can match only at the start, so a result of 0 means the id begins with
    // this prefix.
    ASSERT_EQ(0u, id.rfind(L"ROOT\\", 0));
    HKEY key = nullptr;
    std::wstring path = L"SYSTEM\\CurrentControlSet\\Enum\\" + id;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key));
    WCHAR text[128];
    DWORD size = sizeof(text);
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"FriendlyName", nullptr, nullptr, reinterpret_cast<BYTE*>(text),
                                              &size));
    EXPECT_EQ(std::wstring(L"Vantrel Serial Port Device (COM8)"), text);
    RegCloseKey(key);
    RemoveRecord(id);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key));
    // Other processes see the same records: the set is read from the root.
    EXPECT_FALSE(Listed(nullptr, DIGCF_ALLCLASSES, id));
}

// A fake sysfs tree: serial ports on a PCI card, a USB adapter, and a
// placeholder UART, with COM links in the root's dev folder.
class HardwarePorts : public DeviceTest {
protected:
    void SetUp() override
    {
        base = root.Path();
        // The bus folders come first because the subsystem links made by Pci, and the one for
        // serial8250, point at them.
        fs::create_directories(base + "/sys/bus/pci");
        fs::create_directories(base + "/sys/bus/usb");
        fs::create_directories(base + "/sys/bus/platform");
        fs::create_directories(base + "/dev");
        // Two vendors: ports on 0x12d8 are expected to be named Pericom, those on 0x1415 get the
        // general name.
        Pci("0000:03:00.0", "0x12d8", "0x7954");
        Pci("0000:04:00.0", "0x1415", "0xc158");
        Tty("ttyS4", "pci0000:00/0000:03:00.0");
        Tty("ttyS5", "pci0000:00/0000:03:00.0");
        Tty("ttyS6", "pci0000:00/0000:04:00.0");
        Tty("ttyS0", "platform/serial8250");
        fs::create_directories(base + "/sys/devices/platform/serial8250");
        fs::create_directory_symlink(base + "/sys/bus/platform", base + "/sys/devices/platform/serial8250/subsystem");
        fs::create_directories(base + "/sys/class/tty/tty1"); // a console: no device
    }

    void Pci(const std::string& address, const std::string& vendor, const std::string& device)
    {
        std::string dir = base + "/sys/devices/pci0000:00/" + address;
        fs::create_directories(dir);
        // The values end in a newline, as they do in a real sysfs, so the reader has to cope with
        // it.
        std::ofstream(dir + "/vendor") << vendor << "\n";
        std::ofstream(dir + "/device") << device << "\n";
        // The last part of the link's target, pci, tells which bus the device is on.
        fs::create_directory_symlink(base + "/sys/bus/pci", dir + "/subsystem");
    }

    // Newer kernels put a port's device below the card; the card is found
    // by walking up.
    void Tty(const std::string& name, const std::string& parent)
    {
        // ttyS4 on 0000:03:00.0 becomes 0000:03:00.0/ttyS4-port. That folder has no vendor file
        // and no subsystem link, so a lookup that stops there finds nothing.
        std::string device = base + "/sys/devices/" + parent + "/" + name + "-port";
        fs::create_directories(device);
        fs::create_directories(base + "/sys/class/tty/" + name);
        fs::create_directory_symlink(device, base + "/sys/class/tty/" + name + "/device");
    }

    void Link(int number, const std::string& tty)
    {
        std::string link = base + "/dev/com" + std::to_string(number);
        // create_symlink fails if the name is taken, so an earlier link goes first; removing one
        // that does not exist does nothing.
        fs::remove(link);
        // The target is an absolute path outside the temporary root and need not exist; the link's
        // text carries the tty name.
        fs::create_symlink("/dev/" + tty, link);
    }

    // Friendly name -> port name of every port in the COM port interface set.
    std::vector<std::pair<std::wstring, std::wstring>> Ports()
    {
        // Entries keep the order of the set, which the tests compare or index.
        std::vector<std::pair<std::wstring, std::wstring>> ports;
        HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_COMPORT, nullptr, nullptr,
                                            DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        EXPECT_NE(INVALID_HANDLE_VALUE, set);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i)
            ports.emplace_back(Property(set, device, SPDRP_FRIENDLYNAME), PortName(set, device));
        SetupDiDestroyDeviceInfoList(set);
        return ports;
    }

    std::string base;
};

TEST_F(HardwarePorts, PciCardPortsAreNamedByVendorAndComLink)
{
    Link(5, "ttyS4");
    Link(7, "ttyS6");
    Link(3, "ttyS0");
    // The whole list is compared, so order counts (by tty, ttyS0 first) and so does what is left
    // out: tty1 has no device folder and must not appear.
    const std::vector<std::pair<std::wstring, std::wstring>> expected = {
        {L"Communications Port (COM3)", L"COM3"},      // ttyS0: a placeholder UART, listed as it is linked
        {L"Pericom Serial Port Device (COM5)", L"COM5"}, // ttyS4
        {L"Pericom Serial Port Device", L"<none>"},      // ttyS5: no link, no number
        {L"Communications Port (COM7)", L"COM7"},        // ttyS6: another vendor
    };
    EXPECT_EQ(expected, Ports());
}

TEST_F(HardwarePorts, PropertiesOfAPericomPort)
{
    Link(5, "ttyS4");
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    // The checks sit behind a name match, so without this flag the test would pass when the port
    // is not listed.
    bool found = false;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        if (Property(set, device, SPDRP_FRIENDLYNAME) != L"Pericom Serial Port Device (COM5)")
            continue;
        found = true;
        EXPECT_EQ(L"Serial", Property(set, device, SPDRP_SERVICE));
        EXPECT_EQ(L"Pericom", Property(set, device, SPDRP_MFG));
        EXPECT_EQ(L"PCI", Property(set, device, SPDRP_ENUMERATOR_NAME));
        EXPECT_EQ(L"Ports", Property(set, device, SPDRP_CLASS));
        EXPECT_EQ(L"{4D36E978-E325-11CE-BFC1-08002BE10318}", Property(set, device, SPDRP_CLASSGUID));
        EXPECT_TRUE(IsEqualGUID(GUID_DEVCLASS_PORTS, device.ClassGuid));
        // The mirror key that carries PortName is no device record of its own.
        EXPECT_EQ(L"COM5", PortName(set, device));
    }
    EXPECT_TRUE(found);
    SetupDiDestroyDeviceInfoList(set);
    auto ports = Ports();
    // Exactly one entry for COM5: neither the port nor its mirror key may add a second.
    EXPECT_EQ(1, std::count_if(ports.begin(), ports.end(), [](auto& p) { return p.second == L"COM5"; }));
}

TEST_F(HardwarePorts, MovedLinkShowsInTheNextSet)
{
    Link(5, "ttyS4");
    // With no link to ttyS0 that port is not listed, so ttyS4 is the first entry.
    ASSERT_EQ(L"COM5", Ports()[0].second);
    fs::remove(base + "/dev/com5");
    Link(9, "ttyS4");
    // Ports opens a new device set on each call, so the moved link has to show here.
    auto ports = Ports();
    ASSERT_FALSE(ports.empty());
    EXPECT_EQ(L"Pericom Serial Port Device (COM9)", ports[0].first);
    EXPECT_EQ(L"COM9", ports[0].second);
}

TEST_F(HardwarePorts, RootWithoutSysfsHasNoHardware)
{
    // Only the temporary root's tree goes. The list must then be empty, with no ports taken from
    // the machine's own /sys instead.
    fs::remove_all(base + "/sys");
    EXPECT_TRUE(Ports().empty());
}

} // namespace
