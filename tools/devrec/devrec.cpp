/*
 * Translates between plain Record values and the device installer's database of Ports class
 * devices. Add builds a device in a temporary device set, registers it and then stores its port
 * name in the hardware key; List reads the same properties back, and Remove opens a device by the
 * instance ID that the other two supply. Each function creates and destroys its own device set, so
 * no state is shared between calls. Errors travel through the thread's last error value, which is
 * saved before cleanup calls can change it.
 */
#include "devrec.h"

namespace vz::devrec {
namespace {

// An empty text counts as success and leaves the property unset. The size is in bytes and includes
// the terminator: "Serial" is passed as 7 * sizeof(WCHAR).
bool SetString(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property, const std::wstring& text)
{
    if (text.empty())
        return true;
    return SetupDiSetDeviceRegistryPropertyW(set, &device, property, reinterpret_cast<const BYTE*>(text.c_str()),
                                             static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))) != FALSE;
}

// Gives an empty string when the property is missing, is not a REG_SZ or does not fit the 512
// characters, so List cannot tell these cases apart.
std::wstring GetString(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property)
{
    WCHAR text[512];
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<BYTE*>(text),
                                           sizeof(text), nullptr) ||
        type != REG_SZ)
        return {};
    return text;
}

// Returns false so that callers can write "return Failed(error)". It must run before another call
// changes the last error; ERROR may be null.
bool Failed(DWORD* error)
{
    if (error)
        *error = GetLastError();
    return false;
}

} // namespace

Record CardPort(int comNumber, const std::wstring& name)
{
    Record record;
    std::wstring port = L"COM" + std::to_wstring(comNumber);
    record.friendlyName = name + L" (" + port + L")";
    record.portName = port;
    record.description = name;
    return record;
}

bool Add(Record& record, const std::wstring& deviceName, DWORD* error)
{
    std::wstring description = record.description;
    // "Foo (COM7)" gives "Foo". If " (COM" does not occur, find returns npos and substr takes the
    // whole name.
    if (description.empty())
        description = record.friendlyName.substr(0, record.friendlyName.find(L" (COM"));
    HDEVINFO set = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_PORTS, nullptr);
    if (set == INVALID_HANDLE_VALUE)
        return Failed(error);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    // DICD_GENERATE_ID makes the installer append a free instance number to deviceName, so
    // repeated calls with one name give separate devices. The && chain stops at the first failure,
    // leaving that call's error as the last error.
    bool ok = SetupDiCreateDeviceInfoW(set, deviceName.c_str(), &GUID_DEVCLASS_PORTS,
                                       description.empty() ? nullptr : description.c_str(), nullptr,
                                       DICD_GENERATE_ID, &device) &&
              SetString(set, device, SPDRP_FRIENDLYNAME, record.friendlyName) &&
              SetString(set, device, SPDRP_SERVICE, record.service) && SetString(set, device, SPDRP_MFG, record.mfg);
    // An absent device is an ordinary record carrying the removed flag, which List turns back into
    // present = false.
    if (ok && !record.present) {
        DWORD flags = CONFIGFLAG_REMOVED;
        ok = SetupDiSetDeviceRegistryPropertyW(set, &device, SPDRP_CONFIGFLAGS, reinterpret_cast<const BYTE*>(&flags),
                                               sizeof(flags));
    }
    ok = ok && SetupDiRegisterDeviceInfo(set, &device, 0, nullptr, nullptr, nullptr);
    // The hardware key comes after registration.
    if (ok && !record.portName.empty()) {
        HKEY key = SetupDiCreateDevRegKeyW(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
        // Failure is reported as INVALID_HANDLE_VALUE, not as a null key.
        ok = key != reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
        if (ok) {
            LSTATUS status = RegSetValueExW(key, L"PortName", 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>(record.portName.c_str()),
                                            static_cast<DWORD>((record.portName.size() + 1) * sizeof(WCHAR)));
            RegCloseKey(key);
            if (status != ERROR_SUCCESS) {
                // Registry calls return their status and do not set the last error; storing it
                // here lets the common failure path below pick it up.
                SetLastError(static_cast<DWORD>(status));
                ok = false;
            }
        }
    }
    WCHAR id[256];
    if (ok && SetupDiGetDeviceInstanceIdW(set, &device, id, 256, nullptr))
        record.instanceId = id;
    // Taken now because removing the device and destroying the set may overwrite it.
    DWORD failure = GetLastError();
    // A device that was made but not registered goes with the set; one
    // registered but left without its port name is removed.
    if (!ok && SetupDiRemoveDevice(set, &device))
        record.instanceId.clear();
    SetupDiDestroyDeviceInfoList(set);
    if (!ok) {
        SetLastError(failure);
        return Failed(error);
    }
    return true;
}

bool Remove(const std::wstring& instanceId, DWORD* error)
{
    // A set without a class accepts a device of any class, so the instance ID alone decides what
    // is opened.
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (set == INVALID_HANDLE_VALUE)
        return Failed(error);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    bool ok = SetupDiOpenDeviceInfoW(set, instanceId.c_str(), nullptr, 0, &device) &&
              SetupDiRemoveDevice(set, &device);
    DWORD failure = GetLastError();
    SetupDiDestroyDeviceInfoList(set);
    if (!ok) {
        SetLastError(failure);
        return Failed(error);
    }
    return true;
}

std::vector<Record> List(bool presentOnly)
{
    std::vector<Record> records;
    // Without DIGCF_PRESENT the set also holds devices that are not present. If the set cannot be
    // made the result is an empty list, the same as for no ports.
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, presentOnly ? DIGCF_PRESENT : 0);
    if (set == INVALID_HANDLE_VALUE)
        return records;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        Record record;
        WCHAR id[256];
        if (SetupDiGetDeviceInstanceIdW(set, &device, id, 256, nullptr))
            record.instanceId = id;
        record.friendlyName = GetString(set, device, SPDRP_FRIENDLYNAME);
        record.service = GetString(set, device, SPDRP_SERVICE);
        record.mfg = GetString(set, device, SPDRP_MFG);
        record.description = GetString(set, device, SPDRP_DEVICEDESC);
        DWORD flags = 0;
        // If the flags cannot be read, present keeps its default of true.
        if (SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_CONFIGFLAGS, nullptr, reinterpret_cast<BYTE*>(&flags),
                                              sizeof(flags), nullptr))
            record.present = (flags & CONFIGFLAG_REMOVED) == 0;
        HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key != reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) {
            WCHAR port[64];
            // size goes in as the buffer's size in bytes. A missing key, a missing value or a
            // value of another type leaves portName empty.
            DWORD type = 0, size = sizeof(port);
            if (RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(port), &size) ==
                    ERROR_SUCCESS &&
                type == REG_SZ)
                record.portName = port;
            RegCloseKey(key);
        }
        records.push_back(std::move(record));
    }
    SetupDiDestroyDeviceInfoList(set);
    return records;
}

} // namespace vz::devrec
