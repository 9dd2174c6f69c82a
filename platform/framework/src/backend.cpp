// Which backend shows the dialogs.
#include "vzafxheadless.h"
#ifdef VZAFX_HAVE_GTK
#include "vzafxgtk.h"
#endif

#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace vzafx {

namespace {
Backend* g_pOverride = nullptr;
} // namespace

void SetBackend(Backend* pBackend)
{
    g_pOverride = pBackend;
}

Backend& CurrentBackend()
{
    return g_pOverride ? *g_pOverride : PlatformBackend();
}

#ifndef _WIN32
// Real windows through GTK when the program asks for them
// (VZAFX_BACKEND=gtk) and a display is there; otherwise the headless backend
// (boxes answered by their default button), which tests rely on.
Backend& PlatformBackend()
{
#ifdef VZAFX_HAVE_GTK
    static Backend* const gtk = [] {
        const char* wanted = std::getenv("VZAFX_BACKEND");
        const bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
        return wanted && std::strcmp(wanted, "gtk") == 0 && display ? GtkBackendIfAvailable() : nullptr;
    }();
    if (gtk)
        return *gtk;
#endif
    static HeadlessBackend backend;
    return backend;
}
#endif

bool ListLineMessage(std::vector<ListLine>& lines, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult)
{
    const int count = static_cast<int>(lines.size());
    const int index = static_cast<int>(static_cast<INT_PTR>(wParam));
    const bool valid = index >= 0 && index < count;
    switch (message) {
    case LB_GETCOUNT:
        *pResult = count;
        return true;
    case LB_GETTEXTLEN:
        *pResult = valid ? static_cast<LRESULT>(lines[index].text.size()) : LB_ERR;
        return true;
    case LB_GETTEXT:
        *pResult = LB_ERR;
        if (valid) {
            const std::string& text = lines[index].text;
            std::memcpy(reinterpret_cast<char*>(lParam), text.c_str(), text.size() + 1);
            *pResult = static_cast<LRESULT>(text.size());
        }
        return true;
    case LB_GETITEMDATA:
        *pResult = valid ? static_cast<LRESULT>(lines[index].data) : LB_ERR;
        return true;
    case LB_SETITEMDATA:
        *pResult = LB_ERR;
        if (valid) {
            lines[index].data = static_cast<DWORD_PTR>(lParam);
            *pResult = LB_OKAY;
        }
        return true;
    case LB_FINDSTRINGEXACT: {
        // Case-insensitive, from the line after the start, wrapping round.
        const char* find = reinterpret_cast<const char*>(lParam);
        const int start = valid ? index : -1;
        *pResult = LB_ERR;
        for (int i = 1; i <= count; ++i) {
            const int at = (start + i) % count;
            if (strcasecmp(lines[at].text.c_str(), find) == 0) {
                *pResult = at;
                break;
            }
        }
        return true;
    }
    default:
        return false;
    }
}

} // namespace vzafx
