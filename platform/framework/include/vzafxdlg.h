// The dialog framework: windows, dialogs, controls and message maps (the MFC
// subset the configuration program uses).
//
// The configuration program is a narrow-character program, so the framework's
// texts are narrow. A window here is a wrapper of a handle; what a handle is
// and how messages reach it is the backend's business (vzafxbackend.h): real
// windows on Windows, a model of the controls for tests (headless).
#pragma once

#include "vzafx.h"
#include "vzafxdefs.h"

#include <string>

static_assert(sizeof(TCHAR) == 1, "the dialog framework is built for narrow-character programs");

class CWnd;
class CDialog;
class CDataExchange;
struct TempChildren;

namespace vzafx {

// One message map entry. The handler is a plain function that casts the
// window back to the class that declared the entry and calls the member, so
// that no member function pointer is ever cast to another class's type.
typedef LRESULT (*MessageThunk)(CWnd* pWnd, WPARAM wParam, LPARAM lParam);

struct MessageMapEntry {
    UINT nMessage; // 0 ends the map
    UINT nCode;    // notification code for WM_COMMAND entries
    UINT nID;      // control id for WM_COMMAND entries
    MessageThunk pfn;
};

struct MessageMap {
    const MessageMap* (*pfnGetBaseMap)();
    const MessageMapEntry* lpEntries;
};

class Backend;
Backend& CurrentBackend();

} // namespace vzafx

#define DECLARE_MESSAGE_MAP()                                                                                          \
protected:                                                                                                             \
    static const vzafx::MessageMap* GetThisMessageMap();                                                               \
    const vzafx::MessageMap* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                                         \
    const vzafx::MessageMap* theClass::GetMessageMap() const                                                           \
    {                                                                                                                  \
        return GetThisMessageMap();                                                                                    \
    }                                                                                                                  \
    const vzafx::MessageMap* theClass::GetThisMessageMap()                                                             \
    {                                                                                                                  \
        typedef theClass ThisClass;                                                                                    \
        typedef baseClass TheBaseClass;                                                                                \
        static const vzafx::MessageMapEntry entries[] = {

#define END_MESSAGE_MAP()                                                                                              \
    {                                                                                                                  \
        0, 0, 0, nullptr                                                                                               \
    }                                                                                                                  \
    }                                                                                                                  \
    ;                                                                                                                  \
    static const vzafx::MessageMap map = {&TheBaseClass::GetThisMessageMap, entries};                                  \
    return &map;                                                                                                       \
    }

#define ON_COMMAND_CODE_(code, id, memberFxn)                                                                          \
    {WM_COMMAND, static_cast<UINT>(code), static_cast<UINT>(id), [](CWnd* w, WPARAM, LPARAM) -> LRESULT {              \
         (static_cast<ThisClass*>(w)->*(memberFxn))();                                                                 \
         return 0;                                                                                                     \
     }},
#define ON_BN_CLICKED(id, memberFxn) ON_COMMAND_CODE_(BN_CLICKED, id, memberFxn)
#define ON_LBN_SELCHANGE(id, memberFxn) ON_COMMAND_CODE_(LBN_SELCHANGE, id, memberFxn)

#define ON_WM_SYSCOMMAND()                                                                                             \
    {WM_SYSCOMMAND, 0, 0, [](CWnd* w, WPARAM wp, LPARAM lp) -> LRESULT {                                               \
         static_cast<ThisClass*>(w)->OnSysCommand(static_cast<UINT>(wp), lp);                                          \
         return 0;                                                                                                     \
     }},
#define ON_WM_PAINT()                                                                                                  \
    {WM_PAINT, 0, 0, [](CWnd* w, WPARAM, LPARAM) -> LRESULT {                                                          \
         static_cast<ThisClass*>(w)->OnPaint();                                                                        \
         return 0;                                                                                                     \
     }},
#define ON_WM_QUERYDRAGICON()                                                                                          \
    {WM_QUERYDRAGICON, 0, 0, [](CWnd* w, WPARAM, LPARAM) -> LRESULT {                                                  \
         return reinterpret_cast<LRESULT>(static_cast<ThisClass*>(w)->OnQueryDragIcon());                              \
     }},
// wParam is the event, lParam points to the event's record (or is 0).
#define ON_WM_DEVICECHANGE()                                                                                           \
    {WM_DEVICECHANGE, 0, 0, [](CWnd* w, WPARAM wp, LPARAM lp) -> LRESULT {                                             \
         return static_cast<ThisClass*>(w)->OnDeviceChange(static_cast<UINT>(wp), static_cast<DWORD_PTR>(lp));         \
     }},

#ifndef _WIN32
// The size of a system element (SM_CXICON, SM_CYICON), as the backend in use
// shows it.
int GetSystemMetrics(int nIndex);
#endif

class CRect : public RECT {
public:
    CRect() : RECT{0, 0, 0, 0} {}
    CRect(int l, int t, int r, int b) : RECT{l, t, r, b} {}
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    operator LPRECT() { return this; }
};

// A device context: what draws into a window.
class CDC {
public:
    HDC GetSafeHdc() const { return m_hDC; }
    BOOL DrawIcon(int x, int y, HICON hIcon);
    HDC m_hDC = nullptr;
};

// The device context of one paint cycle (BeginPaint to EndPaint).
class CPaintDC : public CDC {
public:
    explicit CPaintDC(CWnd* pWnd);
    ~CPaintDC();
    CPaintDC(const CPaintDC&) = delete;
    CPaintDC& operator=(const CPaintDC&) = delete;
    PAINTSTRUCT m_ps;

private:
    HWND m_hWnd;
};

// The system menu (and any other menu the backend hands out).
class CMenu {
public:
    CMenu() = default;
    explicit CMenu(HMENU hMenu) : m_hMenu(hMenu) {}
    static CMenu* FromHandle(HMENU hMenu);
    BOOL AppendMenu(UINT nFlags, UINT_PTR nIDNewItem = 0, LPCTSTR lpszNewItem = nullptr);
    UINT GetMenuItemCount() const;
    UINT GetMenuItemID(int nPos) const;
    int GetMenuString(UINT nIDItem, LPTSTR lpString, int nMaxCount, UINT nFlags) const;
    HMENU m_hMenu = nullptr;
};

class CWnd {
public:
    CWnd() = default;
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND GetSafeHwnd() const { return m_hWnd; }
    operator HWND() const { return m_hWnd; }

    CWnd* GetDlgItem(int nID) const;
    BOOL EnableWindow(BOOL bEnable = TRUE);
    BOOL IsWindowEnabled() const;
    BOOL ShowWindow(int nCmdShow);
    BOOL IsWindowVisible() const;
    void SetWindowText(LPCTSTR lpszString);
    int GetWindowText(LPTSTR lpszStringBuf, int nMaxCount) const;
    void GetWindowText(std::string& rString) const;
    int GetWindowTextLength() const;
    BOOL IsIconic() const;
    void GetClientRect(LPRECT lpRect) const;
    CMenu* GetSystemMenu(BOOL bRevert) const;
    void SetIcon(HICON hIcon, BOOL bBigIcon);
    int GetDlgCtrlID() const;
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;
    // A message box owned by this window.
    int MessageBox(LPCTSTR lpszText, LPCTSTR lpszCaption = nullptr, UINT nType = MB_OK) const;
    // Waits on the window's own thread while the window keeps drawing: its
    // input is blocked and the busy cursor shows until the time is up.
    void BusyWait(DWORD dwMilliseconds) const;

    // Routes one message through the message maps; answers whether a handler
    // took it, with its result in *pResult.
    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);

    // Default handlers: what the window would do without the map entry.
    void OnSysCommand(UINT nID, LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    BOOL OnDeviceChange(UINT nEventType, DWORD_PTR dwData);

    HWND m_hWnd = nullptr;

protected:
    // The platform's own processing of the message being routed.
    LRESULT Default();
    static const vzafx::MessageMap* GetThisMessageMap();
    virtual const vzafx::MessageMap* GetMessageMap() const;
    // The control wrappers bound to this window's controls, and the
    // temporary ones GetDlgItem hands out; released with the window.
    friend class CDialog;
    friend void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);

private:
    // The message being routed, for Default().
    UINT m_nCurMsg = 0;
    WPARAM m_curWParam = 0;
    LPARAM m_curLParam = 0;
    mutable TempChildren* m_pTemps = nullptr;
};

class CButton : public CWnd {
public:
    int GetCheck() const;
    void SetCheck(int nCheck);
};

class CStatic : public CWnd {};

class CListBox : public CWnd {
public:
    int AddString(LPCTSTR lpszItem);
    int InsertString(int nIndex, LPCTSTR lpszItem);
    int DeleteString(UINT nIndex);
    void ResetContent();
    int GetCount() const;
    int SetItemData(int nIndex, DWORD_PTR dwItemData);
    DWORD_PTR GetItemData(int nIndex) const;
    int SetCurSel(int nSelect);
    int GetCurSel() const;
    int GetText(int nIndex, LPTSTR lpszBuffer) const;
    void GetText(int nIndex, std::string& rString) const;
    int GetTextLen(int nIndex) const;
    int FindStringExact(int nIndexStart, LPCTSTR lpszFind) const;
};

// Binding of controls to member objects when a dialog opens.
class CDataExchange {
public:
    CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate) : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}
    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;
};

// Attaches rControl to the dialog's control nIDC (once; later exchanges
// leave the binding as it is).
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);

class CDialog : public CWnd {
public:
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    ~CDialog() override;

    virtual INT_PTR DoModal();
    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    void EndDialog(int nResult);

    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);
    void CheckDlgButton(int nIDButton, UINT nCheck);
    UINT IsDlgButtonChecked(int nIDButton) const;
    void CheckRadioButton(int nIDFirstButton, int nIDLastButton, int nIDCheckButton);
    int GetCheckedRadioButton(int nIDFirstButton, int nIDLastButton) const;
    void SetDlgItemText(int nID, LPCTSTR lpszString);
    int GetDlgItemText(int nID, LPTSTR lpStr, int nMaxCount) const;
    void GotoDlgCtrl(CWnd* pWndCtrl);

    UINT m_nIDHelp = 0;
    UINT GetTemplateID() const { return m_nIDTemplate; }

    // The backend's entry for every message the dialog receives. WM_INITDIALOG
    // runs OnInitDialog; a WM_COMMAND that no map entry takes runs OnOK for
    // IDOK and OnCancel for IDCANCEL. Answers whether the message was handled.
    BOOL RouteDialogMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);

protected:
    virtual void DoDataExchange(CDataExchange* pDX);
    UINT m_nIDTemplate;
    CWnd* m_pParentWnd;
};

class CDialogEx : public CDialog {
public:
    using CDialog::CDialog;
};

// A message box with the application's name as its caption, owned by the
// dialog now open (if any).
int AfxMessageBox(LPCTSTR lpszText, UINT nType = MB_OK, UINT nIDHelp = 0);

// Loads the program icon or another icon resource (nullptr when missing).
HICON AfxLoadIcon(UINT nID);

// Loads a string of the program's string table (empty when it has none).
BOOL AfxLoadString(UINT nID, std::string& rString);
