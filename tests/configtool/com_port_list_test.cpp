// The COM port list on the Select Serial Port page: what it lists from the
// device installer, what it keeps selected, and its refresh on arrival and
// removal. Device records need a machine root (Linux).
#include "NmeaConfigurationDlg.h"
#include "Pages.h"
#include "configtool_fixture.h"

#ifndef _WIN32
#include "com_port_names.h"
#include "devrec.h"
#endif

#include <cstring>
#include <string>
#include <vector>

namespace {

using vzafx::HeadlessDialog;

// The list's lines as "text=port".
std::vector<std::string> Lines(const HeadlessDialog& dlg, int nList = IDC_COM_PORT_LIST)
{
    std::vector<std::string> lines;
    for (const auto& item : dlg.Control(nList)->items)
        lines.push_back(item.text + "=" + std::to_string(item.data));
    return lines;
}

std::string Selected(const HeadlessDialog& dlg, int nList = IDC_COM_PORT_LIST)
{
    const auto* list = dlg.Control(nList);
    if (list->curSel < 0)
        return "";
    return list->items[static_cast<size_t>(list->curSel)].text;
}

TEST_F(ConfigToolTest, NoPortsListsOnlyNoneSelectedAndNextIsRefused)
{
    CSelectComPortDlg page;
    page.m_pSoftwareConfig->srMyKeys.pciComPortNumber = 4;
    backend.PushScript([](HeadlessDialog& dlg) {
        EXPECT_EQ(Lines(dlg), (std::vector<std::string>{"<None>=0"}));
        EXPECT_EQ(Selected(dlg), "<None>");
        EXPECT_EQ(dlg.Control(IDC_COM_PRESENT_ONLY)->check, BST_CHECKED);
        ASSERT_TRUE(dlg.Click(IDOK));
        EXPECT_FALSE(dlg.Ended());
        ASSERT_TRUE(dlg.Click(IDCANCEL));
    });
    page.DoModal();
    EXPECT_EQ(page.m_nWizardResult, WIZARD_CANCEL);
    EXPECT_EQ(page.m_pSoftwareConfig->srMyKeys.pciComPortNumber, 4u);
    ASSERT_EQ(backend.MessageBoxes().size(), 1u);
    EXPECT_EQ(backend.MessageBoxes()[0].text, "No COM port has been selected from the list box");
    EXPECT_EQ(backend.MessageBoxes()[0].caption, "VYR Zidi Config");
    EXPECT_EQ(backend.MessageBoxes()[0].type, static_cast<UINT>(MB_OK));
}

#ifndef _WIN32
// A port device's arrival or removal as the system broadcasts it.
struct PortBroadcast {
    DEV_BROADCAST_HDR hdr;
    char name[32];
};
PortBroadcast Broadcast(const char* name)
{
    PortBroadcast b{};
    b.hdr.dbch_size = sizeof b;
    b.hdr.dbch_devicetype = DBT_DEVTYP_PORT;
    std::strncpy(b.name, name, sizeof b.name - 1);
    return b;
}

using vz::devrec::Record;

Record Port(const std::wstring& friendlyName, const std::wstring& portName, bool present = true)
{
    Record r;
    r.friendlyName = friendlyName;
    r.portName = portName;
    r.present = present;
    return r;
}

TEST_F(ConfigToolTest, PortNumbersComeFromPortNameOrTheFriendlyName)
{
    std::vector<Record> records{Port(L"Card Port (COM8)", L"COM8"),  Port(L"USB Serial Port (COM12)", L""),
                                Port(L"Lower Case (com3)", L"com3"), Port(L"No Number", L"LPT1"),
                                Port(L"Unclosed (COM9", L""),        Port(L"Named Elsewhere (COM2)", L"COM21")};
    for (Record& r : records)
        ASSERT_TRUE(vz::devrec::Add(r));
    CSelectComPortDlg page;
    page.m_pSoftwareConfig->srMyKeys.pciComPortNumber = 12;
    backend.PushScript([](HeadlessDialog& dlg) {
        EXPECT_EQ(Lines(dlg), (std::vector<std::string>{"<None>=0", "Card Port (COM8)=8", "USB Serial Port (COM12)=12",
                                                        "Lower Case (com3)=3", "Named Elsewhere (COM2)=21"}));
        EXPECT_EQ(Selected(dlg), "USB Serial Port (COM12)");
        ASSERT_TRUE(dlg.SelectLine(IDC_COM_PORT_LIST, 4));
        ASSERT_TRUE(dlg.Click(IDOK));
    });
    page.DoModal();
    EXPECT_EQ(page.m_nWizardResult, WIZARD_NEXT);
    EXPECT_EQ(page.m_pSoftwareConfig->srMyKeys.pciComPortNumber, 21u);
}

// Port names are read by the rule the platform opens ports by, as the
// library reads them: a port the list shows is a port that opens.
TEST_F(ConfigToolTest, PortNamesAreReadByThePlatformsRule)
{
    std::vector<std::string> expected{"<None>=0"};
    for (const auto& c : vzt::kComPortNames) {
        const std::string text = std::string("Port ") + c.name;
        Record r = Port(vzt::Widened(text.c_str()), vzt::Widened(c.name));
        ASSERT_TRUE(vz::devrec::Add(r));
        if (c.number)
            expected.push_back(text + "=" + std::to_string(c.number));
    }
    CSelectComPortDlg page;
    backend.PushScript([&expected](HeadlessDialog& dlg) {
        EXPECT_EQ(Lines(dlg), expected);
        dlg.Click(IDCANCEL);
    });
    page.DoModal();
}

TEST_F(ConfigToolTest, AbsentPortIsListedOnlyWithoutPresentOnlyAndSelectionIsKept)
{
    Record gone = Port(L"Unplugged (COM6)", L"COM6", false);
    ASSERT_TRUE(vz::devrec::Add(gone));
    CSelectComPortDlg page;
    page.m_pSoftwareConfig->srMyKeys.pciComPortNumber = 6;
    backend.PushScript([](HeadlessDialog& dlg) {
        EXPECT_EQ(Lines(dlg), (std::vector<std::string>{"<None>=0"}));
        ASSERT_TRUE(dlg.Click(IDC_COM_PRESENT_ONLY));
        EXPECT_EQ(Lines(dlg), (std::vector<std::string>{"<None>=0", "Unplugged (COM6)=6"}));
        EXPECT_EQ(Selected(dlg), "<None>");
        // Previous leaves without storing a choice.
        ASSERT_TRUE(dlg.SelectLine(IDC_COM_PORT_LIST, 1));
        ASSERT_TRUE(dlg.Click(IDC_COM_PREVIOUS));
    });
    page.DoModal();
    EXPECT_EQ(page.m_nWizardResult, WIZARD_PREVIOUS);
    EXPECT_EQ(page.m_pSoftwareConfig->srMyKeys.pciComPortNumber, 6u);
}

// The broadcast as other senders may word it: the port's name in any case,
// with the device prefix; another device's arrival leaves the list alone.
TEST_F(ConfigToolTest, ArrivalAndRemovalRefreshTheListKeepingTheSelection)
{
    Record first = Port(L"First (COM3)", L"COM3");
    ASSERT_TRUE(vz::devrec::Add(first));
    CSelectComPortDlg page;
    page.m_pSoftwareConfig->srMyKeys.pciComPortNumber = 3;
    backend.PushScript([&first](HeadlessDialog& dlg) {
        EXPECT_EQ(Selected(dlg), "First (COM3)");
        Record second = Port(L"Second (COM4)", L"COM4");
        ASSERT_TRUE(vz::devrec::Add(second));
        // Not a port, or not a COM port: no refresh.
        PortBroadcast lpt = Broadcast("LPT1");
        dlg.DeviceChange(DBT_DEVICEARRIVAL, &lpt);
        EXPECT_EQ(Lines(dlg).size(), 2u);
        // The system may name it in lower case and with the device prefix.
        PortBroadcast arrived = Broadcast("\\\\.\\com4");
        dlg.DeviceChange(DBT_DEVICEARRIVAL, &arrived);
        EXPECT_EQ(Lines(dlg), (std::vector<std::string>{"<None>=0", "First (COM3)=3", "Second (COM4)=4"}));
        EXPECT_EQ(Selected(dlg), "First (COM3)");

        ASSERT_TRUE(vz::devrec::Remove(first.instanceId));
        PortBroadcast removed = Broadcast("COM3");
        dlg.DeviceChange(DBT_DEVICEREMOVECOMPLETE, &removed);
        EXPECT_EQ(Lines(dlg), (std::vector<std::string>{"<None>=0", "Second (COM4)=4"}));
        EXPECT_EQ(Selected(dlg), "<None>");
        dlg.Click(IDCANCEL);
    });
    page.DoModal();
    EXPECT_EQ(page.m_nWizardResult, WIZARD_CANCEL);
}

// The device installer's records are the ports: adding and removing one
// reaches the open page as the system's broadcast would, with no test help.
TEST_F(ConfigToolTest, RecordsAddedAndRemovedReachTheOpenPage)
{
    Record first = Port(L"First (COM3)", L"COM3");
    ASSERT_TRUE(vz::devrec::Add(first));
    CSelectComPortDlg page;
    page.m_pSoftwareConfig->srMyKeys.pciComPortNumber = 3;
    backend.PushScript([this, &first](HeadlessDialog& dlg) {
        backend.DeliverDeviceChanges();
        EXPECT_EQ(Lines(dlg), (std::vector<std::string>{"<None>=0", "First (COM3)=3"})) << "nothing changed yet";
        Record second = Port(L"USB Serial Port (COM11)", L"");
        ASSERT_TRUE(vz::devrec::Add(second));
        backend.DeliverDeviceChanges();
        EXPECT_EQ(Lines(dlg), (std::vector<std::string>{"<None>=0", "First (COM3)=3", "USB Serial Port (COM11)=11"}));
        EXPECT_EQ(Selected(dlg), "First (COM3)");
        ASSERT_TRUE(vz::devrec::Remove(first.instanceId));
        backend.DeliverDeviceChanges();
        EXPECT_EQ(Lines(dlg), (std::vector<std::string>{"<None>=0", "USB Serial Port (COM11)=11"}));
        dlg.Click(IDCANCEL);
    });
    page.DoModal();
}

// The NMEA output port's list, in the port settings dialog opened from its
// page: "Only present ports" and hot-plugging as on the Select Serial Port
// page, with the dialog's own list and box.
TEST_F(ConfigToolTest, PortSettingsListFollowsPresentOnlyAndPortsComingAndGoing)
{
    Record present = Port(L"Present (COM7)", L"COM7");
    Record gone = Port(L"Unplugged (COM6)", L"COM6", false);
    ASSERT_TRUE(vz::devrec::Add(present));
    ASSERT_TRUE(vz::devrec::Add(gone));
    CNmeaConfigurationDlg page;
    page.m_pSoftwareConfig->srMyKeys.nmeaComPortNumber = 6;
    backend.PushScript([](HeadlessDialog& dlg) {
        ASSERT_TRUE(dlg.Click(IDC_NMEA_PORT_SETTINGS));
        dlg.Click(IDCANCEL);
    });
    backend.PushScript([this, &present](HeadlessDialog& dlg) {
        const int list = IDC_NMEA_PORT_LIST;
        EXPECT_EQ(dlg.Control(IDC_NMEA_PRESENT_ONLY)->check, BST_CHECKED);
        EXPECT_EQ(Lines(dlg, list), (std::vector<std::string>{"<None>=0", "Present (COM7)=7"}));
        EXPECT_EQ(Selected(dlg, list), "<None>") << "the stored port is not there";
        ASSERT_TRUE(dlg.Click(IDC_NMEA_PRESENT_ONLY));
        EXPECT_EQ(Lines(dlg, list), (std::vector<std::string>{"<None>=0", "Present (COM7)=7", "Unplugged (COM6)=6"}));
        EXPECT_EQ(Selected(dlg, list), "<None>") << "the refresh keeps the selection";
        ASSERT_TRUE(dlg.Click(IDC_NMEA_PRESENT_ONLY));
        EXPECT_EQ(Lines(dlg, list), (std::vector<std::string>{"<None>=0", "Present (COM7)=7"}));

        ASSERT_TRUE(dlg.SelectLine(list, 1));
        backend.DeliverDeviceChanges();
        Record plugged = Port(L"USB Serial Port (COM9)", L"");
        ASSERT_TRUE(vz::devrec::Add(plugged));
        backend.DeliverDeviceChanges();
        EXPECT_EQ(Lines(dlg, list),
                  (std::vector<std::string>{"<None>=0", "Present (COM7)=7", "USB Serial Port (COM9)=9"}));
        EXPECT_EQ(Selected(dlg, list), "Present (COM7)");
        ASSERT_TRUE(vz::devrec::Remove(present.instanceId));
        backend.DeliverDeviceChanges();
        EXPECT_EQ(Lines(dlg, list), (std::vector<std::string>{"<None>=0", "USB Serial Port (COM9)=9"}));
        EXPECT_EQ(Selected(dlg, list), "<None>");
        // With the selected port gone, OK asks for one.
        ASSERT_TRUE(dlg.Click(IDOK));
        EXPECT_FALSE(dlg.Ended());
        ASSERT_TRUE(dlg.SelectLine(list, 1));
        ASSERT_TRUE(dlg.Click(IDOK));
    });
    page.DoModal();
    EXPECT_EQ(page.m_pSoftwareConfig->srMyKeys.nmeaComPortNumber, 9u);
    ASSERT_EQ(backend.MessageBoxes().size(), 1u);
    EXPECT_EQ(backend.MessageBoxes()[0].ownerTemplate, static_cast<UINT>(IDD_NMEA_PORT_SETTINGS));
}
#endif

} // namespace
