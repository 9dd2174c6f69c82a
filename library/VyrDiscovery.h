// Card port discovery: the devices whose friendly names mark them as the
// card's serial ports, with their COM numbers, in the process's card port
// list.
#pragma once

#include "vyr_platform.h"

#define VYR_PORT_TEXT_CHARS 512 // 511 characters and the terminating NUL
#define VYR_MAX_CARD_PORTS 29

// Request and flag bits: which fields were asked for and read.
#define VYR_PORT_NAME 0x01u
#define VYR_PORT_FRIENDLY_NAME 0x02u
#define VYR_PORT_SERVICE 0x04u
#define VYR_PORT_MANUFACTURER 0x08u
#define VYR_PORT_ENUMERATOR_NAME 0x10u
#define VYR_PORT_DEVICE_DESCRIPTION 0x20u
#define VYR_PORT_CLASS 0x40u
#define VYR_PORT_CLASS_GUID 0x80u
#define VYR_PORT_NOT_PRESENT_TOO 0x80000000u // request only

// Set in a port number when the device's service is not "Serial".
#define VYR_PORT_NOT_SERIAL_SERVICE 0x10000

struct PORT_ENTRY {
    DWORD flags;
    INT portNumber; // -1 until known; COM number in the low 16 bits
    WCHAR portName[VYR_PORT_TEXT_CHARS];
    WCHAR friendlyName[VYR_PORT_TEXT_CHARS];
    WCHAR service[VYR_PORT_TEXT_CHARS];
    WCHAR manufacturer[VYR_PORT_TEXT_CHARS];
    WCHAR enumeratorName[VYR_PORT_TEXT_CHARS];
    WCHAR deviceDescription[VYR_PORT_TEXT_CHARS];
    WCHAR deviceClass[VYR_PORT_TEXT_CHARS]; // the class GUID text whenever it could be read
};

// The card port list of this process, in enumeration order. Only the owner
// process fills it, on the serial event thread.
struct CARD_PORT_LIST {
    INT count;
    PORT_ENTRY entries[VYR_MAX_CARD_PORTS];
};

CARD_PORT_LIST& CardPortList();
// Count 0 and every entry's port number 0, as before an enumeration.
void ClearCardPortList();

// Walks every device of every class (also those not present when the request
// has VYR_PORT_NOT_PRESENT_TOO) into the card port list. TRUE when the walk
// reached the end of the device list.
BOOL EnumerateCardPorts(DWORD dwRequest, BOOL bSerialServiceOnly);
// One registry property as wide text into a field of VYR_PORT_TEXT_CHARS.
// TRUE when it was read; only a string (REG_SZ) is copied.
BOOL ReadDeviceProperty(HDEVINFO hDevInfo, PSP_DEVINFO_DATA pDevice, DWORD dwProperty, WCHAR* pField);
// Appends the entry to the card port list, or drops it.
void AddCardPort(const PORT_ENTRY* pEntry, BOOL bSerialServiceOnly);
