// The program's resources as the framework reads them: dialog templates,
// strings and icons, defined once in C++ and served to every backend (the
// Win32 backend builds real dialog templates from them in memory).
#pragma once

#include "vzafxdefs.h"

#include <cstddef>

namespace vzafx {

// What a control is; its window class and base style follow from it.
enum class ControlKind {
    DefPushButton,
    PushButton,
    GroupBox,
    Text,         // left-aligned static text
    CenteredText, // centred static text
    EtchedLine,   // sunken horizontal line
    CheckBox,     // automatic check box
    RadioButton,  // automatic radio button
    ListBox,      // unsorted, reports selection changes
    Icon,         // the program icon
};

// Extra style bits on top of the kind's own.
enum : DWORD {
    kGroup = WS_GROUP, // first control of a group (radio buttons act within it)
    kTabStop = WS_TABSTOP,
    kHidden = 0x1, // not WS_VISIBLE
    kDisabled = WS_DISABLED,
    kMultiLine = BS_MULTILINE,
};

struct ControlTemplate {
    int nID; // -1 for a control the program never addresses
    ControlKind kind;
    const char* pszCaption;
    short x, y, cx, cy; // dialog units
    DWORD dwFlags;      // the extra styles above
};

struct DialogTemplate {
    UINT nID;
    const char* pszCaption;
    short x, y, cx, cy; // dialog units
    DWORD dwStyle;      // window and dialog styles (frame, caption, system menu)
    WORD wPointSize;
    const char* pszFont;
    const ControlTemplate* pControls;
    std::size_t nControls;
};

struct StringResource {
    UINT nID;
    const char* pszText;
};

// All of a program's resources.
struct ResourceTable {
    const DialogTemplate* pDialogs;
    std::size_t nDialogs;
    const StringResource* pStrings;
    std::size_t nStrings;
    UINT nIconID; // the program icon (0: none)
    // The icon's .ico file, for backends that draw it themselves (GTK);
    // Windows takes it from the executable's own resource nIconID.
    const unsigned char* pIconFile;
    std::size_t cbIconFile;
};

// The program hands its resources to the framework before its first dialog.
void SetResources(const ResourceTable* pResources);
const ResourceTable* GetResources();
const DialogTemplate* FindDialogTemplate(UINT nID);
const char* FindString(UINT nID);

// The window class and full style of a control, as the Win32 backend creates
// it and as the headless backend reports it.
const char* ControlClassName(ControlKind kind);
DWORD ControlStyle(const ControlTemplate& control);

} // namespace vzafx
