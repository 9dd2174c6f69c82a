// Which backend shows the dialogs.
#include "vzafxheadless.h"
#ifdef VZAFX_HAVE_GTK
#include "vzafxgtk.h"
#endif

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vzafx {

namespace {
Backend* g_pOverride = nullptr;
std::string g_desktopId;
std::string g_desktopName;
} // namespace

void SetDesktopIdentity(const char* pszId, const char* pszName)
{
    g_desktopId = pszId ? pszId : "";
    g_desktopName = pszName ? pszName : "";
}

void DesktopIdentity(std::string* pId, std::string* pName)
{
    *pId = g_desktopId;
    *pName = g_desktopName;
}

void SetBackend(Backend* pBackend)
{
    g_pOverride = pBackend;
}

Backend& CurrentBackend()
{
    return g_pOverride ? *g_pOverride : PlatformBackend();
}

#ifdef _WIN32
bool UseDesktop(std::string*)
{
    // Windows shows its own windows; a program always runs on a desktop.
    return true;
}
#else
namespace {
// The backend a program chose for itself with UseDesktop.
Backend* g_pDesktop = nullptr;

bool Wanted(const char* name)
{
    const char* wanted = std::getenv("VZAFX_BACKEND");
    return wanted && std::strcmp(wanted, name) == 0;
}

bool HaveDisplay()
{
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}
} // namespace

bool UseDesktop(std::string* pWhyNot)
{
    // Forced headless: dialogs answered by their defaults, for scripted runs.
    if (Wanted("headless"))
        return true;
    std::string why;
    if (!HaveDisplay()) {
        why = "no desktop to show the windows on (neither DISPLAY nor WAYLAND_DISPLAY is set)";
    } else {
#ifdef VZAFX_HAVE_GTK
        g_pDesktop = GtkBackendIfAvailable();
        if (!g_pDesktop) {
            const char* x11 = std::getenv("DISPLAY");
            const char* name = x11 && *x11 ? x11 : std::getenv("WAYLAND_DISPLAY");
            why = std::string("the display \"") + name + "\" cannot be opened";
        }
#else
        why = "this build has no GTK to show windows with";
#endif
    }
    if (pWhyNot)
        *pWhyNot = why;
    return g_pDesktop != nullptr;
}

// Real windows through GTK when the program chose them (UseDesktop) or asks
// for them (VZAFX_BACKEND=gtk) and a display is there; otherwise the
// headless backend (boxes answered by their default button), which tests
// and the card access library rely on.
Backend& PlatformBackend()
{
    if (g_pDesktop)
        return *g_pDesktop;
#ifdef VZAFX_HAVE_GTK
    static Backend* const gtk = [] { return Wanted("gtk") && HaveDisplay() ? GtkBackendIfAvailable() : nullptr; }();
    if (gtk)
        return *gtk;
#endif
    static HeadlessBackend backend;
    return backend;
}
#endif

LRESULT CopyText(const std::string& text, WPARAM cchMax, LPARAM lParam)
{
    char* out = reinterpret_cast<char*>(lParam);
    if (!out || cchMax == 0)
        return 0;
    const std::size_t n = std::min<std::size_t>(text.size(), cchMax - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return static_cast<LRESULT>(n);
}

bool IsButtonKind(ControlKind kind)
{
    return kind == ControlKind::CheckBox || kind == ControlKind::RadioButton;
}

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
