// Real dialogs from the templates (Windows, or Wine with a display): each
// template's child windows against the design's list, a click routed through
// the message map, and a picture of each dialog (dialog_<id>.bmp in the
// working folder) for a person to look at.
#include "expected_templates.h"
#include "list_box_cases.h"
#include "templates.h"
#include "vzafxbackend.h"
#include "window_picture.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A copy of what a child window showed while the dialog was open, so that the test can compare it
// after DoModal has returned and the windows are gone.
struct Child {
    int id;
    std::string className;
    std::string text;
    DWORD style;
};

// ReadAndEnd is a plain callback with no object to write to, so it leaves its findings here. It
// appends to the list, which SetUp therefore empties before each test.
std::vector<Child> g_children;
std::string g_caption;

// Once the dialog is on screen: read its children, take its picture, end it.
void CALLBACK ReadAndEnd(HWND hWnd, UINT, UINT_PTR idEvent, DWORD)
{
    // A window timer repeats until it is killed, and a second run would append the same children
    // again.
    KillTimer(hWnd, idEvent);
    char buf[512];
    GetWindowTextA(hWnd, buf, sizeof(buf));
    g_caption = buf;
    // The walk goes from the top of the Z order down, which for a dialog built from a template is
    // the order of its controls. The test relies on this when it compares by index.
    for (HWND c = GetWindow(hWnd, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        Child child;
        child.id = GetDlgCtrlID(c);
        GetClassNameA(c, buf, sizeof(buf));
        child.className = buf;
        GetWindowTextA(c, buf, sizeof(buf));
        child.text = buf;
        // WS_VISIBLE here is the control's own bit, whether or not its parent is on screen, so a
        // hidden control can be told apart.
        child.style = static_cast<DWORD>(GetWindowLongW(c, GWL_STYLE));
        g_children.push_back(child);
    }
    // Painting normally waits until the message queue is empty; this forces any pending paint
    // before the picture is taken.
    UpdateWindow(hWnd);
    char name[64];
    std::snprintf(name, sizeof(name), "dialog_%u.bmp", static_cast<unsigned>(GetWindowLongPtrW(hWnd, GWLP_USERDATA)));
    vzt::SaveWindowPicture(hWnd, name);
    EndDialog(hWnd, IDOK);
}

class CReadDlg : public CDialog {
public:
    explicit CReadDlg(UINT id) : CDialog(id) {}

protected:
    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        // ReadAndEnd names the picture after this number, so it is stored before the timer starts.
        // Template 102 would give dialog_102.bmp.
        SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, static_cast<LONG_PTR>(GetTemplateID()));
        SetTimer(m_hWnd, 1, 300, &ReadAndEnd);
        return TRUE;
    }
};

class Win32Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        vzafx::SetResources(&kConfigToolResources);
        g_children.clear();
    }
    void TearDown() override { vzafx::SetResources(nullptr); }
};

class Win32TemplateTest : public Win32Test, public ::testing::WithParamInterface<expected::Dialog> {};

TEST_P(Win32TemplateTest, RealDialogHasTheDesignsControls)
{
    const expected::Dialog& want = GetParam();
    CReadDlg dlg(want.id);
    // Any other result means ReadAndEnd did not end the dialog, so there is nothing sound to
    // compare.
    ASSERT_EQ(dlg.DoModal(), IDOK) << "last error " << GetLastError();
    EXPECT_EQ(g_caption, want.caption);
    // The loop below indexes the expected controls by the number of children found, so unequal
    // counts must stop the test here.
    ASSERT_EQ(g_children.size(), want.controls.size());
    for (std::size_t i = 0; i < g_children.size(); ++i) {
        const Child& g = g_children[i];
        const expected::Control& w = want.controls[i];
        SCOPED_TRACE("control " + std::to_string(i) + " id " + std::to_string(w.id));
        // An ID of -1 cut to 16 bits comes back as 0xFFFF, which is 65535 as an int, so both forms
        // are accepted.
        if (w.id == -1) {
            EXPECT_TRUE(g.id == -1 || g.id == 0xFFFF) << g.id;
        } else {
            EXPECT_EQ(g.id, w.id);
        }
        // Window class names ignore case, so "Button" and "BUTTON" are the same class.
        EXPECT_EQ(_stricmp(g.className.c_str(), expected::ClassOf(w.kind)), 0) << g.className;
        EXPECT_TRUE(expected::StyleIsKind(g.style, w.kind)) << std::hex << g.style;
        if (w.caption && w.kind != expected::Kind::ListBox) {
            EXPECT_EQ(g.text, w.caption);
        }
        // The style bits and the design's flags have different values, so each side is reduced to
        // a bool first. Visibility is tested the other way round, because the design marks what is
        // hidden.
        EXPECT_EQ((g.style & BS_MULTILINE) != 0, (w.flags & expected::kMultiLine) != 0);
        EXPECT_EQ((g.style & WS_VISIBLE) == 0, (w.flags & expected::kHidden) != 0);
        EXPECT_EQ((g.style & WS_DISABLED) != 0, (w.flags & expected::kDisabled) != 0);
    }
}

// The dialog's ID becomes the test's name suffix, so no two expected dialogs may share an ID.
INSTANTIATE_TEST_SUITE_P(EveryDialog, Win32TemplateTest, ::testing::ValuesIn(expected::Dialogs()),
                         [](const auto& p) { return std::to_string(p.param.id); });

// A button clicked on screen reaches its handler through the message map.
class CClickDlg : public CDialogEx {
public:
    CClickDlg() : CDialogEx(IDD_VYRZIDICONFIG_DIALOG) {}
    int clicks = 0;

protected:
    BOOL OnInitDialog() override
    {
        CDialogEx::OnInitDialog();
        SetTimer(m_hWnd, 1, 200, &ClickWizard);
        return TRUE;
    }
    static void CALLBACK ClickWizard(HWND hWnd, UINT, UINT_PTR idEvent, DWORD)
    {
        KillTimer(hWnd, idEvent);
        // SendMessage returns only after the button has notified its parent, so OnRunWizard has
        // already run by then.
        SendMessageW(::GetDlgItem(hWnd, IDC_RUN_WIZARD), BM_CLICK, 0, 0);
    }
    void OnRunWizard()
    {
        ++clicks;
        // 42 is neither IDOK nor IDCANCEL, so DoModal returning it shows that this handler ended
        // the dialog.
        EndDialog(42);
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CClickDlg, CDialogEx)
ON_BN_CLICKED(IDC_RUN_WIZARD, &CClickDlg::OnRunWizard)
END_MESSAGE_MAP()

TEST_F(Win32Test, ClickReachesTheHandlerAndItsResultEndsTheDialog)
{
    CClickDlg dlg;
    EXPECT_EQ(dlg.DoModal(), 42);
    EXPECT_EQ(dlg.clicks, 1);
}

// The headless model's answers, from a real list box and real radio buttons.
class CControlsDlg : public CDialogEx {
public:
    CControlsDlg() : CDialogEx(IDD_NMEA_PORT_SETTINGS) {}
    CListBox m_list;
    // Lets the static timer callback find its dialog. It is set before the timer starts and is
    // meaningful only while that dialog is open.
    static CControlsDlg* s_pOpen;

protected:
    void DoDataExchange(CDataExchange* pDX) override { DDX_Control(pDX, IDC_NMEA_PORT_LIST, m_list); }
    BOOL OnInitDialog() override
    {
        CDialogEx::OnInitDialog();
        s_pOpen = this;
        SetTimer(m_hWnd, 1, 200, &Exercise);
        return TRUE;
    }
    static void CALLBACK Exercise(HWND hWnd, UINT, UINT_PTR idEvent, DWORD)
    {
        KillTimer(hWnd, idEvent);
        CControlsDlg* dlg = s_pOpen;
        // The run expects an empty list with no selection at its start, and leaves it empty again.
        ExerciseListBox(dlg->m_list);
        // A click on an automatic radio button leaves only it checked in its
        // group, and the other groups as they were.
        dlg->CheckRadioButton(IDC_PARITY_NONE, IDC_PARITY_EVEN, IDC_PARITY_ODD);
        // Checks this one button without clearing its neighbours, so that the click that follows
        // has something to clear.
        dlg->CheckDlgButton(IDC_BAUD_57600, BST_CHECKED);
        SendMessageW(::GetDlgItem(hWnd, IDC_BAUD_115200), BM_CLICK, 0, 0);
        EXPECT_EQ(dlg->IsDlgButtonChecked(IDC_BAUD_57600), static_cast<UINT>(BST_UNCHECKED));
        EXPECT_EQ(dlg->IsDlgButtonChecked(IDC_BAUD_115200), static_cast<UINT>(BST_CHECKED));
        // The search covers the IDs from first to last, so the odd button's ID must lie between
        // the other two.
        EXPECT_EQ(dlg->GetCheckedRadioButton(IDC_PARITY_NONE, IDC_PARITY_EVEN), IDC_PARITY_ODD);
        // An automatic check box toggles.
        SendMessageW(::GetDlgItem(hWnd, IDC_NMEA_PRESENT_ONLY), BM_CLICK, 0, 0);
        // One click gives "checked" only because the box starts unchecked.
        EXPECT_EQ(dlg->IsDlgButtonChecked(IDC_NMEA_PRESENT_ONLY), static_cast<UINT>(BST_CHECKED));
        dlg->EndDialog(IDOK);
    }
};

CControlsDlg* CControlsDlg::s_pOpen = nullptr;

TEST_F(Win32Test, RealControlsAnswerAsTheHeadlessModel)
{
    CControlsDlg dlg;
    EXPECT_EQ(dlg.DoModal(), IDOK);
}

// The system sends a Unicode window the wide port record; the handler reads
// the narrow one, with the whole name.
class CDeviceDlg : public CDialogEx {
public:
    CDeviceDlg() : CDialogEx(IDD_NMEA_PORT_SETTINGS) {}
    std::vector<std::string> names;
    std::vector<UINT> events;

protected:
    BOOL OnInitDialog() override
    {
        CDialogEx::OnInitDialog();
        SetTimer(m_hWnd, 1, 200, &Broadcast);
        return TRUE;
    }
    BOOL OnDeviceChange(UINT nEventType, DWORD_PTR dwData)
    {
        const BOOL bDefault = CDialogEx::OnDeviceChange(nEventType, dwData);
        const auto* pHdr = reinterpret_cast<const DEV_BROADCAST_HDR*>(dwData);
        // Some device events carry no record, hence the null test. The type must be known before
        // the cast, since only a port record has a name after its header.
        if (pHdr && pHdr->dbch_devicetype == DBT_DEVTYP_PORT) {
            events.push_back(nEventType);
            names.push_back(reinterpret_cast<const DEV_BROADCAST_PORT_A*>(pHdr)->dbcp_name);
        }
        return bDefault;
    }
    static void SendWide(HWND hWnd, UINT nEvent, const std::wstring& name)
    {
        // The record is its fixed part plus the name and its NUL. The name starts at byte 12, so
        // "COM7" takes 12 + 5 * 2 = 22 bytes and an empty name 14.
        std::vector<char> bytes(offsetof(DEV_BROADCAST_PORT_W, dbcp_name) + (name.size() + 1) * sizeof(wchar_t));
        DEV_BROADCAST_PORT_W head{};
        head.dbcp_size = static_cast<DWORD>(bytes.size());
        head.dbcp_devicetype = DBT_DEVTYP_PORT;
        // Copies only the part before the name. The whole struct is padded to 16 bytes and would
        // overrun the 14-byte buffer of an empty name.
        std::memcpy(bytes.data(), &head, offsetof(DEV_BROADCAST_PORT_W, dbcp_name));
        std::memcpy(bytes.data() + offsetof(DEV_BROADCAST_PORT_W, dbcp_name), name.c_str(),
                    (name.size() + 1) * sizeof(wchar_t));
        // The call returns after the handler has finished, so the local buffer outlives its use.
        SendMessageW(hWnd, WM_DEVICECHANGE, nEvent, reinterpret_cast<LPARAM>(bytes.data()));
    }
    static void CALLBACK Broadcast(HWND hWnd, UINT, UINT_PTR idEvent, DWORD)
    {
        KillTimer(hWnd, idEvent);
        EXPECT_TRUE(IsWindowUnicode(hWnd));
        SendWide(hWnd, DBT_DEVICEARRIVAL, L"COM7");
        SendWide(hWnd, DBT_DEVICEREMOVECOMPLETE, L"\\\\.\\COM12");
        SendWide(hWnd, DBT_DEVICEARRIVAL, L"");
        // Another device type passes as it came.
        DEV_BROADCAST_HDR other{sizeof(DEV_BROADCAST_HDR), 5 /* device interface */, 0};
        // This record is a bare header with no name behind it. The handler's type test skips it,
        // so the lists stay at three entries.
        SendMessageW(hWnd, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&other));
        ::EndDialog(hWnd, IDOK);
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CDeviceDlg, CDialogEx)
ON_WM_DEVICECHANGE()
END_MESSAGE_MAP()

TEST_F(Win32Test, PortArrivalSentAsWideReachesTheHandlerWithItsName)
{
    CDeviceDlg dlg;
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.names, (std::vector<std::string>{"COM7", "\\\\.\\COM12", ""}));
    EXPECT_EQ(dlg.events, (std::vector<UINT>{DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE, DBT_DEVICEARRIVAL}));
}

// While a handler waits, the dialog goes on getting its messages (a timer
// here, painting alike), with its input shut off; afterwards it takes input
// again.
class CBusyDlg : public CDialogEx {
public:
    CBusyDlg() : CDialogEx(IDD_VYRZIDICONFIG_DIALOG) {}
    static CBusyDlg* s_pOpen;
    int ticksDuringWait = 0;
    // Both enabled flags start at the opposite of what the test expects, so a step that never ran
    // cannot pass.
    bool enabledDuringWait = true;
    bool enabledAfter = false;
    bool waiting = false;

protected:
    BOOL OnInitDialog() override
    {
        CDialogEx::OnInitDialog();
        s_pOpen = this;
        SetTimer(m_hWnd, 1, 100, &Start);
        return TRUE;
    }
    static void CALLBACK Start(HWND hWnd, UINT, UINT_PTR idEvent, DWORD)
    {
        // BusyWait dispatches timers, so if this one were left running it would enter Start again
        // during the wait.
        KillTimer(hWnd, idEvent);
        CBusyDlg* dlg = s_pOpen;
        SetTimer(hWnd, 2, 50, &Tick);
        dlg->waiting = true;
        // Tick runs inside this call, on the same thread, from the messages BusyWait dispatches.
        // At 50 ms over 1500 ms there is room for about 30 ticks; the test asks for one.
        dlg->BusyWait(1500);
        dlg->waiting = false;
        KillTimer(hWnd, 2);
        dlg->enabledAfter = ::IsWindowEnabled(hWnd) != FALSE;
        dlg->EndDialog(IDOK);
    }
    static void CALLBACK Tick(HWND hWnd, UINT, UINT_PTR, DWORD)
    {
        CBusyDlg* dlg = s_pOpen;
        if (!dlg->waiting)
            return;
        ++dlg->ticksDuringWait;
        // Each tick overwrites the last, so the test sees the state at the final tick of the wait.
        dlg->enabledDuringWait = ::IsWindowEnabled(hWnd) != FALSE;
    }
};

CBusyDlg* CBusyDlg::s_pOpen = nullptr;

TEST_F(Win32Test, BusyWaitKeepsDispatchingWithTheDialogDisabled)
{
    CBusyDlg dlg;
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_GT(dlg.ticksDuringWait, 0) << "no message reached the dialog while it waited";
    EXPECT_FALSE(dlg.enabledDuringWait);
    EXPECT_TRUE(dlg.enabledAfter);
}

TEST_F(Win32Test, ProgramIconIsInTheExecutable)
{
    // A null module name means the running executable, so the icon must be linked into this test
    // program itself.
    EXPECT_NE(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME)), nullptr);
}

} // namespace
