// The program's entry: the application object runs the main dialog.
#include "VYRZidiConfigDlg.h"
#include "vzafxbackend.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char kUsage[] = "Usage: VYR Zidi Config [--help]\n"
                      "\n"
                      "Sets up the VYR Zidi time synchronization: the time code the card reads, its\n"
                      "time zone, the NMEA output and the card's serial port. Apply stores the\n"
                      "settings and restarts the VyrZidi service so that it reads them.\n"
                      "\n"
                      "It needs a desktop to show its windows on, and administrator rights to\n"
                      "store the settings and restart the service.\n"
                      "\n"
                      "Environment:\n"
                      "  DISPLAY, WAYLAND_DISPLAY  the desktop the windows appear on (Linux)\n"
                      "  VZAFX_BACKEND=headless    no windows: every dialog is answered by its default\n"
                      "  VZAFX_BACKEND=gtk         GTK windows (the default when a display is set)\n"
                      "  VYRZIDI_ROOT              the machine root holding the registry and services (Linux)\n";

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    // The name of its desktop entry, which names it as its windows' class
    // too.
    vzafx::SetDesktopIdentity(VZ_DESKTOP_ID, "VYR Zidi Config");
    std::string whyNot;
    if (!vzafx::UseDesktop(&whyNot)) {
        // Running blind would answer every dialog with its default.
        std::fprintf(stderr, "VYR Zidi Config: %s; run it from a desktop session.\n", whyNot.c_str());
        return 1;
    }
    vzafx::SetResources(&kConfigToolResources);
    CVYRZidiConfigApp theApp;
    theApp.InitInstance();
    return theApp.ExitInstance();
}
