// The framework's core: message-map routing, the window and control
// wrappers, modal dialogs and data exchange. Everything that touches a window
// goes through the backend (vzafxbackend.h).
#include "vzafxbackend.h"

#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace vzafx {
namespace {

// Dialogs now open, innermost last; single-threaded like the program.
std::vector<CDialog*>& OpenDialogs()
{
    static std::vector<CDialog*> open;
    return open;
}

} // namespace

CDialog* ActiveDialog()
{
    // DoModal pushes and pops the entries this reads, so the result is the innermost running
    // dialog, or null when none is open. DoModal and AfxMessageBox use it to pick an owner window.
    auto& open = OpenDialogs();
    return open.empty() ? nullptr : open.back();
}

} // namespace vzafx

// Wrappers handed out for a window's controls: the bound member objects, and
// temporaries made by GetDlgItem for controls that have none.
struct TempChildren {
    // Held by the window that owns the controls and created on first need by GetDlgItem or
    // DDX_Control. The bound pointers are borrowed and must outlive the dialog's modal run, as
    // DoModal writes to them at the end; the temporaries are owned here and die with this object.
    std::map<HWND, CWnd*> bound;
    std::map<HWND, std::unique_ptr<CWnd>> temps;
};

// ---- CMenu --------------------------------------------------------------

CMenu* CMenu::FromHandle(HMENU hMenu)
{
    // One wrapper per menu handle, kept for the program's life, as menus are few.
    static std::map<HMENU, std::unique_ptr<CMenu>> menus;
    if (!hMenu)
        return nullptr;
    // The methods below ask the backend on each call, so if a handle value comes back for a later
    // menu, the wrapper already stored for it still works.
    auto& slot = menus[hMenu];
    if (!slot)
        slot = std::make_unique<CMenu>(hMenu);
    return slot.get();
}

BOOL CMenu::AppendMenu(UINT nFlags, UINT_PTR nIDNewItem, LPCTSTR lpszNewItem)
{
    return vzafx::CurrentBackend().AppendMenu(m_hMenu, nFlags, nIDNewItem, lpszNewItem);
}

UINT CMenu::GetMenuItemCount() const
{
    return static_cast<UINT>(vzafx::CurrentBackend().GetMenuItemCount(m_hMenu));
}

UINT CMenu::GetMenuItemID(int nPos) const
{
    return vzafx::CurrentBackend().GetMenuItemID(m_hMenu, nPos);
}

int CMenu::GetMenuString(UINT nIDItem, LPTSTR lpString, int nMaxCount, UINT nFlags) const
{
    return vzafx::CurrentBackend().GetMenuString(m_hMenu, nIDItem, lpString, nMaxCount, nFlags);
}

// ---- Painting -----------------------------------------------------------

#ifndef _WIN32
int GetSystemMetrics(int nIndex)
{
    // On Windows the system supplies this function; elsewhere the backend answers under the same
    // name, so callers need no platform check.
    return vzafx::CurrentBackend().GetSystemMetrics(nIndex);
}
#endif

BOOL CDC::DrawIcon(int x, int y, HICON hIcon)
{
    return vzafx::CurrentBackend().DrawIcon(m_hDC, x, y, hIcon);
}

// The window handle is copied so that the destructor can end the paint cycle without going back to
// pWnd.
CPaintDC::CPaintDC(CWnd* pWnd) : m_ps(), m_hWnd(pWnd->m_hWnd)
{
    m_hDC = vzafx::CurrentBackend().BeginPaint(m_hWnd, &m_ps);
}

CPaintDC::~CPaintDC()
{
    // BeginPaint gives null when the window is unknown, and then there is no cycle to end.
    // Otherwise the same handle and m_ps must go back, which pairs the two calls for the object's
    // lifetime.
    if (m_hDC)
        vzafx::CurrentBackend().EndPaint(m_hWnd, &m_ps);
}

// ---- CWnd ---------------------------------------------------------------

CWnd::~CWnd()
{
    // The destructor is defined here because TempChildren must be a complete type for its maps and
    // temporaries to be destroyed. Deleting a null pointer does nothing, so a window that looked
    // up no control needs no check.
    delete m_pTemps;
}

const vzafx::MessageMap* CWnd::GetThisMessageMap()
{
    // The root of each map chain: no entries but the terminator, and no base map, so the walk in
    // OnWndMsg ends here.
    static const vzafx::MessageMapEntry entries[] = {{0, 0, 0, nullptr}};
    static const vzafx::MessageMap map = {nullptr, entries};
    return &map;
}

const vzafx::MessageMap* CWnd::GetMessageMap() const
{
    return GetThisMessageMap();
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult)
{
    UINT nCode = 0;
    UINT nID = 0;
    // A command packs two values into wParam: with 0x00010064 the high word gives code 1 and the
    // low word gives ID 100. For other messages both stay 0 and are not compared.
    if (message == WM_COMMAND) {
        nCode = HIWORD(wParam);
        nID = LOWORD(wParam);
    }
    // The search starts at the map GetMessageMap returns and moves on to the base maps, so a
    // derived class's entry is found before its base's. The first match ends the search; a base
    // handler then runs only if the derived one calls it.
    for (const vzafx::MessageMap* map = GetMessageMap(); map;
         map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        // An entry with message 0 closes the list. A map without it would be read past its end,
        // and message 0 itself can't be routed.
        for (const vzafx::MessageMapEntry* e = map->lpEntries; e->nMessage; ++e) {
            if (e->nMessage != message)
                continue;
            if (message == WM_COMMAND && (e->nCode != nCode || e->nID != nID))
                continue;
            // Kept for Default(), and restored for a nested message.
            const UINT savedMsg = m_nCurMsg;
            const WPARAM savedW = m_curWParam;
            const LPARAM savedL = m_curLParam;
            m_nCurMsg = message;
            m_curWParam = wParam;
            m_curLParam = lParam;
            // The handler can send further messages to this same window, which come back into
            // OnWndMsg and overwrite the current message. Putting the saved values back lets the
            // outer handler still call Default() with its own arguments afterwards.
            const LRESULT result = e->pfn(this, wParam, lParam);
            m_nCurMsg = savedMsg;
            m_curWParam = savedW;
            m_curLParam = savedL;
            if (pResult)
                *pResult = result;
            return TRUE;
        }
    }
    return FALSE;
}

LRESULT CWnd::Default()
{
    // Takes no arguments because OnWndMsg has stored the message being handled. It is meaningful
    // only from inside a handler.
    return vzafx::CurrentBackend().DefaultProcessing(m_hWnd, m_nCurMsg, m_curWParam, m_curLParam);
}

void CWnd::OnSysCommand(UINT nID, LPARAM lParam)
{
    vzafx::CurrentBackend().DefaultProcessing(m_hWnd, WM_SYSCOMMAND, nID, lParam);
}

void CWnd::OnPaint()
{
    vzafx::CurrentBackend().DefaultProcessing(m_hWnd, WM_PAINT, 0, 0);
}

HCURSOR CWnd::OnQueryDragIcon()
{
    return reinterpret_cast<HCURSOR>(vzafx::CurrentBackend().DefaultProcessing(m_hWnd, WM_QUERYDRAGICON, 0, 0));
}

BOOL CWnd::OnDeviceChange(UINT nEventType, DWORD_PTR dwData)
{
    return static_cast<BOOL>(
        vzafx::CurrentBackend().DefaultProcessing(m_hWnd, WM_DEVICECHANGE, nEventType, static_cast<LPARAM>(dwData)));
}

CWnd* CWnd::GetDlgItem(int nID) const
{
    // Null means that the window has no control with this ID, so callers must check before using
    // the result.
    HWND hItem = vzafx::CurrentBackend().GetDlgItem(m_hWnd, nID);
    if (!hItem)
        return nullptr;
    if (!m_pTemps)
        m_pTemps = new TempChildren;
    // Bound objects are looked up first, so the caller gets the dialog's own member object, with
    // its real class. This holds even if a temporary was made for the control before DDX_Control
    // bound it.
    auto bound = m_pTemps->bound.find(hItem);
    if (bound != m_pTemps->bound.end())
        return bound->second;
    // The map's lookup creates an empty slot for a new handle, which is filled below; later calls
    // return the same object. The wrapper owns it, so callers must not delete it or keep it after
    // DoModal has returned.
    auto& temp = m_pTemps->temps[hItem];
    if (!temp) {
        temp = std::make_unique<CWnd>();
        temp->m_hWnd = hItem;
    }
    return temp.get();
}

BOOL CWnd::EnableWindow(BOOL bEnable)
{
    return vzafx::CurrentBackend().EnableWindow(m_hWnd, bEnable);
}

BOOL CWnd::IsWindowEnabled() const
{
    return vzafx::CurrentBackend().IsWindowEnabled(m_hWnd);
}

BOOL CWnd::ShowWindow(int nCmdShow)
{
    return vzafx::CurrentBackend().ShowWindow(m_hWnd, nCmdShow);
}

BOOL CWnd::IsWindowVisible() const
{
    return vzafx::CurrentBackend().IsWindowVisible(m_hWnd);
}

BOOL CWnd::IsIconic() const
{
    return vzafx::CurrentBackend().IsIconic(m_hWnd);
}

void CWnd::GetClientRect(LPRECT lpRect) const
{
    // On failure the rectangle is set to empty, so callers can use it without a return value to
    // check.
    if (!vzafx::CurrentBackend().GetClientRect(m_hWnd, lpRect))
        *lpRect = RECT{0, 0, 0, 0};
}

void CWnd::SetWindowText(LPCTSTR lpszString)
{
    // Null becomes an empty string here because a backend may build a std::string straight from
    // the pointer, as the GTK one does.
    SendMessage(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpszString ? lpszString : ""));
}

int CWnd::GetWindowText(LPTSTR lpszStringBuf, int nMaxCount) const
{
    return static_cast<int>(
        SendMessage(WM_GETTEXT, static_cast<WPARAM>(nMaxCount), reinterpret_cast<LPARAM>(lpszStringBuf)));
}

int CWnd::GetWindowTextLength() const
{
    return static_cast<int>(SendMessage(WM_GETTEXTLENGTH));
}

void CWnd::GetWindowText(std::string& rString) const
{
    // One byte more than the length leaves room for the terminator: a text of 4 characters needs a
    // buffer of 5. The returned count, not the buffer size, then sets the string's length, and a
    // count of 0 or less gives an empty string.
    std::vector<char> buf(static_cast<std::size_t>(GetWindowTextLength()) + 1);
    const int n = GetWindowText(buf.data(), static_cast<int>(buf.size()));
    rString.assign(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
}

CMenu* CWnd::GetSystemMenu(BOOL bRevert) const
{
    return CMenu::FromHandle(vzafx::CurrentBackend().GetSystemMenu(m_hWnd, bRevert));
}

void CWnd::SetIcon(HICON hIcon, BOOL bBigIcon)
{
    SendMessage(WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(hIcon));
}

int CWnd::GetDlgCtrlID() const
{
    return vzafx::CurrentBackend().GetDlgCtrlID(m_hWnd);
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) const
{
    return vzafx::CurrentBackend().SendMessage(m_hWnd, message, wParam, lParam);
}

int CWnd::MessageBox(LPCTSTR lpszText, LPCTSTR lpszCaption, UINT nType) const
{
    // Without a caption the box takes the program's name, or "Error" when there is no program
    // object or it has no name. AfxMessageBox falls back to an empty caption instead.
    if (!lpszCaption) {
        CWinApp* app = AfxGetApp();
        lpszCaption = app && app->m_pszAppName ? app->m_pszAppName : "Error";
    }
    return vzafx::CurrentBackend().MessageBox(m_hWnd, lpszText ? lpszText : "", lpszCaption, nType);
}

void CWnd::BusyWait(DWORD dwMilliseconds) const
{
    vzafx::CurrentBackend().BusyWait(m_hWnd, dwMilliseconds);
}

// ---- Controls -----------------------------------------------------------

int CButton::GetCheck() const
{
    return static_cast<int>(SendMessage(BM_GETCHECK));
}

void CButton::SetCheck(int nCheck)
{
    SendMessage(BM_SETCHECK, static_cast<WPARAM>(nCheck));
}

int CListBox::AddString(LPCTSTR lpszItem)
{
    return static_cast<int>(SendMessage(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(lpszItem)));
}

int CListBox::InsertString(int nIndex, LPCTSTR lpszItem)
{
    return static_cast<int>(
        SendMessage(LB_INSERTSTRING, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(lpszItem)));
}

int CListBox::DeleteString(UINT nIndex)
{
    return static_cast<int>(SendMessage(LB_DELETESTRING, nIndex));
}

void CListBox::ResetContent()
{
    SendMessage(LB_RESETCONTENT);
}

int CListBox::GetCount() const
{
    return static_cast<int>(SendMessage(LB_GETCOUNT));
}

int CListBox::SetItemData(int nIndex, DWORD_PTR dwItemData)
{
    return static_cast<int>(SendMessage(LB_SETITEMDATA, static_cast<WPARAM>(nIndex), static_cast<LPARAM>(dwItemData)));
}

DWORD_PTR CListBox::GetItemData(int nIndex) const
{
    return static_cast<DWORD_PTR>(SendMessage(LB_GETITEMDATA, static_cast<WPARAM>(nIndex)));
}

int CListBox::SetCurSel(int nSelect)
{
    // An index of -1 is sign-extended by the cast and reaches the backend as -1, which clears the
    // selection. The return value is then LB_ERR although the call did its work.
    return static_cast<int>(SendMessage(LB_SETCURSEL, static_cast<WPARAM>(nSelect)));
}

int CListBox::GetCurSel() const
{
    return static_cast<int>(SendMessage(LB_GETCURSEL));
}

int CListBox::GetText(int nIndex, LPTSTR lpszBuffer) const
{
    return static_cast<int>(SendMessage(LB_GETTEXT, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(lpszBuffer)));
}

int CListBox::GetTextLen(int nIndex) const
{
    return static_cast<int>(SendMessage(LB_GETTEXTLEN, static_cast<WPARAM>(nIndex)));
}

void CListBox::GetText(int nIndex, std::string& rString) const
{
    // A negative length is the list box's error answer for a bad index. It must be caught before
    // the cast to size_t, which would turn -1 into a huge buffer size.
    const int len = GetTextLen(nIndex);
    if (len < 0) {
        rString.clear();
        return;
    }
    std::vector<char> buf(static_cast<std::size_t>(len) + 1);
    const int n = GetText(nIndex, buf.data());
    rString.assign(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
}

int CListBox::FindStringExact(int nIndexStart, LPCTSTR lpszFind) const
{
    return static_cast<int>(
        SendMessage(LB_FINDSTRINGEXACT, static_cast<WPARAM>(nIndexStart), reinterpret_cast<LPARAM>(lpszFind)));
}

// ---- Data exchange --------------------------------------------------------

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl)
{
    // Binding happens once per run of the dialog. UpdateData comes through here in both directions
    // and repeatedly, and a control that already has its window is left as it is. DoModal clears
    // the handle at the end, so the next run binds again.
    if (rControl.m_hWnd)
        return;
    CWnd* dlg = pDX->m_pDlgWnd;
    HWND hItem = vzafx::CurrentBackend().GetDlgItem(dlg->m_hWnd, nIDC);
    if (!hItem)
        return;
    rControl.m_hWnd = hItem;
    if (!dlg->m_pTemps)
        dlg->m_pTemps = new TempChildren;
    // Recorded so that GetDlgItem returns this object for the control, and so that DoModal can
    // clear its handle when the window goes.
    dlg->m_pTemps->bound[hItem] = &rControl;
}

// ---- CDialog ------------------------------------------------------------

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd) : m_nIDTemplate(nIDTemplate), m_pParentWnd(pParentWnd) {}

CDialog::~CDialog() = default;

INT_PTR CDialog::DoModal()
{
    // The template is looked up before any state changes, so a missing one returns -1 with the
    // list of open dialogs untouched.
    const vzafx::DialogTemplate* tmpl = vzafx::FindDialogTemplate(m_nIDTemplate);
    if (!tmpl)
        return -1;
    HWND hOwner = m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr;
    // A parent without a window counts as no parent. The innermost open dialog must be looked up
    // before this one is pushed, or the dialog would find itself, still without a handle, and end
    // up with no owner.
    if (!hOwner) {
        if (CDialog* active = vzafx::ActiveDialog())
            hOwner = active->m_hWnd;
    }
    auto& open = vzafx::OpenDialogs();
    open.push_back(this);
    const INT_PTR result = vzafx::CurrentBackend().RunModal(*this, *tmpl, hOwner);
    // Modal runs nest, so a dialog opened from this one has already returned and been popped, and
    // the last entry is this dialog.
    open.pop_back();
    // The window is gone: bound controls and temporaries go with it.
    if (m_pTemps) {
        // The members outlive the window and would keep a dead handle. Null makes them usable for
        // DDX_Control again when the same dialog object runs a second time.
        for (auto& [hwnd, pWnd] : m_pTemps->bound)
            pWnd->m_hWnd = nullptr;
        delete m_pTemps;
        m_pTemps = nullptr;
    }
    m_hWnd = nullptr;
    return result;
}

BOOL CDialog::RouteDialogMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult)
{
    // Callers may pass null for a result they don't need; the local stands in, so the code below
    // can write without checking.
    LRESULT ignored = 0;
    if (!pResult)
        pResult = &ignored;
    // Initialisation goes straight to OnInitDialog and not through the message map. Its return
    // value is the result: the GTK backend sets the first focus itself only when it is not 0.
    if (message == WM_INITDIALOG) {
        *pResult = OnInitDialog();
        return TRUE;
    }
    if (OnWndMsg(message, wParam, lParam, pResult))
        return TRUE;
    // Reached only when no map entry took the message, so a dialog with its own entry for IDOK or
    // IDCANCEL replaces this default. Handlers for other buttons must be in the map, or FALSE is
    // returned.
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        if (LOWORD(wParam) == IDOK) {
            OnOK();
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            OnCancel();
            return TRUE;
        }
    }
    return FALSE;
}

BOOL CDialog::OnInitDialog()
{
    // This first exchange is what binds the DDX_Control members. An override that uses them must
    // call this version, or UpdateData, before it does.
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::DoDataExchange(CDataExchange*) {}

BOOL CDialog::UpdateData(BOOL bSaveAndValidate)
{
    CDataExchange dx(this, bSaveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

void CDialog::OnOK()
{
    // The values are read back before the dialog ends, while the controls and their handles still
    // exist.
    if (UpdateData(TRUE))
        EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

void CDialog::EndDialog(int nResult)
{
    // This only asks the dialog to end. The object keeps its handle until RunModal returns, so the
    // code after the call in a handler still runs.
    vzafx::CurrentBackend().EndDialog(m_hWnd, nResult);
}

void CDialog::CheckDlgButton(int nIDButton, UINT nCheck)
{
    if (HWND h = vzafx::CurrentBackend().GetDlgItem(m_hWnd, nIDButton))
        vzafx::CurrentBackend().SendMessage(h, BM_SETCHECK, nCheck, 0);
}

UINT CDialog::IsDlgButtonChecked(int nIDButton) const
{
    HWND h = vzafx::CurrentBackend().GetDlgItem(m_hWnd, nIDButton);
    return h ? static_cast<UINT>(vzafx::CurrentBackend().SendMessage(h, BM_GETCHECK, 0, 0)) : 0;
}

void CDialog::CheckRadioButton(int nIDFirstButton, int nIDLastButton, int nIDCheckButton)
{
    // Both ends are included, and the buttons are set one by one in ID order. With 10 to 12 and 11
    // to check, 10 goes off, 11 on and 12 off. An ID outside the range clears the whole group.
    for (int id = nIDFirstButton; id <= nIDLastButton; ++id)
        CheckDlgButton(id, id == nIDCheckButton ? BST_CHECKED : BST_UNCHECKED);
}

int CDialog::GetCheckedRadioButton(int nIDFirstButton, int nIDLastButton) const
{
    for (int id = nIDFirstButton; id <= nIDLastButton; ++id) {
        if (IsDlgButtonChecked(id) == BST_CHECKED)
            return id;
    }
    // 0 stands for no checked button, so the IDs of a radio group should not include 0.
    return 0;
}

void CDialog::SetDlgItemText(int nID, LPCTSTR lpszString)
{
    if (HWND h = vzafx::CurrentBackend().GetDlgItem(m_hWnd, nID))
        vzafx::CurrentBackend().SendMessage(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpszString ? lpszString : ""));
}

int CDialog::GetDlgItemText(int nID, LPTSTR lpStr, int nMaxCount) const
{
    HWND h = vzafx::CurrentBackend().GetDlgItem(m_hWnd, nID);
    if (!h) {
        // A missing control still leaves a terminated empty string, provided the buffer has room
        // for one character, so callers may read it without checking the result.
        if (nMaxCount > 0)
            lpStr[0] = '\0';
        return 0;
    }
    return static_cast<int>(vzafx::CurrentBackend().SendMessage(h, WM_GETTEXT, static_cast<WPARAM>(nMaxCount),
                                                                reinterpret_cast<LPARAM>(lpStr)));
}

void CDialog::GotoDlgCtrl(CWnd* pWndCtrl)
{
    if (pWndCtrl)
        vzafx::CurrentBackend().SetFocus(pWndCtrl->m_hWnd);
}

// ---- Message boxes and strings --------------------------------------------

int AfxMessageBox(LPCTSTR lpszText, UINT nType, UINT)
{
    CWinApp* app = AfxGetApp();
    const char* caption = app && app->m_pszAppName ? app->m_pszAppName : "";
    // The box is owned by the innermost open dialog, or by nothing before the first dialog opens.
    // The unnamed last argument is ignored.
    CDialog* active = vzafx::ActiveDialog();
    return vzafx::CurrentBackend().MessageBox(active ? active->m_hWnd : nullptr, lpszText ? lpszText : "", caption,
                                              nType);
}

HICON AfxLoadIcon(UINT nID)
{
    return vzafx::CurrentBackend().LoadIcon(nID);
}

BOOL AfxLoadString(UINT nID, std::string& rString)
{
    const char* text = vzafx::FindString(nID);
    // An unknown ID empties the caller's string as well as returning FALSE, so no old text
    // survives. A string that exists but is empty returns TRUE.
    rString = text ? text : "";
    return text != nullptr;
}
