// The COM ports the device installer knows, watched for arrivals and
// removals so that a backend can tell its windows as Windows does.
#include "vzafxbackend.h"

#include <cstddef>
#include <cstring>

namespace vzafx {
namespace {

// "COM<n>" from the device's PortName, or from a friendly name such as
// "USB Serial Port (COM12)"; empty when the device is not a COM port.
std::string ComPortOf(HDEVINFO hDevInfo, SP_DEVINFO_DATA& devInfo)
{
    std::string port;
    HKEY hKey = SetupDiOpenDevRegKey(hDevInfo, &devInfo, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (hKey != nullptr && hKey != INVALID_HANDLE_VALUE) {
        char value[256] = {};
        DWORD dwType = 0, cb = sizeof value - 1;
        if (RegQueryValueExA(hKey, "PortName", nullptr, &dwType, reinterpret_cast<LPBYTE>(value), &cb) ==
                ERROR_SUCCESS &&
            dwType == REG_SZ)
            port = value;
        RegCloseKey(hKey);
    }
    if (port.empty()) {
        char name[1024] = {};
        DWORD dwType = 0;
        if (SetupDiGetDeviceRegistryPropertyA(hDevInfo, &devInfo, SPDRP_FRIENDLYNAME, &dwType,
                                              reinterpret_cast<PBYTE>(name), sizeof name - 1, nullptr) &&
            dwType == REG_SZ) {
            const char* open = std::strstr(name, "(COM");
            const char* close = open ? std::strchr(open, ')') : nullptr;
            if (close)
                port.assign(open + 1, close);
        }
    }
    for (char& c : port)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    const bool numbered = port.size() > 3 && port.compare(0, 3, "COM") == 0 && port[3] >= '1' && port[3] <= '9';
    return numbered ? port : std::string();
}

} // namespace

bool PortWatch::Scan(std::set<std::string>& ports)
{
    HDEVINFO hDevInfo =
        SetupDiGetClassDevsA(&GUID_DEVINTERFACE_COMPORT, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (hDevInfo == INVALID_HANDLE_VALUE)
        return false;
    bool complete = true;
    for (DWORD i = 0;; ++i) {
        SP_DEVINFO_DATA devInfo{};
        devInfo.cbSize = sizeof devInfo;
        if (!SetupDiEnumDeviceInfo(hDevInfo, i, &devInfo)) {
            complete = GetLastError() == ERROR_NO_MORE_ITEMS;
            break;
        }
        std::string port = ComPortOf(hDevInfo, devInfo);
        if (!port.empty())
            ports.insert(port);
    }
    SetupDiDestroyDeviceInfoList(hDevInfo);
    return complete;
}

void PortWatch::Prime()
{
    std::set<std::string> now;
    m_primed = Scan(now);
    if (m_primed)
        m_ports = std::move(now);
}

void PortWatch::Deliver(Backend& backend, const std::vector<HWND>& windows)
{
    std::set<std::string> now;
    // A scan that fails part way would look like removals: wait for a whole one.
    if (!Scan(now))
        return;
    if (!m_primed) {
        m_ports = std::move(now);
        m_primed = true;
        return;
    }
    std::vector<std::pair<UINT, std::string>> changes;
    for (const std::string& port : m_ports) {
        if (!now.count(port))
            changes.emplace_back(DBT_DEVICEREMOVECOMPLETE, port);
    }
    for (const std::string& port : now) {
        if (!m_ports.count(port))
            changes.emplace_back(DBT_DEVICEARRIVAL, port);
    }
    m_ports = std::move(now);
    for (const auto& change : changes) {
        // The port's record as Windows broadcasts it: the header, then the
        // name in place of the one-character array.
        union {
            DEV_BROADCAST_PORT_A port;
            char bytes[offsetof(DEV_BROADCAST_PORT_A, dbcp_name) + 64];
        } record;
        std::memset(&record, 0, sizeof record);
        record.port.dbcp_size = static_cast<DWORD>(offsetof(DEV_BROADCAST_PORT_A, dbcp_name) + change.second.size() + 1);
        record.port.dbcp_devicetype = DBT_DEVTYP_PORT;
        std::strncpy(record.bytes + offsetof(DEV_BROADCAST_PORT_A, dbcp_name), change.second.c_str(), 63);
        for (HWND hWnd : windows)
            backend.SendMessage(hWnd, WM_DEVICECHANGE, change.first, reinterpret_cast<LPARAM>(&record));
    }
}

} // namespace vzafx
