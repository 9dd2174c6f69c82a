// The seam between the dialog framework and what shows its dialogs.
//
// A backend owns the windows: it builds a dialog from its template, delivers
// every message to the CDialog through RouteDialogMessage, and answers the
// messages the framework sends to windows and controls with the values Win32
// documents (WM_SETTEXT, BM_SETCHECK, LB_ADDSTRING, ...). Controls therefore
// need nothing from a backend beyond SendMessage and a few window functions.
// Backends: Win32 (Windows), headless (tests, both builds); a GTK one fits
// the same table.
#pragma once

#include "vzafxdlg.h"
#include "vzafxres.h"

#include <set>
#include <string>
#include <vector>

namespace vzafx {

// A list box's line as the backends that keep their own lines hold it.
struct ListLine {
    std::string text;
    DWORD_PTR data = 0;
};

// Answers the list-box messages that only read or change the lines' text
// and data (LB_GETCOUNT, LB_GETTEXTLEN, LB_GETTEXT, LB_GETITEMDATA,
// LB_SETITEMDATA, LB_FINDSTRINGEXACT) into *pResult; false for any other
// message, which the backend answers itself.
bool ListLineMessage(std::vector<ListLine>& lines, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);

// Copies TEXT into the buffer lParam of cchMax characters, cut to fit and
// ended with NUL, as WM_GETTEXT and GetMenuString do; answers the characters
// copied.
LRESULT CopyText(const std::string& text, WPARAM cchMax, LPARAM lParam);

// Check boxes and radio buttons: the controls with a check state.
bool IsButtonKind(ControlKind kind);

class Backend {
public:
    virtual ~Backend() = default;

    // Shows dlg modally from its template, owned by hWndOwner; answers the
    // value given to EndDialog, or -1 when the dialog cannot be built.
    virtual INT_PTR RunModal(CDialog& dlg, const DialogTemplate& tmpl, HWND hWndOwner) = 0;
    virtual void EndDialog(HWND hDlg, INT_PTR nResult) = 0;

    virtual HWND GetDlgItem(HWND hDlg, int nID) = 0;
    virtual int GetDlgCtrlID(HWND hWnd) = 0;
    virtual LRESULT SendMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) = 0;
    // The platform's own processing of a message to a dialog.
    virtual LRESULT DefaultProcessing(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam) = 0;
    virtual BOOL EnableWindow(HWND hWnd, BOOL bEnable) = 0; // answers whether it was disabled
    virtual BOOL IsWindowEnabled(HWND hWnd) = 0;
    virtual BOOL ShowWindow(HWND hWnd, int nCmdShow) = 0; // answers whether it was visible
    virtual BOOL IsWindowVisible(HWND hWnd) = 0;
    virtual BOOL IsIconic(HWND hWnd) = 0;
    virtual void SetFocus(HWND hWnd) = 0;

    virtual HMENU GetSystemMenu(HWND hWnd, BOOL bRevert) = 0;
    virtual BOOL AppendMenu(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, const char* pszNewItem) = 0;
    virtual int GetMenuItemCount(HMENU hMenu) = 0;
    virtual UINT GetMenuItemID(HMENU hMenu, int nPos) = 0;
    virtual int GetMenuString(HMENU hMenu, UINT uIDItem, char* pszString, int cchMax, UINT uFlags) = 0;

    // Painting: the client area, one paint cycle, an icon drawn in it.
    virtual BOOL GetClientRect(HWND hWnd, LPRECT lpRect) = 0;
    virtual HDC BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint) = 0;
    virtual BOOL EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint) = 0;
    virtual BOOL DrawIcon(HDC hDC, int x, int y, HICON hIcon) = 0;
    virtual int GetSystemMetrics(int nIndex) = 0;

    virtual HICON LoadIcon(UINT nID) = 0;
    virtual int MessageBox(HWND hWndOwner, const char* pszText, const char* pszCaption, UINT uType) = 0;
    // Waits DWMILLISECONDS on the dialogs' thread. A backend with windows
    // keeps them drawing meanwhile, with hWnd's input blocked and a busy
    // cursor; one without windows just sleeps.
    virtual void BusyWait(HWND hWnd, DWORD dwMilliseconds);
};

// The COM ports the device installer knows, for a backend whose platform
// does not tell windows of a port's arrival or removal itself (Windows does).
class PortWatch {
public:
    // Takes the ports present now as known.
    void Prime();
    // Sends WM_DEVICECHANGE (DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE,
    // with a DEV_BROADCAST_PORT record) to each window for every COM port
    // that arrived or went since the last look.
    void Deliver(Backend& backend, const std::vector<HWND>& windows);

private:
    static bool Scan(std::set<std::string>& ports);
    std::set<std::string> m_ports;
    bool m_primed = false;
};

// The backend in use: the platform's own, unless a test put another in place.
// SetBackend(nullptr) returns to the platform's own.
void SetBackend(Backend* pBackend);
Backend& PlatformBackend();

// For a program's main: its dialogs on the desktop's windows. On Linux the
// GTK backend when a display is there (DISPLAY or WAYLAND_DISPLAY), unless
// VZAFX_BACKEND=headless keeps the headless one; false, with the reason in
// *pWhyNot, when there is no display to show them on. Always true on
// Windows. Tests and the card access library never call it and keep the
// headless default.
bool UseDesktop(std::string* pWhyNot = nullptr);

// For a program that cannot show its windows (UseDesktop failed): tries to
// tell the user in a desktop notification (notify-send, on the session bus
// of the user who started the program, also through pkexec). Answers
// whether a notification was handed over. Nothing on Windows.
bool NotifyDesktop(const char* pszTitle, const char* pszText);

// For a program's main, before UseDesktop: the name the desktop knows the
// program by (its desktop entry's file name, and its windows' class, which
// the entry's StartupWMClass names) and the name it shows for it. Windows
// takes both from the executable; only the GTK backend uses them.
void SetDesktopIdentity(const char* pszId, const char* pszName);
void DesktopIdentity(std::string* pId, std::string* pName);

// The dialog open innermost (the owner of new boxes and dialogs), if any.
CDialog* ActiveDialog();

} // namespace vzafx
