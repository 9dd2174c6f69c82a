// The program's resource table and what the backends derive from it.
#include "vzafxres.h"

#include <cstring>

namespace vzafx {
namespace {
// Keeps one process-wide pointer to the program's resource table, looks up dialogs and strings in
// it, and turns a control's kind and flags into a window class name and style bits. SetResources
// must run before the lookups can find anything; until then they return nullptr, just as they do
// for an unknown ID. The class and style functions work from their arguments alone and do not need
// the table.
const ResourceTable* g_pResources = nullptr;
} // namespace

// Only the pointer is stored, so the table must outlive every later lookup and every pointer those
// lookups returned.
void SetResources(const ResourceTable* pResources)
{
    g_pResources = pResources;
}

const ResourceTable* GetResources()
{
    return g_pResources;
}

// Linear search in which the first entry with the ID wins. The result points into the table itself
// and is not for the caller to free.
const DialogTemplate* FindDialogTemplate(UINT nID)
{
    if (!g_pResources)
        return nullptr;
    for (std::size_t i = 0; i < g_pResources->nDialogs; ++i) {
        if (g_pResources->pDialogs[i].nID == nID)
            return &g_pResources->pDialogs[i];
    }
    return nullptr;
}

const char* FindString(UINT nID)
{
    if (!g_pResources)
        return nullptr;
    for (std::size_t i = 0; i < g_pResources->nStrings; ++i) {
        if (g_pResources->pStrings[i].nID == nID)
            return g_pResources->pStrings[i].pszText;
    }
    return nullptr;
}

const char* ControlClassName(ControlKind kind)
{
    switch (kind) {
    case ControlKind::DefPushButton:
    case ControlKind::PushButton:
    case ControlKind::GroupBox:
    case ControlKind::CheckBox:
    case ControlKind::RadioButton:
        return "Button";
    case ControlKind::Text:
    case ControlKind::CenteredText:
    case ControlKind::EtchedLine:
    case ControlKind::Icon:
        return "Static";
    case ControlKind::ListBox:
        return "ListBox";
    }
    // Reached only by a value outside the cases above.
    return "Static";
}

DWORD ControlStyle(const ControlTemplate& control)
{
    DWORD style = WS_CHILD;
    switch (control.kind) {
    case ControlKind::DefPushButton:
        style |= BS_DEFPUSHBUTTON | WS_TABSTOP;
        break;
    case ControlKind::PushButton:
        style |= BS_PUSHBUTTON | WS_TABSTOP;
        break;
    case ControlKind::GroupBox:
        style |= BS_GROUPBOX;
        break;
    case ControlKind::Text:
        style |= SS_LEFT;
        break;
    case ControlKind::CenteredText:
        style |= SS_CENTER;
        break;
    case ControlKind::EtchedLine:
        style |= SS_ETCHEDHORZ;
        break;
    case ControlKind::Icon:
        style |= 0x3L; // SS_ICON
        break;
    case ControlKind::CheckBox:
        style |= BS_AUTOCHECKBOX | WS_TABSTOP;
        break;
    case ControlKind::RadioButton:
        // Unlike the other clickable kinds, a radio button gets no tab stop from its kind; it has
        // to come from kTabStop in the template.
        style |= BS_AUTORADIOBUTTON;
        break;
    case ControlKind::ListBox:
        style |= LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_BORDER | WS_TABSTOP;
        break;
    }
    // These flags are merged unconverted, so their values must be the window style bits
    // themselves. kHidden is left out of the mask because it works in reverse: a CheckBox with
    // only kHidden ends as WS_CHILD | BS_AUTOCHECKBOX | WS_TABSTOP, without WS_VISIBLE.
    style |= control.dwFlags & (kGroup | kTabStop | kDisabled | kMultiLine);
    if (!(control.dwFlags & kHidden))
        style |= WS_VISIBLE;
    return style;
}

} // namespace vzafx
