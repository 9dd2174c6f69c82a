/*
 * Fills a list box with the computer's COM ports from a SetupAPI device walk, keeping each port
 * number as its line's item data. Refresh empties and rebuilds the list, taking names from the two
 * helpers; OnDeviceChange runs it again when a COM port comes or goes. m_wPortToSelect carries the
 * wanted port from Refresh to AddPort, which selects the matching line.
 */
#include "ComPortList.h"

#include <cstring>
#include <string>

namespace {

// A string property of the device, or false when it has none or it is not
// a string.
bool FriendlyName(HDEVINFO hDevInfo, SP_DEVINFO_DATA& devInfo, char (&name)[1024])
{
    DWORD dwType = 0;
    // Zeroing the buffer and offering one byte less than its size keeps the text terminated even
    // when the stored string is not.
    std::memset(name, 0, sizeof name);
    if (!SetupDiGetDeviceRegistryPropertyA(hDevInfo, &devInfo, SPDRP_FRIENDLYNAME, &dwType,
                                           reinterpret_cast<PBYTE>(name), sizeof name - 1, nullptr) ||
        dwType != REG_SZ)
        return false;
    return true;
}

// On failure PORT stays as it was, so the caller can fill it another way.
bool PortName(HDEVINFO hDevInfo, SP_DEVINFO_DATA& devInfo, std::string& port)
{
    HKEY hKey = SetupDiOpenDevRegKey(hDevInfo, &devInfo, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (hKey == nullptr || hKey == INVALID_HANDLE_VALUE)
        return false;
    char value[256] = {};
    DWORD dwType = 0, cb = sizeof value - 1;
    const bool ok =
        RegQueryValueExA(hKey, "PortName", nullptr, &dwType, reinterpret_cast<LPBYTE>(value), &cb) == ERROR_SUCCESS &&
        dwType == REG_SZ;
    RegCloseKey(hKey);
    if (ok)
        port = value;
    return ok;
}

} // namespace

void CComPortList::AddPort(const char* pszFriendlyName, int nPort)
{
    // A sorted list box may insert the line anywhere, so the returned index is the one to use.
    const int nIndex = AddString(pszFriendlyName);
    SetItemData(nIndex, static_cast<DWORD_PTR>(nPort));
    if (nPort == m_wPortToSelect)
        SetCurSel(nIndex);
}

WORD CComPortList::GetSelectedPort() const
{
    const int nSel = GetCurSel();
    return nSel == LB_ERR ? 0 : static_cast<WORD>(GetItemData(nSel));
}

BOOL CComPortList::Refresh(int nPortToSelect)
{
    // Must come before ResetContent, which drops the selection that GetSelectedPort reads.
    m_wPortToSelect = nPortToSelect < 0 ? GetSelectedPort() : static_cast<WORD>(nPortToSelect);
    ResetContent();
    if (m_bShowNone) {
        const int nIndex = AddString(m_strNone.c_str());
        SetItemData(nIndex, 0);
    }

    DWORD dwFlags = DIGCF_DEVICEINTERFACE;
    if (m_bPresentOnly)
        dwFlags |= DIGCF_PRESENT;
    HDEVINFO hDevInfo = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_COMPORT, nullptr, nullptr, dwFlags);
    if (hDevInfo == INVALID_HANDLE_VALUE)
        return FALSE;
    BOOL bOk = TRUE;
    for (DWORD i = 0;; ++i) {
        SP_DEVINFO_DATA devInfo{};
        devInfo.cbSize = sizeof devInfo;
        if (!SetupDiEnumDeviceInfo(hDevInfo, i, &devInfo)) {
            // Running out of devices is the normal end; another error returns FALSE but keeps the
            // lines already added.
            bOk = GetLastError() == ERROR_NO_MORE_ITEMS;
            break;
        }
        char name[1024];
        if (!FriendlyName(hDevInfo, devInfo, name))
            continue;
        std::string port;
        if (!PortName(hDevInfo, devInfo, port)) {
            // A friendly name such as "USB Serial Port (COM12)" still names it.
            const char* open = std::strstr(name, "(COM");
            const char* close = open ? std::strchr(open, ')') : nullptr;
            // "USB Serial Port (COM12)" gives "COM12", without the brackets.
            if (close)
                port.assign(open + 1, close);
        }
        // The platform's rule, as for the ports the library finds.
        const unsigned uPort = vz::ComPortNumber(port);
        // GetSelectedPort narrows to a WORD, where 65536 would turn into 0, the value for no port.
        if (uPort > 0 && uPort <= 0xFFFF)
            AddPort(name, static_cast<int>(uPort));
    }
    SetupDiDestroyDeviceInfoList(hDevInfo);
    // Without the no-port line, two or more ports stay unselected.
    if (bOk && GetCurSel() == LB_ERR && (m_bShowNone || GetCount() == 1))
        SetCurSel(0);
    return bOk;
}

void CComPortList::OnDeviceChange(UINT nEventType, DWORD_PTR dwData)
{
    if ((nEventType != DBT_DEVICEARRIVAL && nEventType != DBT_DEVICEREMOVECOMPLETE) || dwData == 0)
        return;
    const auto* pHdr = reinterpret_cast<const DEV_BROADCAST_HDR*>(dwData);
    // Only a port event has the name field that the cast below relies on.
    if (pHdr->dbch_devicetype != DBT_DEVTYP_PORT)
        return;
    const char* pszName = reinterpret_cast<const DEV_BROADCAST_PORT_A*>(pHdr)->dbcp_name;
    if (std::strncmp(pszName, "\\\\.\\", 4) == 0)
        pszName += 4;
    // The system may send the name in any case; the rule allows it.
    if (vz::ComPortNumber(pszName) > 0)
        Refresh(-1);
}
