// The headless backend: a model of each dialog's controls that answers the
// framework's messages with the values Win32 documents.
#include "vzafxheadless.h"

#include <algorithm>
#include <cstring>

namespace vzafx {

// The system menu that an HMENU stands for. The handle is this struct's address, not that of its
// items, so appending items never invalidates a handle already given out.
struct HeadlessBackend::Menu {
    std::vector<HeadlessMenuItem> items;
};

// One open dialog. Handles are the addresses of the dialog and of its
// controls; they live as long as the dialog is open.
struct HeadlessBackend::Window {
    // RunModal owns the struct through a local unique_ptr, while m_open holds plain pointers to
    // it. Nothing may keep a handle to the window or its controls past that call's return.
    CDialog* pDlg = nullptr;
    const DialogTemplate* pTemplate = nullptr;
    std::string caption;
    bool enabled = true;
    // Set by EndDialog. The struct stays findable afterwards, so messages sent by handle still
    // reach it until RunModal unwinds, while HeadlessDialog's input methods refuse to act.
    bool ended = false;
    bool iconic = false;
    // True between BeginPaint and EndPaint. DrawIcon and the default WM_ICONERASEBKGND handling
    // both depend on it.
    bool painting = false;
    // Whether the icon background was erased during the current paint. BeginPaint clears it, so an
    // erase from an earlier paint does not carry over.
    bool iconErased = false;
    INT_PTR result = 0;
    // Index 0 is the small icon and index 1 the big one, the same order WM_SETICON and
    // HeadlessDialog::Icon use.
    HICON icons[2] = {nullptr, nullptr};
    // Null when the template lacks WS_SYSMENU, and GetSystemMenu then answers with a null handle.
    std::unique_ptr<Menu> sysMenu;
    std::vector<HeadlessControl> controls; // template order; never resized while open
};

namespace {

// The buttons of each MB_TYPEMASK value, left to right.
const std::vector<int>& ButtonsOf(UINT uType)
{
    // The position of a row is its MB_ type value, MB_OK being 0, so rows must keep this order and
    // leave no gaps.
    static const std::vector<int> table[] = {
        {IDOK},                             // MB_OK
        {IDOK, IDCANCEL},                   // MB_OKCANCEL
        {IDABORT, IDRETRY, IDIGNORE},       // MB_ABORTRETRYIGNORE
        {IDYES, IDNO, IDCANCEL},            // MB_YESNOCANCEL
        {IDYES, IDNO},                      // MB_YESNO
        {IDRETRY, IDCANCEL},                // MB_RETRYCANCEL
        {IDCANCEL, IDTRYAGAIN, IDCONTINUE}, // MB_CANCELTRYCONTINUE
    };
    const UINT kind = uType & MB_TYPEMASK;
    // A type value beyond the table falls back to the single OK button.
    return kind < std::size(table) ? table[kind] : table[0];
}

// Picks the answer MessageBox gives when none is queued. The MB_DEFBUTTON flags step by 0x100, so
// the shift turns them into an index: MB_YESNO with MB_DEFBUTTON2 gives index 1, hence IDNO. An
// index past the last button falls back to the first one.
int DefaultButton(UINT uType)
{
    const auto& buttons = ButtonsOf(uType);
    const std::size_t index = (uType & MB_DEFMASK) >> 8;
    return index < buttons.size() ? buttons[index] : buttons[0];
}

// Answers a list box's messages from its items and curSel. Changes made here send no LBN_SELCHANGE
// to the dialog; HeadlessDialog::SelectLine does that for a simulated user choice.
LRESULT ListBoxMessage(HeadlessControl& c, UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT result = 0;
    // The shared line handler gets the first look, and result counts only if it returns true. The
    // switch below sees just what it declined.
    if (ListLineMessage(c.items, message, wParam, lParam, &result))
        return result;
    // Taken before any change, so it is the new line's index after LB_ADDSTRING, and count - 1 is
    // the number of lines left after LB_DELETESTRING.
    const int count = static_cast<int>(c.items.size());
    // A caller's -1 arrives as a huge unsigned WPARAM; going through the signed INT_PTR brings it
    // back to -1.
    const int index = static_cast<int>(static_cast<INT_PTR>(wParam));
    const bool valid = index >= 0 && index < count;
    switch (message) {
    case LB_ADDSTRING:
        c.items.push_back({reinterpret_cast<const char*>(lParam), 0});
        return count;
    case LB_INSERTSTRING: {
        if (index > count)
            return LB_ERR;
        // A negative index appends at the end, while an index equal to count is also accepted and
        // does the same.
        const int at = index < 0 ? count : index;
        c.items.insert(c.items.begin() + at, {reinterpret_cast<const char*>(lParam), 0});
        if (c.curSel >= at)
            ++c.curSel;
        return at;
    }
    case LB_DELETESTRING:
        if (!valid)
            return LB_ERR;
        c.items.erase(c.items.begin() + index);
        if (c.curSel == index)
            c.curSel = LB_ERR;
        else if (c.curSel > index)
            --c.curSel;
        return count - 1;
    case LB_RESETCONTENT:
        c.items.clear();
        c.curSel = LB_ERR;
        return 0;
    case LB_SETCURSEL:
        if (!valid) {
            // -1 clears the selection and still answers LB_ERR.
            if (index == -1)
                c.curSel = LB_ERR;
            return LB_ERR;
        }
        c.curSel = index;
        return index;
    case LB_GETCURSEL:
        return c.curSel;
    default:
        return 0;
    }
}

} // namespace

HeadlessBackend::HeadlessBackend() = default;
HeadlessBackend::~HeadlessBackend() = default;

// Scripts are used first in, first out, one for each dialog that is still open after its
// WM_INITDIALOG.
void HeadlessBackend::PushScript(Script script)
{
    m_scripts.push_back(std::move(script));
}

// Queued answers are used up in order, one per MessageBox call, and are not checked against the
// buttons that box offers.
void HeadlessBackend::QueueAnswer(int nAnswer)
{
    m_answers.push_back(nAnswer);
}

// Compares addresses without dereferencing the handle, so a null handle, a control's handle or
// that of a closed dialog simply yields null.
HeadlessBackend::Window* HeadlessBackend::FindWindow(HWND hWnd) const
{
    for (Window* w : m_open) {
        if (reinterpret_cast<HWND>(w) == hWnd)
            return w;
    }
    return nullptr;
}

namespace {

// Finds the control behind a handle among the open dialogs.
HeadlessControl* FindControl(const std::vector<HeadlessBackend::Window*>& open, HWND hWnd,
                             HeadlessBackend::Window** ppOwner = nullptr);

} // namespace

// Runs a whole dialog synchronously: builds its window, sends WM_INITDIALOG, lets one script act
// as the user, then closes the box if the script left it open. There is no message loop, so
// everything happens inside nested calls, and a dialog opened by a handler runs through here again
// before the outer one continues.
INT_PTR HeadlessBackend::RunModal(CDialog& dlg, const DialogTemplate& tmpl, HWND)
{
    auto window = std::make_unique<Window>();
    window->pDlg = &dlg;
    window->pTemplate = &tmpl;
    window->caption = tmpl.pszCaption ? tmpl.pszCaption : "";
    if (tmpl.dwStyle & WS_SYSMENU) {
        window->sysMenu = std::make_unique<Menu>();
        window->sysMenu->items = {{MF_STRING, SC_RESTORE, "&Restore"},
                                  {MF_STRING, 0xF010, "&Move"},
                                  {MF_STRING, SC_MINIMIZE, "Mi&nimize"},
                                  {MF_SEPARATOR, 0, ""},
                                  {MF_STRING, SC_CLOSE, "&Close\tAlt+F4"}};
    }
    // Reserving up front avoids reallocations while the controls are built. Their addresses become
    // handles once the window is in m_open, so nothing may add or remove a control after that.
    window->controls.reserve(tmpl.nControls);
    for (std::size_t i = 0; i < tmpl.nControls; ++i) {
        const ControlTemplate& t = tmpl.pControls[i];
        HeadlessControl c;
        c.nID = t.nID;
        c.kind = t.kind;
        c.className = ControlClassName(t.kind);
        c.style = ControlStyle(t);
        c.text = t.pszCaption ? t.pszCaption : "";
        // The starting state comes from the computed style, not straight from the template.
        // EnableWindow and ShowWindow later change these flags and leave the style alone.
        c.enabled = !(c.style & WS_DISABLED);
        c.visible = (c.style & WS_VISIBLE) != 0;
        window->controls.push_back(std::move(c));
    }
    Window* w = window.get();
    // Only the outermost dialog primes the port watch, so the check has to come before this window
    // joins m_open. A nested dialog leaves the watch as it is.
    if (m_open.empty())
        m_portWatch.Prime();
    // The window must be registered and m_hWnd set before WM_INITDIALOG, because the handler looks
    // up its controls and sends messages through that handle.
    m_open.push_back(w);
    dlg.m_hWnd = reinterpret_cast<HWND>(w);

    dlg.RouteDialogMessage(WM_INITDIALOG, 0, 0, nullptr);
    // A dialog that ends itself during WM_INITDIALOG uses no script, and the one at the front
    // stays for the next dialog.
    if (!w->ended && !m_scripts.empty()) {
        // The script leaves the queue before it runs. If it opens a nested dialog, that dialog
        // then takes the following script rather than this one again.
        Script script = std::move(m_scripts.front());
        m_scripts.pop_front();
        HeadlessDialog view(*this, *w);
        script(view);
    }
    if (!w->ended)
        HeadlessDialog(*this, *w).CloseBox();
    // A dialog that refuses even its close box would block a real user; the
    // test gets -1.
    const INT_PTR result = w->ended ? w->result : -1;

    // The record is made while the window still exists, since its controls are destroyed when this
    // method returns.
    m_closed.push_back({tmpl.nID, result, w->controls});
    m_open.erase(std::find(m_open.begin(), m_open.end(), w));
    return result;
}

// Passes the handles of the open dialogs to the port watch, outermost first.
void HeadlessBackend::DeliverDeviceChanges()
{
    // A separate list of handles, so a dialog that opens or closes while a change is being
    // delivered does not disturb the loop's source. A handle that is no longer open makes
    // SendMessage return 0.
    std::vector<HWND> windows;
    for (Window* w : m_open)
        windows.push_back(reinterpret_cast<HWND>(w));
    m_portWatch.Deliver(*this, windows);
}

// Only marks the window; RunModal removes it once the running handler or script returns. A second
// call replaces the result, and an unknown handle is ignored.
void HeadlessBackend::EndDialog(HWND hDlg, INT_PTR nResult)
{
    if (Window* w = FindWindow(hDlg)) {
        w->ended = true;
        w->result = nResult;
    }
}

HWND HeadlessBackend::GetDlgItem(HWND hDlg, int nID)
{
    Window* w = FindWindow(hDlg);
    if (!w)
        return nullptr;
    // The first control in template order wins when several share an ID. The address returned
    // serves as its handle, which FindControl later matches.
    for (HeadlessControl& c : w->controls) {
        if (c.nID == nID)
            return reinterpret_cast<HWND>(&c);
    }
    return nullptr;
}

namespace {

// Searches the controls of all open dialogs by address, so a handle works from a nested dialog
// too. If nothing matches, it returns null and leaves *ppOwner untouched.
HeadlessControl* FindControl(const std::vector<HeadlessBackend::Window*>& open, HWND hWnd,
                             HeadlessBackend::Window** ppOwner)
{
    for (HeadlessBackend::Window* w : open) {
        for (HeadlessControl& c : w->controls) {
            if (reinterpret_cast<HWND>(&c) == hWnd) {
                if (ppOwner)
                    *ppOwner = w;
                return &c;
            }
        }
    }
    return nullptr;
}

} // namespace

int HeadlessBackend::GetDlgCtrlID(HWND hWnd)
{
    HeadlessControl* c = FindControl(m_open, hWnd);
    return c ? c->nID : 0;
}

// Tries the handle as a dialog first, then as a control. Dialog text and icon messages are
// answered here and never reach the dialog's own handlers; the rest go to RouteDialogMessage.
LRESULT HeadlessBackend::SendMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (Window* w = FindWindow(hWnd)) {
        switch (message) {
        case WM_SETTEXT:
            w->caption = reinterpret_cast<const char*>(lParam);
            return TRUE;
        case WM_GETTEXT:
            return CopyText(w->caption, wParam, lParam);
        case WM_GETTEXTLENGTH:
            return static_cast<LRESULT>(w->caption.size());
        case WM_SETICON: {
            // Any wParam other than ICON_BIG goes to the small slot. The icon it replaces is the
            // return value, as Win32 specifies.
            const int which = wParam == ICON_BIG ? 1 : 0;
            HICON old = w->icons[which];
            w->icons[which] = reinterpret_cast<HICON>(lParam);
            return reinterpret_cast<LRESULT>(old);
        }
        default: {
            LRESULT result = 0;
            // The result counts only if the dialog handled the message. Otherwise the default
            // processing runs and supplies the answer.
            if (w->pDlg->RouteDialogMessage(message, wParam, lParam, &result))
                return result;
            return DefaultProcessing(hWnd, message, wParam, lParam);
        }
        }
    }
    HeadlessControl* c = FindControl(m_open, hWnd);
    if (!c)
        return 0;
    switch (message) {
    case WM_SETTEXT:
        c->text = reinterpret_cast<const char*>(lParam);
        return TRUE;
    case WM_GETTEXT:
        return CopyText(c->text, wParam, lParam);
    case WM_GETTEXTLENGTH:
        return static_cast<LRESULT>(c->text.size());
    case BM_GETCHECK:
        // Controls that are not buttons report BST_UNCHECKED and ignore BM_SETCHECK instead of
        // failing.
        return IsButtonKind(c->kind) ? c->check : BST_UNCHECKED;
    case BM_SETCHECK:
        if (IsButtonKind(c->kind))
            c->check = static_cast<int>(wParam);
        return 0;
    default:
        return c->kind == ControlKind::ListBox ? ListBoxMessage(*c, message, wParam, lParam) : 0;
    }
}

// Stands in for what Windows does with a message the dialog did not handle. Dialog code can also
// reach it directly to get the default behaviour.
LRESULT HeadlessBackend::DefaultProcessing(HWND hDlg, UINT message, WPARAM wParam, LPARAM)
{
    Window* w = FindWindow(hDlg);
    if (!w)
        return 0;
    // Logged before the message is acted on, so the WM_SYSCOMMAND entry for a close precedes
    // whatever closing the dialog logs in turn.
    m_defaults.emplace_back(message, wParam);
    switch (message) {
    case WM_ICONERASEBKGND:
        // An erase counts only inside a BeginPaint and EndPaint pair; outside one, this clears the
        // flag.
        w->iconErased = w->painting;
        return 0;
    case WM_SYSCOMMAND:
        // Windows uses the low four bits of a system command internally, so they are masked off:
        // 0xF063 becomes 0xF060, which is SC_CLOSE.
        switch (wParam & 0xFFF0) {
        case SC_CLOSE:
            // Closing turns into an IDCANCEL command, so the dialog's cancel handler decides
            // whether it really ends.
            HeadlessDialog(*this, *w).CloseBox();
            break;
        case SC_MINIMIZE:
            w->iconic = true;
            break;
        case SC_RESTORE:
            w->iconic = false;
            break;
        default:
            break;
        }
        return 0;
    case WM_DEVICECHANGE:
        // TRUE is the answer that grants a device change request.
        return TRUE;
    default:
        return 0;
    }
}

BOOL HeadlessBackend::EnableWindow(HWND hWnd, BOOL bEnable)
{
    if (Window* w = FindWindow(hWnd)) {
        // As in Win32, the return value tells whether the window was disabled before: disabling an
        // enabled one returns FALSE, and disabling it again returns TRUE.
        const BOOL wasDisabled = !w->enabled;
        w->enabled = bEnable != FALSE;
        return wasDisabled;
    }
    HeadlessControl* c = FindControl(m_open, hWnd);
    if (!c)
        return FALSE;
    const BOOL wasDisabled = !c->enabled;
    c->enabled = bEnable != FALSE;
    return wasDisabled;
}

BOOL HeadlessBackend::IsWindowEnabled(HWND hWnd)
{
    if (Window* w = FindWindow(hWnd))
        return w->enabled;
    HeadlessControl* c = FindControl(m_open, hWnd);
    return c && c->enabled;
}

BOOL HeadlessBackend::ShowWindow(HWND hWnd, int nCmdShow)
{
    HeadlessControl* c = FindControl(m_open, hWnd);
    if (!c) {
        Window* w = FindWindow(hWnd);
        if (!w)
            return FALSE;
        // A dialog tracks only its minimized state. Hiding it has no effect here, and
        // IsWindowVisible reports TRUE for as long as it is open.
        if (nCmdShow == SW_MINIMIZE || nCmdShow == SW_SHOWMINIMIZED || nCmdShow == SW_SHOWMINNOACTIVE)
            w->iconic = true;
        else if (nCmdShow == SW_RESTORE || nCmdShow == SW_SHOWNORMAL)
            w->iconic = false;
        return TRUE;
    }
    // For a control the return value is its previous visibility, not whether the call succeeded.
    const BOOL wasVisible = c->visible;
    c->visible = nCmdShow != SW_HIDE;
    return wasVisible;
}

BOOL HeadlessBackend::IsWindowVisible(HWND hWnd)
{
    if (FindWindow(hWnd))
        return TRUE;
    HeadlessControl* c = FindControl(m_open, hWnd);
    return c && c->visible;
}

BOOL HeadlessBackend::IsIconic(HWND hWnd)
{
    Window* w = FindWindow(hWnd);
    return w && w->iconic;
}

void HeadlessBackend::SetFocus(HWND) {}

HMENU HeadlessBackend::GetSystemMenu(HWND hWnd, BOOL)
{
    Window* w = FindWindow(hWnd);
    return w && w->sysMenu ? reinterpret_cast<HMENU>(w->sysMenu.get()) : nullptr;
}

namespace {
HeadlessBackend::Menu* AsMenu(HMENU hMenu)
{
    return reinterpret_cast<HeadlessBackend::Menu*>(hMenu);
}
} // namespace

BOOL HeadlessBackend::AppendMenu(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, const char* pszNewItem)
{
    if (!hMenu)
        return FALSE;
    const bool separator = (uFlags & MF_SEPARATOR) != 0;
    // A separator always gets ID 0 and empty text, whatever the caller passed, and a null string
    // becomes empty text.
    AsMenu(hMenu)->items.push_back({uFlags, separator ? 0 : uIDNewItem, separator || !pszNewItem ? "" : pszNewItem});
    return TRUE;
}

int HeadlessBackend::GetMenuItemCount(HMENU hMenu)
{
    return hMenu ? static_cast<int>(AsMenu(hMenu)->items.size()) : -1;
}

UINT HeadlessBackend::GetMenuItemID(HMENU hMenu, int nPos)
{
    // Positions out of range give -1 as an unsigned value, while a separator gives its ID, 0.
    if (!hMenu || nPos < 0 || nPos >= static_cast<int>(AsMenu(hMenu)->items.size()))
        return static_cast<UINT>(-1);
    return static_cast<UINT>(AsMenu(hMenu)->items[nPos].id);
}

int HeadlessBackend::GetMenuString(HMENU hMenu, UINT uIDItem, char* pszString, int cchMax, UINT uFlags)
{
    if (!hMenu)
        return 0;
    const auto& items = AsMenu(hMenu)->items;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // MF_BYCOMMAND is 0, so the absence of MF_BYPOSITION means uIDItem is a command ID. The
        // first item with that ID wins.
        const bool match = (uFlags & MF_BYPOSITION) ? i == uIDItem : items[i].id == uIDItem;
        if (match)
            return static_cast<int>(
                CopyText(items[i].text, static_cast<WPARAM>(cchMax), reinterpret_cast<LPARAM>(pszString)));
    }
    return 0;
}

// A dialog's client area in pixels: its template's size in dialog units at
// the base units of 8-point MS Shell Dlg (6 by 13 pixels per character).
BOOL HeadlessBackend::GetClientRect(HWND hWnd, LPRECT lpRect)
{
    // A horizontal dialog unit is a quarter of the base width and a vertical one an eighth of the
    // base height, rounded down here: a template of 200 by 100 units gives 300 by 162 pixels.
    Window* w = FindWindow(hWnd);
    if (!w)
        return FALSE;
    *lpRect = RECT{0, 0, w->pTemplate->cx * 6 / 4, w->pTemplate->cy * 13 / 8};
    return TRUE;
}

// The device context is the window itself: drawing is recorded, not shown.
HDC HeadlessBackend::BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint)
{
    Window* w = FindWindow(hWnd);
    // A nested BeginPaint on the same window is refused until EndPaint has been called.
    if (!w || w->painting)
        return nullptr;
    w->painting = true;
    w->iconErased = false;
    *lpPaint = PAINTSTRUCT();
    lpPaint->hdc = reinterpret_cast<HDC>(hWnd);
    // The whole client area counts as needing paint, since no smaller update region is tracked.
    GetClientRect(hWnd, &lpPaint->rcPaint);
    return lpPaint->hdc;
}

BOOL HeadlessBackend::EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint)
{
    Window* w = FindWindow(hWnd);
    // The paint must be open and the structure must carry the device context of this same window,
    // or the call fails and the paint stays open.
    if (!w || !w->painting || lpPaint->hdc != reinterpret_cast<HDC>(hWnd))
        return FALSE;
    w->painting = false;
    return TRUE;
}

BOOL HeadlessBackend::DrawIcon(HDC hDC, int x, int y, HICON hIcon)
{
    // The device context is the window handle under another type, so casting it back finds the
    // window. Drawing outside a paint fails and records nothing.
    Window* w = FindWindow(reinterpret_cast<HWND>(hDC));
    if (!w || !w->painting || !hIcon)
        return FALSE;
    // iconErased is stored with the drawing, which shows whether the background was erased before
    // this icon was drawn.
    m_drawn.push_back({reinterpret_cast<HWND>(hDC), x, y, hIcon, w->iconErased});
    return TRUE;
}

int HeadlessBackend::GetSystemMetrics(int nIndex)
{
    return nIndex == SM_CXICON || nIndex == SM_CYICON ? 32 : 0;
}

HICON HeadlessBackend::LoadIcon(UINT nID)
{
    const ResourceTable* res = GetResources();
    // ID 0 is refused first, so a resource table whose icon ID is 0 never matches. With a matching
    // ID of 128, the token below is 0x10080.
    if (!res || nID == 0 || res->nIconID != nID)
        return nullptr;
    // A token that stands for the icon; nothing draws it.
    return reinterpret_cast<HICON>(static_cast<UINT_PTR>(0x10000 + nID));
}

int HeadlessBackend::MessageBox(HWND hWndOwner, const char* pszText, const char* pszCaption, UINT uType)
{
    ShownMessageBox box;
    box.hOwner = hWndOwner;
    // The owner may be null or already closed; ownerTemplate then keeps its default.
    if (Window* w = FindWindow(hWndOwner))
        box.ownerTemplate = w->pTemplate->nID;
    box.text = pszText ? pszText : "";
    box.caption = pszCaption ? pszCaption : "";
    box.type = uType;
    if (!m_answers.empty()) {
        box.answer = m_answers.front();
        m_answers.pop_front();
    } else {
        box.answer = DefaultButton(uType);
    }
    // The box is recorded with its answer already filled in, and the call returns at once without
    // blocking.
    m_boxes.push_back(box);
    return box.answer;
}

// ---- HeadlessDialog -------------------------------------------------------

UINT HeadlessDialog::TemplateID() const
{
    return m_window.pTemplate->nID;
}
CDialog& HeadlessDialog::Dialog() const
{
    return *m_window.pDlg;
}
HWND HeadlessDialog::Hwnd() const
{
    return reinterpret_cast<HWND>(&m_window);
}
std::string HeadlessDialog::Caption() const
{
    return m_window.caption;
}
DWORD HeadlessDialog::Style() const
{
    return m_window.pTemplate->dwStyle;
}
bool HeadlessDialog::Ended() const
{
    return m_window.ended;
}
INT_PTR HeadlessDialog::Result() const
{
    return m_window.result;
}
bool HeadlessDialog::Iconic() const
{
    return m_window.iconic;
}

bool HeadlessDialog::Painting() const
{
    return m_window.painting;
}
HICON HeadlessDialog::Icon(bool bBig) const
{
    return m_window.icons[bBig ? 1 : 0];
}

const HeadlessControl* HeadlessDialog::Control(int nID) const
{
    for (const HeadlessControl& c : m_window.controls) {
        if (c.nID == nID)
            return &c;
    }
    return nullptr;
}

const std::vector<HeadlessControl>& HeadlessDialog::Controls() const
{
    return m_window.controls;
}

bool HeadlessDialog::HasSystemMenu() const
{
    return m_window.sysMenu != nullptr;
}

std::vector<HeadlessMenuItem> HeadlessDialog::SystemMenu() const
{
    return m_window.sysMenu ? m_window.sysMenu->items : std::vector<HeadlessMenuItem>{};
}

// Acts like a user's mouse click, so it returns false and sends nothing if the dialog has ended or
// is disabled, or if the control is absent, disabled or hidden.
bool HeadlessDialog::Click(int nID)
{
    if (m_window.ended || !m_window.enabled)
        return false;
    auto& controls = m_window.controls;
    auto it = std::find_if(controls.begin(), controls.end(), [nID](const HeadlessControl& c) { return c.nID == nID; });
    if (it == controls.end() || !it->enabled || !it->visible)
        return false;
    if (it->kind == ControlKind::CheckBox) {
        it->check = it->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
    } else if (it->kind == ControlKind::RadioButton) {
        // An automatic radio button unchecks the others of its group: from
        // the control that starts the group up to the next one that does.
        auto first = it;
        // With radio buttons A, B and C, where A has WS_GROUP, followed by D, which has it too, a
        // click on C walks back to A and forward to D. A to C are cleared, then C is checked. If
        // no control has the style, the range runs to the ends of the list.
        while (first != controls.begin() && !(first->style & WS_GROUP))
            --first;
        auto last = it + 1;
        while (last != controls.end() && !(last->style & WS_GROUP))
            ++last;
        for (auto r = first; r != last; ++r) {
            if (r->kind == ControlKind::RadioButton)
                r->check = BST_UNCHECKED;
        }
        it->check = BST_CHECKED;
    }
    // The check state is already updated, so a handler that reads it sees the new value. The
    // handler may end the dialog, and the window still exists when this returns.
    Send(WM_COMMAND, MAKEWPARAM(nID, BN_CLICKED), reinterpret_cast<LPARAM>(&*it));
    return true;
}

bool HeadlessDialog::SelectLine(int nID, int nIndex)
{
    if (m_window.ended || !m_window.enabled)
        return false;
    HeadlessControl* c = nullptr;
    for (HeadlessControl& x : m_window.controls) {
        if (x.nID == nID)
            c = &x;
    }
    if (!c || c->kind != ControlKind::ListBox || !c->enabled || !c->visible || nIndex < 0 ||
        nIndex >= static_cast<int>(c->items.size()))
        return false;
    // The selection is set before the notification, so a handler asking for LB_GETCURSEL gets the
    // new line. Choosing the line already selected notifies again.
    c->curSel = nIndex;
    Send(WM_COMMAND, MAKEWPARAM(nID, LBN_SELCHANGE), reinterpret_cast<LPARAM>(c));
    return true;
}

bool HeadlessDialog::PressEnter()
{
    for (const HeadlessControl& c : m_window.controls) {
        // The first default button decides: if it is disabled or hidden, Enter does nothing and
        // does not fall back to IDOK.
        if (c.kind == ControlKind::DefPushButton)
            return Click(c.nID);
    }
    return Click(IDOK);
}

bool HeadlessDialog::PressEscape()
{
    if (m_window.ended)
        return false;
    // Esc is IDCANCEL whether or not the dialog has a Cancel button, unless
    // that button is disabled.
    const HeadlessControl* cancel = Control(IDCANCEL);
    if (cancel && !cancel->enabled)
        return false;
    // True means the command was sent, not that the dialog closed. Ended tells whether it did.
    Send(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    return true;
}

void HeadlessDialog::CloseBox()
{
    PressEscape();
}

LRESULT HeadlessDialog::Send(UINT message, WPARAM wParam, LPARAM lParam)
{
    // Once the dialog has ended, messages from a script are dropped and give 0, even though its
    // handle can still be found.
    if (m_window.ended)
        return 0;
    return m_backend.SendMessage(Hwnd(), message, wParam, lParam);
}

} // namespace vzafx
