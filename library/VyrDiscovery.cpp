// Card port discovery.
#include "VyrDiscovery.h"

#include <cstring>
#include <cwchar>

namespace {

// Finds a card's serial ports among the devices Windows knows and keeps them in one process-wide
// list. EnumerateCardPorts walks the devices, reads each one's properties into a reused entry,
// derives the COM number from the port name and offers the entry to AddCardPort, which filters and
// copies it. Enumeration only appends, so ClearCardPortList has to run first when earlier results
// should not remain.
CARD_PORT_LIST g_cardPorts;

// One device's property reads, in a buffer one character longer than the
// field so that a text that fills the field is still terminated.
constexpr DWORD kPropertyBytes = (VYR_PORT_TEXT_CHARS) * sizeof(WCHAR);

// Takes a count, so the source needs no terminator and may be part of a longer text. Anything past
// 511 characters is cut.
void CopyField(WCHAR* pField, const WCHAR* pText, size_t chars)
{
    if (chars > VYR_PORT_TEXT_CHARS - 1)
        chars = VYR_PORT_TEXT_CHARS - 1;
    std::wmemcpy(pField, pText, chars);
    pField[chars] = L'\0';
}

// "PortName" from the device's hardware key. TRUE when the value was read.
BOOL ReadPortName(HDEVINFO hDevInfo, PSP_DEVINFO_DATA pDevice, WCHAR* pField)
{
    HKEY hKey = SetupDiOpenDevRegKey(hDevInfo, pDevice, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    // This call reports failure as INVALID_HANDLE_VALUE, so a test for null would miss it.
    if (hKey == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE))
        return FALSE;
    WCHAR buffer[VYR_PORT_TEXT_CHARS + 1] = {};
    DWORD type = 0;
    // Offers 1024 of the buffer's 1026 bytes. Registry text may come without a terminator, and the
    // last zeroed character then ends it. A longer value fails the query.
    DWORD size = kPropertyBytes;
    LONG status = RegQueryValueExW(hKey, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(hKey);
    if (status != ERROR_SUCCESS)
        return FALSE;
    // A value of another type still counts as read but leaves the field empty, which later gives
    // port number 0.
    if (type == REG_SZ)
        CopyField(pField, buffer, std::wcslen(buffer));
    return TRUE;
}

} // namespace

CARD_PORT_LIST& CardPortList() { return g_cardPorts; }

void ClearCardPortList()
{
    g_cardPorts.count = 0;
    for (PORT_ENTRY& entry : g_cardPorts.entries)
        entry.portNumber = 0;
}

BOOL ReadDeviceProperty(HDEVINFO hDevInfo, PSP_DEVINFO_DATA pDevice, DWORD dwProperty, WCHAR* pField)
{
    WCHAR buffer[VYR_PORT_TEXT_CHARS + 1] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(hDevInfo, pDevice, dwProperty, &type, reinterpret_cast<BYTE*>(buffer),
                                           kPropertyBytes, nullptr))
        return FALSE;
    if (type == REG_SZ)
        CopyField(pField, buffer, std::wcslen(buffer));
    return TRUE;
}

void AddCardPort(const PORT_ENTRY* pEntry, BOOL bSerialServiceOnly)
{
    // Drops -1 (no port name) and 0 (no usable number). It has to precede the mask test, since -1
    // has all bits set.
    if (pEntry->portNumber <= 0)
        return;
    if (bSerialServiceOnly && (pEntry->portNumber & VYR_PORT_NOT_SERIAL_SERVICE))
        return;
    if (!std::wcsstr(pEntry->friendlyName, L"Pericom Serial Port Device") &&
        !std::wcsstr(pEntry->friendlyName, L"Vantrel Serial Port Device"))
        return;
    // With 29 entries held, further ports are dropped, and the walk's result does not show it.
    if (g_cardPorts.count < VYR_MAX_CARD_PORTS)
        g_cardPorts.entries[g_cardPorts.count++] = *pEntry;
}

BOOL EnumerateCardPorts(DWORD dwRequest, BOOL bSerialServiceOnly)
{
    DWORD flags = DIGCF_ALLCLASSES;
    if (!(dwRequest & VYR_PORT_NOT_PRESENT_TOO))
        flags |= DIGCF_PRESENT;
    HDEVINFO hDevInfo = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, flags);
    if (hDevInfo == INVALID_HANDLE_VALUE)
        return FALSE;

    // Large on the stack (seven fields of 512 characters): kept static, as
    // only the serial event thread enumerates.
    static PORT_ENTRY entry;
    BOOL bWalkedAll = FALSE;
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA device;
        std::memset(&device, 0, sizeof(device));
        device.cbSize = sizeof(device);
        if (!SetupDiEnumDeviceInfo(hDevInfo, index, &device)) {
            bWalkedAll = GetLastError() == ERROR_NO_MORE_ITEMS;
            break;
        }
        std::memset(&entry, 0, sizeof(entry));
        entry.flags = 0;
        entry.portNumber = -1;

        // Every property is read; a flag says it was asked for and read.
        struct {
            DWORD property;
            DWORD bit;
            WCHAR* field;
        } const reads[] = {
            {SPDRP_FRIENDLYNAME, VYR_PORT_FRIENDLY_NAME, entry.friendlyName},
            {SPDRP_SERVICE, VYR_PORT_SERVICE, entry.service},
            {SPDRP_MFG, VYR_PORT_MANUFACTURER, entry.manufacturer},
            {SPDRP_DEVICEDESC, VYR_PORT_DEVICE_DESCRIPTION, entry.deviceDescription},
            {SPDRP_CLASS, VYR_PORT_CLASS, entry.deviceClass},
            {SPDRP_CLASSGUID, VYR_PORT_CLASS_GUID, entry.deviceClass},
            {SPDRP_ENUMERATOR_NAME, VYR_PORT_ENUMERATOR_NAME, entry.enumeratorName},
        };
        for (const auto& read : reads) {
            if (ReadDeviceProperty(hDevInfo, &device, read.property, read.field) && (dwRequest & read.bit))
                entry.flags |= read.bit;
        }
        if (ReadPortName(hDevInfo, &device, entry.portName) && (dwRequest & VYR_PORT_NAME))
            entry.flags |= VYR_PORT_NAME;

        // No "PortName": the name in parentheses of "... (COM3)".
        if ((entry.flags & (VYR_PORT_NAME | VYR_PORT_FRIENDLY_NAME)) == VYR_PORT_FRIENDLY_NAME) {
            const WCHAR* open = std::wcsstr(entry.friendlyName, L"(COM");
            const WCHAR* close = open ? std::wcschr(open, L')') : nullptr;
            if (close) {
                CopyField(entry.portName, open + 1, static_cast<size_t>(close - (open + 1)));
                entry.flags |= VYR_PORT_NAME;
            }
        }

        if (entry.flags & VYR_PORT_NAME) {
            // The platform's rule: "LPT1" or "COM05" names no COM port. The
            // entry keeps the number in its low 16 bits.
            const unsigned uNumber = vz::ComPortNumber(entry.portName);
            entry.portNumber = uNumber <= 0xFFFF ? static_cast<INT>(uNumber) : 0;
            if (entry.flags & VYR_PORT_SERVICE) {
                // Case matters: only the system's own serial driver counts.
                if (entry.portNumber != 0 && std::wcscmp(entry.service, L"Serial") != 0)
                    entry.portNumber |= VYR_PORT_NOT_SERIAL_SERVICE;
            } else {
                CopyField(entry.service, L"Serial", 6);
            }
        }
        AddCardPort(&entry, bSerialServiceOnly);
    }
    SetupDiDestroyDeviceInfoList(hDevInfo);
    return bWalkedAll;
}
