// The NMEA page: sentence bits with the warning past four, the card's own
// port rule, and the port settings dialog's radio groups.
#include "Pages.h"
#include "configtool_fixture.h"

#ifndef _WIN32
#include "devrec.h"
#endif

#include <functional>
#include <string>

namespace {

using vzafx::HeadlessDialog;

// Drives the NMEA page and the port settings dialog it opens through scripted headless dialogs. A
// test writes the in-memory record, queues scripts (and any answers to message boxes) on the
// backend, then calls DoModal, which plays the scripts while the dialogs are up. The record and
// the collected message boxes are checked afterwards. Scripts and answers are used in the order
// queued, so they must be in place before DoModal and follow the order in which dialogs and boxes
// appear.
const char kTooMany[] = "Too Many NMEA Messages selected";

// With four sentences already checked, GSA makes five and is refused, RMC makes five and is
// accepted, and GST makes six and asks again. Clicking ZDA only lowers the count, so three boxes
// are expected from four clicks.
TEST_F(ConfigToolTest, FifthSentenceAsksAndNoUndoesIt)
{
    CNmeaConfigurationDlg page;
    page.m_pSoftwareConfig->srMyKeys.nmeaMessagesBitMap = 0x10F; // four shown, bit 8 kept aside
    // One answer for each expected question, in click order: GSA, RMC, GST.
    backend.QueueAnswer(IDNO);
    backend.QueueAnswer(IDYES);
    backend.QueueAnswer(IDYES);
    backend.PushScript([](HeadlessDialog& dlg) {
        EXPECT_EQ(dlg.Control(IDC_NMEA_GLL)->check, BST_CHECKED);
        EXPECT_EQ(dlg.Control(IDC_NMEA_GSA)->check, BST_UNCHECKED);
        ASSERT_TRUE(dlg.Click(IDC_NMEA_GSA)); // No
        EXPECT_EQ(dlg.Control(IDC_NMEA_GSA)->check, BST_UNCHECKED);
        ASSERT_TRUE(dlg.Click(IDC_NMEA_RMC)); // Yes
        ASSERT_TRUE(dlg.Click(IDC_NMEA_GST)); // Yes again
        ASSERT_TRUE(dlg.Click(IDC_NMEA_ZDA)); // unchecking never asks
        ASSERT_TRUE(dlg.Click(IDOK));
    });
    page.DoModal();
    EXPECT_EQ(page.m_nWizardResult, WIZARD_NEXT);
    // Starting from 0x10F, ZDA clears 0x001 while RMC and GST add 0x020 and 0x080, which gives
    // 0x1AE. Bit 8 (0x100) has to survive although the page has no box for it, and GSA leaves no
    // bit because its click was undone.
    EXPECT_EQ(page.m_pSoftwareConfig->srMyKeys.nmeaMessagesBitMap, 0x1AEu);
    ASSERT_EQ(backend.MessageBoxes().size(), 3u);
    for (const auto& box : backend.MessageBoxes()) {
        EXPECT_EQ(box.caption, kTooMany);
        EXPECT_EQ(box.type, static_cast<UINT>(MB_YESNO));
        EXPECT_EQ(box.ownerTemplate, static_cast<UINT>(IDD_NMEA_CONFIG));
    }
}

// One way of leaving the page: the two port numbers in the record, the button pressed, and whether
// the line settings are expected to be replaced.
struct PortRuleCase {
    DWORD pciPort, nmeaPort;
    int button;
    bool corrected;
};

class CardPortRuleTest : public ConfigToolTest, public ::testing::WithParamInterface<PortRuleCase> {};

// Starts from 7 data bits, parity 2 and 2 stop bits, all different from the corrected 8, 0 and 1,
// so each field shows on its own whether the correction ran.
TEST_P(CardPortRuleTest, LeavingPutsTheCardsLineSettingsBack)
{
    const PortRuleCase c = GetParam();
    CNmeaConfigurationDlg page;
    // A reference into the page's own record, so the checks after DoModal read what the page left
    // there, not a copy taken before.
    REGISTRY_KEYS& keys = page.m_pSoftwareConfig->srMyKeys;
    keys.pciComPortNumber = c.pciPort;
    keys.nmeaComPortNumber = c.nmeaPort;
    keys.nmeaDataBits = 7;
    keys.nmeaParity = 2;
    keys.nmeaStopBits = 2;
    keys.nmeaBaudRate = 38400;
    backend.PushScript([c](HeadlessDialog& dlg) { ASSERT_TRUE(dlg.Click(c.button)); });
    page.DoModal();
    EXPECT_EQ(keys.nmeaDataBits, c.corrected ? 8u : 7u);
    EXPECT_EQ(keys.nmeaParity, c.corrected ? 0u : 2u);
    EXPECT_EQ(keys.nmeaStopBits, c.corrected ? 1u : 2u);
    // The baud rate is not part of the correction: 38400 stays in every case, corrected or not.
    EXPECT_EQ(keys.nmeaBaudRate, 38400u);
    // This has to be an ASSERT, because the checks below index element 0 of the list.
    ASSERT_EQ(backend.MessageBoxes().size(), c.corrected ? 1u : 0u);
    if (c.corrected) {
        EXPECT_EQ(backend.MessageBoxes()[0].caption, "Port Settings Invalid");
        EXPECT_EQ(backend.MessageBoxes()[0].type, static_cast<UINT>(MB_OK | MB_ICONERROR));
    }
}

// In the corrected cases the NMEA port is one below the card's port (4 against 5), and Next and
// Previous both trigger it while Cancel does not. Port 6 shows that the port above is left alone.
// In the last case 0 - 1 wraps to 0xFFFFFFFF in a DWORD, so a bare "card port minus one"
// comparison would match; a card port of 0 must not count.
INSTANTIATE_TEST_SUITE_P(Ports, CardPortRuleTest,
                         ::testing::Values(PortRuleCase{5, 4, IDOK, true}, PortRuleCase{5, 4, IDC_PREVIOUS, true},
                                           PortRuleCase{5, 4, IDCANCEL, false}, PortRuleCase{5, 6, IDOK, false},
                                           PortRuleCase{0, 0xFFFFFFFF, IDOK, false}));

// Opens the port settings dialog from the page with the given record.
class PortSettingsTest : public ConfigToolTest {
protected:
    // Runs both dialogs in one call. The page's script clicks the settings button, which opens the
    // nested dialog, and that dialog takes the second script; swapping the two PushScript calls
    // would hand each dialog the other's script. The page is then left with Cancel, so whatever
    // the caller finds changed in the record was put there by the port settings dialog's own OK.
    void Open(DWORD baud, DWORD parity, DWORD dataBits, DWORD stopBits,
              const std::function<void(HeadlessDialog&)>& script)
    {
        REGISTRY_KEYS& keys = page.m_pSoftwareConfig->srMyKeys;
        keys.pciComPortNumber = 0;
        keys.nmeaComPortNumber = 0;
        keys.nmeaBaudRate = baud;
        keys.nmeaParity = parity;
        keys.nmeaDataBits = dataBits;
        keys.nmeaStopBits = stopBits;
        backend.PushScript([](HeadlessDialog& dlg) {
            ASSERT_TRUE(dlg.Click(IDC_NMEA_PORT_SETTINGS));
            dlg.Click(IDCANCEL);
        });
        backend.PushScript(script);
        page.DoModal();
    }
    // Returns the id of the checked radio in a group, or 0 if none is checked. A second checked
    // radio records a failure without stopping, and the later id is returned.
    static int Checked(const HeadlessDialog& dlg, std::initializer_list<int> ids)
    {
        int found = 0;
        for (int id : ids)
            if (dlg.Control(id)->check == BST_CHECKED) {
                EXPECT_EQ(found, 0) << "two radios checked";
                found = id;
            }
        return found;
    }
    // Built together with the fixture, so it already exists when SetUp runs; a test calls Open
    // once and then reads the results from this page's record.
    CNmeaConfigurationDlg page;
};

#ifndef _WIN32
// OK stores only with a port chosen: one device record in the root.
class PortSettingsWithPortTest : public PortSettingsTest {
protected:
    // The base SetUp runs first, then the device record is added. It must be there before Open,
    // since the dialog's port list is expected to show it.
    void SetUp() override
    {
        PortSettingsTest::SetUp();
        vz::devrec::Record port = vz::devrec::CardPort(7);
        ASSERT_TRUE(vz::devrec::Add(port));
    }
};

TEST_F(PortSettingsWithPortTest, RadiosShowTheRecordAndUnknownValuesFallBack)
{
    // None of these four values has a radio: 2400 baud, parity 5, 6 data bits, 0 stop bits. The
    // dialog is expected to show 9600, none, 8 and 1 instead.
    Open(2400, 5, 6, 0, [](HeadlessDialog& dlg) {
        EXPECT_EQ(dlg.Control(IDC_NMEA_PORT_LIST)->items.size(), 2u);
        EXPECT_EQ(Checked(dlg, {IDC_BAUD_4800, IDC_BAUD_9600, IDC_BAUD_19200, IDC_BAUD_38400, IDC_BAUD_57600,
                                IDC_BAUD_115200}),
                  IDC_BAUD_9600);
        EXPECT_EQ(Checked(dlg, {IDC_PARITY_NONE, IDC_PARITY_ODD, IDC_PARITY_EVEN}), IDC_PARITY_NONE);
        EXPECT_EQ(Checked(dlg, {IDC_DATA_BITS_7, IDC_DATA_BITS_8}), IDC_DATA_BITS_8);
        EXPECT_EQ(Checked(dlg, {IDC_STOP_BITS_1, IDC_STOP_BITS_2}), IDC_STOP_BITS_1);
        // OK needs a port.
        ASSERT_TRUE(dlg.Click(IDOK));
        // The refused OK shows a message box and keeps the dialog open, so the same script can
        // select a port and try again.
        EXPECT_FALSE(dlg.Ended());
        ASSERT_TRUE(dlg.SelectLine(IDC_NMEA_PORT_LIST, 1));
        ASSERT_TRUE(dlg.Click(IDOK));
        EXPECT_TRUE(dlg.Ended());
    });
    const REGISTRY_KEYS& keys = page.m_pSoftwareConfig->srMyKeys;
    // OK stores what the radios show, so the fallbacks replace the unknown values in the record
    // even though no radio was clicked.
    EXPECT_EQ(keys.nmeaBaudRate, 9600u);
    EXPECT_EQ(keys.nmeaParity, 0u);
    EXPECT_EQ(keys.nmeaDataBits, 8u);
    EXPECT_EQ(keys.nmeaStopBits, 1u);
    EXPECT_EQ(keys.nmeaComPortNumber, 7u);
    ASSERT_EQ(backend.MessageBoxes().size(), 1u);
    EXPECT_EQ(backend.MessageBoxes()[0].text, "No COM port has been selected from the list box");
    EXPECT_EQ(backend.MessageBoxes()[0].ownerTemplate, static_cast<UINT>(IDD_NMEA_PORT_SETTINGS));
}

TEST_F(PortSettingsWithPortTest, ClicksKeepOneRadioPerGroupAndOkStoresThem)
{
    // Each value here has a radio of its own and differs from the one clicked later, so a group
    // that ignored its click would keep the old value and fail the checks at the end.
    Open(115200, 1, 7, 2, [](HeadlessDialog& dlg) {
        EXPECT_EQ(Checked(dlg, {IDC_BAUD_4800, IDC_BAUD_9600, IDC_BAUD_19200, IDC_BAUD_38400, IDC_BAUD_57600,
                                IDC_BAUD_115200}),
                  IDC_BAUD_115200);
        EXPECT_EQ(Checked(dlg, {IDC_PARITY_NONE, IDC_PARITY_ODD, IDC_PARITY_EVEN}), IDC_PARITY_ODD);
        ASSERT_TRUE(dlg.Click(IDC_BAUD_19200));
        ASSERT_TRUE(dlg.Click(IDC_PARITY_EVEN));
        ASSERT_TRUE(dlg.Click(IDC_DATA_BITS_8));
        ASSERT_TRUE(dlg.Click(IDC_STOP_BITS_1));
        ASSERT_TRUE(dlg.SelectLine(IDC_NMEA_PORT_LIST, 1));
        EXPECT_EQ(Checked(dlg, {IDC_BAUD_4800, IDC_BAUD_9600, IDC_BAUD_19200, IDC_BAUD_38400, IDC_BAUD_57600,
                                IDC_BAUD_115200}),
                  IDC_BAUD_19200);
        EXPECT_EQ(Checked(dlg, {IDC_DATA_BITS_7, IDC_DATA_BITS_8}), IDC_DATA_BITS_8);
        ASSERT_TRUE(dlg.Click(IDOK));
    });
    const REGISTRY_KEYS& keys = page.m_pSoftwareConfig->srMyKeys;
    EXPECT_EQ(keys.nmeaBaudRate, 19200u);
    EXPECT_EQ(keys.nmeaParity, 2u);
    EXPECT_EQ(keys.nmeaDataBits, 8u);
    EXPECT_EQ(keys.nmeaStopBits, 1u);
}

#endif

// Needs no device record, because only OK asks for a port; that lets it stay outside the platform
// guard. Each clicked radio differs from the stored value (57600 against 4800, for example), so a
// click written straight to the record would show.
TEST_F(PortSettingsTest, CancelChangesNothing)
{
    Open(4800, 2, 7, 2, [](HeadlessDialog& dlg) {
        for (int id : {IDC_BAUD_57600, IDC_PARITY_NONE, IDC_DATA_BITS_8, IDC_STOP_BITS_1})
            ASSERT_TRUE(dlg.Click(id));
        ASSERT_TRUE(dlg.Click(IDCANCEL));
    });
    const REGISTRY_KEYS& keys = page.m_pSoftwareConfig->srMyKeys;
    EXPECT_EQ(keys.nmeaBaudRate, 4800u);
    EXPECT_EQ(keys.nmeaParity, 2u);
    EXPECT_EQ(keys.nmeaDataBits, 7u);
    EXPECT_EQ(keys.nmeaStopBits, 2u);
}

} // namespace
