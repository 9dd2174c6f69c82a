// The device installer's device information sets over the machine root's
// hardware (sysfs) and device records (registry), as win32/setupapi.h says.
//
// A set is a snapshot: the devices are listed when it is made, their
// properties are read when asked for. Every call takes the set's lock, so a
// set may be shared between threads as on Windows.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/handle_table.h"
#include "kobject.h"
#include "setupapi/hardware.h"
#include "vz/regkeys.h"
#include "win32/setupapi.h"

namespace vz::devices {
namespace {

// Answers the SetupDi calls from a table of device sets, each a locked list built from scanned
// ports and registry records. A handle finds the set, and the one-based position in
// SP_DEVINFO_DATA.Reserved finds the device. Those positions must stay stable, so devices are
// appended and flagged as removed, not erased. Port properties come from the HardwarePort copied
// into the set, record properties from the registry at each call. Class, presence and registration
// are cached in Device, and calls that change them must update that copy. A device not yet
// registered already has its registry key, which goes when the set is destroyed.
const wchar_t kEnumKey[] = L"SYSTEM\\CurrentControlSet\\Enum";
const wchar_t kParametersKey[] = L"Device Parameters";
// Marks a registry key as the mirror of a hardware port. LoadRecord rejects keys that hold it, so
// a port is not listed a second time as a record.
const wchar_t kMirrorValue[] = L"LinuxSysfsPath";
const wchar_t kPortsClassName[] = L"Ports";

struct Device {
    bool hardware = false;
    std::wstring instanceId;
    GUID classGuid{};
    // Cleared when a record's ConfigFlags has CONFIGFLAG_REMOVED. It decides the DIGCF_PRESENT
    // filter and the SPINT_ACTIVE flag, and is separate from removed, which means the record was
    // deleted through this set.
    bool present = true;
    bool registered = true; // false while made by SetupDiCreateDeviceInfo and not registered
    // The entry stays in the vector after removal, because the positions callers hold for later
    // devices would otherwise shift.
    bool removed = false;
    HardwarePort port; // hardware only
};

// One device list behind an HDEVINFO. The lock covers devices and their fields; a push_back may
// move the elements, so no pointer to a Device may outlive the lock.
struct DeviceSet {
    std::mutex lock;
    // When set, creating or opening a device of another class in this set fails with
    // ERROR_CLASS_MISMATCH. Sets made for all classes or for interfaces leave it false.
    bool hasClass = false; // the set holds one class only
    GUID classGuid{};
    std::vector<Device> devices;
};

using SetTable = HandleTable<HDEVINFO, DeviceSet>;

// The table is allocated once and not deleted, so it remains usable while other static objects are
// being destroyed at exit.
SetTable& Sets()
{
    // Apart from kernel handles and registry keys.
    static auto* table = new SetTable(0x7B000000);
    return *table;
}

// The API edge: sets the last error and gives the call's failure value.
BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// The calls that return a key signal failure with INVALID_HANDLE_VALUE, not with a null key, so
// callers must compare against that.
HKEY FailKey(DWORD error)
{
    SetLastError(error);
    return reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
}

std::wstring Upper(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return text;
}

bool SameText(const std::wstring& a, const std::wstring& b) { return Upper(a) == Upper(b); }

std::wstring GuidText(const GUID& g)
{
    // The text takes 38 characters and a terminator, which fits in 40.
    wchar_t text[40];
    std::swprintf(text, 40, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

bool ParseGuid(const std::wstring& text, GUID& g)
{
    unsigned d1 = 0, d2 = 0, d3 = 0, b[8] = {};
    // 38 is 32 hex digits, four dashes and two braces; 11 is the number of fields converted. The
    // result is assigned after this check, so g keeps its old value on failure.
    if (text.size() != 38 ||
        std::swscanf(text.c_str(), L"{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1], &b[2],
                     &b[3], &b[4], &b[5], &b[6], &b[7]) != 11)
        return false;
    g.Data1 = d1;
    g.Data2 = static_cast<std::uint16_t>(d2);
    g.Data3 = static_cast<std::uint16_t>(d3);
    for (int i = 0; i < 8; ++i)
        g.Data4[i] = static_cast<std::uint8_t>(b[i]);
    return true;
}

// For example, ROOT\PORTS\0000 becomes SYSTEM\CurrentControlSet\Enum\ROOT\PORTS\0000 under
// HKEY_LOCAL_MACHINE.
std::wstring RecordPath(const std::wstring& instanceId) { return std::wstring(kEnumKey) + L"\\" + instanceId; }

// ---- registry helpers -------------------------------------------------------

struct KeyHolder {
    // Stays null when the open call failed or was not made, and the destructor then closes
    // nothing. Registry calls write straight into it, so a holder must not be reused while it
    // holds an open key.
    HKEY key = nullptr;
    ~KeyHolder()
    {
        if (key)
            RegCloseKey(key);
    }
};

DWORD ReadValue(HKEY key, const wchar_t* name, DWORD& type, std::vector<BYTE>& data)
{
    DWORD size = 0;
    // The first query learns the size and the second fetches the data. A missing value ends here,
    // with the registry's own status passed back for callers to interpret.
    LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    if (status != ERROR_SUCCESS)
        return static_cast<DWORD>(status);
    data.assign(size, 0);
    status = RegQueryValueExW(key, name, nullptr, &type, data.empty() ? nullptr : data.data(), &size);
    data.resize(size);
    return static_cast<DWORD>(status);
}

std::wstring StringOf(const std::vector<BYTE>& data)
{
    std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
    // Cuts at the first NUL, so data stored with or without a terminator gives the same text. For
    // a list of strings this keeps the first one.
    text.resize(std::wcslen(text.c_str()));
    return text;
}

std::vector<std::wstring> SubKeys(HKEY key) { return vz::SubKeyNames(key); }

// A record as the registry holds it now; false when it is no record (gone,
// or the mirror of a hardware port).
bool LoadRecord(const std::wstring& instanceId, Device& device)
{
    KeyHolder key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, RecordPath(instanceId).c_str(), 0, KEY_READ, &key.key) != ERROR_SUCCESS)
        return false;
    DWORD type = 0;
    std::vector<BYTE> data;
    // Finding the marker value means the key belongs to a hardware port. The caller's device is
    // still untouched at this point, as it is when the key does not open.
    if (ReadValue(key.key, kMirrorValue, type, data) == ERROR_SUCCESS)
        return false;
    device = Device{};
    device.instanceId = instanceId;
    // A missing or malformed class leaves the GUID zero and the record still loads.
    if (ReadValue(key.key, L"ClassGUID", type, data) == ERROR_SUCCESS && type == REG_SZ)
        ParseGuid(StringOf(data), device.classGuid);
    // Without a well-formed ConfigFlags value the device counts as present, the default in Device.
    if (ReadValue(key.key, L"ConfigFlags", type, data) == ERROR_SUCCESS && type == REG_DWORD && data.size() == 4) {
        DWORD flags = 0;
        std::memcpy(&flags, data.data(), 4);
        device.present = (flags & CONFIGFLAG_REMOVED) == 0;
    }
    return true;
}

std::vector<Device> ListRecords()
{
    std::vector<Device> records;
    KeyHolder enumKey;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEnumKey, 0, KEY_READ, &enumKey.key) != ERROR_SUCCESS)
        return records;
    // Records lie three levels down: enumerator, device, instance. A key that cannot be opened is
    // skipped, so one unreadable branch does not hide the others.
    for (const std::wstring& enumerator : SubKeys(enumKey.key)) {
        KeyHolder enumeratorKey;
        if (RegOpenKeyExW(enumKey.key, enumerator.c_str(), 0, KEY_READ, &enumeratorKey.key) != ERROR_SUCCESS)
            continue;
        for (const std::wstring& deviceName : SubKeys(enumeratorKey.key)) {
            KeyHolder deviceKey;
            if (RegOpenKeyExW(enumeratorKey.key, deviceName.c_str(), 0, KEY_READ, &deviceKey.key) != ERROR_SUCCESS)
                continue;
            for (const std::wstring& instance : SubKeys(deviceKey.key)) {
                Device device;
                if (LoadRecord(enumerator + L"\\" + deviceName + L"\\" + instance, device))
                    records.push_back(std::move(device));
            }
        }
    }
    return records;
}

// The port is copied whole, so later property reads reflect the scan that made this entry, not the
// present state of sysfs. The flags keep their defaults: present and registered.
Device HardwareDevice(const HardwarePort& port)
{
    Device device;
    device.hardware = true;
    device.instanceId = Widen(port.instanceId.c_str());
    device.classGuid = GUID_DEVCLASS_PORTS;
    device.port = port;
    return device;
}

// Every device of the root: hardware, then records.
std::vector<Device> ListDevices()
{
    std::vector<Device> all;
    for (const HardwarePort& port : ScanHardwarePorts())
        all.push_back(HardwareDevice(port));
    for (Device& record : ListRecords())
        all.push_back(std::move(record));
    return all;
}

// Takes the part before the first backslash: ROOT\PORTS\0000 gives ROOT. Without a backslash, find
// gives npos and the whole text is returned.
std::wstring EnumeratorOf(const std::wstring& instanceId) { return instanceId.substr(0, instanceId.find(L'\\')); }

// The COM port interface is the one interface known here. Every hardware entry offers it, and a
// record does when its class is Ports.
bool OffersInterface(const Device& device, const GUID& interfaceClass)
{
    return IsEqualGUID(interfaceClass, GUID_DEVINTERFACE_COMPORT) &&
           (device.hardware || IsEqualGUID(device.classGuid, GUID_DEVCLASS_PORTS));
}

// ---- properties -------------------------------------------------------------

struct Property {
    // For string types, data holds wchar_t text with its terminators; its size in bytes is what
    // callers are told they need.
    DWORD type = REG_NONE;
    std::vector<BYTE> data; // as the W functions give it
};

Property StringProperty(const std::wstring& text, DWORD type = REG_SZ)
{
    Property p;
    p.type = type;
    const auto* bytes = reinterpret_cast<const BYTE*>(text.c_str());
    // The added 1 takes in the string's terminator. A REG_MULTI_SZ needs one more NUL to end the
    // list, which the caller must put into the text itself.
    p.data.assign(bytes, bytes + (text.size() + 1) * sizeof(wchar_t));
    return p;
}

// The registry value that holds a property, and its type.
const wchar_t* PropertyValueName(DWORD property, DWORD& type)
{
    // Shared by reading and writing, so a property added below becomes both readable and writable
    // for records. An unlisted property gives a null name, which callers must test before using
    // the type.
    type = REG_SZ;
    switch (property) {
    case SPDRP_DEVICEDESC:
        return L"DeviceDesc";
    case SPDRP_HARDWAREID:
        type = REG_MULTI_SZ;
        return L"HardwareID";
    case SPDRP_COMPATIBLEIDS:
        type = REG_MULTI_SZ;
        return L"CompatibleIDs";
    case SPDRP_SERVICE:
        return L"Service";
    case SPDRP_CLASS:
        return L"Class";
    case SPDRP_CLASSGUID:
        return L"ClassGUID";
    case SPDRP_DRIVER:
        return L"Driver";
    case SPDRP_CONFIGFLAGS:
        type = REG_DWORD;
        return L"ConfigFlags";
    case SPDRP_MFG:
        return L"Mfg";
    case SPDRP_FRIENDLYNAME:
        return L"FriendlyName";
    case SPDRP_LOCATION_INFORMATION:
        return L"LocationInformation";
    case SPDRP_UPPERFILTERS:
        type = REG_MULTI_SZ;
        return L"UpperFilters";
    case SPDRP_LOWERFILTERS:
        type = REG_MULTI_SZ;
        return L"LowerFilters";
    default:
        return nullptr;
    }
}

DWORD HardwareProperty(const Device& device, DWORD property, Property& out)
{
    const HardwarePort& port = device.port;
    std::wstring text;
    switch (property) {
    case SPDRP_DEVICEDESC:
        text = Widen(port.description.c_str());
        break;
    case SPDRP_FRIENDLYNAME:
        text = Widen(port.description.c_str());
        // Port 3 with the description "Serial Port" reads "Serial Port (COM3)". Without an
        // assigned number the description stands alone.
        if (port.comNumber > 0)
            text += L" (COM" + std::to_wstring(port.comNumber) + L")";
        break;
    case SPDRP_HARDWAREID: {
        // The hardware ID is the instance ID without its last part: A\B\C gives A\B. The NUL added
        // on the next line ends the list, after the one StringProperty writes.
        std::wstring id = device.instanceId.substr(0, device.instanceId.rfind(L'\\'));
        out = StringProperty(id + std::wstring(1, L'\0'), REG_MULTI_SZ);
        return ERROR_SUCCESS;
    }
    case SPDRP_SERVICE:
        text = Widen(port.service.c_str());
        break;
    case SPDRP_CLASS:
        text = kPortsClassName;
        break;
    case SPDRP_CLASSGUID:
        text = GuidText(GUID_DEVCLASS_PORTS);
        break;
    case SPDRP_MFG:
        text = Widen(port.mfg.c_str());
        break;
    case SPDRP_CONFIGFLAGS: {
        // A port has no stored flags; zero says it is not marked as removed.
        DWORD flags = 0;
        out.type = REG_DWORD;
        out.data.assign(reinterpret_cast<BYTE*>(&flags), reinterpret_cast<BYTE*>(&flags) + 4);
        return ERROR_SUCCESS;
    }
    default:
        return ERROR_INVALID_DATA;
    }
    out = StringProperty(text);
    return ERROR_SUCCESS;
}

DWORD RecordProperty(const Device& device, DWORD property, Property& out)
{
    DWORD expected = 0;
    const wchar_t* name = PropertyValueName(property, expected);
    if (!name)
        return ERROR_INVALID_DATA;
    KeyHolder key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, RecordPath(device.instanceId).c_str(), 0, KEY_READ, &key.key) !=
        ERROR_SUCCESS)
        return static_cast<DWORD>(ERROR_NO_SUCH_DEVINST);
    // The type returned is the one stored in the registry, not the expected type from
    // PropertyValueName, which is not compared.
    DWORD status = ReadValue(key.key, name, out.type, out.data);
    // The device exists but lacks this property, so it must not look like a missing device; an
    // unopenable key above gives ERROR_NO_SUCH_DEVINST instead.
    if (status == ERROR_FILE_NOT_FOUND)
        return ERROR_INVALID_DATA;
    return status;
}

DWORD ReadProperty(const Device& device, DWORD property, Property& out)
{
    if (property >= SPDRP_MAXIMUM_PROPERTY)
        return static_cast<DWORD>(ERROR_INVALID_REG_PROPERTY);
    // Tested before the enumerator name, which could still be worked out from the cached ID, so a
    // removed device fails for every valid property.
    if (device.removed)
        return static_cast<DWORD>(ERROR_NO_SUCH_DEVINST);
    if (property == SPDRP_ENUMERATOR_NAME) {
        out = StringProperty(EnumeratorOf(device.instanceId));
        return ERROR_SUCCESS;
    }
    return device.hardware ? HardwareProperty(device, property, out) : RecordProperty(device, property, out);
}

// The A functions' form: string data in UTF-8, NULs kept where they are.
std::vector<BYTE> ToNarrow(const Property& p)
{
    // Numbers and binary data pass through unchanged, since converting them as text would alter
    // their bytes.
    if (p.type != REG_SZ && p.type != REG_EXPAND_SZ && p.type != REG_MULTI_SZ)
        return p.data;
    std::string text;
    const auto* chars = reinterpret_cast<const wchar_t*>(p.data.data());
    // Goes by the stored length and not by terminators, so the NULs between the strings of a list
    // survive. The result's byte count can differ from the wide one, which is why sizes are worked
    // out after conversion.
    for (std::size_t i = 0; i < p.data.size() / sizeof(wchar_t); ++i)
        EncodeUtf8(static_cast<char32_t>(chars[i]), text);
    return std::vector<BYTE>(text.begin(), text.end());
}

// ---- sets and their members ---------------------------------------------------

struct Member {
    // Keeps the set alive even if another thread destroys its handle during the call.
    std::shared_ptr<DeviceSet> set;
    // Declared after set on purpose of order: members are destroyed in reverse, so the mutex is
    // unlocked before the last reference can free it.
    std::unique_lock<std::mutex> guard;
    // Points into the set's vector, so it is valid while guard holds the lock.
    Device* device = nullptr;
};

// Finds the set and the device a caller's SP_DEVINFO_DATA names; the set's
// lock is held while MEMBER lives.
DWORD Resolve(HDEVINFO handle, const SP_DEVINFO_DATA* data, Member& member)
{
    member.set = Sets().Lookup(handle);
    if (!member.set)
        return ERROR_INVALID_HANDLE;
    // Checked before Reserved is read, because a structure of another size may not hold that
    // field.
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA))
        return ERROR_INVALID_USER_BUFFER;
    member.guard = std::unique_lock<std::mutex>(member.set->lock);
    // Positions start at 1, so a zeroed structure that no call has filled in is refused. Reserved
    // 3 names devices[2].
    std::size_t index = data->Reserved;
    if (index == 0 || index > member.set->devices.size())
        return ERROR_INVALID_PARAMETER;
    member.device = &member.set->devices[index - 1];
    return ERROR_SUCCESS;
}

// The caller must hold the set's lock and pass an index within the list. cbSize is left alone, as
// callers have already checked it. DevInst repeats the position, so it identifies a device within
// this set, not across sets.
void Describe(const DeviceSet& set, std::size_t index, SP_DEVINFO_DATA* data)
{
    data->ClassGuid = set.devices[index].classGuid;
    data->DevInst = static_cast<DWORD>(index + 1);
    data->Reserved = index + 1;
}

HDEVINFO MakeSet(const GUID* classGuid, const std::wstring& enumerator, DWORD flags)
{
    bool interfaces = (flags & DIGCF_DEVICEINTERFACE) != 0;
    bool allClasses = (flags & DIGCF_ALLCLASSES) != 0;
    // Without a class, DIGCF_ALLCLASSES must be given; the dereferences of classGuid below rely on
    // this check.
    if (!classGuid && !allClasses) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_shared<DeviceSet>();
    // With DIGCF_DEVICEINTERFACE the GUID names an interface and not a setup class, so it must not
    // become the set's class.
    if (!interfaces && !allClasses) {
        set->hasClass = true;
        set->classGuid = *classGuid;
    }
    for (Device& device : ListDevices()) {
        // The filters combine: a device must pass the presence, enumerator and class or interface
        // tests to get in. An empty enumerator filters nothing.
        if ((flags & DIGCF_PRESENT) && !device.present)
            continue;
        if (!enumerator.empty() && !SameText(EnumeratorOf(device.instanceId), enumerator))
            continue;
        if (interfaces) {
            // All classes with the interface flag means any interface, and COM ports are the one
            // kind OffersInterface accepts.
            if (!OffersInterface(device, allClasses ? GUID_DEVINTERFACE_COMPORT : *classGuid))
                continue;
        } else if (!allClasses && !IsEqualGUID(device.classGuid, *classGuid)) {
            continue;
        }
        set->devices.push_back(std::move(device));
    }
    return Sets().Insert(std::move(set));
}

std::wstring NextRootInstance(const std::wstring& deviceName)
{
    // Tries 0000, 0001 and so on, and returns the first ID whose key does not open. With 0000 and
    // 0001 taken, the result ends in 0002. Devices created but not yet registered count as taken,
    // since their keys exist from creation.
    for (unsigned n = 0;; ++n) {
        wchar_t number[16];
        std::swprintf(number, 16, L"%04u", n);
        std::wstring id = L"ROOT\\" + deviceName + L"\\" + number;
        KeyHolder key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, RecordPath(id).c_str(), 0, KEY_READ, &key.key) != ERROR_SUCCESS)
            return id;
    }
}

// Keeps a hardware port's "Device Parameters" in the registry, with the
// port's current COM name, so that it opens like a record's.
DWORD MirrorHardware(const Device& device)
{
    KeyHolder key;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, RecordPath(device.instanceId).c_str(), 0, nullptr, 0,
                                     KEY_ALL_ACCESS, nullptr, &key.key, nullptr);
    if (status != ERROR_SUCCESS)
        return static_cast<DWORD>(status);
    std::wstring path = Widen(device.port.sysfsPath.c_str());
    // The marker is written before the parameters key is created, so a failure further down still
    // leaves a key that LoadRecord recognises as a mirror.
    status = RegSetValueExW(key.key, kMirrorValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                            static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS)
        return static_cast<DWORD>(status);
    KeyHolder parameters;
    status = RegCreateKeyExW(key.key, kParametersKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &parameters.key, nullptr);
    if (status != ERROR_SUCCESS)
        return static_cast<DWORD>(status);
    // A port without a number must not keep a PortName from an earlier mirror. The delete result
    // is ignored because the value may not have been there.
    if (device.port.comNumber <= 0) {
        RegDeleteValueW(parameters.key, L"PortName");
        return ERROR_SUCCESS;
    }
    // Written at each mirroring, so a changed number replaces the old name: comNumber 5 gives
    // COM5.
    std::wstring name = L"COM" + std::to_wstring(device.port.comNumber);
    return static_cast<DWORD>(RegSetValueExW(parameters.key, L"PortName", 0, REG_SZ,
                                             reinterpret_cast<const BYTE*>(name.c_str()),
                                             static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t))));
}

// Serves both the W and A calls; they differ in the conversion to UTF-8. The Member holds the
// set's lock until the function returns, so the device cannot be removed through this set while
// its property is read.
BOOL GetProperty(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD property, PDWORD type, PBYTE buffer, DWORD size,
                 PDWORD required, bool wide)
{
    Member member;
    if (DWORD error = Resolve(set, data, member))
        return Fail(error);
    Property p;
    if (DWORD error = ReadProperty(*member.device, property, p))
        return Fail(error);
    std::vector<BYTE> bytes = wide ? p.data : ToNarrow(p);
    // Type and size are filled in before the buffer is judged. A caller can thus pass a null
    // buffer with size 0, get ERROR_INSUFFICIENT_BUFFER, allocate the required bytes and call
    // again.
    if (type)
        *type = p.type;
    if (required)
        *required = static_cast<DWORD>(bytes.size());
    if (!buffer && size != 0)
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (size < bytes.size())
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    // With no data, a null buffer of size 0 passes both checks above, so the copy has to be
    // skipped.
    if (!bytes.empty())
        std::memcpy(buffer, bytes.data(), bytes.size());
    return TRUE;
}

BOOL GetInstanceId(HDEVINFO set, PSP_DEVINFO_DATA data, void* out, DWORD chars, PDWORD required, bool wide)
{
    Member member;
    if (DWORD error = Resolve(set, data, member))
        return Fail(error);
    const std::wstring& id = member.device->instanceId;
    std::string narrow = Narrow(id.c_str());
    // Counts characters with the terminator, not bytes, for the wide form: ROOT\PORTS\0000 has 15
    // and needs 16. The narrow form counts UTF-8 bytes, which can be more than the wide count.
    DWORD needed = static_cast<DWORD>((wide ? id.size() : narrow.size()) + 1);
    if (required)
        *required = needed;
    // Nothing is copied unless the whole ID fits, and required has been set by then, so the size
    // can be asked for with a null buffer.
    if (!out || chars < needed)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    if (wide)
        std::memcpy(out, id.c_str(), needed * sizeof(wchar_t));
    else
        std::memcpy(out, narrow.c_str(), needed);
    return TRUE;
}

} // namespace
} // namespace vz::devices

using namespace vz::devices;

extern "C" {

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND, DWORD Flags)
{
    // A null enumerator becomes an empty string, which MakeSet takes as no filter.
    return MakeSet(ClassGuid, Enumerator ? Enumerator : L"", Flags);
}

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, LPCSTR Enumerator, HWND, DWORD Flags)
{
    return MakeSet(ClassGuid, Enumerator ? vz::Widen(Enumerator) : std::wstring(), Flags);
}

// Makes an empty set without listing any devices; they come in later by creating or opening them.
// A class given here binds the set, and no class leaves it open to all.
HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID* ClassGuid, HWND)
{
    auto set = std::make_shared<DeviceSet>();
    if (ClassGuid) {
        set->hasClass = true;
        set->classGuid = *ClassGuid;
    }
    return Sets().Insert(std::move(set));
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    // Taking the handle out of the table first makes new lookups fail; the lock below then waits
    // for a call that is still working on the set.
    auto set = Sets().Remove(DeviceInfoSet);
    if (!set)
        return Fail(ERROR_INVALID_HANDLE);
    std::lock_guard<std::mutex> guard(set->lock);
    // A device made in this set and never registered goes with it.
    for (const Device& device : set->devices) {
        // Registered devices keep their records, as the set is just a view of them. A removed one
        // is passed over, because its key may since have been created again by someone else.
        if (!device.registered && !device.removed)
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, RecordPath(device.instanceId).c_str());
    }
    return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData)
{
    auto set = Sets().Lookup(DeviceInfoSet);
    if (!set)
        return Fail(ERROR_INVALID_HANDLE);
    if (!DeviceInfoData || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    std::lock_guard<std::mutex> guard(set->lock);
    // ERROR_NO_MORE_ITEMS is how a caller's loop over increasing indexes learns to stop. Removed
    // devices still count here, so removing one inside such a loop does not shift the rest.
    if (MemberIndex >= set->devices.size())
        return Fail(ERROR_NO_MORE_ITEMS);
    Describe(*set, MemberIndex, DeviceInfoData);
    return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
    auto set = Sets().Lookup(DeviceInfoSet);
    if (!set)
        return Fail(ERROR_INVALID_HANDLE);
    if (!InterfaceClassGuid)
        return Fail(ERROR_INVALID_PARAMETER);
    if (!DeviceInterfaceData || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (DeviceInfoData && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    std::lock_guard<std::mutex> guard(set->lock);
    std::size_t first = 0, last = set->devices.size();
    // A given device narrows the search to its own position: Reserved 2 gives the range from 1 up
    // to but not including 2. Without one, the whole set is searched.
    if (DeviceInfoData) {
        if (DeviceInfoData->Reserved == 0 || DeviceInfoData->Reserved > set->devices.size())
            return Fail(ERROR_INVALID_PARAMETER);
        first = DeviceInfoData->Reserved - 1;
        last = first + 1;
    }
    DWORD seen = 0;
    for (std::size_t i = first; i < last; ++i) {
        const Device& device = set->devices[i];
        if (device.removed || !OffersInterface(device, *InterfaceClassGuid))
            continue;
        // MemberIndex counts matching devices, not positions. In a set of one other device
        // followed by two ports, index 1 passes over the first port and stops at i = 2, giving
        // Reserved 3. The counter moves on even when the index does not match yet.
        if (seen++ == MemberIndex) {
            DeviceInterfaceData->InterfaceClassGuid = *InterfaceClassGuid;
            // A record marked as removed in its ConfigFlags is still listed, but without the
            // active flag.
            DeviceInterfaceData->Flags = device.present ? SPINT_ACTIVE : 0;
            DeviceInterfaceData->Reserved = i + 1;
            return TRUE;
        }
    }
    return Fail(ERROR_NO_MORE_ITEMS);
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize)
{
    return GetProperty(DeviceInfoSet, DeviceInfoData, Property, PropertyRegDataType, PropertyBuffer,
                       PropertyBufferSize, RequiredSize, true);
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize)
{
    return GetProperty(DeviceInfoSet, DeviceInfoData, Property, PropertyRegDataType, PropertyBuffer,
                       PropertyBufferSize, RequiredSize, false);
}

BOOL WINAPI SetupDiSetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              const BYTE* PropertyBuffer, DWORD PropertyBufferSize)
{
    Member member;
    if (DWORD error = Resolve(DeviceInfoSet, DeviceInfoData, member))
        return Fail(error);
    DWORD type = 0;
    // The lookup also supplies the registry type, since the caller passes raw bytes without one.
    const wchar_t* name = PropertyValueName(Property, type);
    if (!name)
        return Fail(static_cast<DWORD>(ERROR_INVALID_REG_PROPERTY));
    Device& device = *member.device;
    if (device.removed)
        return Fail(static_cast<DWORD>(ERROR_NO_SUCH_DEVINST));
    // A port's properties come from the scan and not from a record, so there is nothing here to
    // write to.
    if (device.hardware)
        return Fail(ERROR_ACCESS_DENIED);
    // A null buffer is exempt because it asks for deletion. A non-null buffer with size 0 is
    // refused here, though the same call deletes a string property other than the class GUID.
    if (type == REG_DWORD && PropertyBuffer && PropertyBufferSize != sizeof(DWORD))
        return Fail(ERROR_INVALID_DATA);
    GUID newClass{};
    // Checked before the registry is touched, so a malformed GUID leaves both the stored value and
    // the cached class as they were.
    if (Property == SPDRP_CLASSGUID && PropertyBuffer &&
        !ParseGuid(StringOf(std::vector<BYTE>(PropertyBuffer, PropertyBuffer + PropertyBufferSize)), newClass))
        return Fail(ERROR_INVALID_DATA);
    KeyHolder key;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, RecordPath(device.instanceId).c_str(), 0, KEY_SET_VALUE,
                                   &key.key);
    if (status == ERROR_FILE_NOT_FOUND)
        return Fail(static_cast<DWORD>(ERROR_NO_SUCH_DEVINST));
    if (status != ERROR_SUCCESS)
        return Fail(static_cast<DWORD>(status));
    // No data removes the property.
    if (!PropertyBuffer || PropertyBufferSize == 0)
        status = RegDeleteValueW(key.key, name);
    else
        status = RegSetValueExW(key.key, name, 0, type, PropertyBuffer, PropertyBufferSize);
    // Deleting a property that was not there already has the wanted result.
    if (status == ERROR_FILE_NOT_FOUND)
        status = ERROR_SUCCESS;
    if (status != ERROR_SUCCESS)
        return Fail(static_cast<DWORD>(status));
    // The cached class must follow the registry, because Describe and OffersInterface read the
    // copy. After a deletion newClass is still zero, as LoadRecord would give for a record without
    // a class.
    if (Property == SPDRP_CLASSGUID)
        device.classGuid = newClass;
    if (Property == SPDRP_CONFIGFLAGS) {
        DWORD flags = 0;
        // With the flags deleted, the zero default makes the device present, in line with
        // LoadRecord.
        if (PropertyBuffer)
            std::memcpy(&flags, PropertyBuffer, sizeof(flags));
        device.present = (flags & CONFIGFLAG_REMOVED) == 0;
    }
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        PWSTR DeviceInstanceId, DWORD DeviceInstanceIdSize, PDWORD RequiredSize)
{
    return GetInstanceId(DeviceInfoSet, DeviceInfoData, DeviceInstanceId, DeviceInstanceIdSize, RequiredSize, true);
}

BOOL WINAPI SetupDiGetDeviceInstanceIdA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        LPSTR DeviceInstanceId, DWORD DeviceInstanceIdSize, PDWORD RequiredSize)
{
    return GetInstanceId(DeviceInfoSet, DeviceInfoData, DeviceInstanceId, DeviceInstanceIdSize, RequiredSize, false);
}

HKEY WINAPI SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope, DWORD,
                                 DWORD KeyType, REGSAM samDesired)
{
    Member member;
    if (DWORD error = Resolve(DeviceInfoSet, DeviceInfoData, member))
        return FailKey(error);
    // Both scopes are accepted and lead to the same key, as Scope is not used further on.
    if (Scope != DICS_FLAG_GLOBAL && Scope != DICS_FLAG_CONFIGSPECIFIC)
        return FailKey(ERROR_INVALID_FLAGS);
    if (KeyType == DIREG_DRV)
        return FailKey(static_cast<DWORD>(ERROR_KEY_DOES_NOT_EXIST));
    if (KeyType != DIREG_DEV)
        return FailKey(ERROR_INVALID_FLAGS);
    const Device& device = *member.device;
    if (device.removed)
        return FailKey(static_cast<DWORD>(ERROR_NO_SUCH_DEVINST));
    // The port's key is created or refreshed before it is opened, so the caller sees the current
    // PortName. This writes to the registry even when the caller asks for read access.
    if (device.hardware) {
        if (DWORD error = MirrorHardware(device))
            return FailKey(error);
    }
    HKEY key = nullptr;
    std::wstring path = RecordPath(device.instanceId) + L"\\" + kParametersKey;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, samDesired, &key);
    // A record has no parameters key until one is created, and that case has its own error so that
    // callers can go on to create it.
    if (status == ERROR_FILE_NOT_FOUND)
        return FailKey(static_cast<DWORD>(ERROR_KEY_DOES_NOT_EXIST));
    if (status != ERROR_SUCCESS)
        return FailKey(static_cast<DWORD>(status));
    // The open key passes to the caller, who has to close it; it does not depend on the set
    // staying alive.
    return key;
}

HKEY WINAPI SetupDiCreateDevRegKeyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope, DWORD,
                                    DWORD KeyType, HINF, PCWSTR)
{
    Member member;
    if (DWORD error = Resolve(DeviceInfoSet, DeviceInfoData, member))
        return FailKey(error);
    // Driver keys cannot be created here, and the refusal comes before the device's own state is
    // looked at.
    if ((Scope != DICS_FLAG_GLOBAL && Scope != DICS_FLAG_CONFIGSPECIFIC) || KeyType != DIREG_DEV)
        return FailKey(ERROR_INVALID_FLAGS);
    const Device& device = *member.device;
    if (device.removed)
        return FailKey(static_cast<DWORD>(ERROR_NO_SUCH_DEVINST));
    if (device.hardware)
        return FailKey(ERROR_ACCESS_DENIED);
    // As on Windows: a device gets its keys once it is registered.
    if (!device.registered)
        return FailKey(static_cast<DWORD>(ERROR_DEVINFO_NOT_REGISTERED));
    HKEY key = nullptr;
    std::wstring path = RecordPath(device.instanceId) + L"\\" + kParametersKey;
    // Opens the key if it is already there, so repeated calls succeed and keep the values. The
    // creation options and the INF arguments are not used.
    LSTATUS status =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS)
        return FailKey(static_cast<DWORD>(status));
    return key;
}

BOOL WINAPI SetupDiCreateDeviceInfoW(HDEVINFO DeviceInfoSet, PCWSTR DeviceName, const GUID* ClassGuid,
                                     PCWSTR DeviceDescription, HWND, DWORD CreationFlags,
                                     PSP_DEVINFO_DATA DeviceInfoData)
{
    auto set = Sets().Lookup(DeviceInfoSet);
    if (!set)
        return Fail(ERROR_INVALID_HANDLE);
    if (!DeviceName || !*DeviceName || !ClassGuid)
        return Fail(ERROR_INVALID_PARAMETER);
    if (DeviceInfoData && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    std::lock_guard<std::mutex> guard(set->lock);
    // Tested before any key is created, so a mismatch leaves no trace in the registry.
    if (set->hasClass && !IsEqualGUID(set->classGuid, *ClassGuid))
        return Fail(static_cast<DWORD>(ERROR_CLASS_MISMATCH));
    // IDs made here are stored in upper case, though lookups within a set ignore case through
    // SameText.
    std::wstring name = Upper(DeviceName);
    std::wstring id;
    if (CreationFlags & DICD_GENERATE_ID) {
        // A generated ID has the form ROOT\name\number, and a backslash in the name would add a
        // level that ListRecords does not expect.
        if (name.find(L'\\') != std::wstring::npos)
            return Fail(static_cast<DWORD>(ERROR_INVALID_DEVINST_NAME));
        id = NextRootInstance(name);
    } else {
        // A whole instance ID: enumerator\device\instance.
        if (std::count(name.begin(), name.end(), L'\\') != 2 || name.front() == L'\\' || name.back() == L'\\' ||
            name.find(L"\\\\") != std::wstring::npos)
            return Fail(static_cast<DWORD>(ERROR_INVALID_DEVINST_NAME));
        KeyHolder existing;
        // Any key at this path blocks creation, including a hardware port's mirror, so a record
        // cannot take over a port's ID.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, RecordPath(name).c_str(), 0, KEY_READ, &existing.key) == ERROR_SUCCESS)
            return Fail(static_cast<DWORD>(ERROR_DEVINST_ALREADY_EXISTS));
        id = name;
    }
    KeyHolder key;
    // The key is made now and not at registration, so properties can be set on the device straight
    // away and the next generated ID moves on to another number.
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, RecordPath(id).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                     nullptr, &key.key, nullptr);
    if (status != ERROR_SUCCESS)
        return Fail(static_cast<DWORD>(status));
    auto setString = [&](const wchar_t* value, const std::wstring& text) {
        return RegSetValueExW(key.key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                              static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    };
    status = setString(L"ClassGUID", GuidText(*ClassGuid));
    // Each step runs if the one before it succeeded, so status holds the first error. The class
    // name is written for Ports alone, the class whose name is known here.
    if (status == ERROR_SUCCESS && IsEqualGUID(*ClassGuid, GUID_DEVCLASS_PORTS))
        status = setString(L"Class", kPortsClassName);
    if (status == ERROR_SUCCESS && DeviceDescription)
        status = setString(L"DeviceDesc", DeviceDescription);
    // Undoes the partly written record, which would otherwise show up in later listings.
    if (status != ERROR_SUCCESS) {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, RecordPath(id).c_str());
        return Fail(static_cast<DWORD>(status));
    }
    Device device;
    device.instanceId = id;
    device.classGuid = *ClassGuid;
    // Until registration, SetupDiCreateDevRegKeyW refuses this device and destroying the set
    // deletes its key.
    device.registered = false;
    set->devices.push_back(std::move(device));
    if (DeviceInfoData)
        Describe(*set, set->devices.size() - 1, DeviceInfoData);
    return TRUE;
}

BOOL WINAPI SetupDiOpenDeviceInfoW(HDEVINFO DeviceInfoSet, PCWSTR DeviceInstanceId, HWND, DWORD,
                                   PSP_DEVINFO_DATA DeviceInfoData)
{
    auto set = Sets().Lookup(DeviceInfoSet);
    if (!set)
        return Fail(ERROR_INVALID_HANDLE);
    if (!DeviceInstanceId)
        return Fail(ERROR_INVALID_PARAMETER);
    if (DeviceInfoData && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    std::lock_guard<std::mutex> guard(set->lock);
    // A device already in the set is answered with its existing position and not added twice.
    // Removed entries are passed over, so an ID that has been created again can be opened as a new
    // entry.
    for (std::size_t i = 0; i < set->devices.size(); ++i) {
        if (!set->devices[i].removed && SameText(set->devices[i].instanceId, DeviceInstanceId)) {
            if (DeviceInfoData)
                Describe(*set, i, DeviceInfoData);
            return TRUE;
        }
    }
    Device found;
    bool haveOne = false;
    for (const HardwarePort& port : ScanHardwarePorts()) {
        if (SameText(vz::Widen(port.instanceId.c_str()), DeviceInstanceId)) {
            found = HardwareDevice(port);
            haveOne = true;
        }
    }
    // Hardware is tried first; a port's mirror key would not help, since LoadRecord rejects it. An
    // ID that is neither a scanned port nor a record has no device.
    if (!haveOne && !LoadRecord(DeviceInstanceId, found))
        return Fail(static_cast<DWORD>(ERROR_NO_SUCH_DEVINST));
    // The class is known once the device is found, so this check comes late, but still before the
    // set is changed.
    if (set->hasClass && !IsEqualGUID(set->classGuid, found.classGuid))
        return Fail(static_cast<DWORD>(ERROR_CLASS_MISMATCH));
    set->devices.push_back(std::move(found));
    if (DeviceInfoData)
        Describe(*set, set->devices.size() - 1, DeviceInfoData);
    return TRUE;
}

BOOL WINAPI SetupDiRegisterDeviceInfo(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD, PSP_DETSIG_CMPPROC,
                                      PVOID, PSP_DEVINFO_DATA)
{
    Member member;
    if (DWORD error = Resolve(DeviceInfoSet, DeviceInfoData, member))
        return Fail(error);
    if (member.device->removed)
        return Fail(static_cast<DWORD>(ERROR_NO_SUCH_DEVINST));
    // Nothing is written to the registry, since the record has existed since creation. The flag
    // keeps the record when the set is destroyed and lets SetupDiCreateDevRegKeyW work.
    member.device->registered = true;
    return TRUE;
}

BOOL WINAPI SetupDiRemoveDevice(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData)
{
    Member member;
    if (DWORD error = Resolve(DeviceInfoSet, DeviceInfoData, member))
        return Fail(error);
    Device& device = *member.device;
    if (device.removed)
        return Fail(static_cast<DWORD>(ERROR_NO_SUCH_DEVINST));
    if (device.hardware)
        return Fail(ERROR_ACCESS_DENIED);
    // A record that has already gone counts as removed, so the call can still bring the set in
    // line with the registry.
    LSTATUS status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, RecordPath(device.instanceId).c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
        return Fail(static_cast<DWORD>(status));
    // The device's key goes with its last instance (a key with subkeys stays).
    std::wstring deviceKey = device.instanceId.substr(0, device.instanceId.rfind(L'\\'));
    // ROOT\PORTS\0000 leads to ROOT\PORTS. The result is ignored, because failing on a key that
    // still has instances is the expected outcome.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, RecordPath(deviceKey).c_str());
    // Set after the registry deletion, so a failed delete leaves the device usable in this set.
    // Other sets that list the same record keep their own copy and are not told.
    device.removed = true;
    return TRUE;
}

} // extern "C"
