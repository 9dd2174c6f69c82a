// Linux: administrator rights come through polkit (the menu entry, or
// pkexec), and systemd and its journal tell how the service is doing.
#include "ProgramTexts.h"

const char* const kSaveFailedText =
    "The settings could not be stored, so the service has not been restarted. Start VYR Zidi Config from its menu "
    "entry, which asks for administrator rights, or with pkexec.";
const char* const kNotRestartedText =
    "The settings have been stored, but the service has not been restarted and still runs with the old settings. "
    "Start VYR Zidi Config from its menu entry, which asks for administrator rights, or restart the service with "
    "\"pkexec systemctl restart VyrZidi_x64\".";
const char* const kNotRunningText =
    "The settings have been stored, but the service did not start again. Check it with \"systemctl status "
    "VyrZidi_x64\" and its messages in the journal (\"journalctl -u VyrZidi_x64\").";
