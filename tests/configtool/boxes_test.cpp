// Every message box the program itself shows, with what brings it up: its
// caption, its whole text, its buttons and icon, and the dialog that owns it.
#include "Pages.h"
#include "ProgramTexts.h"
#include "configtool_fixture.h"

#include <functional>
#include <string>
#include <vector>

namespace {

using vzafx::HeadlessBackend;
using vzafx::HeadlessDialog;

// The main dialog with the outcome of its save or restart chosen.
class OutcomeDlg : public CVYRZidiConfigDlg {
public:
    // A row of the table changes just one of these two outcomes and leaves the other at success,
    // so a box that appears can be traced to that one outcome. Set them before PressApply, which
    // runs the dialog to its end.
    bool saved = true;
    RestartResult restart = RESTART_DONE;

protected:
    // Replaces the base version without calling it, so Apply in these cases reaches neither the
    // real save nor, through the override below, the service.
    BOOL SaveConfiguration() override { return saved ? TRUE : FALSE; }
    RestartResult RestartService() override { return restart; }
};

// Queues the script first, because DoModal returns only when the dialog is over. A refused save
// leaves the dialog open after IDOK, so the script then has to close it; with the restart outcomes
// it has already ended.
void PressApply(HeadlessBackend& backend, OutcomeDlg& dlg)
{
    backend.PushScript([](HeadlessDialog& main) {
        ASSERT_TRUE(main.Click(IDOK));
        if (!main.Ended())
            main.CloseBox();
    });
    dlg.DoModal();
}

// One row: run brings the box up on the backend it is handed, and the other fields are what that
// backend must have recorded. The owner is compared as a dialog template ID.
struct BoxCase {
    const char* trigger;
    std::function<void(HeadlessBackend&)> run;
    const char* caption;
    std::string text;
    UINT type;
    UINT owner;
};

const char kNoPort[] = "No COM port has been selected from the list box";

// The trigger strings are also lookup keys for the Linux advice test below, so reword one in both
// places.
const BoxCase kBoxes[] = {
    {"a fifth NMEA sentence checked",
     [](HeadlessBackend& backend) {
         CNmeaConfigurationDlg page;
         // 0x0F has four bits set, the most that passes without a question; the GSA click then
         // makes five.
         page.m_pSoftwareConfig->srMyKeys.nmeaMessagesBitMap = 0x0F;
         backend.PushScript([](HeadlessDialog& dlg) {
             ASSERT_TRUE(dlg.Click(IDC_NMEA_GSA));
             dlg.Click(IDCANCEL);
         });
         page.DoModal();
     },
     "Too Many NMEA Messages selected",
     "Selecting more than four NMEA messages may cause improper system behavior including, but not limited to, loss "
     "of lock, system time inaccuracies, or missing NMEA messages in the output. If you are using the virtual COM "
     "port on the VYRPCI card increasing the baud rate will help the system to run normally. Keep this selection?",
     MB_YESNO, IDD_NMEA_CONFIG},
    {"the card's own port at 7 data bits left with Next",
     [](HeadlessBackend& backend) {
         CNmeaConfigurationDlg page;
         REGISTRY_KEYS& keys = page.m_pSoftwareConfig->srMyKeys;
         // The card's port is 5 in one field and 4 in the other: this row relies on the two
         // numbers meaning the same port.
         keys.pciComPortNumber = 5;
         keys.nmeaComPortNumber = 4;
         keys.nmeaDataBits = 7;
         backend.PushScript([](HeadlessDialog& dlg) { ASSERT_TRUE(dlg.Click(IDOK)); });
         page.DoModal();
     },
     "Port Settings Invalid",
     "When the COM port on the VYRPCI card is selected for NMEA messages only the baud rate can be changed. The "
     "number of data bits, parity, and stop bits must remain their default values (8,N,1). They have been set back "
     "to their defaults.",
     MB_OK | MB_ICONERROR, IDD_NMEA_CONFIG},
    {"OK in the NMEA port settings with <None>",
     [](HeadlessBackend& backend) {
         CNmeaConfigurationDlg page;
         // Two dialogs open here, so two scripts are queued: the first drives the page, the second
         // the port settings that its click opens. Their order must match the order of opening.
         backend.PushScript([](HeadlessDialog& dlg) {
             ASSERT_TRUE(dlg.Click(IDC_NMEA_PORT_SETTINGS));
             dlg.Click(IDCANCEL);
         });
         backend.PushScript([](HeadlessDialog& dlg) {
             ASSERT_TRUE(dlg.Click(IDOK));
             dlg.Click(IDCANCEL);
         });
         page.DoModal();
     },
     "VYR Zidi Config", kNoPort, MB_OK, IDD_NMEA_PORT_SETTINGS},
    {"Next on Select Serial Port with <None>",
     [](HeadlessBackend& backend) {
         CSelectComPortDlg page;
         backend.PushScript([](HeadlessDialog& dlg) {
             // With no port selected OK is refused, so the script leaves through Cancel.
             ASSERT_TRUE(dlg.Click(IDOK));
             dlg.Click(IDCANCEL);
         });
         page.DoModal();
     },
     "VYR Zidi Config", kNoPort, MB_OK, IDD_SELECT_COM_PORT},
    {"Apply whose save fails",
     [](HeadlessBackend& backend) {
         OutcomeDlg dlg;
         dlg.saved = false;
         PressApply(backend, dlg);
     },
     "VYR Zidi Config", kSaveFailedText, MB_OK | MB_ICONERROR, IDD_VYRZIDICONFIG_DIALOG},
    {"Apply that could not restart the service",
     [](HeadlessBackend& backend) {
         OutcomeDlg dlg;
         dlg.restart = CVYRZidiConfigDlg::RESTART_NOT_RESTARTED;
         PressApply(backend, dlg);
     },
     "VYR Zidi Config", kNotRestartedText, MB_OK | MB_ICONWARNING, IDD_VYRZIDICONFIG_DIALOG},
    {"Apply after which the service does not run",
     [](HeadlessBackend& backend) {
         OutcomeDlg dlg;
         dlg.restart = CVYRZidiConfigDlg::RESTART_NOT_RUNNING;
         PressApply(backend, dlg);
     },
     "VYR Zidi Config", kNotRunningText, MB_OK | MB_ICONWARNING, IDD_VYRZIDICONFIG_DIALOG},
};

TEST_F(ConfigToolTest, EachBoxOfTheProgramHasItsCaptionTextAndType)
{
    for (const BoxCase& c : kBoxes) {
        SCOPED_TRACE(c.trigger);
        // A new backend for each row keeps boxes from earlier rows out of the count.
        HeadlessBackend caseBackend;
        vzafx::SetBackend(&caseBackend);
        c.run(caseBackend);
        // Put back before the assertions: a failing ASSERT leaves the test at once, and the
        // backend in use would otherwise still be the local one that is being destroyed.
        vzafx::SetBackend(&backend);
        ASSERT_EQ(caseBackend.MessageBoxes().size(), 1u);
        const auto& box = caseBackend.MessageBoxes()[0];
        EXPECT_EQ(box.caption, c.caption);
        EXPECT_EQ(box.text, c.text);
        EXPECT_EQ(box.type, c.type);
        EXPECT_EQ(box.ownerTemplate, c.owner);
    }
}

#ifndef _WIN32
// On Linux, Apply's advice names what a Linux administrator uses: the menu
// entry or pkexec for the rights, systemd and its journal for the service.
TEST_F(ConfigToolTest, ApplysAdviceOnLinuxNamesTheLinuxTools)
{
    struct Advice {
        const char* trigger;
        std::vector<const char*> names;
    };
    const Advice advice[] = {
        {"Apply whose save fails", {"menu entry", "pkexec"}},
        {"Apply that could not restart the service", {"menu entry", "systemctl restart VyrZidi_x64"}},
        {"Apply after which the service does not run", {"systemctl status VyrZidi_x64", "journal"}},
    };
    for (const Advice& a : advice) {
        SCOPED_TRACE(a.trigger);
        const BoxCase* row = nullptr;
        // Compares through std::string, since comparing two char pointers would test addresses
        // rather than text.
        for (const BoxCase& c : kBoxes)
            if (std::string(c.trigger) == a.trigger)
                row = &c;
        // Stops a trigger that matches no row here, before row is dereferenced.
        ASSERT_NE(row, nullptr);
        HeadlessBackend caseBackend;
        vzafx::SetBackend(&caseBackend);
        row->run(caseBackend);
        vzafx::SetBackend(&backend);
        ASSERT_EQ(caseBackend.MessageBoxes().size(), 1u);
        const std::string& text = caseBackend.MessageBoxes()[0].text;
        for (const char* name : a.names)
            EXPECT_NE(text.find(name), std::string::npos) << name << " in " << text;
        // The reverse of the loop above: npos is now the wanted result, so a text that names both
        // systems' tools fails too.
        for (const char* windows : {"Run As Administrator", "Services console", "event log"})
            EXPECT_EQ(text.find(windows), std::string::npos) << windows << " in " << text;
    }
}
#endif

} // namespace
