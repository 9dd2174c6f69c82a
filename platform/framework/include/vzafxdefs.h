// Window messages, styles and records of the dialog framework, with their
// Windows values, for the Linux build (Windows has its own).
#pragma once

#include "vyr_platform.h"

#ifndef _WIN32
// Supplies, on builds without Windows headers, the Win32 vocabulary that dialogs and backends
// exchange; on Windows the system's own headers serve and only dbt.h is added. Handles are
// pointers to structs that are declared but never defined here, so the compiler keeps menu, icon
// and device context handles apart while code can only pass them along. Messages carry their
// arguments packed in WPARAM and LPARAM, and the device records travel as pointers inside LPARAM.
// The numbers must equal the Windows ones, since the same program source is built against both.
struct HMENU__;
typedef HMENU__* HMENU;
struct HICON__;
typedef HICON__* HICON;
typedef HICON HCURSOR;
struct HDC__;
typedef HDC__* HDC;

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
typedef RECT* LPRECT;
typedef const RECT* LPCRECT;

struct PAINTSTRUCT {
    HDC hdc;
    BOOL fErase;
    RECT rcPaint;
    BOOL fRestore;
    BOOL fIncUpdate;
    BYTE rgbReserved[32];
};
typedef PAINTSTRUCT* LPPAINTSTRUCT;

// The low word holds l and the high word h, each cut to 16 bits first so that a negative l cannot
// spill into h: MAKEWPARAM(1001, LBN_SELCHANGE) gives 0x000103E9.
#define MAKEWPARAM(l, h)                                                                                               \
    (static_cast<WPARAM>(static_cast<DWORD>(static_cast<WORD>(l) | (static_cast<DWORD>(static_cast<WORD>(h)) << 16))))
// Carries a 16-bit id in the pointer value itself, so the result must never be dereferenced as a
// string.
#define MAKEINTRESOURCEA(i) (reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define MAKEINTRESOURCE MAKEINTRESOURCEA

// Messages.
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_ERASEBKGND 0x0014
#define WM_ICONERASEBKGND 0x0027
#define WM_QUERYDRAGICON 0x0037
#define WM_SETICON 0x0080
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_SYSCOMMAND 0x0112
#define WM_DEVICECHANGE 0x0219
#define ICON_SMALL 0
#define ICON_BIG 1

// System metrics.
#define SM_CXICON 11
#define SM_CYICON 12

// System commands.
#define SC_SIZE 0xF000
// Windows uses the low four bits of a WM_SYSCOMMAND wParam itself, so handlers mask it with 0xFFF0
// before comparing.
#define SC_MINIMIZE 0xF020
#define SC_MAXIMIZE 0xF030
#define SC_CLOSE 0xF060
#define SC_RESTORE 0xF120

// Window styles.
#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_MINIMIZE 0x20000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_CLIPSIBLINGS 0x04000000L
#define WS_CLIPCHILDREN 0x02000000L
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_DLGFRAME 0x00400000L
#define WS_VSCROLL 0x00200000L
#define WS_HSCROLL 0x00100000L
#define WS_SYSMENU 0x00080000L
#define WS_THICKFRAME 0x00040000L
#define WS_GROUP 0x00020000L
#define WS_TABSTOP 0x00010000L
// Shares its bit with WS_GROUP, as WS_MAXIMIZEBOX does with WS_TABSTOP; whether the window is a
// control or a captioned window decides the meaning.
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L
#define WS_EX_APPWINDOW 0x00040000L

// Dialog styles.
#define DS_SETFONT 0x40L
#define DS_MODALFRAME 0x80L
#define DS_FIXEDSYS 0x0008L
#define DS_SHELLFONT (DS_SETFONT | DS_FIXEDSYS)
#define DS_CENTER 0x0800L

// Button styles, notifications, messages and states.
#define BS_PUSHBUTTON 0x00000000L
#define BS_DEFPUSHBUTTON 0x00000001L
#define BS_CHECKBOX 0x00000002L
#define BS_AUTOCHECKBOX 0x00000003L
#define BS_RADIOBUTTON 0x00000004L
#define BS_GROUPBOX 0x00000007L
#define BS_AUTORADIOBUTTON 0x00000009L
// Button kinds are numbers, not flags: BS_AUTOCHECKBOX (3) contains the bits of BS_CHECKBOX (2).
// Mask first, then compare for equality: 0x2003 & 0xF is 3.
#define BS_TYPEMASK 0x0000000FL
#define BS_TOP 0x00000400L
#define BS_MULTILINE 0x00002000L
#define BN_CLICKED 0
#define BM_GETCHECK 0x00F0
#define BM_SETCHECK 0x00F1
#define BST_UNCHECKED 0x0000
#define BST_CHECKED 0x0001

// Static styles.
#define SS_LEFT 0x00000000L
#define SS_CENTER 0x00000001L
#define SS_ETCHEDHORZ 0x00000010L
#define SS_SUNKEN 0x00001000L

// List box styles, notifications, messages and results.
#define LBS_NOTIFY 0x0001L
#define LBS_SORT 0x0002L
#define LBS_NOINTEGRALHEIGHT 0x0100L
#define LBN_SELCHANGE 1
#define LB_ADDSTRING 0x0180
#define LB_INSERTSTRING 0x0181
#define LB_DELETESTRING 0x0182
#define LB_RESETCONTENT 0x0184
#define LB_SETCURSEL 0x0186
#define LB_GETCURSEL 0x0188
#define LB_GETTEXT 0x0189
#define LB_GETTEXTLEN 0x018A
#define LB_GETCOUNT 0x018B
#define LB_GETITEMDATA 0x0199
#define LB_SETITEMDATA 0x019A
#define LB_FINDSTRINGEXACT 0x01A2
#define LB_OKAY 0
// Item data of -1 reads back the same as this error.
#define LB_ERR (-1)
#define LB_ERRSPACE (-2)

// ShowWindow.
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_RESTORE 9

// Menus.
#define MF_BYCOMMAND 0x00000000L
// Being zero, it cannot be tested with &; a text item is one without MF_SEPARATOR or another type
// flag.
#define MF_STRING 0x00000000L
#define MF_BYPOSITION 0x00000400L
#define MF_SEPARATOR 0x00000800L

// Device change broadcasts.
#define DBT_DEVICEARRIVAL 0x8000
#define DBT_DEVICEREMOVECOMPLETE 0x8004
#define DBT_DEVTYP_PORT 0x00000003

// Common start of every device record; check dbch_devicetype before casting to the port record.
struct DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
};
typedef DEV_BROADCAST_HDR* PDEV_BROADCAST_HDR;

struct DEV_BROADCAST_PORT_A {
    DWORD dbcp_size;
    DWORD dbcp_devicetype;
    DWORD dbcp_reserved;
    // The name runs on past the struct, so the record is allocated longer: "COM3" with its NUL
    // needs 5 bytes from offset 12, 17 in all.
    char dbcp_name[1];
};
typedef DEV_BROADCAST_PORT_A* PDEV_BROADCAST_PORT_A;
typedef DEV_BROADCAST_PORT_A DEV_BROADCAST_PORT;
typedef PDEV_BROADCAST_PORT_A PDEV_BROADCAST_PORT;
#else
#include <dbt.h>
#endif
