// The Win32 backend: real modal dialogs built in memory from the program's
// templates (an extended dialog template per dialog), with every message
// routed to the CDialog through its message map.
#include "vzafxbackend.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace vzafx {
namespace {

// Runs the program's dialogs as native modal windows and passes the other backend calls on to the
// Win32 API. RunModal serialises a DialogTemplate through TemplateWriter, with Widen converting
// its ANSI text to UTF-16, and hands the CDialog's address to Windows as the creation parameter.
// DialogProc receives that address in WM_INITDIALOG, stores it in the window, and from then on
// routes messages to that CDialog. The backend object has no fields of its own; what ties a window
// to its dialog lives in DWLP_USER.
std::wstring Widen(const char* text)
{
    if (!text || !*text)
        return std::wstring();
    // The length of -1 makes the count include the terminator, which the final resize drops: "OK"
    // gives n = 3 and a string of 2 characters.
    const int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, out.data(), n);
    out.resize(static_cast<std::size_t>(n > 0 ? n - 1 : 0));
    return out;
}

// A DEV_BROADCAST_PORT_W turned into the DEV_BROADCAST_PORT_A that the
// dialogs' handlers expect, in OUT; false for any other record. The name is
// read no further than the record's own size.
bool NarrowPortRecord(LPARAM lParam, std::vector<char>& out)
{
    const auto* pHdr = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    if (pHdr->dbch_devicetype != DBT_DEVTYP_PORT)
        return false;
    const auto* pWide = reinterpret_cast<const DEV_BROADCAST_PORT_W*>(pHdr);
    const std::size_t nameOffset = offsetof(DEV_BROADCAST_PORT_W, dbcp_name);
    const std::size_t cchMax = pHdr->dbch_size > nameOffset ? (pHdr->dbch_size - nameOffset) / sizeof(wchar_t) : 0;
    std::wstring name;
    for (std::size_t i = 0; i < cchMax && pWide->dbcp_name[i] != L'\0'; ++i)
        name.push_back(pWide->dbcp_name[i]);
    std::string narrow;
    if (!name.empty()) {
        const int n =
            WideCharToMultiByte(CP_ACP, 0, name.c_str(), static_cast<int>(name.size()), nullptr, 0, nullptr, nullptr);
        narrow.resize(static_cast<std::size_t>(n > 0 ? n : 0));
        if (n > 0)
            WideCharToMultiByte(CP_ACP, 0, name.c_str(), static_cast<int>(name.size()), narrow.data(), n, nullptr,
                                nullptr);
    }
    const std::size_t nameOffsetA = offsetof(DEV_BROADCAST_PORT_A, dbcp_name);
    out.assign(nameOffsetA + narrow.size() + 1, '\0');
    DEV_BROADCAST_PORT_A head{};
    head.dbcp_size = static_cast<DWORD>(out.size());
    head.dbcp_devicetype = DBT_DEVTYP_PORT;
    std::memcpy(out.data(), &head, nameOffsetA);
    std::memcpy(out.data() + nameOffsetA, narrow.data(), narrow.size());
    return true;
}

// Builds the DLGTEMPLATEEX and its DLGITEMTEMPLATEEX records, each item
// aligned on a DWORD as the dialog manager requires.
class TemplateWriter {
public:
    void Word(WORD w) { m_words.push_back(w); }
    // Low word first, which is how a DWORD lies in memory on Windows.
    void Dword(DWORD d)
    {
        Word(LOWORD(d));
        Word(HIWORD(d));
    }
    void Short(short s) { Word(static_cast<WORD>(s)); }
    void String(const std::wstring& s)
    {
        for (wchar_t c : s)
            Word(static_cast<WORD>(c));
        Word(0);
    }
    // Counts in 16-bit units from the start of the buffer: at 37 words one zero is added so that
    // the next record starts at word 38, while an even count is left alone.
    void AlignDword()
    {
        if (m_words.size() % 2)
            Word(0);
    }
    // Valid only until the next append, which may move the buffer, so take it once the template is
    // complete.
    const WORD* Data() const { return m_words.data(); }

private:
    std::vector<WORD> m_words;
};

class Win32Backend : public Backend {
public:
    // The order and width of the writes below are the binary layout the dialog manager parses, so
    // a field added, dropped or resized shifts everything after it. Blocks until the dialog ends,
    // then returns the value given to EndDialog, or 0 or -1 when Windows could not create the
    // dialog.
    INT_PTR RunModal(CDialog& dlg, const DialogTemplate& tmpl, HWND hWndOwner) override
    {
        TemplateWriter w;
        // DS_SETFONT tells the dialog manager that the point size, weight, italic, charset and
        // typeface fields are present. They are written for every dialog, so the bit is forced on
        // whatever the template says.
        const DWORD style = static_cast<DWORD>(tmpl.dwStyle) | DS_SETFONT | WS_POPUP;
        w.Word(1);      // dlgVer
        w.Word(0xFFFF); // signature: extended template
        w.Dword(0);     // helpID
        w.Dword(0);     // exStyle
        w.Dword(style);
        // Must equal the number of item records the loop writes, as the dialog manager reads
        // exactly that many.
        w.Word(static_cast<WORD>(tmpl.nControls));
        w.Short(tmpl.x);
        w.Short(tmpl.y);
        w.Short(tmpl.cx);
        w.Short(tmpl.cy);
        w.Word(0); // no menu
        w.Word(0); // the dialog class
        w.String(Widen(tmpl.pszCaption));
        w.Word(tmpl.wPointSize);
        w.Word(FW_NORMAL);
        // Two byte-sized fields packed in one word: italic in the low byte comes first in memory,
        // charset in the high byte follows.
        w.Word(MAKEWORD(FALSE, DEFAULT_CHARSET)); // italic, charset
        w.String(Widen(tmpl.pszFont));
        for (std::size_t i = 0; i < tmpl.nControls; ++i) {
            const ControlTemplate& c = tmpl.pControls[i];
            w.AlignDword();
            w.Dword(0); // helpID
            w.Dword(0); // exStyle
            w.Dword(ControlStyle(c));
            w.Short(c.x);
            w.Short(c.y);
            w.Short(c.cx);
            w.Short(c.cy);
            w.Dword(static_cast<DWORD>(c.nID));
            w.String(Widen(ControlClassName(c.kind)));
            const ResourceTable* res = GetResources();
            // Every icon control shows the table's single icon. Without a table or an icon ID, the
            // caption is written as the title instead.
            if (c.kind == ControlKind::Icon && res && res->nIconID) {
                // An icon control names its icon resource by ordinal.
                w.Word(0xFFFF);
                w.Word(static_cast<WORD>(res->nIconID));
            } else {
                w.String(Widen(c.pszCaption));
            }
            w.Word(0); // no creation data
        }
        // The dialog is modal, so both the template buffer and dlg stay alive for as long as the
        // window uses them.
        return DialogBoxIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(w.Data()),
                                       hWndOwner, &DialogProc, reinterpret_cast<LPARAM>(&dlg));
    }

    void EndDialog(HWND hDlg, INT_PTR nResult) override { ::EndDialog(hDlg, nResult); }
    HWND GetDlgItem(HWND hDlg, int nID) override { return ::GetDlgItem(hDlg, nID); }
    int GetDlgCtrlID(HWND hWnd) override { return ::GetDlgCtrlID(hWnd); }
    LRESULT SendMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) override
    {
        return ::SendMessageA(hWnd, message, wParam, lParam);
    }
    // Called from a handler inside the dialog procedure: the window's own
    // processing, without going round the dialog procedure again.
    LRESULT DefaultProcessing(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam) override
    {
        return ::DefWindowProcW(hDlg, message, wParam, lParam);
    }
    BOOL EnableWindow(HWND hWnd, BOOL bEnable) override { return ::EnableWindow(hWnd, bEnable); }
    BOOL IsWindowEnabled(HWND hWnd) override { return ::IsWindowEnabled(hWnd); }
    BOOL ShowWindow(HWND hWnd, int nCmdShow) override { return ::ShowWindow(hWnd, nCmdShow); }
    BOOL IsWindowVisible(HWND hWnd) override { return ::IsWindowVisible(hWnd); }
    BOOL IsIconic(HWND hWnd) override { return ::IsIconic(hWnd); }
    void SetFocus(HWND hWnd) override { ::SetFocus(hWnd); }
    HMENU GetSystemMenu(HWND hWnd, BOOL bRevert) override { return ::GetSystemMenu(hWnd, bRevert); }
    BOOL AppendMenu(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, const char* pszNewItem) override
    {
        return ::AppendMenuA(hMenu, uFlags, uIDNewItem, pszNewItem);
    }
    int GetMenuItemCount(HMENU hMenu) override { return ::GetMenuItemCount(hMenu); }
    UINT GetMenuItemID(HMENU hMenu, int nPos) override { return ::GetMenuItemID(hMenu, nPos); }
    int GetMenuString(HMENU hMenu, UINT uIDItem, char* pszString, int cchMax, UINT uFlags) override
    {
        return ::GetMenuStringA(hMenu, uIDItem, pszString, cchMax, uFlags);
    }
    BOOL GetClientRect(HWND hWnd, LPRECT lpRect) override { return ::GetClientRect(hWnd, lpRect); }
    HDC BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint) override { return ::BeginPaint(hWnd, lpPaint); }
    BOOL EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint) override { return ::EndPaint(hWnd, lpPaint); }
    BOOL DrawIcon(HDC hDC, int x, int y, HICON hIcon) override { return ::DrawIcon(hDC, x, y, hIcon); }
    int GetSystemMetrics(int nIndex) override { return ::GetSystemMetrics(nIndex); }
    HICON LoadIcon(UINT nID) override
    {
        HICON icon = ::LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(nID));
        return icon ? icon : ::LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    }
    int MessageBox(HWND hWndOwner, const char* pszText, const char* pszCaption, UINT uType) override
    {
        return ::MessageBoxA(hWndOwner, pszText, pszCaption, uType);
    }
    // Messages go on being dispatched, so the window redraws and the desktop
    // does not take it for hung; the window is disabled so that no click or
    // key acts on it meanwhile.
    void BusyWait(HWND hWnd, DWORD dwMilliseconds) override
    {
        const HWND hFocus = ::GetFocus();
        const BOOL bWasDisabled = hWnd ? ::EnableWindow(hWnd, FALSE) : TRUE;
        const HCURSOR hWait = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_WAIT));
        const HCURSOR hBefore = ::SetCursor(hWait);
        const ULONGLONG deadline = ::GetTickCount64() + dwMilliseconds;
        bool bQuit = false;
        int nExitCode = 0;
        for (;;) {
            const ULONGLONG now = ::GetTickCount64();
            if (now >= deadline)
                break;
            ::MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(deadline - now), QS_ALLINPUT);
            MSG msg;
            while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                if (msg.message == WM_QUIT) {
                    // Kept for the loop that owns it.
                    bQuit = true;
                    nExitCode = static_cast<int>(msg.wParam);
                    continue;
                }
                ::TranslateMessage(&msg);
                ::DispatchMessageW(&msg);
                ::SetCursor(hWait);
            }
        }
        if (bQuit)
            ::PostQuitMessage(nExitCode);
        ::SetCursor(hBefore);
        if (hWnd && !bWasDisabled) {
            ::EnableWindow(hWnd, TRUE);
            // Disabling took the focus away; the user goes on where they were.
            if (hFocus && ::IsWindow(hFocus))
                ::SetFocus(hFocus);
        }
    }

private:
    static INT_PTR CALLBACK DialogProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam)
    {
        CDialog* dlg = nullptr;
        if (message == WM_INITDIALOG) {
            dlg = reinterpret_cast<CDialog*>(lParam);
            SetWindowLongPtrW(hDlg, DWLP_USER, lParam);
            dlg->m_hWnd = hDlg;
        } else {
            dlg = reinterpret_cast<CDialog*>(GetWindowLongPtrW(hDlg, DWLP_USER));
        }
        if (!dlg)
            return FALSE;
        // The dialog is a Unicode window, so the system's port record names
        // the port in wide characters; the handlers read the narrow record.
        std::vector<char> narrowPort;
        if (message == WM_DEVICECHANGE && lParam != 0 && IsWindowUnicode(hDlg) && NarrowPortRecord(lParam, narrowPort))
            lParam = reinterpret_cast<LPARAM>(narrowPort.data());
        LRESULT result = 0;
        if (!dlg->RouteDialogMessage(message, wParam, lParam, &result))
            return FALSE;
        // These few answer through the procedure's return; the rest through
        // the message result.
        if (message == WM_INITDIALOG || message == WM_QUERYDRAGICON)
            return static_cast<INT_PTR>(result);
        SetWindowLongPtrW(hDlg, DWLP_MSGRESULT, result);
        return TRUE;
    }
};

} // namespace

// Built on the first call and shared by all callers, who receive a reference and must not delete
// it.
Backend& PlatformBackend()
{
    static Win32Backend backend;
    return backend;
}

} // namespace vzafx
