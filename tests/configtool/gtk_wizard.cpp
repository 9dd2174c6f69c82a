// The whole program on real GTK windows (under a virtual display): the
// application object runs as the program runs it, and a driver acting only
// through GTK goes through the main dialog, the five wizard pages and the
// port settings dialog, then applies. The settings must reach the registry,
// and the real service, restarted, must hand them to the simulated card
// through the real library. A picture of each dialog as the
// program filled it (wizard_<n>_<name>.png in the working folder) is left for
// a person to look at. The program's own choice of windows is checked too.
#include "Pages.h"
#include "VYRZidiConfigDlg.h"
#include "devrec.h"
#include "gtk_steps.h"
#include "vz/eventlog.h"
#include "vz/simclock.h"
#include "vzafxbackend.h"
#include "vzafxgtk.h"
#include "vzt.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// ---- acting through GTK -------------------------------------------------

GtkWidget* Widget(CDialog& dlg, int nID)
{
    CWnd* item = dlg.GetDlgItem(nID);
    GtkWidget* w = item ? vzafx::GtkControlWidget(item->m_hWnd) : nullptr;
    EXPECT_NE(w, nullptr) << "control " << nID;
    return w;
}

// A push button, check box or radio button clicked as the user clicks it.
void Click(CDialog& dlg, int nID)
{
    if (GtkWidget* w = Widget(dlg, nID))
        gtk_button_clicked(GTK_BUTTON(w));
}

bool Active(CDialog& dlg, int nID)
{
    GtkWidget* w = Widget(dlg, nID);
    return w && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w));
}

// Selects the list box line whose text holds PART.
void SelectLine(CDialog& dlg, int nID, const std::string& part)
{
    GtkWidget* w = Widget(dlg, nID);
    GtkWidget* child = w && GTK_IS_SCROLLED_WINDOW(w) ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
    if (child && GTK_IS_VIEWPORT(child))
        child = gtk_bin_get_child(GTK_BIN(child));
    ASSERT_TRUE(child && GTK_IS_LIST_BOX(child));
    GtkListBox* list = GTK_LIST_BOX(child);
    for (int i = 0; GtkListBoxRow* row = gtk_list_box_get_row_at_index(list, i); ++i) {
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(row));
        if (label && GTK_IS_LABEL(label) && std::strstr(gtk_label_get_text(GTK_LABEL(label)), part.c_str())) {
            gtk_list_box_select_row(list, row);
            return;
        }
    }
    ADD_FAILURE() << "no line with \"" << part << "\" in list " << nID;
}

void SavePicture(CDialog& dlg, const std::string& path)
{
    vzt::SaveWindowPicture(vzafx::GtkDialogWindow(dlg.m_hWnd), path);
}

// ---- the driver -----------------------------------------------------------

// Ways to leave a dialog other than clicking one of its buttons.
constexpr int kByEsc = -1;
constexpr int kByEnter = -2;
constexpr int kByCloseBox = -3;

// What the user does in one dialog: changes, then the button that leaves.
struct Step {
    UINT page;           // the dialog expected on top
    const char* picture; // file name of its picture, or null
    std::function<void(CDialog&)> change;
    int leave; // the button clicked to go on, or a key or the close box (kBy...)
};

void Leave(CDialog& dlg, int leave)
{
    GtkWidget* window = vzafx::GtkDialogWindow(dlg.m_hWnd);
    switch (leave) {
    case kByEsc:
        vzt::PressKey(window, GDK_KEY_Escape);
        break;
    case kByEnter:
        vzt::PressKey(window, GDK_KEY_Return);
        break;
    case kByCloseBox:
        gtk_window_close(GTK_WINDOW(window));
        break;
    default:
        Click(dlg, leave);
        break;
    }
}

// Polls for the dialog on top and plays the steps on it in order. Changes
// and clicks run from a source of their own: one that opens a modal dialog
// or message box runs its loop inside it, and the poll must go on meanwhile.
class Driver {
public:
    explicit Driver(std::vector<Step> steps) : m_steps(std::move(steps))
    {
        m_source = g_timeout_add(100, &Driver::Tick, this);
    }
    ~Driver() { g_source_remove(m_source); }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    bool Done() const { return m_next == m_steps.size(); }
    std::vector<std::string> boxes; // texts of message boxes that appeared

private:
    static gboolean Tick(gpointer data)
    {
        static_cast<Driver*>(data)->Poll();
        return G_SOURCE_CONTINUE;
    }

    static void Later(std::function<void()> fn) { vzt::After(0, std::move(fn)); }

    // A message box is no part of the run: note it and close it.
    bool AnswerBox()
    {
        bool found = false;
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l; l = l->next) {
            if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
                gchar* text = nullptr;
                g_object_get(l->data, "text", &text, nullptr);
                boxes.push_back(text ? text : "");
                g_free(text);
                gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_DELETE_EVENT);
                found = true;
            }
        }
        g_list_free(tops);
        return found;
    }

    void Poll()
    {
        if (AnswerBox())
            return;
        if (m_abort) {
            // Closes what is open, innermost first, so that the program ends.
            Later([] {
                if (CDialog* open = vzafx::ActiveDialog())
                    open->EndDialog(IDCANCEL);
            });
            return;
        }
        if (Done())
            return;
        CDialog* top = vzafx::ActiveDialog();
        GtkWidget* window = top ? vzafx::GtkDialogWindow(top->m_hWnd) : nullptr;
        const Step& step = m_steps[m_next];
        if (!window || !gtk_widget_get_mapped(window) || top->GetTemplateID() != step.page) {
            // Stuck: end what is open rather than hang the test.
            if (++m_waited > 150) {
                ADD_FAILURE() << "step " << m_next << " waits for dialog " << step.page << ", on top is "
                              << (top ? top->GetTemplateID() : 0);
                m_abort = true;
            }
            return;
        }
        m_waited = 0;
        // Shown and drawn, then changed, drawn again and photographed, then left.
        switch (m_phase++) {
        case 0:
            // The dialog on top has the keyboard, as it would on a desktop
            // (a virtual display has no window manager to give it).
            gtk_window_present(GTK_WINDOW(window));
            return;
        case 1:
            if (step.change) {
                std::function<void(CDialog&)> change = step.change;
                Later([top, change] { change(*top); });
            }
            return;
        case 2:
            if (step.picture)
                SavePicture(*top, step.picture);
            return;
        default: {
            m_phase = 0;
            ++m_next;
            const int leave = step.leave;
            Later([top, leave] { Leave(*top, leave); });
            return;
        }
        }
    }

    std::vector<Step> m_steps;
    std::size_t m_next = 0;
    int m_phase = 0;
    int m_waited = 0;
    bool m_abort = false;
    guint m_source = 0;
};

// ---- the machine root -----------------------------------------------------

// The card's command port and its second (NMEA) port, as the wizard picks them.
constexpr int kCardPort = 5;
constexpr int kNmeaPort = 7;

struct Zone {
    const wchar_t* keyName;
    const wchar_t* display;
    LONG bias;
    SYSTEMTIME standardDate, daylightDate;
};

const Zone kZones[] = {
    {L"GMT Standard Time",
     L"(UTC+00:00) Dublin, Edinburgh, Lisbon, London",
     0,
     {0, 10, 0, 5, 2, 0, 0, 0},
     {0, 3, 0, 5, 1, 0, 0, 0}},
    {L"W. Europe Standard Time",
     L"(UTC+01:00) Amsterdam, Berlin, Bern, Rome, Stockholm, Vienna",
     -60,
     {0, 10, 0, 5, 3, 0, 0, 0},
     {0, 3, 0, 5, 2, 0, 0, 0}},
    {L"Eastern Standard Time",
     L"(UTC-05:00) Eastern Time (US & Canada)",
     300,
     {0, 11, 0, 1, 2, 0, 0, 0},
     {0, 3, 0, 2, 2, 0, 0, 0}},
    {L"Tokyo Standard Time", L"(UTC+09:00) Osaka, Sapporo, Tokyo", -540, {}, {}},
};

void AddZone(const Zone& zone)
{
    const std::wstring path =
        std::wstring(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\") + zone.keyName;
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    BYTE tzi[44] = {};
    const LONG daylightBias = zone.daylightDate.wMonth ? -60 : 0;
    std::memcpy(tzi, &zone.bias, 4);
    std::memcpy(tzi + 8, &daylightBias, 4);
    std::memcpy(tzi + 12, &zone.standardDate, 16);
    std::memcpy(tzi + 28, &zone.daylightDate, 16);
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"TZI", 0, REG_BINARY, tzi, sizeof tzi));
    const std::wstring display = zone.display;
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"Display", 0, REG_SZ, reinterpret_cast<const BYTE*>(display.c_str()),
                                            static_cast<DWORD>((display.size() + 1) * sizeof(wchar_t))));
    RegCloseKey(key);
}

REGISTRY_KEYS Stored()
{
    std::unique_ptr<CSoftwareConfig> config(new CSoftwareConfig);
    config->GetKeyDefaults(&config->srMyKeys);
    config->LoadConfigFromRegistry();
    return config->srMyKeys;
}

// A fresh machine root with the card's two COM ports, a few time zones and
// the service installed and running: by default the platform's test
// service, which only has to be restarted.
class GtkWizardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string whyNot;
        // As the program's main chooses.
        if (!vzafx::UseDesktop(&whyNot))
            GTEST_SKIP() << whyNot;
        // Pictures show where a check box or radio button ends up, not a
        // frame of its animation.
        g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
        vzafx::SetResources(&kConfigToolResources);
        root.KeepOperatorMessagesInside();
        for (const Zone& zone : kZones)
            AddZone(zone);
        manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager, nullptr);
        InstallAndStartService();
    }
    virtual void InstallAndStartService()
    {
        for (int com : {kCardPort, kNmeaPort}) {
            vz::devrec::Record port = vz::devrec::CardPort(com);
            ASSERT_TRUE(vz::devrec::Add(port));
        }
        const std::string program = "\"" + vzt::ProgramPath("service_child") + "\"";
        const std::wstring path(program.begin(), program.end());
        service = CreateServiceW(manager, L"" VZ_SERVICE_NAME_X64, L"VyrZidi", SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(),
                                 nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(service, nullptr) << GetLastError();
        ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
        for (int i = 0; i < 100 && Status().dwCurrentState != SERVICE_RUNNING; ++i)
            Sleep(50);
        ASSERT_EQ(Status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    }
    void TearDown() override
    {
        if (service) {
            SERVICE_STATUS status{};
            ControlService(service, SERVICE_CONTROL_STOP, &status);
            // The real service stops once its library has let the card go.
            for (int i = 0; i < 600 && Status().dwCurrentState != SERVICE_STOPPED; ++i)
                Sleep(50);
            EXPECT_EQ(Status().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
            CloseServiceHandle(service);
        }
        if (manager)
            CloseServiceHandle(manager);
        vzafx::SetResources(nullptr);
    }
    SERVICE_STATUS_PROCESS Status() const
    {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                             &needed);
        return status;
    }
    // The program as its main runs it, driven by STEPS.
    void RunProgram(std::vector<Step> steps)
    {
        Driver driver(std::move(steps));
        CVYRZidiConfigApp app;
        EXPECT_FALSE(app.InitInstance());
        EXPECT_TRUE(driver.Done());
        EXPECT_TRUE(driver.boxes.empty()) << driver.boxes.front();
        // The program ended: no dialog of it is left open.
        EXPECT_EQ(vzafx::ActiveDialog(), nullptr);
    }

    vzt::TempRoot root;
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
};

const char kServiceSource[] = "VYRPCI Event - Vantrel";

// The service's start-up entry written after the first MARK entries of the
// log; waits up to a minute.
bool WaitForInitialised(size_t mark)
{
    for (int i = 0; i < 600; ++i) {
        const std::vector<vz::EventRecord> all = vz::ReadEvents();
        for (size_t k = mark; k < all.size(); ++k)
            if (all[k].source == kServiceSource && all[k].id == 1000 && !all[k].strings.empty() &&
                all[k].strings[0] == "VYR Service initialization successful")
                return true;
        Sleep(100);
    }
    return false;
}

// The card's records of the messages it received after sequence number
// AFTER, one JSON object each.
std::vector<std::string> CardRecords(vzt::Child& card, unsigned long long after)
{
    std::vector<std::string> lines;
    EXPECT_TRUE(card.Send("records " + std::to_string(after)));
    std::string line;
    while (card.ReadLine(line, 10000)) {
        if (line.rfind("ok", 0) == 0 || line.rfind("error", 0) == 0)
            break;
        lines.push_back(line);
    }
    return lines;
}

// The value of KEY in a record: a number, a word, or an array with its
// brackets ("" when absent). The keys looked up are unique in a record.
std::string JsonValue(const std::string& json, const std::string& key)
{
    const std::string named = "\"" + key + "\":";
    const size_t at = json.find(named);
    if (at == std::string::npos)
        return "";
    const size_t begin = at + named.size();
    if (json.compare(begin, 1, "[") == 0)
        return json.substr(begin, json.find(']', begin) + 1 - begin);
    return json.substr(begin, json.find_first_of(",}", begin) - begin);
}

char Letter(const std::string& record)
{
    const std::string value = JsonValue(record, "letter");
    return value.size() == 3 ? value[1] : '\0';
}

unsigned long long Seq(const std::string& record)
{
    return std::stoull("0" + JsonValue(record, "seq"));
}

// The machine root as the main job has it: a simulated clock (the service
// sets the clock it reads), the simulated card with its two ports listed
// with the device installer, and the real service installed with "-Install"
// beside the real library, started and initialised.
class GtkWizardRealServiceTest : public GtkWizardTest {
protected:
    void InstallAndStartService() override
    {
        if (!std::filesystem::exists(vzt::ProgramPath("VyrZidiService")))
            GTEST_SKIP() << "the service is not built";
        vz::simclock::Settings clock;
        std::string error;
        ASSERT_TRUE(vz::simclock::Provision(clock, &error)) << error;

        card = std::make_unique<vzt::Child>(vzt::ProgramPath("vzcard"),
                                            std::vector<std::string>{"--root", root.Path(), "--port",
                                                                     std::to_string(kCardPort), "--nmea-port",
                                                                     std::to_string(kNmeaPort), "--register"});
        ASSERT_TRUE(card->Started());
        std::string ready;
        ASSERT_TRUE(card->ReadLine(ready, 20000));
        ASSERT_EQ(0u, ready.rfind("ready", 0)) << ready;

        const vzt::Outcome install = vzt::RunProgram("VyrZidiService", {"-Install"});
        ASSERT_EQ(install.status, 0);
        service = OpenServiceW(manager, L"" VZ_SERVICE_NAME_X64, SERVICE_ALL_ACCESS);
        ASSERT_NE(service, nullptr) << GetLastError();
        const size_t mark = vz::ReadEvents().size();
        ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
        ASSERT_TRUE(WaitForInitialised(mark)) << "the service did not initialise";
        // Its library configures the card after that entry: once it has, what
        // the card receives next comes from the restarted service.
        std::string timeCode;
        std::string nmea;
        ASSERT_TRUE(WaitForConfiguration(0, timeCode, nmea)) << "the card was never configured";
    }
    void TearDown() override
    {
        GtkWizardTest::TearDown();
        if (card)
            card->Kill();
    }

    // The newest time code configuration and, sent after it, the newest NMEA
    // output configuration the card received after sequence number AFTER;
    // waits up to a minute for both.
    bool WaitForConfiguration(unsigned long long after, std::string& timeCode, std::string& nmea)
    {
        for (int i = 0; i < 600; ++i) {
            timeCode.clear();
            nmea.clear();
            for (const std::string& r : CardRecords(*card, after)) {
                if (Letter(r) == 'm') {
                    timeCode = r;
                    nmea.clear();
                } else if (Letter(r) == 'p' && !timeCode.empty()) {
                    nmea = r;
                }
            }
            if (!nmea.empty())
                return true;
            Sleep(100);
        }
        return false;
    }
    unsigned long long LastSeq()
    {
        const std::vector<std::string> all = CardRecords(*card, 0);
        return all.empty() ? 0 : Seq(all.back());
    }

    std::unique_ptr<vzt::Child> card;
};

TEST_F(GtkWizardRealServiceTest, WholeWizardAndApplyStoreEveryChangeAndRestartTheService)
{
    const REGISTRY_KEYS before = Stored();
    const DWORD pidBefore = Status().dwProcessId;
    // The sentences the page shows ticked, GGA added and ZDA taken away:
    // still at most four, so no warning.
    const DWORD ggaBit = 1u << 2;
    const DWORD zdaBit = 1u << 0;
    const DWORD sentences = (before.nmeaMessagesBitMap | ggaBit) & ~zdaBit;
    ASSERT_NE(before.timeCodeSourceSmpte, 13u);
    ASSERT_NE(before.nmeaBaudRate, 19200u);
    // What the card received from the service's first start.
    const unsigned long long seen = LastSeq();

    RunProgram({
        {IDD_VYRZIDICONFIG_DIALOG, "wizard_1_main.png", nullptr, IDC_RUN_WIZARD},
        {IDD_TC_SOURCE, "wizard_2_tc_source.png",
         [](CDialog& dlg) {
             Click(dlg, IDC_SMPTE_309M_NO_ZONE);
             EXPECT_TRUE(Active(dlg, IDC_SMPTE_309M_NO_ZONE));
             EXPECT_FALSE(Active(dlg, IDC_SMPTE_LEITCH));
         },
         IDOK},
        {IDD_TC_CONFIG, "wizard_3_tc_config.png",
         [](CDialog& dlg) {
             Click(dlg, IDC_OTHER_ZONE);
             // No zone chosen yet: nothing to go on with.
             EXPECT_FALSE(gtk_widget_get_sensitive(Widget(dlg, IDOK)));
             SelectLine(dlg, IDC_TZ_LIST, "Berlin");
             EXPECT_TRUE(gtk_widget_get_sensitive(Widget(dlg, IDOK)));
             // SMPTE 309M carries a daylight flag: the box is the user's to set.
             EXPECT_TRUE(gtk_widget_get_sensitive(Widget(dlg, IDC_DST_ENCODED)));
             Click(dlg, IDC_DST_ENCODED);
             Click(dlg, IDC_DST_ENCODED);
             EXPECT_TRUE(Active(dlg, IDC_DST_ENCODED));
         },
         IDOK},
        {IDD_TC_OPTIONS, "wizard_4_tc_options.png", [](CDialog& dlg) { Click(dlg, IDC_LOSS_NOTIFY); }, IDOK},
        {IDD_NMEA_CONFIG, "wizard_5_nmea.png",
         [before](CDialog& dlg) {
             if (!(before.nmeaMessagesBitMap & ggaBit))
                 Click(dlg, IDC_NMEA_GGA);
             if (before.nmeaMessagesBitMap & zdaBit)
                 Click(dlg, IDC_NMEA_ZDA);
         },
         IDC_NMEA_PORT_SETTINGS},
        {IDD_NMEA_PORT_SETTINGS, "wizard_6_nmea_port_settings.png",
         [](CDialog& dlg) {
             SelectLine(dlg, IDC_NMEA_PORT_LIST, "(COM" + std::to_string(kNmeaPort) + ")");
             Click(dlg, IDC_BAUD_19200);
             Click(dlg, IDC_PARITY_ODD);
             Click(dlg, IDC_STOP_BITS_2);
         },
         IDOK},
        {IDD_NMEA_CONFIG, nullptr, nullptr, IDOK},
        {IDD_SELECT_COM_PORT, "wizard_7_com_port.png",
         [](CDialog& dlg) { SelectLine(dlg, IDC_COM_PORT_LIST, "(COM" + std::to_string(kCardPort) + ")"); }, IDOK},
        {IDD_VYRZIDICONFIG_DIALOG, nullptr, nullptr, IDOK},
    });

    const REGISTRY_KEYS after = Stored();
    EXPECT_EQ(after.timeCodeSourceSmpte, 13u);
    EXPECT_EQ(after.timeCodeSourceIrig, before.timeCodeSourceIrig);
    EXPECT_STREQ(after.registryTimeZoneKey, "W. Europe Standard Time");
    EXPECT_EQ(after.sourceTimeZone.Bias, -60);
    EXPECT_EQ(after.dstEncoded, 1u);
    EXPECT_EQ(after.timeCodeLossNotify, before.timeCodeLossNotify ? 0u : 1u);
    EXPECT_EQ(after.nmeaMessagesBitMap, sentences);
    EXPECT_EQ(after.nmeaComPortNumber, static_cast<DWORD>(kNmeaPort));
    EXPECT_EQ(after.nmeaBaudRate, 19200u);
    EXPECT_EQ(after.nmeaParity, 1u);
    EXPECT_EQ(after.nmeaStopBits, 2u);
    EXPECT_EQ(after.pciComPortNumber, static_cast<DWORD>(kCardPort));
    // Restarted: running again in a new process.
    const SERVICE_STATUS_PROCESS status = Status();
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_NE(status.dwProcessId, pidBefore);

    // And its library gave the card the new settings as it started.
    std::string timeCode;
    std::string nmea;
    ASSERT_TRUE(WaitForConfiguration(seen, timeCode, nmea)) << "the card received no new configuration";
    EXPECT_EQ(JsonValue(timeCode, "smpte_source"), "13") << timeCode;
    EXPECT_EQ(JsonValue(timeCode, "irig_source"), std::to_string(before.timeCodeSourceIrig & 0xFF)) << timeCode;
    // W. Europe: 60 minutes east of UTC, an hour more in summer, which runs
    // from the last Sunday of March at 02:00 to the last Sunday of October at
    // 03:00; the card's dates read month, day, year, day of week, hour,
    // minute, second.
    EXPECT_EQ(JsonValue(timeCode, "is_utc"), "0") << timeCode;
    EXPECT_EQ(JsonValue(timeCode, "bias_negative"), "1") << timeCode;
    EXPECT_EQ(JsonValue(timeCode, "bias_seconds"), "3600") << timeCode;
    EXPECT_EQ(JsonValue(timeCode, "daylight_bias_seconds"), "3600") << timeCode;
    EXPECT_EQ(JsonValue(timeCode, "daylight_date"), "[3,5,0,0,2,0,0]") << timeCode;
    EXPECT_EQ(JsonValue(timeCode, "standard_date"), "[10,5,0,0,3,0,0]") << timeCode;
    // NMEA on the card's second port at the new rate, GGA in and ZDA out.
    EXPECT_EQ(JsonValue(nmea, "second_port"), "true") << nmea;
    EXPECT_EQ(JsonValue(nmea, "baud"), "19200") << nmea;
    EXPECT_EQ(JsonValue(nmea, "enabled"), "true") << nmea;
    const std::string names = JsonValue(nmea, "sentences");
    EXPECT_NE(names.find("\"GGA\""), std::string::npos) << nmea;
    EXPECT_EQ(names.find("\"ZDA\""), std::string::npos) << nmea;
}

TEST_F(GtkWizardTest, CancelOnTheMainDialogStoresNothingAndLeavesTheServiceAlone)
{
    const REGISTRY_KEYS before = Stored();
    const DWORD pidBefore = Status().dwProcessId;
    // The wizard hands the loss notice to the main dialog's record; Cancel
    // there drops it.
    RunProgram({
        {IDD_VYRZIDICONFIG_DIALOG, nullptr, nullptr, IDC_RUN_WIZARD},
        {IDD_TC_SOURCE, nullptr, nullptr, IDOK},
        {IDD_TC_CONFIG, nullptr, nullptr, IDOK},
        {IDD_TC_OPTIONS, nullptr, [](CDialog& dlg) { Click(dlg, IDC_LOSS_NOTIFY); }, IDOK},
        {IDD_NMEA_CONFIG, nullptr, nullptr, IDCANCEL},
        {IDD_VYRZIDICONFIG_DIALOG, nullptr, nullptr, IDCANCEL},
    });
    EXPECT_EQ(Stored().timeCodeLossNotify, before.timeCodeLossNotify);
    const SERVICE_STATUS_PROCESS status = Status();
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(status.dwProcessId, pidBefore);
}

// The keyboard and the close box alone: Esc and the close box leave a page
// as Cancel does, Enter as its default button Next does, and on the main
// dialog Esc ends the program without storing.
TEST_F(GtkWizardTest, EscAndTheCloseBoxCancelAndEnterGoesOn)
{
    const REGISTRY_KEYS before = Stored();
    const DWORD pidBefore = Status().dwProcessId;
    RunProgram({
        {IDD_VYRZIDICONFIG_DIALOG, nullptr, nullptr, IDC_RUN_WIZARD},
        {IDD_TC_SOURCE, nullptr, [](CDialog& dlg) { Click(dlg, IDC_SMPTE_309M_NO_ZONE); }, kByEsc},
        {IDD_VYRZIDICONFIG_DIALOG, nullptr, nullptr, IDC_RUN_WIZARD},
        {IDD_TC_SOURCE, nullptr, nullptr, kByEnter},
        {IDD_TC_CONFIG, nullptr, nullptr, kByEnter},
        {IDD_TC_OPTIONS, nullptr, [](CDialog& dlg) { Click(dlg, IDC_LOSS_NOTIFY); }, kByCloseBox},
        {IDD_VYRZIDICONFIG_DIALOG, nullptr, nullptr, kByEsc},
    });
    const REGISTRY_KEYS after = Stored();
    EXPECT_EQ(after.timeCodeSourceSmpte, before.timeCodeSourceSmpte);
    EXPECT_EQ(after.timeCodeLossNotify, before.timeCodeLossNotify);
    const SERVICE_STATUS_PROCESS status = Status();
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(status.dwProcessId, pidBefore) << "the service was restarted";
}

// Enter on the main dialog is Apply, its default button: it stores what the
// wizard committed (Esc on a later page keeps the commits) and restarts the
// service.
TEST_F(GtkWizardTest, EnterOnTheMainDialogApplies)
{
    const REGISTRY_KEYS before = Stored();
    const DWORD pidBefore = Status().dwProcessId;
    RunProgram({
        {IDD_VYRZIDICONFIG_DIALOG, nullptr, nullptr, IDC_RUN_WIZARD},
        {IDD_TC_SOURCE, nullptr, nullptr, kByEnter},
        {IDD_TC_CONFIG, nullptr, nullptr, kByEnter},
        {IDD_TC_OPTIONS, nullptr, [](CDialog& dlg) { Click(dlg, IDC_LOSS_NOTIFY); }, kByEnter},
        {IDD_NMEA_CONFIG, nullptr, nullptr, kByEsc},
        {IDD_VYRZIDICONFIG_DIALOG, nullptr, nullptr, kByEnter},
    });
    EXPECT_EQ(Stored().timeCodeLossNotify, before.timeCodeLossNotify ? 0u : 1u);
    const SERVICE_STATUS_PROCESS status = Status();
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_NE(status.dwProcessId, pidBefore) << "the service was not restarted";
}

// A port the device installer gains or loses while the page is open shows
// up in the list, or leaves it, within a few seconds, with nobody sending the
// broadcast but the framework's watch.
TEST_F(GtkWizardTest, PortsAddedAndRemovedWhileThePageIsOpenReachItsList)
{
    struct Watch {
        CSelectComPortDlg page;
        vz::devrec::Record added = vz::devrec::CardPort(9);
        int state = 0;
        int ticks = 0;
        bool Listed()
        {
            for (int i = 0; i < page.m_comPortList.GetCount(); ++i) {
                std::string text;
                page.m_comPortList.GetText(i, text);
                if (text.find("(COM9)") != std::string::npos)
                    return true;
            }
            return false;
        }
        void Tick()
        {
            if (++ticks > 100) {
                ADD_FAILURE() << "no change seen in state " << state;
                page.EndDialog(IDCANCEL);
                state = 3;
            }
            switch (state) {
            case 0:
                if (vzafx::ActiveDialog() == &page) {
                    EXPECT_FALSE(Listed());
                    EXPECT_TRUE(vz::devrec::Add(added));
                    state = 1;
                    ticks = 0;
                }
                break;
            case 1:
                if (Listed()) {
                    EXPECT_TRUE(vz::devrec::Remove(added.instanceId));
                    state = 2;
                    ticks = 0;
                }
                break;
            case 2:
                if (!Listed()) {
                    page.EndDialog(IDCANCEL);
                    state = 3;
                }
                break;
            default:
                break;
            }
        }
    } watch;
    const guint source = g_timeout_add(
        100,
        [](gpointer data) -> gboolean {
            static_cast<Watch*>(data)->Tick();
            return G_SOURCE_CONTINUE;
        },
        &watch);
    watch.page.DoModal();
    g_source_remove(source);
    EXPECT_EQ(watch.state, 3);
}

// ---- the program's own choice of windows ----------------------------------

struct ProgramRun {
    int status = -1;
    std::string out;
};

// Runs the program through the shell with ENV and ARGS; OUT collects the
// stream STREAM names ("1" standard output, "2" standard error).
ProgramRun RunConfigProgram(const std::string& env, const std::string& args, const char* stream)
{
    const std::string keep = std::strcmp(stream, "1") == 0 ? " 2>/dev/null" : " 2>&1 >/dev/null";
    const std::string command = "env " + env + " '" VZ_CONFIG_PROGRAM "' " + args + keep + " </dev/null";
    ProgramRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
        run.out += buffer;
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(ConfigProgramChoice, WithoutADisplayItSaysSoInOneLineAndFails)
{
    vzt::TempRoot root;
    struct Case {
        const char* env;
        const char* says;
    };
    const Case cases[] = {
        {"-u DISPLAY -u WAYLAND_DISPLAY VZAFX_BACKEND=", "DISPLAY"},
        {"-u DISPLAY -u WAYLAND_DISPLAY VZAFX_BACKEND=gtk", "DISPLAY"},
        {"-u WAYLAND_DISPLAY DISPLAY=:9999", "\":9999\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        const ProgramRun run = RunConfigProgram(c.env, "", "2");
        EXPECT_EQ(run.status, 1);
        ASSERT_FALSE(run.out.empty());
        EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
        EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
    }
}

// Headless, the main dialog has no script and closes as Cancel: nothing is
// stored. A value kept as REG_BINARY shows it, since Apply writes every
// value again with its own type.
TEST(ConfigProgramChoice, ForcedHeadlessRunsWithoutADisplayAndStoresNothing)
{
    vzt::TempRoot root;
    {
        std::unique_ptr<CSoftwareConfig> config(new CSoftwareConfig);
    }
    HKEY hKey = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vantrel\\VyrZidiConfiguration\\Parameters", 0,
                                           KEY_SET_VALUE | KEY_QUERY_VALUE, &hKey));
    const DWORD baud = 19200;
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExA(hKey, "Nmea Baud Rate", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&baud), sizeof baud));
    const ProgramRun run = RunConfigProgram("-u DISPLAY -u WAYLAND_DISPLAY VZAFX_BACKEND=headless", "", "2");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    DWORD type = 0;
    DWORD stored = 0;
    DWORD cb = sizeof stored;
    ASSERT_EQ(ERROR_SUCCESS,
              RegQueryValueExA(hKey, "Nmea Baud Rate", nullptr, &type, reinterpret_cast<BYTE*>(&stored), &cb));
    RegCloseKey(hKey);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY)) << "the settings were stored";
    EXPECT_EQ(stored, baud);
}

TEST(ConfigProgramChoice, HelpTellsWhatItNeedsAndSucceeds)
{
    const ProgramRun run = RunConfigProgram("-u DISPLAY -u WAYLAND_DISPLAY", "--help", "1");
    EXPECT_EQ(run.status, 0);
    for (const char* part : {"Usage:", "desktop", "administrator", "DISPLAY"})
        EXPECT_NE(run.out.find(part), std::string::npos) << part;
    EXPECT_EQ(run.out.find("VZAFX_BACKEND"), std::string::npos) << "a test switch";
}

} // namespace
