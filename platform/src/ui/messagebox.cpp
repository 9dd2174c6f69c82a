// MessageBoxW/A and MessageBoxExW/A for the Linux build (see win32/ui.h).
#include <string>
#include <unistd.h>

#include "eventlog/jsonl.h"
#include "kobject.h"
#include "ui/servicebox.h"
#include "vz/messagebox.h"
#include "win32/ui.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<vz::MessageBoxHandler> g_handler{nullptr};

// The button a box without a user answers with: its default button.
int DefaultButton(UINT type)
{
    static const int buttons[][3] = {
        {IDOK, 0, 0},                       // MB_OK
        {IDOK, IDCANCEL, 0},                // MB_OKCANCEL
        {IDABORT, IDRETRY, IDIGNORE},       // MB_ABORTRETRYIGNORE
        {IDYES, IDNO, IDCANCEL},            // MB_YESNOCANCEL
        {IDYES, IDNO, 0},                   // MB_YESNO
        {IDRETRY, IDCANCEL, 0},             // MB_RETRYCANCEL
        {IDCANCEL, IDTRYAGAIN, IDCONTINUE}, // MB_CANCELTRYCONTINUE
    };
    UINT set = type & MB_TYPEMASK;
    if (set >= sizeof(buttons) / sizeof(buttons[0]))
        return IDOK;
    UINT index = (type & MB_DEFMASK) >> 8;
    // A default beyond the box's buttons falls back to the first.
    if (index >= 3 || buttons[set][index] == 0)
        index = 0;
    return buttons[set][index];
}

// A service's boxes are its operator's record; a desktop program keeps no
// log unless a test asks for one.
bool Recorded()
{
    if (vz::IsServiceProcess())
        return true;
    const char* wanted = std::getenv("VYRZIDI_MESSAGEBOX_LOG");
    return wanted && *wanted && std::strcmp(wanted, "0") != 0;
}

int ShowBox(HWND hWnd, const std::string& text, const std::string& caption, UINT type)
{
    // A service's box, and one meant for the interactive desktop, must reach
    // a person and wait for them, as Windows does.
    if (vz::IsServiceProcess() || (type & (MB_SERVICE_NOTIFICATION | MB_DEFAULT_DESKTOP_ONLY))) {
        int result = 0;
        if (vz::ShowServiceBox(text, caption, type, &result))
            return result;
    }
    if (Recorded()) {
        using namespace vz::json;
        const Json record = {{"time", FormatTime(NowMs())}, {"caption", caption}, {"text", text}, {"type", type}};
        AppendLine(vz::RootPath("var/log/vyrzidi/messagebox.jsonl"), Dump(record) + "\n");
    }
    if (vz::MessageBoxHandler handler = g_handler.load())
        return handler(hWnd, text.c_str(), caption.c_str(), type);
    std::string echo = caption + ": " + text + "\n";
    ssize_t echoed = write(STDERR_FILENO, echo.data(), echo.size());
    (void)echoed;
    return DefaultButton(type);
}

} // namespace

void vz::SetMessageBoxHandler(MessageBoxHandler handler)
{
    g_handler.store(handler);
}

extern "C" int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType)
{
    return ShowBox(hWnd, vz::Narrow(lpText), lpCaption ? vz::Narrow(lpCaption) : std::string("Error"), uType);
}

extern "C" int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType)
{
    return ShowBox(hWnd, lpText ? lpText : "", lpCaption ? lpCaption : "Error", uType);
}

extern "C" int WINAPI MessageBoxExW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType, WORD)
{
    return MessageBoxW(hWnd, lpText, lpCaption, uType);
}

extern "C" int WINAPI MessageBoxExA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType, WORD)
{
    return MessageBoxA(hWnd, lpText, lpCaption, uType);
}

extern "C" void WINAPI InitCommonControls(void) {}
