// Generic-text names: the name without W or A means the W function where
// UNICODE is defined and the A function otherwise, as in the platform's own
// headers. Included last, after every function is declared.
#pragma once

#ifdef UNICODE
#define VZ_GENERIC(name) name##W
#else
#define VZ_GENERIC(name) name##A
#endif

// Registry.
#define RegCreateKeyEx VZ_GENERIC(RegCreateKeyEx)
#define RegOpenKeyEx VZ_GENERIC(RegOpenKeyEx)
#define RegQueryValueEx VZ_GENERIC(RegQueryValueEx)
#define RegSetValueEx VZ_GENERIC(RegSetValueEx)
#define RegDeleteValue VZ_GENERIC(RegDeleteValue)
#define RegEnumKeyEx VZ_GENERIC(RegEnumKeyEx)
#define RegEnumValue VZ_GENERIC(RegEnumValue)
#define RegQueryInfoKey VZ_GENERIC(RegQueryInfoKey)
#define RegDeleteKey VZ_GENERIC(RegDeleteKey)
#define RegDeleteTree VZ_GENERIC(RegDeleteTree)

// System information.
#define GetVersionEx VZ_GENERIC(GetVersionEx)
#define OSVERSIONINFO VZ_GENERIC(OSVERSIONINFO)
#define POSVERSIONINFO VZ_GENERIC(POSVERSIONINFO)
#define LPOSVERSIONINFO VZ_GENERIC(LPOSVERSIONINFO)
#define OSVERSIONINFOEX VZ_GENERIC(OSVERSIONINFOEX)
#define POSVERSIONINFOEX VZ_GENERIC(POSVERSIONINFOEX)
#define LPOSVERSIONINFOEX VZ_GENERIC(LPOSVERSIONINFOEX)

// Message boxes and messages.
#define MessageBox VZ_GENERIC(MessageBox)
#define MessageBoxEx VZ_GENERIC(MessageBoxEx)
#define FormatMessage VZ_GENERIC(FormatMessage)
#define OutputDebugString VZ_GENERIC(OutputDebugString)

// Kernel objects and modules.
#define CreateEvent VZ_GENERIC(CreateEvent)
#define OpenEvent VZ_GENERIC(OpenEvent)
#define CreateMutex VZ_GENERIC(CreateMutex)
#define OpenMutex VZ_GENERIC(OpenMutex)
#define CreateFileMapping VZ_GENERIC(CreateFileMapping)
#define OpenFileMapping VZ_GENERIC(OpenFileMapping)
#define LoadLibrary VZ_GENERIC(LoadLibrary)
#define GetModuleFileName VZ_GENERIC(GetModuleFileName)
#define GetModuleHandle VZ_GENERIC(GetModuleHandle)

// Privileges.
#define LookupPrivilegeValue VZ_GENERIC(LookupPrivilegeValue)

// Device installer.
#define SetupDiGetClassDevs VZ_GENERIC(SetupDiGetClassDevs)
#define SetupDiGetDeviceRegistryProperty VZ_GENERIC(SetupDiGetDeviceRegistryProperty)
#define SetupDiGetDeviceInstanceId VZ_GENERIC(SetupDiGetDeviceInstanceId)
