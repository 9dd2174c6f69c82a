// The wizard driver: which page follows which result, what the pages carry
// to each other and what reaches the main dialog's record.
#include "Pages.h"
#include "configtool_fixture.h"
#ifndef _WIN32
#include "devrec.h"
#endif

#include <memory>
#include <string>

namespace {

using vzafx::HeadlessDialog;

// The ways a scripted user leaves a page. The last three are separate routes through the dialog
// that the table below expects to end the wizard alike.
enum Action { NEXT, PREVIOUS, CANCEL, ESCAPE, CLOSE_BOX };

// Carries out one action on the open page. The ASSERT macros return from this helper only, so a
// failed click is recorded while the calling script carries on.
void Act(HeadlessDialog& page, Action action)
{
    switch (action) {
    case NEXT:
        // The serial port page goes on only with a port chosen.
        if (page.TemplateID() == IDD_SELECT_COM_PORT) {
            const auto* list = page.Control(IDC_COM_PORT_LIST);
            ASSERT_GT(list->items.size(), 1u) << "needs a COM port";
            ASSERT_TRUE(page.SelectLine(IDC_COM_PORT_LIST, 1));
        }
        ASSERT_TRUE(page.Click(IDOK));
        // A click can succeed and still leave the page open, for instance when Next is refused
        // with a message, so the end of the page is checked separately.
        EXPECT_TRUE(page.Ended());
        break;
    case PREVIOUS:
        // The serial port page has its own control ID for Previous; the other pages share one.
        ASSERT_TRUE(page.Click(page.TemplateID() == IDD_SELECT_COM_PORT ? IDC_COM_PREVIOUS : IDC_PREVIOUS));
        break;
    case CANCEL:
        ASSERT_TRUE(page.Click(IDCANCEL));
        break;
    case ESCAPE:
        ASSERT_TRUE(page.PressEscape());
        break;
    case CLOSE_BOX:
        page.CloseBox();
        break;
    }
}

struct Step {
    UINT page;     // the page expected to open
    Action action; // what the user does there
};

struct WizardCase {
    const char* name;
    std::vector<Step> steps;
};

// With one COM port, so that the serial port page can be left with Next.
class WizardOrderTest : public ConfigToolTest, public ::testing::WithParamInterface<WizardCase> {
protected:
    void SetUp() override
    {
        // The override hides the base class's set-up, so it has to be called explicitly.
        ConfigToolTest::SetUp();
#ifndef _WIN32
        vz::devrec::Record port = vz::devrec::CardPort(5);
        ASSERT_TRUE(vz::devrec::Add(port));
#endif
    }
};

TEST_P(WizardOrderTest, PagesFollowTheResults)
{
    CVYRZidiConfigDlg dlg;
    const auto& steps = GetParam().steps;
#ifdef _WIN32
    // Without a port the serial page cannot be left with Next. The walk back ends on the first
    // page, so its last step does not reveal that it needs a port; its nine steps exceed the limit
    // of four and do.
    if (steps.back().page == IDD_SELECT_COM_PORT || steps.size() > 4)
        GTEST_SKIP() << "needs a COM port record of a machine root";
#endif
    // Scripts are used up in the order in which dialogs open, so the main dialog's script is
    // queued before those of the pages. The click on the wizard button returns once the whole
    // wizard has ended, which lets the next line examine the main dialog afterwards.
    backend.PushScript([](HeadlessDialog& main) {
        ASSERT_TRUE(main.Click(IDC_RUN_WIZARD));
        // The main dialog stays open after the wizard.
        EXPECT_FALSE(main.Ended());
        ASSERT_TRUE(main.Click(IDCANCEL));
    });
    // One script serves one showing of a page, so a page visited twice needs two. The walk back
    // queues nine, two of them for the NMEA page. The step is captured by value, so the script
    // does not depend on the loop variable.
    for (const Step& step : steps)
        backend.PushScript([step](HeadlessDialog& page) {
            EXPECT_EQ(page.TemplateID(), step.page);
            Act(page, step.action);
        });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);

    // Pages are recorded as they close, and the main dialog closes last. EscapeCountsAsCancel thus
    // expects the source page, the incoming time code page, then the main dialog; an extra,
    // missing or reordered page breaks the comparison.
    std::vector<UINT> expected;
    for (const Step& step : steps)
        expected.push_back(step.page);
    expected.push_back(IDD_VYRZIDICONFIG_DIALOG);
    EXPECT_EQ(ClosedTemplates(), expected);
    EXPECT_TRUE(backend.MessageBoxes().empty());
}

// The last step of a case must end the wizard, by one of the cancelling routes or by Next on the
// serial port page; otherwise another page would open with no script for it. The names become part
// of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, WizardOrderTest,
    ::testing::Values(WizardCase{"CancelOnFirstPage", {{IDD_TC_SOURCE, CANCEL}}},
                      WizardCase{"EscapeCountsAsCancel", {{IDD_TC_SOURCE, NEXT}, {IDD_TC_CONFIG, ESCAPE}}},
                      WizardCase{"CloseBoxCountsAsCancel",
                                 {{IDD_TC_SOURCE, NEXT}, {IDD_TC_CONFIG, NEXT}, {IDD_TC_OPTIONS, CLOSE_BOX}}},
                      WizardCase{"AllNextEndsAfterSerialPort",
                                 {{IDD_TC_SOURCE, NEXT},
                                  {IDD_TC_CONFIG, NEXT},
                                  {IDD_TC_OPTIONS, NEXT},
                                  {IDD_NMEA_CONFIG, NEXT},
                                  {IDD_SELECT_COM_PORT, NEXT}}},
                      WizardCase{"PreviousWalksBackToTheFirstPage",
                                 {{IDD_TC_SOURCE, NEXT},
                                  {IDD_TC_CONFIG, NEXT},
                                  {IDD_TC_OPTIONS, NEXT},
                                  {IDD_NMEA_CONFIG, NEXT},
                                  {IDD_SELECT_COM_PORT, PREVIOUS},
                                  {IDD_NMEA_CONFIG, PREVIOUS},
                                  {IDD_TC_OPTIONS, PREVIOUS},
                                  {IDD_TC_CONFIG, PREVIOUS},
                                  {IDD_TC_SOURCE, CANCEL}}}),
    [](const ::testing::TestParamInfo<WizardCase>& param) { return std::string(param.param.name); });

// Runs one wizard in which the Additional Time Code Options page flips the
// loss notification, then the steps after it; answers the main record's
// value afterwards.
class WizardCommitTest : public ConfigToolTest {
protected:
    // Queues the script for the options page. The click toggles the box instead of setting a fixed
    // state, so callers compare with the value they read beforehand. The template check catches a
    // queue that is out of step with the pages.
    void FlipOnOptions(Action after)
    {
        backend.PushScript([after](HeadlessDialog& page) {
            ASSERT_EQ(page.TemplateID(), static_cast<UINT>(IDD_TC_OPTIONS));
            ASSERT_TRUE(page.Click(IDC_LOSS_NOTIFY));
            Act(page, after);
        });
    }
    // Queues an action for whichever page opens next. The page is not checked, so the order of the
    // calls alone decides where the action lands.
    void Then(Action action)
    {
        backend.PushScript([action](HeadlessDialog& page) { Act(page, action); });
    }
};

TEST_F(WizardCommitTest, NextOnOptionsCommitsAndLaterCancelKeepsIt)
{
    CVYRZidiConfigDlg dlg;
    // Read before the dialog runs, since the wizard changes this same record.
    const DWORD before = dlg.m_pSoftwareConfig->srMyKeys.timeCodeLossNotify;
    backend.PushScript([](HeadlessDialog& main) { ASSERT_TRUE(main.Click(IDC_RUN_WIZARD)); });
    Then(NEXT);
    Then(NEXT);
    FlipOnOptions(NEXT);
    Then(CANCEL); // NMEA configuration
    dlg.DoModal();
    // The flip is expected as exactly 0 or 1: a record that held 1 must now hold 0, although the
    // wizard was cancelled one page later.
    EXPECT_EQ(dlg.m_pSoftwareConfig->srMyKeys.timeCodeLossNotify, before ? 0u : 1u);
}

TEST_F(WizardCommitTest, CancelOnOptionsCommitsNothing)
{
    CVYRZidiConfigDlg dlg;
    const DWORD before = dlg.m_pSoftwareConfig->srMyKeys.timeCodeLossNotify;
    backend.PushScript([](HeadlessDialog& main) { ASSERT_TRUE(main.Click(IDC_RUN_WIZARD)); });
    Then(NEXT);
    Then(NEXT);
    FlipOnOptions(CANCEL);
    dlg.DoModal();
    EXPECT_EQ(dlg.m_pSoftwareConfig->srMyKeys.timeCodeLossNotify, before);
}

TEST_F(WizardCommitTest, PreviousCarriesEditsToTheNextShowingOfThePage)
{
    CVYRZidiConfigDlg dlg;
    // Kept as a check state so that it can be compared directly with the control when the page is
    // shown again.
    const int before = dlg.m_pSoftwareConfig->srMyKeys.timeCodeLossNotify ? BST_CHECKED : BST_UNCHECKED;
    backend.PushScript([](HeadlessDialog& main) { ASSERT_TRUE(main.Click(IDC_RUN_WIZARD)); });
    Then(NEXT);
    Then(NEXT);
    FlipOnOptions(PREVIOUS);
    // Previous went back one page, so a single Next returns to the options.
    Then(NEXT); // Incoming Time Code Configuration
    backend.PushScript([before](HeadlessDialog& page) {
        ASSERT_EQ(page.TemplateID(), static_cast<UINT>(IDD_TC_OPTIONS));
        EXPECT_NE(page.Control(IDC_LOSS_NOTIFY)->check, before);
        page.Click(IDCANCEL);
    });
    dlg.DoModal();
    // Carried, but never committed.
    EXPECT_EQ(dlg.m_pSoftwareConfig->srMyKeys.timeCodeLossNotify ? BST_CHECKED : BST_UNCHECKED, before);
}

TEST_F(WizardCommitTest, EachRunStartsFromTheMainRecord)
{
    CVYRZidiConfigDlg dlg;
    const int before = dlg.m_pSoftwareConfig->srMyKeys.timeCodeLossNotify ? BST_CHECKED : BST_UNCHECKED;
    backend.PushScript([](HeadlessDialog& main) {
        ASSERT_TRUE(main.Click(IDC_RUN_WIZARD));
        // The second run starts after the first has ended, within the same main dialog. The first
        // uses four of the page scripts queued below, the second the remaining three.
        ASSERT_TRUE(main.Click(IDC_RUN_WIZARD));
    });
    Then(NEXT);
    Then(NEXT);
    FlipOnOptions(NEXT);
    Then(CANCEL);
    Then(NEXT);
    Then(NEXT);
    backend.PushScript([before](HeadlessDialog& page) {
        // The first run committed the flip before it was cancelled, so the second must show the
        // flipped state, not the one the test began with.
        EXPECT_NE(page.Control(IDC_LOSS_NOTIFY)->check, before);
        page.Click(IDCANCEL);
    });
    dlg.DoModal();
}

#ifndef _WIN32
TEST_F(WizardCommitTest, FullRunCommitsEveryPageAndApplyStoresIt)
{
    vz::devrec::Record port = vz::devrec::CardPort(5);
    ASSERT_TRUE(vz::devrec::Add(port));
    CVYRZidiConfigDlg dlg;
    backend.PushScript([](HeadlessDialog& main) {
        ASSERT_TRUE(main.Click(IDC_RUN_WIZARD));
        // Enter triggers Apply, which is why the dialog ends with IDOK below.
        ASSERT_TRUE(main.PressEnter());
    });
    backend.PushScript([](HeadlessDialog& page) {
        ASSERT_TRUE(page.Click(IDC_SMPTE_IGNORE_DATE));
        ASSERT_TRUE(page.Click(IDOK));
    });
    Then(NEXT);
    Then(NEXT);
    Then(NEXT);
    Then(NEXT); // selects COM5
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.m_pSoftwareConfig->srMyKeys.timeCodeSourceSmpte, 7u);
    EXPECT_EQ(dlg.m_pSoftwareConfig->srMyKeys.pciComPortNumber, 5u);

    // A fresh object shows what was really stored, not what the dialog still holds in memory. The
    // defaults go in first and the stored values over them; the other way round, the defaults
    // would overwrite what was loaded.
    std::unique_ptr<CSoftwareConfig> stored(new CSoftwareConfig);
    stored->GetKeyDefaults(&stored->srMyKeys);
    stored->LoadConfigFromRegistry();
    EXPECT_EQ(stored->srMyKeys.timeCodeSourceSmpte, 7u);
    EXPECT_EQ(stored->srMyKeys.pciComPortNumber, 5u);
}
#endif

TEST_F(ConfigToolTest, SystemMenuOpensAbout)
{
    CVYRZidiConfigDlg dlg;
    backend.PushScript([](HeadlessDialog& main) {
        ASSERT_TRUE(main.HasSystemMenu());
        const auto menu = main.SystemMenu();
        ASSERT_GE(menu.size(), 2u);
        EXPECT_EQ(menu.back().id, static_cast<UINT_PTR>(IDM_ABOUTBOX));
        EXPECT_EQ(menu.back().text, "&About VYR Zidi Config...");
        EXPECT_TRUE(menu[menu.size() - 2].flags & MF_SEPARATOR);
        // Windows uses the low four bits of a system command internally, so the handler has to
        // mask them off before comparing. With 5 in those bits the command must still open the
        // About box.
        main.SysCommand(IDM_ABOUTBOX | 0x5);
        // A command the dialog does not handle itself must reach the default handling, which is
        // checked after the dialog has closed.
        main.SysCommand(SC_MINIMIZE);
        EXPECT_NE(main.Icon(true), nullptr);
        EXPECT_EQ(main.Icon(true), main.Icon(false));
    });
    backend.PushScript([](HeadlessDialog& about) { EXPECT_EQ(about.TemplateID(), static_cast<UINT>(IDD_ABOUTBOX)); });
    dlg.DoModal();
    // The About box opens second but closes first, because it is modal over the main dialog.
    EXPECT_EQ(ClosedTemplates(), (std::vector<UINT>{IDD_ABOUTBOX, IDD_VYRZIDICONFIG_DIALOG}));
    ASSERT_FALSE(backend.DefaultMessages().empty());
    EXPECT_EQ(backend.DefaultMessages().back().second, static_cast<WPARAM>(SC_MINIMIZE));
}

// Minimised, the main dialog draws the program icon in the middle of its
// client area once the icon's background is erased; shown normally, it leaves
// the painting to the default. Dragging it shows the same icon.
TEST_F(ConfigToolTest, MinimisedMainDialogDrawsItsIconCentred)
{
    CVYRZidiConfigDlg dlg;
    backend.PushScript([&](HeadlessDialog& main) {
        const HICON icon = main.Icon(true);
        ASSERT_NE(icon, nullptr);
        EXPECT_EQ(main.Send(WM_QUERYDRAGICON), reinterpret_cast<LRESULT>(icon));

        // Painted in its normal state first: no icon may be drawn and the message must go to the
        // default.
        main.Send(WM_PAINT);
        EXPECT_TRUE(backend.DrawnIcons().empty());
        ASSERT_FALSE(backend.DefaultMessages().empty());
        EXPECT_EQ(backend.DefaultMessages().back().first, static_cast<UINT>(WM_PAINT));

        main.SysCommand(SC_MINIMIZE);
        ASSERT_TRUE(main.Iconic());
        main.Send(WM_PAINT);
        EXPECT_FALSE(main.Painting()) << "the paint cycle was left open";
        // Asserted, not just expected, because the next line reads the first element.
        ASSERT_EQ(backend.DrawnIcons().size(), 1u);
        const vzafx::DrawnIcon& drawn = backend.DrawnIcons()[0];
        CRect client;
        dlg.GetClientRect(&client);
        EXPECT_GT(client.Width(), 0);
        EXPECT_EQ(drawn.hWnd, main.Hwnd());
        EXPECT_EQ(drawn.hIcon, icon);
        // The added 1 rounds an odd margin up: a client area 101 wide with a 32 wide icon gives
        // (101 - 32 + 1) / 2 = 35.
        EXPECT_EQ(drawn.x, (client.Width() - GetSystemMetrics(SM_CXICON) + 1) / 2);
        EXPECT_EQ(drawn.y, (client.Height() - GetSystemMetrics(SM_CYICON) + 1) / 2);
        EXPECT_TRUE(drawn.afterIconErase);
        // The list still holds the default paint from the normal state, so only its last entry
        // tells whether this paint was passed on too.
        EXPECT_NE(backend.DefaultMessages().back().first, static_cast<UINT>(WM_PAINT)) << "no default paint while minimised";

        main.Click(IDCANCEL);
    });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
}

} // namespace
