// Real GTK dialogs from the templates (under a virtual display): each
// template's widgets against the design's list, clicks and selections made
// through GTK reaching the message map, a message box's answer, and a
// picture of each dialog (gtk_dialog_<id>.png in the working folder) for a
// person to look at. Esc, Enter and the close box are real key events and
// delete requests through GTK.
#include "expected_templates.h"
#include "gtk_steps.h"
#include "list_box_cases.h"
#include "templates.h"
#include "vzafxgtk.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

// The caption as GTK shows it: Windows' '&' marks gone ("&&" is one '&').
std::string Shown(const char* caption)
{
    std::string out;
    // A doubled mark is consumed as a pair: the pre-increment steps onto the second '&' and keeps
    // it. "Save && &Exit" becomes "Save & Exit". A single '&' is dropped, also at the very end,
    // where p[1] is the terminating zero.
    for (const char* p = caption; *p; ++p) {
        if (*p == '&' && p[1] == '&')
            out += *++p;
        else if (*p != '&')
            out += *p;
    }
    return out;
}

// Reads the caption back from the widget that draws it, which depends on the kind: the label
// itself, a frame's label widget, or the label inside a button. The default branch casts to
// GtkBin, so it suits push buttons, check boxes and radio buttons. A missing label reads as an
// empty string. GTK's own mnemonic underscores are not part of the text a label returns, so the
// result compares directly with Shown().
std::string ShownText(GtkWidget* w, expected::Kind kind)
{
    switch (kind) {
    case expected::Kind::Text:
    case expected::Kind::CenteredText:
        return gtk_label_get_text(GTK_LABEL(w));
    case expected::Kind::GroupBox: {
        GtkWidget* label = gtk_frame_get_label_widget(GTK_FRAME(w));
        return label ? gtk_label_get_text(GTK_LABEL(label)) : "";
    }
    default: {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
        return child && GTK_IS_LABEL(child) ? gtk_label_get_text(GTK_LABEL(child)) : "";
    }
    }
}

// The GtkListBox of a list box control (inside its scroller's viewport).
GtkListBox* ListOf(GtkWidget* w)
{
    // A GtkListBox cannot scroll by itself, so GTK puts a viewport between it and the scrolled
    // window. The viewport is stepped over when there is one; a widget of another shape gives
    // nullptr, which IsKind uses as its answer for list boxes.
    GtkWidget* child = GTK_IS_SCROLLED_WINDOW(w) ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
    if (child && GTK_IS_VIEWPORT(child))
        child = gtk_bin_get_child(GTK_BIN(child));
    return child && GTK_IS_LIST_BOX(child) ? GTK_LIST_BOX(child) : nullptr;
}

// GTK derives radio buttons from check buttons, those from toggle buttons and those from plain
// buttons, so a type test alone also accepts the derived kinds. Each button case therefore rules
// out the next kind down. The two push button kinds differ only in whether the widget can be the
// default.
bool IsKind(GtkWidget* w, expected::Kind kind)
{
    switch (kind) {
    case expected::Kind::DefPushButton:
        return GTK_IS_BUTTON(w) && !GTK_IS_TOGGLE_BUTTON(w) && gtk_widget_get_can_default(w);
    case expected::Kind::PushButton:
        return GTK_IS_BUTTON(w) && !GTK_IS_TOGGLE_BUTTON(w) && !gtk_widget_get_can_default(w);
    case expected::Kind::GroupBox:
        return GTK_IS_FRAME(w);
    case expected::Kind::Text:
    case expected::Kind::CenteredText:
        return GTK_IS_LABEL(w);
    case expected::Kind::Line:
        return GTK_IS_SEPARATOR(w);
    case expected::Kind::CheckBox:
        return GTK_IS_CHECK_BUTTON(w) && !GTK_IS_RADIO_BUTTON(w);
    case expected::Kind::RadioButton:
        return GTK_IS_RADIO_BUTTON(w);
    case expected::Kind::ListBox:
        return ListOf(w) != nullptr;
    case expected::Kind::Icon:
        return GTK_IS_IMAGE(w);
    }
    return false;
}

// Runs fn once the dialog is on screen and drawn.
void WhenShown(std::function<void()> fn)
{
    // The function runs later from the main loop, when OnInitDialog has returned and the modal
    // loop is turning. The closures capture the dialog's this pointer, so the dialog object has to
    // live until they have run; in these tests the closure itself ends the dialog, which keeps
    // DoModal from returning earlier.
    vzt::After(300, std::move(fn));
}

// The message box on screen, if any.
GtkWindow* ShownMessageBox()
{
    GtkWindow* found = nullptr;
    // The caller owns the list but not the windows in it, so the list alone is freed. Hidden
    // message dialogs are passed over, and the search stops at the first match.
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l && !found; l = l->next) {
        if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            found = GTK_WINDOW(l->data);
    }
    g_list_free(tops);
    return found;
}

class GtkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vzafx::SetResources(&kConfigToolResources);
        vzafx::Backend* backend = vzafx::GtkBackendIfAvailable();
        // A skip in SetUp leaves out the test body, but TearDown still runs and clears the
        // resources set above.
        if (!backend)
            GTEST_SKIP() << "no display";
        vzafx::SetBackend(backend);
    }
    void TearDown() override
    {
        vzafx::SetBackend(nullptr);
        vzafx::SetResources(nullptr);
    }
};

// Opens one template, compares the real widgets with the expected list, saves the picture and
// closes itself. The comparison runs inside the modal loop, because sizes exist only once the
// window has been laid out.
class CReadDlg : public CDialog {
public:
    explicit CReadDlg(const expected::Dialog& want) : CDialog(want.id), m_want(want) {}

protected:
    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        WhenShown([this] { Read(); });
        return TRUE;
    }

private:
    void Read()
    {
        GtkWidget* window = vzafx::GtkDialogWindow(m_hWnd);
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), m_want.caption);
        const std::vector<GtkWidget*> widgets = vzafx::GtkDialogControls(m_hWnd);
        EXPECT_EQ(widgets.size(), m_want.controls.size());
        // Widgets and expected controls are paired by position, so both lists have to follow the
        // template's order. Stopping at the shorter one keeps a difference in count a reported
        // failure instead of an access past the end.
        for (std::size_t i = 0; i < widgets.size() && i < m_want.controls.size(); ++i) {
            GtkWidget* g = widgets[i];
            const expected::Control& w = m_want.controls[i];
            SCOPED_TRACE("control " + std::to_string(i) + " id " + std::to_string(w.id));
            EXPECT_TRUE(IsKind(g, w.kind)) << G_OBJECT_TYPE_NAME(g);
            // A list box has no label to show a caption, and its scrolled window is not a case
            // ShownText reads, so it is left out here.
            if (w.caption && w.kind != expected::Kind::ListBox) {
                EXPECT_EQ(ShownText(g, w.kind), Shown(w.caption));
            }
            // Both getters return the widget's own flag, not the effect of a parent's state, so a
            // control is judged by its own template flags.
            EXPECT_EQ(!gtk_widget_get_visible(g), (w.flags & expected::kHidden) != 0);
            EXPECT_EQ(!gtk_widget_get_sensitive(g), (w.flags & expected::kDisabled) != 0);
            // A hidden widget is given no space in the layout, so the size checks below would mean
            // nothing for it.
            if (!gtk_widget_get_visible(g))
                continue;
            // Nothing cut off: the widget's smallest size fits the rectangle
            // the template gives it.
            GtkAllocation a;
            gtk_widget_get_allocation(g, &a);
            int minWidth = 0;
            int minHeight = 0;
            gtk_widget_get_preferred_width(g, &minWidth, nullptr);
            // The height is asked for at the width the widget really has, since a wrapping label
            // grows taller as it gets narrower. A text that needs two lines at its allocated width
            // fails in a rectangle one line high, even if its minimum width fits.
            gtk_widget_get_preferred_height_for_width(g, a.width, &minHeight, nullptr);
            EXPECT_LE(minWidth, a.width);
            EXPECT_LE(minHeight, a.height);
        }
        // The picture has to be taken before EndDialog, while the window is still on screen.
        vzt::SaveWindowPicture(window, "gtk_dialog_" + std::to_string(m_want.id) + ".png");
        EndDialog(IDOK);
    }
    // Held by reference: the expected dialog must outlive this object. The test passes GetParam(),
    // which googletest keeps for the length of the test.
    const expected::Dialog& m_want;
};

class GtkTemplateTest : public GtkTest, public ::testing::WithParamInterface<expected::Dialog> {};

TEST_P(GtkTemplateTest, RealDialogHasTheDesignsControls)
{
    CReadDlg dlg(GetParam());
    EXPECT_EQ(dlg.DoModal(), IDOK);
}

// The dialog id becomes the test's name suffix, the same number that is in the picture's file
// name. googletest requires these names to be unique, so two expected dialogs must not share an
// id.
INSTANTIATE_TEST_SUITE_P(EveryDialog, GtkTemplateTest, ::testing::ValuesIn(expected::Dialogs()),
                         [](const auto& p) { return std::to_string(p.param.id); });

// A button clicked through GTK reaches its handler through the message map,
// and the handler's EndDialog ends the modal loop with its result.
class CClickDlg : public CDialogEx {
public:
    CClickDlg() : CDialogEx(IDD_VYRZIDICONFIG_DIALOG) {}
    int clicks = 0;

protected:
    BOOL OnInitDialog() override
    {
        CDialogEx::OnInitDialog();
        WhenShown(
            [this] { gtk_button_clicked(GTK_BUTTON(vzafx::GtkControlWidget(GetDlgItem(IDC_RUN_WIZARD)->m_hWnd))); });
        return TRUE;
    }
    void OnRunWizard()
    {
        ++clicks;
        // 42 is neither IDOK nor IDCANCEL, so the test can tell this result from one that an
        // ordinary close would give.
        EndDialog(42);
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CClickDlg, CDialogEx)
ON_BN_CLICKED(IDC_RUN_WIZARD, &CClickDlg::OnRunWizard)
END_MESSAGE_MAP()

TEST_F(GtkTest, ClickReachesTheHandlerAndItsResultEndsTheDialog)
{
    CClickDlg dlg;
    EXPECT_EQ(dlg.DoModal(), 42);
    EXPECT_EQ(dlg.clicks, 1);
}

// Real controls answer as the headless model does; the user's clicks and
// selections are notified, the program's own changes are not.
class CControlsDlg : public CDialogEx {
public:
    CControlsDlg() : CDialogEx(IDD_NMEA_PORT_SETTINGS) {}
    CListBox m_list;
    // Each handler appends here, so the vector records which notifications came, how often and in
    // which order.
    std::vector<std::pair<int, int>> notes; // (id, code)

protected:
    // Binds m_list to the real control, which has to be done before Exercise uses it.
    void DoDataExchange(CDataExchange* pDX) override { DDX_Control(pDX, IDC_NMEA_PORT_LIST, m_list); }
    BOOL OnInitDialog() override
    {
        CDialogEx::OnInitDialog();
        WhenShown([this] { Exercise(); });
        return TRUE;
    }
    GtkWidget* Widget(int nID) { return vzafx::GtkControlWidget(GetDlgItem(nID)->m_hWnd); }
    // Runs in two phases. First the program changes controls and notes must stay empty; then GTK
    // acts as the user and each action must leave exactly one entry. The program's changes also
    // prepare the second phase: 57600 baud is checked so that a click on 115200 has something to
    // uncheck, and odd parity is checked so that the baud click can be seen to leave the other
    // group alone.
    void Exercise()
    {
        ExerciseListBox(m_list);
        CheckRadioButton(IDC_PARITY_NONE, IDC_PARITY_EVEN, IDC_PARITY_ODD);
        CheckDlgButton(IDC_BAUD_57600, BST_CHECKED);
        EXPECT_TRUE(notes.empty()) << "the program's own changes were notified";

        gtk_button_clicked(GTK_BUTTON(Widget(IDC_BAUD_115200)));
        EXPECT_EQ(IsDlgButtonChecked(IDC_BAUD_57600), static_cast<UINT>(BST_UNCHECKED));
        EXPECT_EQ(IsDlgButtonChecked(IDC_BAUD_115200), static_cast<UINT>(BST_CHECKED));
        EXPECT_EQ(GetCheckedRadioButton(IDC_PARITY_NONE, IDC_PARITY_EVEN), IDC_PARITY_ODD);
        // A group the program unchecks shows none checked.
        CheckDlgButton(IDC_PARITY_ODD, BST_UNCHECKED);
        // 0 is the answer for a range in which no button is checked.
        EXPECT_EQ(GetCheckedRadioButton(IDC_PARITY_NONE, IDC_PARITY_EVEN), 0);

        // The state is compared with the one before the click, so the check does not depend on
        // whether the box starts checked.
        const UINT before = IsDlgButtonChecked(IDC_NMEA_PRESENT_ONLY);
        gtk_button_clicked(GTK_BUTTON(Widget(IDC_NMEA_PRESENT_ONLY)));
        EXPECT_NE(IsDlgButtonChecked(IDC_NMEA_PRESENT_ONLY), before);

        // Removes whatever the list box exercise left, so that index 1 is surely "COM2". These
        // calls are the program's own changes again: if any were notified, the final comparison
        // would find an extra entry.
        m_list.ResetContent();
        m_list.AddString("COM1");
        m_list.AddString("COM2");
        GtkListBox* list = ListOf(Widget(IDC_NMEA_PORT_LIST));
        gtk_list_box_select_row(list, gtk_list_box_get_row_at_index(list, 1));
        EXPECT_EQ(m_list.GetCurSel(), 1);

        // Compared as a whole, so a missing, repeated or misplaced notification fails. Resetting
        // the list, adding the ports and unchecking the parity button must not appear.
        const std::vector<std::pair<int, int>> want = {
            {IDC_BAUD_115200, BN_CLICKED}, {IDC_NMEA_PRESENT_ONLY, BN_CLICKED}, {IDC_NMEA_PORT_LIST, LBN_SELCHANGE}};
        EXPECT_EQ(notes, want);
        EndDialog(IDOK);
    }
    void OnBaud() { notes.emplace_back(IDC_BAUD_115200, BN_CLICKED); }
    // Expected never to run: 57600 is only checked by the program and then unchecked by the click
    // on 115200. GTK reports a toggle on both buttons of such a change, and this handler would
    // expose one passed on as a click.
    void OnBaud57600() { notes.emplace_back(IDC_BAUD_57600, BN_CLICKED); }
    void OnPresentOnly() { notes.emplace_back(IDC_NMEA_PRESENT_ONLY, BN_CLICKED); }
    void OnSelChange() { notes.emplace_back(IDC_NMEA_PORT_LIST, LBN_SELCHANGE); }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CControlsDlg, CDialogEx)
ON_BN_CLICKED(IDC_BAUD_115200, &CControlsDlg::OnBaud)
ON_BN_CLICKED(IDC_BAUD_57600, &CControlsDlg::OnBaud57600)
ON_BN_CLICKED(IDC_NMEA_PRESENT_ONLY, &CControlsDlg::OnPresentOnly)
ON_LBN_SELCHANGE(IDC_NMEA_PORT_LIST, &CControlsDlg::OnSelChange)
END_MESSAGE_MAP()

TEST_F(GtkTest, ControlsAnswerAsTheHeadlessModelAndNotifyTheUsersActions)
{
    CControlsDlg dlg;
    EXPECT_EQ(dlg.DoModal(), IDOK);
}

// A message box is a GtkMessageDialog owned by the open dialog, with the
// type's buttons; the button pressed is the answer.
class CBoxDlg : public CDialogEx {
public:
    CBoxDlg() : CDialogEx(IDD_VYRZIDICONFIG_DIALOG) {}
    int answer = 0;
    std::string text;
    bool owned = false;

protected:
    BOOL OnInitDialog() override
    {
        CDialogEx::OnInitDialog();
        WhenShown([this] {
            // The answer is scheduled before the box is opened, because AfxMessageBox does not
            // return until the box is answered. The inner function then runs from the loop that
            // the box keeps going; in the opposite order nothing would press a button.
            WhenShown([this] {
                GtkWindow* box = ShownMessageBox();
                ASSERT_NE(box, nullptr);
                owned = gtk_window_get_transient_for(box) == GTK_WINDOW(vzafx::GtkDialogWindow(m_hWnd));
                // g_object_get hands over a copy of the string, which is freed once it has been
                // stored in text.
                gchar* t = nullptr;
                g_object_get(box, "text", &t, nullptr);
                text = t ? t : "";
                g_free(t);
                // Responding with the Windows id stands for pressing that button, so the box's GTK
                // response ids have to be the IDxxx values themselves.
                gtk_dialog_response(GTK_DIALOG(box), IDNO);
            });
            answer = AfxMessageBox("Save the settings?", MB_YESNOCANCEL | MB_ICONQUESTION);
            EndDialog(IDOK);
        });
        return TRUE;
    }
};

// A box the platform shows for code below the framework (the configuration
// store's "Application Error") is a real box too once GTK is in use.
class CPlatformBoxDlg : public CDialogEx {
public:
    CPlatformBoxDlg() : CDialogEx(IDD_VYRZIDICONFIG_DIALOG) {}
    int answer = 0;
    std::string title;

protected:
    BOOL OnInitDialog() override
    {
        CDialogEx::OnInitDialog();
        WhenShown([this] {
            // Scheduled ahead of the blocking call, as in CBoxDlg. Here the box goes through the
            // platform's MessageBoxA with no owner window, and the title is read to show that the
            // caller's caption reaches GTK.
            WhenShown([this] {
                GtkWindow* box = ShownMessageBox();
                ASSERT_NE(box, nullptr);
                title = gtk_window_get_title(box);
                gtk_dialog_response(GTK_DIALOG(box), IDCANCEL);
            });
            answer = ::MessageBoxA(nullptr, "Access is denied.", "Application Error", MB_OKCANCEL | MB_ICONERROR);
            EndDialog(IDOK);
        });
        return TRUE;
    }
};

TEST_F(GtkTest, PlatformMessageBoxIsShownThroughGtk)
{
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char dir[] = "/tmp/vzgtkroot.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("VYRZIDI_ROOT", dir, 1); // the box is still recorded: not in the host's /var/log
    CPlatformBoxDlg dlg;
    EXPECT_EQ(dlg.DoModal(), IDOK);
    // The variable holds for the whole process, so it is removed again before other tests run; the
    // folder goes only after the dialog has finished with it.
    unsetenv("VYRZIDI_ROOT");
    EXPECT_EQ(dlg.title, "Application Error");
    EXPECT_EQ(dlg.answer, IDCANCEL) << "the default button would have been OK";
    std::filesystem::remove_all(dir);
}

TEST_F(GtkTest, MessageBoxAnswersTheButtonPressed)
{
    CBoxDlg dlg;
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.answer, IDNO);
    EXPECT_EQ(dlg.text, "Save the settings?");
    EXPECT_TRUE(dlg.owned);
}

// GTK has no system menu: a dialog that appends entries to it gets a header
// bar with its caption and a menu button holding them (the separator before
// the first entry left out), and choosing one sends WM_SYSCOMMAND.
class CAboutDlg : public CDialogEx {
public:
    CAboutDlg() : CDialogEx(IDD_VYRZIDICONFIG_DIALOG) {}
    std::vector<std::string> labels;
    std::string title;
    UINT command = 0;

protected:
    BOOL OnInitDialog() override
    {
        CDialogEx::OnInitDialog();
        // The entries are added while the dialog is being initialised, so the header bar and its
        // menu button can be looked for once it is shown.
        CMenu* menu = GetSystemMenu(FALSE);
        EXPECT_NE(menu, nullptr);
        if (menu) {
            menu->AppendMenu(MF_SEPARATOR);
            menu->AppendMenu(MF_STRING, IDM_ABOUTBOX, "&About VYR Zidi Config...");
        }
        WhenShown([this] {
            GtkWidget* window = vzafx::GtkDialogWindow(m_hWnd);
            GtkWidget* bar = gtk_window_get_titlebar(GTK_WINDOW(window));
            ASSERT_TRUE(bar && GTK_IS_HEADER_BAR(bar));
            title = gtk_header_bar_get_title(GTK_HEADER_BAR(bar));
            GtkWidget* button = vzafx::GtkHeaderMenuButton(m_hWnd);
            ASSERT_NE(button, nullptr);
            EXPECT_EQ(gtk_widget_get_parent(button), bar);
            EXPECT_TRUE(gtk_widget_is_visible(button));
            GtkMenu* popup = gtk_menu_button_get_popup(GTK_MENU_BUTTON(button));
            ASSERT_NE(popup, nullptr);
            GList* items = gtk_container_get_children(GTK_CONTAINER(popup));
            GtkWidget* about = nullptr;
            for (GList* l = items; l; l = l->next) {
                // A separator is recorded as "-" rather than ignored, so one left in front of the
                // first entry would make the label list differ from the expected single entry.
                if (GTK_IS_SEPARATOR_MENU_ITEM(l->data)) {
                    labels.push_back("-");
                    continue;
                }
                labels.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)));
                about = GTK_WIDGET(l->data);
            }
            g_list_free(items);
            if (about)
                gtk_menu_item_activate(GTK_MENU_ITEM(about));
            EndDialog(IDOK);
        });
        return TRUE;
    }
    void OnSysCommand(UINT nID, LPARAM lParam)
    {
        // The low four bits of a WM_SYSCOMMAND id are reserved for the system and are masked off
        // before comparing: 0x0013 & 0xFFF0 gives 0x0010. This works only for an entry id whose
        // own low four bits are zero. The unmasked value is stored, so the test also sees whether
        // extra bits were sent.
        if ((nID & 0xFFF0) == IDM_ABOUTBOX)
            command = nID;
        else
            CDialogEx::OnSysCommand(nID, lParam);
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CAboutDlg, CDialogEx)
ON_WM_SYSCOMMAND()
END_MESSAGE_MAP()

TEST_F(GtkTest, AboutEntryOfTheHeaderBarMenuSendsItsSystemCommand)
{
    CAboutDlg dlg;
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.title, "VYR Zidi Config");
    // The '&' mark of the Windows caption arrives as GTK's '_' mnemonic mark.
    EXPECT_EQ(dlg.labels, std::vector<std::string>{"_About VYR Zidi Config..."});
    EXPECT_EQ(dlg.command, static_cast<UINT>(IDM_ABOUTBOX));
}

// A dialog that adds nothing to its system menu keeps the desktop's own
// title bar.
TEST_F(GtkTest, DialogWithoutSystemMenuEntriesHasNoHeaderBar)
{
    struct CPlainDlg : CDialog {
        CPlainDlg() : CDialog(IDD_TC_OPTIONS) {}
        // Starts as true, so the test also fails if the function that looks at the window never
        // runs.
        bool bar = true;
        BOOL OnInitDialog() override
        {
            CDialog::OnInitDialog();
            WhenShown([this] {
                bar = gtk_window_get_titlebar(GTK_WINDOW(vzafx::GtkDialogWindow(m_hWnd))) != nullptr ||
                      vzafx::GtkHeaderMenuButton(m_hWnd) != nullptr;
                EndDialog(IDOK);
            });
            return TRUE;
        }
    } dlg;
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_FALSE(dlg.bar);
}

// ---- the keyboard and the close box ----------------------------------------

// What reached the dialog when a key or the close box was used; the dialog
// itself never ends on a command, so that only what was sent counts.
class CKeyDlg : public CDialog {
public:
    using Setup = std::function<void(CKeyDlg&)>;
    using Act = std::function<void(GtkWidget* window)>;
    // The setup prepares focus or disables a control, and may be empty; the act sends the key or
    // close request and is required. Both run once the dialog is shown, in that order.
    CKeyDlg(UINT nID, Setup setup, Act act) : CDialog(nID), m_setup(std::move(setup)), m_act(std::move(act)) {}
    std::vector<int> commands;
    bool defaultMarked = false;
    bool checkBoxWas = false;
    bool checkBoxIs = false;

    GtkWidget* Widget(int nID) { return vzafx::GtkControlWidget(GetDlgItem(nID)->m_hWnd); }

protected:
    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        WhenShown([this] {
            GtkWidget* window = vzafx::GtkDialogWindow(m_hWnd);
            GtkWidget* def = Widget(IDOK);
            // Read before the setup runs, since moving the focus or disabling the button could
            // change how the default is marked. Both the window's default widget and the style
            // class that draws it must agree.
            defaultMarked = gtk_widget_has_default(def) &&
                            gtk_style_context_has_class(gtk_widget_get_style_context(def), GTK_STYLE_CLASS_DEFAULT);
            if (m_setup)
                m_setup(*this);
            // Not every template has this check box. Without it both flags stay false and the
            // later comparison holds trivially.
            if (GetDlgItem(IDC_DST_ENCODED))
                checkBoxWas = IsDlgButtonChecked(IDC_DST_ENCODED) == BST_CHECKED;
            m_act(window);
            if (GetDlgItem(IDC_DST_ENCODED))
                checkBoxIs = IsDlgButtonChecked(IDC_DST_ENCODED) == BST_CHECKED;
            // Whatever the key sets off runs now; then the dialog ends.
            WhenShown([this] { EndDialog(100); });
        });
        return TRUE;
    }
    // Neither override calls the base class, which would end the dialog. The command is only
    // recorded, and the dialog closes with 100 from the delayed EndDialog.
    void OnOK() override { commands.push_back(IDOK); }
    void OnCancel() override { commands.push_back(IDCANCEL); }
    void OnPrevious() { commands.push_back(IDC_PREVIOUS); }
    void OnRunWizard() { commands.push_back(IDC_RUN_WIZARD); }
    DECLARE_MESSAGE_MAP()

private:
    Setup m_setup;
    Act m_act;
};

BEGIN_MESSAGE_MAP(CKeyDlg, CDialog)
ON_BN_CLICKED(IDC_PREVIOUS, &CKeyDlg::OnPrevious)
ON_BN_CLICKED(IDC_RUN_WIZARD, &CKeyDlg::OnRunWizard)
END_MESSAGE_MAP()

void Focus(CKeyDlg& dlg, int nID)
{
    dlg.GotoDlgCtrl(dlg.GetDlgItem(nID));
}

struct KeyCase {
    const char* name;
    UINT dialog;
    CKeyDlg::Setup setup;
    CKeyDlg::Act act;
    // Compared exactly, so an empty list means that no recorded command may arrive at all.
    std::vector<int> commands; // what the dialog must receive
};

void Esc(GtkWidget* window)
{
    vzt::PressKey(window, GDK_KEY_Escape);
}
void Enter(GtkWidget* window)
{
    vzt::PressKey(window, GDK_KEY_Return);
}
void CloseBox(GtkWidget* window)
{
    // What the title bar's close box does: a delete request to the window.
    gtk_window_close(GTK_WINDOW(window));
}

TEST_F(GtkTest, EscEnterAndTheCloseBoxSendWhatTheDialogManagerSends)
{
    // Each of these helpers takes a control id and returns a setup function. The id is captured by
    // value, because the returned function is called long after the helper has returned.
    auto disable = [](int nID) { return [nID](CKeyDlg& dlg) { dlg.GetDlgItem(nID)->EnableWindow(FALSE); }; };
    auto focus = [](int nID) { return [nID](CKeyDlg& dlg) { Focus(dlg, nID); }; };
    const KeyCase cases[] = {
        {"Esc on the main dialog", IDD_VYRZIDICONFIG_DIALOG, nullptr, Esc, {IDCANCEL}},
        {"Esc on a page", IDD_TC_CONFIG, nullptr, Esc, {IDCANCEL}},
        {"Esc with the list focused", IDD_TC_CONFIG, focus(IDC_TZ_LIST), Esc, {IDCANCEL}},
        {"Esc with Cancel disabled", IDD_TC_CONFIG, disable(IDCANCEL), Esc, {}},
        {"close box", IDD_TC_CONFIG, nullptr, CloseBox, {IDCANCEL}},
        {"close box with Cancel disabled", IDD_TC_CONFIG, disable(IDCANCEL), CloseBox, {}},
        // The keyboard starts on the first tab stop, the default button.
        {"Enter on the main dialog as it opens", IDD_VYRZIDICONFIG_DIALOG, nullptr, Enter, {IDOK}},
        {"Enter on a page as it opens", IDD_TC_CONFIG, nullptr, Enter, {IDOK}},
        {"Enter in the list", IDD_TC_CONFIG, focus(IDC_TZ_LIST), Enter, {IDOK}},
        {"Enter on a check box", IDD_TC_CONFIG, focus(IDC_DST_ENCODED), Enter, {IDOK}},
        {"Enter on another push button", IDD_TC_CONFIG, focus(IDC_PREVIOUS), Enter, {IDC_PREVIOUS}},
        {"Enter on the main dialog's wizard button",
         IDD_VYRZIDICONFIG_DIALOG,
         focus(IDC_RUN_WIZARD),
         Enter,
         {IDC_RUN_WIZARD}},
        {"Enter with the default button disabled",
         IDD_TC_CONFIG,
         [](CKeyDlg& dlg) {
             // The focus moves to the list first, so that Enter is pressed in an enabled control
             // and only the default button is unavailable.
             Focus(dlg, IDC_TZ_LIST);
             dlg.GetDlgItem(IDOK)->EnableWindow(FALSE);
         },
         Enter,
         {}},
    };
    // Each case opens a dialog of its own, so focus, disabled controls and recorded commands do
    // not carry over to the next.
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        CKeyDlg dlg(c.dialog, c.setup, c.act);
        EXPECT_EQ(dlg.DoModal(), 100);
        EXPECT_EQ(dlg.commands, c.commands);
        EXPECT_TRUE(dlg.defaultMarked) << "the default button does not show as the default";
        EXPECT_EQ(dlg.checkBoxIs, dlg.checkBoxWas) << "Enter changed the check box";
    }
}

// ---- list boxes -------------------------------------------------------------

// A line selected far down a long list (the full time zone catalogue has
// 139) is scrolled into view, whether the program selects it before the
// dialog shows or while it is open.
class CLongListDlg : public CDialog {
public:
    explicit CLongListDlg(int nSelectBefore) : CDialog(IDD_TC_CONFIG), m_nBefore(nSelectBefore) {}
    CListBox m_list;
    std::vector<std::string> failures;

protected:
    void DoDataExchange(CDataExchange* pDX) override { DDX_Control(pDX, IDC_TZ_LIST, m_list); }
    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        for (int i = 0; i < 139; ++i)
            m_list.AddString(("(UTC) Zone " + std::to_string(i)).c_str());
        // Selected before the window has been laid out, when no row has a position yet; the
        // scrolling has to be made good once the dialog shows.
        m_list.SetCurSel(m_nBefore);
        WhenShown([this] {
            Check(m_nBefore, "selected before the dialog showed");
            // The jumps go up and down over long distances and include the last and the first
            // line, so scrolling is needed in both directions.
            for (int line : {3, 138, 70, 0}) {
                m_list.SetCurSel(line);
                // Laid out again before it is looked at.
                while (gtk_events_pending())
                    gtk_main_iteration();
                Check(line, "selected while open");
            }
            EndDialog(IDOK);
        });
        return TRUE;
    }

private:
    // Compares the row's place in the list with the part the scrolled window shows; the whole row
    // has to be inside. With a page of 200 at scroll value 1300 the view is 1300 to 1500, and a
    // row at 1400 that is 20 high fits. At value 1210 the view ends at 1410, the row at 1420, and
    // a failure is noted. Failures are collected as text and judged by the test after the dialog
    // has closed.
    void Check(int line, const char* when)
    {
        GtkWidget* scroller = vzafx::GtkControlWidget(m_list.m_hWnd);
        GtkListBox* list = ListOf(scroller);
        GtkWidget* row = GTK_WIDGET(gtk_list_box_get_row_at_index(list, line));
        GtkAllocation at;
        gtk_widget_get_allocation(row, &at);
        GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
        const double top = gtk_adjustment_get_value(adj);
        const double bottom = top + gtk_adjustment_get_page_size(adj);
        if (at.y < top || at.y + at.height > bottom)
            failures.push_back("line " + std::to_string(line) + " " + when + " is at " + std::to_string(at.y) +
                               ", the view shows " + std::to_string(top) + " to " + std::to_string(bottom));
    }
    int m_nBefore;
};

TEST_F(GtkTest, SelectedLineOfALongListIsScrolledIntoView)
{
    for (int before : {130, 138}) {
        CLongListDlg dlg(before);
        EXPECT_EQ(dlg.DoModal(), IDOK);
        EXPECT_TRUE(dlg.failures.empty()) << ::testing::PrintToString(dlg.failures);
    }
}

// ---- what every dialog shares -----------------------------------------------

// Every window carries the program icon, and the dialogs' style is one
// provider for the screen however many dialogs open.
class CStyleDlg : public CDialog {
public:
    CStyleDlg() : CDialog(IDD_ABOUTBOX) {}
    GtkCssProvider* provider = nullptr;
    guint refs = 0;
    bool icon = false;
    bool aboutIcon = false;

protected:
    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        WhenShown([this] {
            provider = vzafx::GtkDialogStyleProvider();
            // The count is taken while the dialog is open. Its absolute value has no meaning here;
            // the test only requires it to be the same for each later dialog.
            refs = provider ? G_OBJECT(provider)->ref_count : 0;
            GtkWidget* window = vzafx::GtkDialogWindow(m_hWnd);
            // A window without an icon of its own shows the default list's, so either one is
            // enough.
            icon = gtk_window_get_icon(GTK_WINDOW(window)) != nullptr || gtk_window_get_default_icon_list() != nullptr;
            for (GtkWidget* w : vzafx::GtkDialogControls(m_hWnd)) {
                // Pixbuf storage means the image holds actual picture data, not a named theme icon
                // or an empty image.
                if (GTK_IS_IMAGE(w))
                    aboutIcon = gtk_image_get_storage_type(GTK_IMAGE(w)) == GTK_IMAGE_PIXBUF;
            }
            EndDialog(IDOK);
        });
        return TRUE;
    }
};

TEST_F(GtkTest, DialogsShareOneStyleProviderAndShowTheProgramIcon)
{
    // The first dialog sets the baseline for the provider and its reference count; the three after
    // it must match both.
    CStyleDlg first;
    EXPECT_EQ(first.DoModal(), IDOK);
    ASSERT_NE(first.provider, nullptr);
    for (int i = 0; i < 3; ++i) {
        CStyleDlg again;
        EXPECT_EQ(again.DoModal(), IDOK);
        EXPECT_EQ(again.provider, first.provider);
        EXPECT_EQ(again.refs, first.refs) << "the provider was added to the screen again";
        EXPECT_TRUE(again.icon);
        EXPECT_TRUE(again.aboutIcon) << "the About icon is not the program's";
    }
}

// While a handler waits, the main loop runs on (a timer here; drawing and
// the port watch alike), the dialog's controls and its header bar menu take
// no input and the busy cursor shows; afterwards all is as before.
class CBusyDlg : public CDialogEx {
public:
    CBusyDlg() : CDialogEx(IDD_VYRZIDICONFIG_DIALOG) {}
    // The flags start with the opposite of what the test expects, so a timer that never fires, or
    // a function that never gets to its end, fails the test.
    int ticks = 0;
    bool sensitiveDuringWait = true;
    bool menuSensitiveDuringWait = true;
    bool busyCursorDuringWait = false;
    bool sensitiveAfter = false;
    bool menuSensitiveAfter = false;
    bool cursorAfter = true;

protected:
    BOOL OnInitDialog() override
    {
        CDialogEx::OnInitDialog();
        // The entry is there to make the dialog get a header bar menu button, whose sensitivity is
        // then checked along with the controls.
        if (CMenu* sysMenu = GetSystemMenu(FALSE))
            sysMenu->AppendMenu(MF_STRING, IDM_ABOUTBOX, "&About VYR Zidi Config...");
        WhenShown([this] {
            GtkWidget* window = vzafx::GtkDialogWindow(m_hWnd);
            // The window's single child contains the controls, so making it insensitive blocks
            // them all without touching their own flags.
            GtkWidget* content = gtk_bin_get_child(GTK_BIN(window));
            GtkWidget* menu = vzafx::GtkHeaderMenuButton(m_hWnd);
            // Set before the wait begins and due after 100 ms of its 1500, so it can fire only if
            // BusyWait keeps the main loop turning. The captured widgets stay valid, as the dialog
            // is not ended until the wait is over.
            vzt::After(100, [this, window, content, menu] {
                ++ticks;
                sensitiveDuringWait = gtk_widget_get_sensitive(content) != FALSE;
                // A missing menu button also gives false here, which would pass the check during
                // the wait; the same expression after the wait must give true, and that catches
                // it.
                menuSensitiveDuringWait = menu && gtk_widget_get_sensitive(menu) != FALSE;
                busyCursorDuringWait = gdk_window_get_cursor(gtk_widget_get_window(window)) != nullptr;
            });
            BusyWait(1500);
            sensitiveAfter = gtk_widget_get_sensitive(content) != FALSE;
            menuSensitiveAfter = menu && gtk_widget_get_sensitive(menu) != FALSE;
            // A null cursor means that the window has none of its own and shows the inherited one,
            // which is the state before the wait.
            cursorAfter = gdk_window_get_cursor(gtk_widget_get_window(window)) != nullptr;
            EndDialog(IDOK);
        });
        return TRUE;
    }
};

TEST_F(GtkTest, BusyWaitKeepsTheMainLoopRunningWithInputBlocked)
{
    CBusyDlg dlg;
    EXPECT_EQ(dlg.DoModal(), IDOK);
    // Exactly one tick: the timer ran during the wait and did not repeat.
    EXPECT_EQ(dlg.ticks, 1) << "the main loop stood still while the dialog waited";
    EXPECT_FALSE(dlg.sensitiveDuringWait);
    EXPECT_FALSE(dlg.menuSensitiveDuringWait);
    EXPECT_TRUE(dlg.busyCursorDuringWait);
    EXPECT_TRUE(dlg.sensitiveAfter);
    EXPECT_TRUE(dlg.menuSensitiveAfter);
    EXPECT_FALSE(dlg.cursorAfter);
}

} // namespace
