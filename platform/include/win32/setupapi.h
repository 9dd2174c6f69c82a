// The device installer (the SetupAPI subset the system calls), for the Linux
// build.
//
// Devices come from two places:
//
// * Hardware serial ports found in <root>/sys/class/tty (the host's /sys
//   for the root "/"; a test root holds a fake tree of its own, and a root
//   that should see the host's ports links its "sys" to /sys). A tty whose
//   device sits on a PCI card is named after the card's vendor ("Pericom
//   Serial Port Device" for vendor 0x12D8, "Communications Port" otherwise),
//   one on USB "USB Serial Device"; other ttys (the kernel's placeholder
//   UARTs) are listed only when a COM link names them. The COM number is
//   that of the link <root>/dev/comN that points at the tty; without one
//   the port has no number. Hardware is always present.
//
// * Device records in the registry of the root, kept as Windows keeps them:
//   HKLM\SYSTEM\CurrentControlSet\Enum\<enumerator>\<device>\<instance>
//   with the REG_SZ values FriendlyName, Service, Mfg, DeviceDesc, Class,
//   ClassGUID (HardwareID, CompatibleIDs, Driver, LocationInformation as
//   well), the REG_DWORD ConfigFlags, and a subkey "Device Parameters"
//   holding PortName. A record is present unless its ConfigFlags has
//   CONFIGFLAG_REMOVED. Records are made and removed with the documented
//   calls (SetupDiCreateDeviceInfo, SetupDiSetDeviceRegistryProperty,
//   SetupDiRegisterDeviceInfo, SetupDiCreateDevRegKey, SetupDiRemoveDevice).
//   An instance key holding the value LinuxSysfsPath mirrors a hardware
//   port (its "Device Parameters"), and is not a record of its own.
//
// A set lists hardware first (by tty name), then records in instance ID
// order. The COM port device interface (GUID_DEVINTERFACE_COMPORT) is
// offered by every hardware port and by every record of the Ports class.
#pragma once

#include "win32/registry.h"
#include "win32/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef PVOID HDEVINFO;
typedef PVOID HINF;
typedef DWORD DEVINST;

// One device of a set, as the caller sees it. cbSize must be
// sizeof(SP_DEVINFO_DATA) (32 bytes on x64).
typedef struct _SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;
static_assert(sizeof(SP_DEVINFO_DATA) == 32);

// One device interface of a set (32 bytes on x64).
typedef struct _SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32);

#define SPINT_ACTIVE 0x00000001u
#define SPINT_DEFAULT 0x00000002u
#define SPINT_REMOVED 0x00000004u

// SetupDiGetClassDevs flags.
#define DIGCF_DEFAULT 0x00000001u
#define DIGCF_PRESENT 0x00000002u
#define DIGCF_ALLCLASSES 0x00000004u
#define DIGCF_PROFILE 0x00000008u
#define DIGCF_DEVICEINTERFACE 0x00000010u

// Device registry properties.
#define SPDRP_DEVICEDESC 0x00000000u
#define SPDRP_HARDWAREID 0x00000001u
#define SPDRP_COMPATIBLEIDS 0x00000002u
#define SPDRP_SERVICE 0x00000004u
#define SPDRP_CLASS 0x00000007u
#define SPDRP_CLASSGUID 0x00000008u
#define SPDRP_DRIVER 0x00000009u
#define SPDRP_CONFIGFLAGS 0x0000000Au
#define SPDRP_MFG 0x0000000Bu
#define SPDRP_FRIENDLYNAME 0x0000000Cu
#define SPDRP_LOCATION_INFORMATION 0x0000000Du
#define SPDRP_PHYSICAL_DEVICE_OBJECT_NAME 0x0000000Eu
#define SPDRP_CAPABILITIES 0x0000000Fu
#define SPDRP_UI_NUMBER 0x00000010u
#define SPDRP_UPPERFILTERS 0x00000011u
#define SPDRP_LOWERFILTERS 0x00000012u
#define SPDRP_BUSTYPEGUID 0x00000013u
#define SPDRP_LEGACYBUSTYPE 0x00000014u
#define SPDRP_BUSNUMBER 0x00000015u
#define SPDRP_ENUMERATOR_NAME 0x00000016u
#define SPDRP_MAXIMUM_PROPERTY 0x00000025u

// ConfigFlags bits.
#define CONFIGFLAG_DISABLED 0x00000001u
#define CONFIGFLAG_REMOVED 0x00000002u

// Device registry keys.
#define DICS_FLAG_GLOBAL 0x00000001u
#define DICS_FLAG_CONFIGSPECIFIC 0x00000002u
#define DIREG_DEV 0x00000001u
#define DIREG_DRV 0x00000002u
#define DIREG_BOTH 0x00000004u

// SetupDiCreateDeviceInfo flags.
#define DICD_GENERATE_ID 0x00000001u
#define DICD_INHERIT_CLASSDRVS 0x00000002u

// SetupDiRegisterDeviceInfo flags.
#define SPRDI_FIND_DUPS 0x00000001u

// Errors of the device installer (customer bit and error severity set).
#define ERROR_INVALID_USER_BUFFER 1784L
#define ERROR_NO_ASSOCIATED_CLASS ((LONG)0xE0000200)
#define ERROR_CLASS_MISMATCH ((LONG)0xE0000201)
#define ERROR_KEY_DOES_NOT_EXIST ((LONG)0xE0000204)
#define ERROR_INVALID_DEVINST_NAME ((LONG)0xE0000205)
#define ERROR_INVALID_CLASS ((LONG)0xE0000206)
#define ERROR_DEVINST_ALREADY_EXISTS ((LONG)0xE0000207)
#define ERROR_DEVINFO_NOT_REGISTERED ((LONG)0xE0000208)
#define ERROR_INVALID_REG_PROPERTY ((LONG)0xE0000209)
#define ERROR_NO_SUCH_DEVINST ((LONG)0xE000020B)

typedef DWORD(CALLBACK* PSP_DETSIG_CMPPROC)(HDEVINFO, PSP_DEVINFO_DATA, PSP_DEVINFO_DATA, PVOID);

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags);
HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, LPCSTR Enumerator, HWND hwndParent, DWORD Flags);
HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID* ClassGuid, HWND hwndParent);
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData);
BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);

BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize);
BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize);
BOOL WINAPI SetupDiSetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              const BYTE* PropertyBuffer, DWORD PropertyBufferSize);

BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        PWSTR DeviceInstanceId, DWORD DeviceInstanceIdSize, PDWORD RequiredSize);
BOOL WINAPI SetupDiGetDeviceInstanceIdA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        LPSTR DeviceInstanceId, DWORD DeviceInstanceIdSize, PDWORD RequiredSize);

// The device's hardware key ("Device Parameters", DIREG_DEV) only; the
// driver key (DIREG_DRV) does not exist here.
HKEY WINAPI SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope,
                                 DWORD HwProfile, DWORD KeyType, REGSAM samDesired);
HKEY WINAPI SetupDiCreateDevRegKeyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope,
                                    DWORD HwProfile, DWORD KeyType, HINF InfHandle, PCWSTR InfSectionName);

BOOL WINAPI SetupDiCreateDeviceInfoW(HDEVINFO DeviceInfoSet, PCWSTR DeviceName, const GUID* ClassGuid,
                                     PCWSTR DeviceDescription, HWND hwndParent, DWORD CreationFlags,
                                     PSP_DEVINFO_DATA DeviceInfoData);
BOOL WINAPI SetupDiOpenDeviceInfoW(HDEVINFO DeviceInfoSet, PCWSTR DeviceInstanceId, HWND hwndParent,
                                   DWORD OpenFlags, PSP_DEVINFO_DATA DeviceInfoData);
BOOL WINAPI SetupDiRegisterDeviceInfo(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Flags,
                                      PSP_DETSIG_CMPPROC CompareProc, PVOID CompareContext,
                                      PSP_DEVINFO_DATA DupDeviceInfoData);
BOOL WINAPI SetupDiRemoveDevice(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// The COM port device interface class and the Ports device setup class.
inline constexpr GUID GUID_DEVINTERFACE_COMPORT = {
    0x86E0D1E0u, 0x8089u, 0x11D0u, {0x9Cu, 0xE4u, 0x08u, 0x00u, 0x3Eu, 0x30u, 0x1Fu, 0x73u}};
inline constexpr GUID GUID_DEVCLASS_PORTS = {
    0x4D36E978u, 0xE325u, 0x11CEu, {0xBFu, 0xC1u, 0x08u, 0x00u, 0x2Bu, 0xE1u, 0x03u, 0x18u}};

inline bool IsEqualGUID(const GUID& a, const GUID& b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}
#endif
