// The one platform header the system's code includes.
//
// On Windows it is the platform's own headers. On Linux it is our
// implementation of the Win32 subset the system calls (platform/). Whatever
// differs between the two builds is decided here, never in the system's code.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <sddl.h>
#include <setupapi.h>
#include <shellapi.h>
#include <commctrl.h>
// The device class and interface GUIDs are defined (selectany) where used,
// so that no program needs the uuid library for them.
#include <initguid.h>
#include <devguid.h>
#include <winioctl.h>
// Documented since Windows 10 1803; older headers lack the name, and older
// systems refuse the flag (the caller falls back then).
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif
#else
#include "win32/types.h"
#include "win32/kernel.h"
#include "win32/systime.h"
#include "win32/registry.h"
#include "win32/sysinfo.h"
#include "win32/ui.h"
#include "win32/eventlog.h"
#include "win32/comm.h"
#include "win32/setupapi.h"
#include "win32/process.h"
#include "win32/service.h"
#include "win32/pipe.h"
// Keep generic.h the last include: it maps names declared above.
#include "win32/generic.h"
#endif

#include "vz/comname.h"
#include "vz/module.h"
