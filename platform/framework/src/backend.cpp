// Which backend shows the dialogs.
#include "vzafxheadless.h"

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
// Linux has no dialog backend of its own yet; the headless one stands in
// (boxes answered by their default button).
Backend& PlatformBackend()
{
    static HeadlessBackend backend;
    return backend;
}
#endif

} // namespace vzafx
