// The headless backend: dialogs without a screen, for tests on both builds.
//
// DoModal builds a model of the dialog's controls from its template, runs
// OnInitDialog, then the next script the test queued: the script clicks
// controls by id, selects list lines, sends system commands and device
// changes, and reads every control's state. A dialog that its script leaves
// open is closed as by its close box. Message boxes are recorded and
// answered from a queue of scripted answers (the box's default button when
// the queue is empty).
#pragma once

#include "vzafxbackend.h"

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vzafx {

using HeadlessItem = ListLine;

struct HeadlessControl {
    int nID = -1;
    ControlKind kind = ControlKind::Text;
    std::string className;
    DWORD style = 0;
    std::string text;
    bool enabled = true;
    bool visible = true;
    int check = BST_UNCHECKED;
    std::vector<HeadlessItem> items; // list boxes
    int curSel = LB_ERR;
};

struct HeadlessMenuItem {
    UINT flags = 0;
    UINT_PTR id = 0;
    std::string text;
};

struct ShownMessageBox {
    HWND hOwner = nullptr;
    UINT ownerTemplate = 0; // template of the owning dialog, 0 for none
    std::string text;
    std::string caption;
    UINT type = 0;
    int answer = 0;
};

// An icon drawn into a dialog during a paint cycle.
struct DrawnIcon {
    HWND hWnd = nullptr;
    int x = 0;
    int y = 0;
    HICON hIcon = nullptr;
    bool afterIconErase = false; // WM_ICONERASEBKGND reached the default processing first
};

// A dialog that has closed: its result and its controls as they were.
struct ClosedDialog {
    UINT nTemplate = 0;
    INT_PTR result = 0;
    std::vector<HeadlessControl> controls;
};

class HeadlessDialog;

class HeadlessBackend : public Backend {
public:
    using Script = std::function<void(HeadlessDialog&)>;

    HeadlessBackend();
    ~HeadlessBackend() override;

    // The script for the next dialog to open (in order of opening, nested
    // dialogs included).
    void PushScript(Script script);
    // The answer to the next message box.
    void QueueAnswer(int nAnswer);
    // Tells every open dialog of the COM ports that arrived or went since
    // the first dialog opened or the last call, as the system would.
    void DeliverDeviceChanges();

    const std::vector<ShownMessageBox>& MessageBoxes() const { return m_boxes; }
    const std::vector<ClosedDialog>& ClosedDialogs() const { return m_closed; }
    // System commands and other messages that reached the default processing.
    const std::vector<std::pair<UINT, WPARAM>>& DefaultMessages() const { return m_defaults; }
    const std::vector<DrawnIcon>& DrawnIcons() const { return m_drawn; }

    // Backend
    INT_PTR RunModal(CDialog& dlg, const DialogTemplate& tmpl, HWND hWndOwner) override;
    void EndDialog(HWND hDlg, INT_PTR nResult) override;
    HWND GetDlgItem(HWND hDlg, int nID) override;
    int GetDlgCtrlID(HWND hWnd) override;
    LRESULT SendMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) override;
    LRESULT DefaultProcessing(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam) override;
    BOOL EnableWindow(HWND hWnd, BOOL bEnable) override;
    BOOL IsWindowEnabled(HWND hWnd) override;
    BOOL ShowWindow(HWND hWnd, int nCmdShow) override;
    BOOL IsWindowVisible(HWND hWnd) override;
    BOOL IsIconic(HWND hWnd) override;
    void SetFocus(HWND hWnd) override;
    HMENU GetSystemMenu(HWND hWnd, BOOL bRevert) override;
    BOOL AppendMenu(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, const char* pszNewItem) override;
    int GetMenuItemCount(HMENU hMenu) override;
    UINT GetMenuItemID(HMENU hMenu, int nPos) override;
    int GetMenuString(HMENU hMenu, UINT uIDItem, char* pszString, int cchMax, UINT uFlags) override;
    BOOL GetClientRect(HWND hWnd, LPRECT lpRect) override;
    HDC BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint) override;
    BOOL EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint) override;
    BOOL DrawIcon(HDC hDC, int x, int y, HICON hIcon) override;
    int GetSystemMetrics(int nIndex) override;
    HICON LoadIcon(UINT nID) override;
    int MessageBox(HWND hWndOwner, const char* pszText, const char* pszCaption, UINT uType) override;

    struct Window;
    struct Menu;

private:
    friend class HeadlessDialog;
    Window* FindWindow(HWND hWnd) const;
    std::deque<Script> m_scripts;
    std::deque<int> m_answers;
    std::vector<ShownMessageBox> m_boxes;
    std::vector<ClosedDialog> m_closed;
    std::vector<std::pair<UINT, WPARAM>> m_defaults;
    std::vector<DrawnIcon> m_drawn;
    std::vector<Window*> m_open; // open dialogs, innermost last
    PortWatch m_portWatch;
};

// What a script sees of its dialog.
class HeadlessDialog {
public:
    HeadlessDialog(HeadlessBackend& backend, HeadlessBackend::Window& window) : m_backend(backend), m_window(window) {}

    UINT TemplateID() const;
    CDialog& Dialog() const;
    HWND Hwnd() const;
    std::string Caption() const;
    DWORD Style() const;
    bool Ended() const;
    INT_PTR Result() const;
    bool Iconic() const;
    bool Painting() const; // between BeginPaint and EndPaint
    HICON Icon(bool bBig) const;

    // The user's actions. Each answers false, doing nothing, when the control
    // is missing, hidden or disabled (a user could not reach it).
    bool Click(int nID);                  // check boxes and radio buttons change as they do on screen
    bool SelectLine(int nID, int nIndex); // then LBN_SELCHANGE
    bool PressEnter();                    // the default push button
    bool PressEscape();
    void CloseBox(); // the window's close box

    // Messages as the system sends them, through the message map.
    LRESULT Send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    void SysCommand(UINT nID) { Send(WM_SYSCOMMAND, nID, 0); }
    void DeviceChange(UINT nEvent, const void* pRecord)
    {
        Send(WM_DEVICECHANGE, nEvent, reinterpret_cast<LPARAM>(pRecord));
    }

    // State.
    const HeadlessControl* Control(int nID) const;
    const std::vector<HeadlessControl>& Controls() const;
    bool HasSystemMenu() const;
    std::vector<HeadlessMenuItem> SystemMenu() const;

private:
    HeadlessBackend& m_backend;
    HeadlessBackend::Window& m_window;
};

} // namespace vzafx
