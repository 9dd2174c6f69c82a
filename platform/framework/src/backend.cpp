// Which backend shows the dialogs.
#include "vzafxheadless.h"
#ifdef VZAFX_HAVE_GTK
#include "vzafxgtk.h"
#endif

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

} // namespace vzafx
