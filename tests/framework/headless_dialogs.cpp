// The framework's behaviour through the headless backend: message-map
// routing, modal results and nesting, control binding, control state, the
// system menu and message boxes.
#include "headless_fixture.h"
#include "list_box_cases.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A dialog with one handler of each kind the program uses, on the NMEA port
// settings template (a list box, a check box, radio groups, OK and Cancel).
class CProbeDlg : public CDialogEx {
public:
    CProbeDlg() : CDialogEx(IDD_NMEA_PORT_SETTINGS) {}

    std::vector<std::string> calls;
    UINT sysCommand = 0;
    UINT deviceEvent = 0;
    DWORD_PTR deviceData = 0;
    int selAtChange = LB_ERR;
    CListBox m_list;
    CButton m_presentOnly;
    bool boundAtInit = false;

protected:
    void DoDataExchange(CDataExchange* pDX) override
    {
        CDialogEx::DoDataExchange(pDX);
        DDX_Control(pDX, IDC_NMEA_PORT_LIST, m_list);
        DDX_Control(pDX, IDC_NMEA_PRESENT_ONLY, m_presentOnly);
    }
    BOOL OnInitDialog() override
    {
        // Binds the members through DoDataExchange, so m_list can't be filled before this call.
        CDialogEx::OnInitDialog();
        // GetDlgItem has to give back the bound member itself and not a second object for the same
        // window, so that both ways to the control lead to one object.
        boundAtInit = m_list.GetSafeHwnd() != nullptr && GetDlgItem(IDC_NMEA_PORT_LIST) == &m_list;
        m_list.AddString("<None>");
        m_list.AddString("COM3");
        m_list.SetItemData(1, 3);
        calls.push_back("init");
        return TRUE;
    }
    // The box toggles before it notifies, so the handler reads the new state: from unchecked, the
    // first click gives "present:on" and the second "present:off".
    void OnPresentOnly() { calls.push_back(m_presentOnly.GetCheck() ? "present:on" : "present:off"); }
    void OnSelChange()
    {
        selAtChange = m_list.GetCurSel();
        calls.push_back("selchange");
    }
    void OnBaud4800() { calls.push_back("4800"); }
    void OnSysCommand(UINT nID, LPARAM lParam)
    {
        sysCommand = nID;
        // The system may set the low four bits, so IDM_ABOUTBOX | 3 has to count as IDM_ABOUTBOX,
        // which the mask 0xFFF0 achieves. sysCommand above keeps the unmasked value and holds the
        // latest command, whichever branch is taken.
        if ((nID & 0xFFF0) == IDM_ABOUTBOX)
            calls.push_back("about");
        else
            CDialogEx::OnSysCommand(nID, lParam);
    }
    BOOL OnDeviceChange(UINT nEventType, DWORD_PTR dwData)
    {
        deviceEvent = nEventType;
        // Keeps the pointer and not the record, so the sender's buffer must still exist when a
        // test looks at it.
        deviceData = dwData;
        return CDialogEx::OnDeviceChange(nEventType, dwData);
    }
    // OnOK is virtual and needs no entry in the message map. The call is noted before the base
    // class ends the dialog with IDOK.
    void OnOK() override
    {
        calls.push_back("ok");
        CDialogEx::OnOK();
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CProbeDlg, CDialogEx)
ON_BN_CLICKED(IDC_NMEA_PRESENT_ONLY, &CProbeDlg::OnPresentOnly)
ON_LBN_SELCHANGE(IDC_NMEA_PORT_LIST, &CProbeDlg::OnSelChange)
ON_BN_CLICKED(IDC_BAUD_4800, &CProbeDlg::OnBaud4800)
ON_WM_SYSCOMMAND()
ON_WM_DEVICECHANGE()
END_MESSAGE_MAP()

// A class below the probe: its own entries first, the probe's still reached.
class CDerivedProbeDlg : public CProbeDlg {
public:
    int ownClicks = 0;

protected:
    void OnBaud4800Here() { ++ownClicks; }
    DECLARE_MESSAGE_MAP()
};

// IDC_BAUD_4800 is found here and goes no further. IDC_NMEA_PRESENT_ONLY has no entry here, so the
// search goes on in the map of CProbeDlg, the base named in this line.
BEGIN_MESSAGE_MAP(CDerivedProbeDlg, CProbeDlg)
ON_BN_CLICKED(IDC_BAUD_4800, &CDerivedProbeDlg::OnBaud4800Here)
END_MESSAGE_MAP()

TEST_F(HeadlessTest, NotificationsReachTheirHandlers)
{
    CProbeDlg dlg;
    // The script has to be pushed before DoModal, which runs it once OnInitDialog is done; that is
    // why "init" comes first in calls. It may capture by reference because the locals outlive
    // DoModal.
    backend.PushScript([&](vzafx::HeadlessDialog& d) {
        EXPECT_TRUE(d.Click(IDC_NMEA_PRESENT_ONLY));
        EXPECT_TRUE(d.Click(IDC_NMEA_PRESENT_ONLY));
        EXPECT_TRUE(d.SelectLine(IDC_NMEA_PORT_LIST, 1));
        // A refused selection must not notify either: calls holds a single "selchange", and
        // selAtChange is still 1 at the end.
        EXPECT_FALSE(d.SelectLine(IDC_NMEA_PORT_LIST, 2)); // no such line
        EXPECT_TRUE(d.Click(IDC_BAUD_4800));
        // True tells that the click was made, not that a handler ran.
        EXPECT_TRUE(d.Click(IDC_BAUD_9600)); // no entry: nothing runs
        EXPECT_TRUE(d.PressEnter());
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.calls, (std::vector<std::string>{"init", "present:on", "present:off", "selchange", "4800", "ok"}));
    EXPECT_EQ(dlg.selAtChange, 1);
}

TEST_F(HeadlessTest, DerivedEntriesComeBeforeTheBaseClasss)
{
    CDerivedProbeDlg dlg;
    backend.PushScript([&](vzafx::HeadlessDialog& d) {
        d.Click(IDC_BAUD_4800);
        d.Click(IDC_NMEA_PRESENT_ONLY);
    });
    // The script leaves the dialog open. The backend then closes it as Cancel would, so DoModal
    // still returns.
    dlg.DoModal();
    EXPECT_EQ(dlg.ownClicks, 1);
    // There is no "4800" in the list: the derived entry takes the place of the probe's and doesn't
    // run in addition to it.
    EXPECT_EQ(dlg.calls, (std::vector<std::string>{"init", "present:on"}));
}

TEST_F(HeadlessTest, SystemCommandsGoToTheHandlerAndOnToDefaultProcessing)
{
    CProbeDlg dlg;
    backend.PushScript([&](vzafx::HeadlessDialog& d) {
        d.SysCommand(IDM_ABOUTBOX | 0x3); // low bits set by the system
        EXPECT_FALSE(d.Iconic());
        d.SysCommand(SC_MINIMIZE);
        // Minimising is the work of the default processing, so this holds because the probe hands
        // the command on to its base class.
        EXPECT_TRUE(d.Iconic());
        d.SysCommand(SC_CLOSE); // the default closes as Cancel does
        EXPECT_TRUE(d.Ended());
    });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(dlg.sysCommand, static_cast<UINT>(SC_CLOSE));
    EXPECT_EQ(dlg.calls, (std::vector<std::string>{"init", "about"}));
    // The About command stopped in the handler; the other two went on.
    ASSERT_EQ(backend.DefaultMessages().size(), 2u);
    EXPECT_EQ(backend.DefaultMessages()[0], (std::pair<UINT, WPARAM>{WM_SYSCOMMAND, SC_MINIMIZE}));
    EXPECT_EQ(backend.DefaultMessages()[1], (std::pair<UINT, WPARAM>{WM_SYSCOMMAND, SC_CLOSE}));
}

TEST_F(HeadlessTest, DeviceChangeCarriesTheEventAndItsRecord)
{
    CProbeDlg dlg;
    // The record ends in a name array declared with one element, so a longer name needs extra room
    // behind it. "COM7" takes 5 bytes with its terminator, and 16 are added. A char array isn't
    // aligned for the structure by itself, hence alignas.
    alignas(DEV_BROADCAST_PORT_A) char buffer[sizeof(DEV_BROADCAST_PORT_A) + 16] = {};
    auto* port = reinterpret_cast<DEV_BROADCAST_PORT_A*>(buffer);
    port->dbcp_size = sizeof(buffer);
    port->dbcp_devicetype = DBT_DEVTYP_PORT;
    std::strcpy(port->dbcp_name, "COM7");
    LRESULT answer = 0;
    backend.PushScript([&](vzafx::HeadlessDialog& d) {
        answer = d.Send(WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(port));
    });
    dlg.DoModal();
    EXPECT_EQ(dlg.deviceEvent, static_cast<UINT>(DBT_DEVICEARRIVAL));
    // The handler must get the very address that was sent, not that of a copy. This is an ASSERT
    // because the next line reads the name through the pointer.
    ASSERT_EQ(dlg.deviceData, reinterpret_cast<DWORD_PTR>(port));
    EXPECT_STREQ(reinterpret_cast<DEV_BROADCAST_PORT_A*>(dlg.deviceData)->dbcp_name, "COM7");
    // The probe returns what its base class answers, so this TRUE is the default reply to a device
    // event.
    EXPECT_EQ(answer, TRUE);
}

// How a dialog ends, and with what result.
struct EndingCase {
    const char* name;
    std::function<void(vzafx::HeadlessDialog&)> script;
    INT_PTR result;
};

class EndingTest : public HeadlessTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(EndingTest, DoModalAnswersTheResult)
{
    // A plain CDialog with no class derived from it, so the results come from the framework's own
    // handling of OK and Cancel.
    CDialog dlg(IDD_TC_OPTIONS);
    backend.PushScript(GetParam().script);
    EXPECT_EQ(dlg.DoModal(), GetParam().result);
    // However the dialog ended, its window is gone, and the object that outlives it must not keep
    // the old handle.
    EXPECT_EQ(dlg.GetSafeHwnd(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, EndingTest,
    ::testing::Values(EndingCase{"Ok", [](vzafx::HeadlessDialog& d) { d.Click(IDOK); }, IDOK},
                      EndingCase{"Enter", [](vzafx::HeadlessDialog& d) { d.PressEnter(); }, IDOK},
                      EndingCase{"Cancel", [](vzafx::HeadlessDialog& d) { d.Click(IDCANCEL); }, IDCANCEL},
                      EndingCase{"Escape", [](vzafx::HeadlessDialog& d) { d.PressEscape(); }, IDCANCEL},
                      EndingCase{"CloseBox", [](vzafx::HeadlessDialog& d) { d.CloseBox(); }, IDCANCEL},
                      EndingCase{"ScriptLeavesItOpen", [](vzafx::HeadlessDialog&) {}, IDCANCEL},
                      EndingCase{"EndDialog", [](vzafx::HeadlessDialog& d) { d.Dialog().EndDialog(7); }, 7},
                      EndingCase{"DisabledCancelRefusesClose",
                                 [](vzafx::HeadlessDialog& d) {
                                     // The close box acts as a click on Cancel, so disabling that
                                     // button blocks it too. The script then leaves the dialog
                                     // open with no Cancel to fall back on, and DoModal answers -1
                                     // where ScriptLeavesItOpen gets IDCANCEL.
                                     d.Dialog().GetDlgItem(IDCANCEL)->EnableWindow(FALSE);
                                     EXPECT_FALSE(d.Click(IDCANCEL));
                                     d.CloseBox();
                                     EXPECT_FALSE(d.Ended());
                                 },
                                 -1}),
    [](const auto& p) { return std::string(p.param.name); });

// A button of the outer dialog opens the inner one modally.
class COuterDlg : public CDialogEx {
public:
    COuterDlg() : CDialogEx(IDD_NMEA_CONFIG) {}
    INT_PTR innerResult = 0;
    HWND innerOwner = nullptr;

protected:
    void OnPortSettings()
    {
        CDialogEx inner(IDD_NMEA_PORT_SETTINGS, this);
        // Runs a second modal dialog inside the first. The outer script stays within its Click on
        // this button until the inner dialog has closed.
        innerResult = inner.DoModal();
        // Back in the outer dialog: its boxes are its own again.
        MessageBox("back", "Outer", MB_OK);
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(COuterDlg, CDialogEx)
ON_BN_CLICKED(IDC_NMEA_PORT_SETTINGS, &COuterDlg::OnPortSettings)
END_MESSAGE_MAP()

TEST_F(HeadlessTest, NestedModalDialogsRunInOrderAndOwnTheirBoxes)
{
    COuterDlg outer;
    HWND outerHwnd = nullptr;
    HWND innerHwnd = nullptr;
    // Scripts go to the dialogs in the order in which these open: this one to the outer dialog,
    // the next to the inner. Both must be in place before DoModal.
    backend.PushScript([&](vzafx::HeadlessDialog& d) {
        outerHwnd = d.Hwnd();
        EXPECT_EQ(vzafx::ActiveDialog(), &outer);
        d.Click(IDC_NMEA_PORT_SETTINGS);
        // The inner dialog has opened, run and closed within the Click above, so the outer one
        // must be active again by now.
        EXPECT_EQ(vzafx::ActiveDialog(), &outer);
        d.Click(1014); // Previous: no entry, stays open
        EXPECT_FALSE(d.Ended());
        d.Click(IDOK);
    });
    backend.PushScript([&](vzafx::HeadlessDialog& d) {
        innerHwnd = d.Hwnd();
        EXPECT_EQ(d.TemplateID(), static_cast<UINT>(IDD_NMEA_PORT_SETTINGS));
        // AfxMessageBox takes no owner. The box has to go to the active dialog, which is the inner
        // one here.
        AfxMessageBox("inner box", MB_OKCANCEL);
        d.Click(IDCANCEL);
    });
    EXPECT_EQ(outer.DoModal(), IDOK);
    EXPECT_EQ(outer.innerResult, IDCANCEL);
    EXPECT_EQ(vzafx::ActiveDialog(), nullptr);

    ASSERT_EQ(backend.MessageBoxes().size(), 2u);
    // The inner box is the first in the record because the outer handler shows its own after the
    // inner DoModal has returned.
    EXPECT_EQ(backend.MessageBoxes()[0].hOwner, innerHwnd);
    EXPECT_EQ(backend.MessageBoxes()[0].ownerTemplate, static_cast<UINT>(IDD_NMEA_PORT_SETTINGS));
    EXPECT_EQ(backend.MessageBoxes()[1].hOwner, outerHwnd);
    ASSERT_EQ(backend.ClosedDialogs().size(), 2u);
    // Dialogs are recorded as they close, so the inner one comes first although it opened second.
    EXPECT_EQ(backend.ClosedDialogs()[0].nTemplate, static_cast<UINT>(IDD_NMEA_PORT_SETTINGS));
    EXPECT_EQ(backend.ClosedDialogs()[1].nTemplate, static_cast<UINT>(IDD_NMEA_CONFIG));
}

TEST_F(HeadlessTest, BoundControlsFollowTheWindowAndReleaseWithIt)
{
    CProbeDlg dlg;
    backend.PushScript([&](vzafx::HeadlessDialog& d) {
        EXPECT_EQ(dlg.m_list.GetDlgCtrlID(), IDC_NMEA_PORT_LIST);
        // The binding and the screen are one control.
        d.SelectLine(IDC_NMEA_PORT_LIST, 0);
        EXPECT_EQ(dlg.m_list.GetCurSel(), 0);
        dlg.m_list.SetCurSel(1);
        EXPECT_EQ(d.Control(IDC_NMEA_PORT_LIST)->curSel, 1);
        d.Click(IDOK);
    });
    dlg.DoModal();
    EXPECT_TRUE(dlg.boundAtInit);
    // Closing has to detach the members, or they would go on holding the handle of a window that
    // no longer exists.
    EXPECT_EQ(dlg.m_list.GetSafeHwnd(), nullptr);
    EXPECT_EQ(dlg.m_presentOnly.GetSafeHwnd(), nullptr);
    // A second showing binds again.
    backend.PushScript([&](vzafx::HeadlessDialog& d) {
        // Two lines and not four: the second showing starts with an empty list, which OnInitDialog
        // fills again.
        EXPECT_EQ(dlg.m_list.GetCount(), 2);
        d.Click(IDOK);
    });
    dlg.DoModal();
    // OnInitDialog sets the flag anew at each showing, so this speaks for the second one.
    EXPECT_TRUE(dlg.boundAtInit);
}

TEST_F(HeadlessTest, EnableShowAndTextsChangeTheControls)
{
    CDialog dlg(IDD_TC_CONFIG);
    backend.PushScript([&](vzafx::HeadlessDialog& d) {
        CWnd* next = dlg.GetDlgItem(IDOK);
        ASSERT_NE(next, nullptr);
        // Asking twice for a control without a bound member must give the same object, so a caller
        // can go on using the pointer while the dialog is open.
        EXPECT_EQ(dlg.GetDlgItem(IDOK), next);
        EXPECT_EQ(dlg.GetDlgItem(4242), nullptr);
        // EnableWindow tells whether the window was disabled before the call, as on Windows: FALSE
        // here, and TRUE when the button is enabled again below.
        EXPECT_FALSE(next->EnableWindow(FALSE)); // it was enabled
        EXPECT_FALSE(next->IsWindowEnabled());
        EXPECT_FALSE(d.Click(IDOK));
        // Enter presses the default button, which is the disabled one here, so it must be refused
        // as the click was.
        EXPECT_FALSE(d.PressEnter());
        EXPECT_TRUE(next->EnableWindow(TRUE));
        dlg.GetDlgItem(IDC_TZ_LIST)->ShowWindow(SW_HIDE);
        EXPECT_FALSE(d.Control(IDC_TZ_LIST)->visible);

        dlg.SetDlgItemText(IDC_DST_START, "Second Sunday of March, at 2:00        ");
        char buf[64];
        // The size 12 includes the terminating zero, so 11 characters fit: "Second Sund". The
        // count returned leaves the zero out. The full text read below has to keep its trailing
        // spaces.
        EXPECT_EQ(dlg.GetDlgItemText(IDC_DST_START, buf, 12), 11);
        EXPECT_STREQ(buf, "Second Sund");
        std::string full;
        dlg.GetDlgItem(IDC_DST_START)->GetWindowText(full);
        EXPECT_EQ(full, "Second Sunday of March, at 2:00        ");
        dlg.SetWindowText("Renamed");
        EXPECT_EQ(d.Caption(), "Renamed");
        EXPECT_TRUE(d.Click(IDOK));
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
}

TEST_F(HeadlessTest, CheckBoxesToggleAndRadioButtonsActWithinTheirGroup)
{
    CDialog dlg(IDD_NMEA_PORT_SETTINGS);
    backend.PushScript([&](vzafx::HeadlessDialog& d) {
        dlg.CheckRadioButton(IDC_PARITY_NONE, IDC_PARITY_EVEN, IDC_PARITY_ODD);
        dlg.CheckDlgButton(IDC_BAUD_57600, BST_CHECKED);
        EXPECT_EQ(dlg.GetCheckedRadioButton(IDC_PARITY_NONE, IDC_PARITY_EVEN), IDC_PARITY_ODD);

        d.Click(IDC_BAUD_115200); // a user's click: the rest of the baud group goes off
        EXPECT_EQ(dlg.IsDlgButtonChecked(IDC_BAUD_57600), static_cast<UINT>(BST_UNCHECKED));
        EXPECT_EQ(dlg.IsDlgButtonChecked(IDC_BAUD_115200), static_cast<UINT>(BST_CHECKED));
        EXPECT_EQ(dlg.IsDlgButtonChecked(IDC_PARITY_ODD), static_cast<UINT>(BST_CHECKED)); // another group

        d.Click(IDC_DATA_BITS_7);
        d.Click(IDC_DATA_BITS_8);
        EXPECT_EQ(dlg.GetCheckedRadioButton(IDC_DATA_BITS_7, IDC_DATA_BITS_8), IDC_DATA_BITS_8);
        d.Click(IDC_DATA_BITS_8); // clicking the checked one keeps it
        EXPECT_EQ(dlg.IsDlgButtonChecked(IDC_DATA_BITS_8), static_cast<UINT>(BST_CHECKED));
        // No stop bits were chosen in this test, and 0 says that no button in the range is
        // checked.
        EXPECT_EQ(dlg.GetCheckedRadioButton(IDC_STOP_BITS_1, IDC_STOP_BITS_2), 0);

        d.Click(IDC_NMEA_PRESENT_ONLY);
        EXPECT_EQ(dlg.IsDlgButtonChecked(IDC_NMEA_PRESENT_ONLY), static_cast<UINT>(BST_CHECKED));
        d.Click(IDC_NMEA_PRESENT_ONLY);
        EXPECT_EQ(dlg.IsDlgButtonChecked(IDC_NMEA_PRESENT_ONLY), static_cast<UINT>(BST_UNCHECKED));
        // A push button has no check state.
        dlg.CheckDlgButton(IDOK, BST_CHECKED);
        EXPECT_EQ(dlg.IsDlgButtonChecked(IDOK), static_cast<UINT>(BST_UNCHECKED));
        d.Click(IDOK);
    });
    dlg.DoModal();
    // What the dialog showed as it closed.
    const auto& closed = backend.ClosedDialogs().back();
    // The record is a snapshot made at closing, so the checks can still be read although the
    // window is gone.
    for (const auto& c : closed.controls) {
        if (c.nID == IDC_BAUD_115200 || c.nID == IDC_PARITY_ODD || c.nID == IDC_DATA_BITS_8) {
            EXPECT_EQ(c.check, BST_CHECKED) << c.nID;
        }
    }
}

TEST_F(HeadlessTest, ListBoxLinesCarryDataAndSelection)
{
    CListBox list;
    CDialog dlg(IDD_SELECT_COM_PORT);
    backend.PushScript([&](vzafx::HeadlessDialog& d) {
        // Attached by hand and not through DoDataExchange: the handle is enough for the CListBox
        // to work on the dialog's control.
        list.m_hWnd = dlg.GetDlgItem(IDC_COM_PORT_LIST)->m_hWnd;
        ExerciseListBox(list);
        d.Click(IDCANCEL);
    });
    dlg.DoModal();
}

// The main dialog's use of its system menu.
class CMenuDlg : public CDialogEx {
public:
    CMenuDlg() : CDialogEx(IDD_VYRZIDICONFIG_DIALOG) {}
    HICON icon = nullptr;

protected:
    BOOL OnInitDialog() override
    {
        CDialogEx::OnInitDialog();
        CMenu* pSysMenu = GetSystemMenu(FALSE);
        std::string about;
        // The text is loaded before the menu is touched, so a missing or empty string leaves the
        // menu as it was, with neither a blank entry nor a lone separator.
        if (pSysMenu && AfxLoadString(IDS_ABOUTBOX, about) && !about.empty()) {
            pSysMenu->AppendMenu(MF_SEPARATOR);
            pSysMenu->AppendMenu(MF_STRING, IDM_ABOUTBOX, about.c_str());
        }
        icon = AfxLoadIcon(IDR_MAINFRAME);
        // TRUE sets the large icon and FALSE the small one. Both get the same handle, which the
        // test checks by comparing them.
        SetIcon(icon, TRUE);
        SetIcon(icon, FALSE);
        return TRUE;
    }
    void OnSysCommand(UINT nID, LPARAM lParam)
    {
        if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
            CDialogEx about(IDD_ABOUTBOX);
            about.DoModal();
        } else {
            CDialogEx::OnSysCommand(nID, lParam);
        }
    }
    // Windows asks for this icon when a minimised window is dragged. Its type is a cursor handle,
    // as which an icon handle may serve, hence the cast.
    HCURSOR OnQueryDragIcon() { return static_cast<HCURSOR>(icon); }
    void OnPaint()
    {
        // Counted before the branch, so that the test can set the number of paints against those
        // that reached the default processing.
        ++paints;
        // Minimised, the dialog draws its icon itself; otherwise the default.
        if (!IsIconic())
            CDialogEx::OnPaint();
    }

public:
    int paints = 0;

protected:
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CMenuDlg, CDialogEx)
ON_WM_SYSCOMMAND()
ON_WM_QUERYDRAGICON()
ON_WM_PAINT()
END_MESSAGE_MAP()

TEST_F(HeadlessTest, SystemMenuEntryOpensTheAboutDialog)
{
    CMenuDlg dlg;
    backend.PushScript([&](vzafx::HeadlessDialog& d) {
        ASSERT_TRUE(d.HasSystemMenu());
        auto items = d.SystemMenu();
        ASSERT_GE(items.size(), 2u);
        // Looks from the end of the menu, because the appended entries come last and the number of
        // system entries before them doesn't matter.
        EXPECT_TRUE(items[items.size() - 2].flags & MF_SEPARATOR);
        EXPECT_EQ(items.back().id, static_cast<UINT_PTR>(IDM_ABOUTBOX));
        EXPECT_EQ(items.back().text, "&About VYR Zidi Config...");
        CMenu* menu = dlg.GetSystemMenu(FALSE);
        char text[64];
        EXPECT_GT(menu->GetMenuString(IDM_ABOUTBOX, text, sizeof(text), MF_BYCOMMAND), 0);
        EXPECT_STREQ(text, "&About VYR Zidi Config...");
        EXPECT_EQ(menu->GetMenuItemID(static_cast<int>(menu->GetMenuItemCount()) - 1), static_cast<UINT>(IDM_ABOUTBOX));

        EXPECT_NE(d.Icon(true), nullptr);
        EXPECT_EQ(d.Icon(true), d.Icon(false));
        EXPECT_EQ(d.Send(WM_QUERYDRAGICON), reinterpret_cast<LRESULT>(d.Icon(true)));
        d.Send(WM_PAINT);
        // Minimising between the two paints sends them different ways: the first goes on to the
        // base class, the second stops in OnPaint. Hence two paints counted but a single WM_PAINT
        // among the default messages.
        d.SysCommand(SC_MINIMIZE);
        d.Send(WM_PAINT);
        d.SysCommand(IDM_ABOUTBOX);
        d.Click(IDCANCEL);
    });
    backend.PushScript([&](vzafx::HeadlessDialog& d) {
        EXPECT_EQ(d.TemplateID(), static_cast<UINT>(IDD_ABOUTBOX));
        d.PressEnter();
    });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    ASSERT_EQ(backend.ClosedDialogs().size(), 2u);
    EXPECT_EQ(backend.ClosedDialogs()[0].nTemplate, static_cast<UINT>(IDD_ABOUTBOX));
    // Enter in the About dialog's script presses its OK button. The main dialog ends separately,
    // with IDCANCEL.
    EXPECT_EQ(backend.ClosedDialogs()[0].result, IDOK);
    EXPECT_EQ(dlg.paints, 2);
    // Only the paint while not minimised went on to the default.
    std::vector<std::pair<UINT, WPARAM>> defaults = backend.DefaultMessages();
    EXPECT_EQ(std::count(defaults.begin(), defaults.end(), std::pair<UINT, WPARAM>{WM_PAINT, 0}), 1);
}

TEST_F(HeadlessTest, MessageBoxesAreRecordedAndAnsweredInOrder)
{
    // AfxMessageBox takes no caption and uses the application's name, so the application object
    // has to exist before the fourth box is shown.
    CWinApp app("VYR Zidi Config");
    backend.QueueAnswer(IDNO);
    backend.QueueAnswer(IDYES);
    CDialog dlg(IDD_NMEA_CONFIG);
    std::vector<int> answers;
    backend.PushScript([&](vzafx::HeadlessDialog& d) {
        answers.push_back(dlg.MessageBox("Keep this selection?", "Too Many NMEA Messages selected", MB_YESNO));
        answers.push_back(dlg.MessageBox("again", "Too Many NMEA Messages selected", MB_YESNO));
        // The queue is empty: the box's default button.
        answers.push_back(dlg.MessageBox("third", "c", MB_YESNO | MB_DEFBUTTON2));
        answers.push_back(AfxMessageBox("No COM port has been selected from the list box"));
        d.Click(IDCANCEL);
    });
    dlg.DoModal();
    // No dialog open: a box with no owner.
    answers.push_back(vzafx::CurrentBackend().MessageBox(nullptr, "x", "Application Error", MB_OK | MB_ICONERROR));

    // The first two answers come from the queue. The third box has none left, and MB_DEFBUTTON2
    // makes its second button, No, the default. The last two boxes have OK as their sole button.
    EXPECT_EQ(answers, (std::vector<int>{IDNO, IDYES, IDNO, IDOK, IDOK}));
    const auto& boxes = backend.MessageBoxes();
    ASSERT_EQ(boxes.size(), 5u);
    EXPECT_EQ(boxes[0].text, "Keep this selection?");
    EXPECT_EQ(boxes[0].caption, "Too Many NMEA Messages selected");
    EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_YESNO));
    EXPECT_EQ(boxes[0].ownerTemplate, static_cast<UINT>(IDD_NMEA_CONFIG));
    EXPECT_EQ(boxes[3].caption, "VYR Zidi Config"); // the application's name
    EXPECT_EQ(boxes[3].ownerTemplate, static_cast<UINT>(IDD_NMEA_CONFIG));
    EXPECT_EQ(boxes[4].hOwner, nullptr);
    // The type holds buttons, icon and default button together, so the mask picks out the icon
    // before the comparison.
    EXPECT_EQ(boxes[4].type & MB_ICONMASK, static_cast<UINT>(MB_ICONERROR));
}

TEST_F(HeadlessTest, UnknownTemplateFailsToOpen)
{
    CDialog dlg(999);
    // The resources hold no template 999, so no window is created and DoModal answers -1. No
    // script is needed, and nothing is recorded as closed because nothing opened.
    EXPECT_EQ(dlg.DoModal(), -1);
    EXPECT_TRUE(backend.ClosedDialogs().empty());
}

} // namespace
