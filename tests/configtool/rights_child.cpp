// A second process for the start-up notice's tests: the configuration
// program, headless, driven line by line on standard input:
//   drop   become uid/gid 65534 (an unprivileged user); answers 0 on success
//   run    starts the program and walks through every dialog that builds a
//          configuration (the wizard's five pages, the NMEA port settings),
//          then presses Apply; answers the templates in order of closing,
//          then the framework's own boxes: "135,133,...,102 0"
//   open   starts the program and closes the main dialog with Cancel;
//          answers like run
//   apply  starts the program and presses Apply in the main dialog;
//          answers like run
// After the count, each of the framework's boxes follows as
// "\tcaption\ttype\ttext".
#include <grp.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "VYRZidiConfigDlg.h"
#include "vzafxheadless.h"

namespace {

using vzafx::HeadlessDialog;

void PushWalk(vzafx::HeadlessBackend& backend)
{
    backend.PushScript([](HeadlessDialog& main) {
        main.Click(IDC_RUN_WIZARD);
        main.PressEnter();
    });
    backend.PushScript([](HeadlessDialog& page) { page.Click(IDOK); }); // Time Code Source
    backend.PushScript([](HeadlessDialog& page) { page.Click(IDOK); }); // Incoming Time Code Configuration
    backend.PushScript([](HeadlessDialog& page) { page.Click(IDOK); }); // Additional Time Code Options
    backend.PushScript([](HeadlessDialog& page) {                       // NMEA configuration
        page.Click(IDC_NMEA_PORT_SETTINGS);
        page.Click(IDOK);
    });
    backend.PushScript([](HeadlessDialog& dlg) { dlg.Click(IDCANCEL); });   // NMEA port settings
    backend.PushScript([](HeadlessDialog& page) { page.Click(IDCANCEL); }); // Select Serial Port
}

enum class Run { Walk, Open, Apply };

std::string RunProgram(Run run)
{
    vzafx::HeadlessBackend backend;
    vzafx::SetResources(&kConfigToolResources);
    vzafx::SetBackend(&backend);
    if (run == Run::Walk)
        PushWalk(backend);
    else if (run == Run::Open)
        backend.PushScript([](HeadlessDialog& main) { main.Click(IDCANCEL); });
    else
        backend.PushScript([](HeadlessDialog& main) { main.PressEnter(); });
    CVYRZidiConfigApp app;
    app.InitInstance();
    std::string answer;
    for (const auto& closed : backend.ClosedDialogs())
        answer += (answer.empty() ? "" : ",") + std::to_string(closed.nTemplate);
    answer += " " + std::to_string(backend.MessageBoxes().size());
    for (const auto& box : backend.MessageBoxes())
        answer += "\t" + box.caption + "\t" + std::to_string(box.type) + "\t" + box.text;
    vzafx::SetBackend(nullptr);
    return answer;
}

} // namespace

int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "drop") {
            bool ok = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
            std::cout << (ok ? "0" : "1") << std::endl;
        } else if (line == "run" || line == "open" || line == "apply") {
            const Run run = line == "run" ? Run::Walk : line == "open" ? Run::Open : Run::Apply;
            std::cout << RunProgram(run) << std::endl;
        } else {
            std::cout << "?" << std::endl;
        }
    }
    return 0;
}
