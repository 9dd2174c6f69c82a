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
                      "store the settings and restart the service. On Linux its windows appear on\n"
                      "the display that DISPLAY or WAYLAND_DISPLAY names; its menu entry asks for\n"
                      "the rights (through polkit), or start it with pkexec.\n"
                      "\n"
                      "Options:\n"
                      "  -h, --help  show this text and exit\n";

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    if (argc > 1) {
        // Whatever was meant, the program would open its window without it.
        std::fprintf(stderr, "VYR Zidi Config: unknown option \"%s\"\n\n%s", argv[1], kUsage);
        return 2;
    }
    // The name of its desktop entry, which names it as its windows' class
    // too.
    vzafx::SetDesktopIdentity(VZ_DESKTOP_ID, "VYR Zidi Config");
    std::string whyNot;
    if (!vzafx::UseDesktop(&whyNot)) {
        // Running blind would answer every dialog with its default. Started
        // from a menu, standard error goes nowhere a person looks: the
        // desktop's notifications may still reach them.
        const std::string text = whyNot + "; run it from a desktop session.";
        std::fprintf(stderr, "VYR Zidi Config: %s\n", text.c_str());
        vzafx::NotifyDesktop("VYR Zidi Config cannot open its window", text.c_str());
        return 1;
    }
    vzafx::SetResources(&kConfigToolResources);
    CVYRZidiConfigApp theApp;
    theApp.InitInstance();
    return theApp.ExitInstance();
}
