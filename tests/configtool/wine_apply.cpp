// An administrator's session with the real configuration program, driven
// from outside as a person would drive it: the real service is installed
// and running, the program is started, the wizard's five pages are walked
// with real changes, Apply stores them and restarts the service. Each page
// is photographed as the program filled it (windows-wine-<n>-<name>.bmp in
// the working folder), title bar included when a window manager runs; the
// two port pages are not, as Wine lists no COM port in them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "resource.h"
#include "scm_helpers.h"
#include "vyr_platform.h"
#include "vzt.h"
#include "window_picture.h"

// After the platform header, which brings in windows.h.
#include <tlhelp32.h>

namespace {

using namespace scm;

const wchar_t kParameters[] = L"SOFTWARE\\Vantrel\\VyrZidiConfiguration\\Parameters";
const wchar_t kZones[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\";
// A zone with daylight time whose rule every time zone database agrees on.
const wchar_t kZone[] = L"Eastern Standard Time";

// A fresh prefix can be slow to put up its first window; Apply may block
// for about 11 s while the service stops and starts.
const DWORD kWindowWaitMs = 60000;
const DWORD kExitWaitMs = 90000;

std::string Narrow(const std::wstring& w)
{
    std::string s;
    for (wchar_t c : w)
        s += c < 128 ? static_cast<char>(c) : '?';
    return s;
}

std::wstring Caption(HWND hWnd)
{
    wchar_t buf[512] = {};
    DWORD_PTR got = 0;
    if (!SendMessageTimeoutW(hWnd, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 5000, &got))
        return L"";
    return buf;
}

struct Search {
    DWORD pid;
    std::vector<HWND> found;
};

BOOL CALLBACK Collect(HWND hWnd, LPARAM lParam)
{
    auto* s = reinterpret_cast<Search*>(lParam);
    DWORD pid = 0;
    GetWindowThreadProcessId(hWnd, &pid);
    if (pid == s->pid && IsWindowVisible(hWnd))
        s->found.push_back(hWnd);
    return TRUE;
}

// The visible top-level windows of process PID.
std::vector<HWND> WindowsOf(DWORD pid)
{
    Search s{pid, {}};
    EnumWindows(&Collect, reinterpret_cast<LPARAM>(&s));
    return s.found;
}

std::string Describe(DWORD pid)
{
    std::string all;
    for (HWND w : WindowsOf(pid))
        all += " \"" + Narrow(Caption(w)) + "\"";
    return all.empty() ? " none" : all;
}

// The program's window titled CAPTION, once it is on screen.
HWND WaitForDialog(DWORD pid, const std::wstring& caption)
{
    const ULONGLONG until = GetTickCount64() + kWindowWaitMs;
    do {
        for (HWND w : WindowsOf(pid))
            if (Caption(w) == caption)
                return w;
        Sleep(100);
    } while (GetTickCount64() < until);
    return nullptr;
}

bool WaitUntilGone(HWND hWnd, DWORD timeoutMs = kWindowWaitMs)
{
    const ULONGLONG until = GetTickCount64() + timeoutMs;
    while (IsWindow(hWnd) && IsWindowVisible(hWnd)) {
        if (GetTickCount64() > until)
            return false;
        Sleep(100);
    }
    return true;
}

// A click as the mouse gives it. Posted: the dialogs are modal, and a click
// that opens another one does not return until that one closes.
void Click(HWND dlg, int id)
{
    PostMessageW(GetDlgItem(dlg, id), BM_CLICK, 0, 0);
}

LRESULT Ask(HWND hWnd, UINT msg, WPARAM wParam = 0, LPARAM lParam = 0)
{
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(hWnd, msg, wParam, lParam, SMTO_ABORTIFHUNG, 5000, &result))
        return -1;
    return static_cast<LRESULT>(result);
}

bool Checked(HWND dlg, int id)
{
    return Ask(GetDlgItem(dlg, id), BM_GETCHECK) == BST_CHECKED;
}

// Waits for the program to have handled what was posted to DLG: a message
// sent after them is answered only once they are done.
void Settle(HWND dlg)
{
    Ask(dlg, WM_NULL);
    Sleep(300);
}

void ClickAndSettle(HWND dlg, int id)
{
    Click(dlg, id);
    Settle(dlg);
}

// Selects line INDEX of list ID as a click would: the selection, then the
// notification the dialog listens for.
void SelectLine(HWND dlg, int id, int index)
{
    HWND list = GetDlgItem(dlg, id);
    Ask(list, LB_SETCURSEL, static_cast<WPARAM>(index));
    PostMessageW(dlg, WM_COMMAND, MAKEWPARAM(id, LBN_SELCHANGE), reinterpret_cast<LPARAM>(list));
    Settle(dlg);
}

std::vector<std::wstring> Lines(HWND dlg, int id)
{
    HWND list = GetDlgItem(dlg, id);
    std::vector<std::wstring> lines;
    const LRESULT count = Ask(list, LB_GETCOUNT);
    for (LRESULT i = 0; i < count; ++i) {
        const LRESULT len = Ask(list, LB_GETTEXTLEN, static_cast<WPARAM>(i));
        std::wstring text(static_cast<std::size_t>(len > 0 ? len : 0) + 1, L'\0');
        Ask(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text.data()));
        text.resize(std::wcslen(text.c_str()));
        lines.push_back(text);
    }
    return lines;
}

// The window once it has drawn itself, as windows-wine-NAME.bmp.
void SavePicture(HWND hWnd, const std::string& name)
{
    RedrawWindow(hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    Sleep(500);
    vzt::SaveWindowPicture(hWnd, "windows-wine-" + name + ".bmp");
}

DWORD Dword(const wchar_t* name)
{
    DWORD value = 0xDEADBEEF;
    DWORD cb = sizeof value;
    RegGetValueW(HKEY_LOCAL_MACHINE, kParameters, name, RRF_RT_REG_DWORD, nullptr, &value, &cb);
    return value;
}

std::wstring Text(HKEY root, const std::wstring& key, const wchar_t* name)
{
    wchar_t buf[512] = {};
    DWORD cb = sizeof buf;
    if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &cb) != ERROR_SUCCESS)
        return L"<missing>";
    return buf;
}

DWORD ServicePid(SC_HANDLE service)
{
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                              &needed))
        return 0;
    return status.dwCurrentState == SERVICE_RUNNING ? status.dwProcessId : 0;
}

bool PipeAnswers(DWORD timeoutMs)
{
    const ULONGLONG until = GetTickCount64() + timeoutMs;
    for (;;) {
        if (vzt::RunProgram("vzstatus", {"ping"}).status == 0)
            return true;
        if (GetTickCount64() > until)
            return false;
        Sleep(500);
    }
}

// Whether the system has finished starting: no start-up program (Wine's
// wineboot) at work and one control manager. In the Wine session that made
// a new prefix two control managers can run side by side, and a service
// installed through one is unknown to the other.
bool SystemSettled(DWORD timeoutMs)
{
    const ULONGLONG until = GetTickCount64() + timeoutMs;
    for (;;) {
        int booting = 0;
        int managers = 0;
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snapshot != INVALID_HANDLE_VALUE) {
            PROCESSENTRY32W entry{};
            entry.dwSize = sizeof entry;
            for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
                if (_wcsicmp(entry.szExeFile, L"wineboot.exe") == 0)
                    ++booting;
                if (_wcsicmp(entry.szExeFile, L"services.exe") == 0)
                    ++managers;
            }
            CloseHandle(snapshot);
        }
        if (booting == 0 && managers <= 1)
            return true;
        if (GetTickCount64() > until)
            return false;
        Sleep(500);
    }
}

// The service and the program, whatever happens to the test: the program is
// ended, the service stopped and removed.
class WineApplyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (GetSystemMetrics(SM_CXSCREEN) <= 0)
            GTEST_SKIP() << "no display";
        ASSERT_TRUE(SystemSettled(30000))
            << "after 30 s the system still runs wineboot or more than one services.exe: a Wine prefix "
               "used in the session that \"wineboot --init\" made it in; wait for that session to end "
               "(\"wineserver -w\") before the tests";
        // A fresh configuration, so that every change below is one.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kParameters);
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr) << "error " << GetLastError();
        RemoveService(manager_);
    }
    void TearDown() override
    {
        if (program_.hProcess) {
            if (WaitForSingleObject(program_.hProcess, 0) == WAIT_TIMEOUT) {
                TerminateProcess(program_.hProcess, 99);
                WaitForSingleObject(program_.hProcess, 10000);
            }
            CloseHandle(program_.hThread);
            CloseHandle(program_.hProcess);
        }
        if (service_)
            CloseServiceHandle(service_);
        if (manager_) {
            RemoveService(manager_);
            CloseServiceHandle(manager_);
        }
        // No configuration of this session for the suites after it.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kParameters);
    }

    void InstallAndStartService()
    {
        ASSERT_EQ(RunAndWait(L"\"" + ExeFolder() + L"VyrZidiService.exe\" -Install"), 0u);
        for (int i = 0; i < 100 && !service_; ++i) {
            service_ = OpenServiceW(manager_, kServiceName, SERVICE_ALL_ACCESS);
            if (!service_)
                Sleep(100);
        }
        ASSERT_NE(service_, nullptr) << "error " << GetLastError();
        ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << "error " << GetLastError();
        ASSERT_EQ(WaitForState(service_, SERVICE_RUNNING, 30000), static_cast<DWORD>(SERVICE_RUNNING));
        // Up to its pipe, so that Apply stops a service that has finished
        // starting.
        ASSERT_TRUE(PipeAnswers(40000)) << "the service does not answer vzstatus";
    }

    // Starts the program and returns its main dialog. A fresh prefix may
    // lose the first windowed program it starts: one more try then.
    HWND StartProgram()
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::wstring commandLine = L"\"" + ExeFolder() + L"VYR Zidi Config.exe\"";
            STARTUPINFOW si{};
            si.cb = sizeof si;
            if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                                &program_)) {
                ADD_FAILURE() << "cannot start the program: error " << GetLastError();
                return nullptr;
            }
            if (HWND main = WaitForDialog(program_.dwProcessId, L"VYR Zidi Config"))
                return main;
            TerminateProcess(program_.hProcess, 98);
            WaitForSingleObject(program_.hProcess, 10000);
            CloseHandle(program_.hThread);
            CloseHandle(program_.hProcess);
            program_ = {};
        }
        return nullptr;
    }

    HWND Page(const wchar_t* caption)
    {
        HWND page = WaitForDialog(program_.dwProcessId, caption);
        EXPECT_NE(page, nullptr) << "no \"" << Narrow(caption) << "\" dialog after " << kWindowWaitMs / 1000
                                 << " s; the program shows:" << Describe(program_.dwProcessId);
        return page;
    }

    // Takes a port line of a COM port list when the system has one, among
    // the ports that are not present too if need be; 0 when it lists no
    // port beside "<None>".
    static DWORD ChooseFirstPort(HWND dlg, int id, int presentOnlyId)
    {
        if (Lines(dlg, id).size() < 2) {
            ClickAndSettle(dlg, presentOnlyId);
            EXPECT_FALSE(Checked(dlg, presentOnlyId));
        }
        const std::vector<std::wstring> lines = Lines(dlg, id);
        EXPECT_EQ(lines.empty() ? std::string() : Narrow(lines[0]), "<None>");
        if (lines.size() < 2)
            return 0;
        SelectLine(dlg, id, 1);
        return static_cast<DWORD>(Ask(GetDlgItem(dlg, id), LB_GETITEMDATA, 1));
    }

    // The message a port list without a chosen port gives on OK or Next:
    // answered, and the dialog stays open. PICTURE names its picture, if any.
    void AnswerNoPortMessage(HWND owner, const char* picture)
    {
        const DWORD pid = program_.dwProcessId;
        HWND main = main_;
        HWND box = nullptr;
        const ULONGLONG until = GetTickCount64() + kWindowWaitMs;
        while (!box && GetTickCount64() < until) {
            for (HWND w : WindowsOf(pid))
                if (w != main && w != owner && Caption(w) == L"VYR Zidi Config")
                    box = w;
            if (!box)
                Sleep(100);
        }
        ASSERT_NE(box, nullptr) << "no message after OK with \"<None>\"; the program shows:" << Describe(pid);
        if (picture)
            SavePicture(box, picture);
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        ASSERT_TRUE(WaitUntilGone(box));
        EXPECT_TRUE(IsWindowVisible(owner)) << "the dialog closed without a port";
    }

    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
    PROCESS_INFORMATION program_{};
    HWND main_ = nullptr;
};

TEST_F(WineApplyTest, AdministratorChangesEveryPageAppliesAndTheServiceRestarts)
{
    ASSERT_NO_FATAL_FAILURE(InstallAndStartService());
    const DWORD firstPid = ServicePid(service_);
    ASSERT_NE(firstPid, 0u);

    const std::wstring zoneDisplay = Text(HKEY_LOCAL_MACHINE, std::wstring(kZones) + kZone, L"Display");
    ASSERT_NE(zoneDisplay, L"<missing>") << "the system's time zones have no " << Narrow(kZone);

    main_ = StartProgram();
    ASSERT_NE(main_, nullptr) << "the program's main dialog \"VYR Zidi Config\" did not appear";
    SavePicture(main_, "1-main");
    Click(main_, IDC_RUN_WIZARD);

    // Time Code Source: from the defaults (Leitch date, IEEE1344 year) to a
    // SMPTE 309M date with its zone, and day of year only.
    HWND source = Page(L"Time Code Source");
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(Checked(source, IDC_SMPTE_LEITCH));
    EXPECT_TRUE(Checked(source, IDC_IRIG_IEEE1344));
    ClickAndSettle(source, IDC_SMPTE_309M_ZONE);
    ClickAndSettle(source, IDC_IRIG_DAY_OF_YEAR);
    EXPECT_TRUE(Checked(source, IDC_SMPTE_309M_ZONE));
    EXPECT_FALSE(Checked(source, IDC_SMPTE_LEITCH));
    EXPECT_TRUE(Checked(source, IDC_IRIG_DAY_OF_YEAR));
    EXPECT_FALSE(Checked(source, IDC_IRIG_IEEE1344));
    SavePicture(source, "2-time-code-source");
    Click(source, IDOK);
    ASSERT_TRUE(WaitUntilGone(source)) << "\"Time Code Source\" stays open after Next";

    // Incoming Time Code Configuration: from UTC to a zone with daylight
    // time, the time code adjusted for it.
    HWND incoming = Page(L"Incoming Time Code Configuration");
    ASSERT_NE(incoming, nullptr);
    EXPECT_TRUE(Checked(incoming, IDC_UTC));
    ClickAndSettle(incoming, IDC_OTHER_ZONE);
    const std::vector<std::wstring> zones = Lines(incoming, IDC_TZ_LIST);
    int zoneLine = -1;
    for (std::size_t i = 0; i < zones.size(); ++i)
        if (zones[i] == zoneDisplay)
            zoneLine = static_cast<int>(i);
    ASSERT_GE(zoneLine, 0) << "\"" << Narrow(zoneDisplay) << "\" is not among the " << zones.size() << " zones listed";
    SelectLine(incoming, IDC_TZ_LIST, zoneLine);
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(incoming, IDOK)));
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(incoming, IDC_DST_ENCODED)));
    EXPECT_TRUE(Checked(incoming, IDC_DST_ENCODED));
    EXPECT_EQ(Narrow(Caption(GetDlgItem(incoming, IDC_DST_START))), "Second Sunday of March, at 2:00        ");
    EXPECT_EQ(Narrow(Caption(GetDlgItem(incoming, IDC_DST_END))), "First Sunday of November, at 2:00        ");
    SavePicture(incoming, "3-incoming-time-code");
    Click(incoming, IDOK);
    ASSERT_TRUE(WaitUntilGone(incoming)) << "\"Incoming Time Code Configuration\" stays open after Next";

    // Additional Time Code Options: no pop-ups on time code loss.
    HWND options = Page(L"Additional Time Code Options");
    ASSERT_NE(options, nullptr);
    EXPECT_TRUE(Checked(options, IDC_LOSS_NOTIFY));
    ClickAndSettle(options, IDC_LOSS_NOTIFY);
    EXPECT_FALSE(Checked(options, IDC_LOSS_NOTIFY));
    SavePicture(options, "4-additional-options");
    Click(options, IDOK);
    ASSERT_TRUE(WaitUntilGone(options)) << "\"Additional Time Code Options\" stays open after Next";

    // NMEA configuration: three sentences (no warning below five) and the
    // port settings.
    HWND nmea = Page(L"NMEA configuration");
    ASSERT_NE(nmea, nullptr);
    for (int id : {IDC_NMEA_ZDA, IDC_NMEA_GGA, IDC_NMEA_RMC})
        ClickAndSettle(nmea, id);
    for (int id : {IDC_NMEA_ZDA, IDC_NMEA_GGA, IDC_NMEA_RMC})
        EXPECT_TRUE(Checked(nmea, id)) << id;
    SavePicture(nmea, "5-nmea");
    Click(nmea, IDC_NMEA_PORT_SETTINGS);
    HWND port = Page(L"COM port settings for NMEA output");
    ASSERT_NE(port, nullptr);
    EXPECT_TRUE(Checked(port, IDC_BAUD_9600));
    EXPECT_TRUE(Checked(port, IDC_NMEA_PRESENT_ONLY));
    for (int id : {IDC_BAUD_19200, IDC_PARITY_ODD, IDC_DATA_BITS_7, IDC_STOP_BITS_2})
        ClickAndSettle(port, id);
    for (int id : {IDC_BAUD_19200, IDC_PARITY_ODD, IDC_DATA_BITS_7, IDC_STOP_BITS_2})
        EXPECT_TRUE(Checked(port, id)) << id;
    EXPECT_FALSE(Checked(port, IDC_BAUD_9600));
    const DWORD nmeaPort = ChooseFirstPort(port, IDC_NMEA_PORT_LIST, IDC_NMEA_PRESENT_ONLY);
    Click(port, IDOK);
    if (nmeaPort == 0) {
        // No COM port in this system: OK is refused, and Cancel leaves the
        // serial settings as they were.
        ASSERT_NO_FATAL_FAILURE(AnswerNoPortMessage(port, "6-no-port-message"));
        Click(port, IDCANCEL);
    }
    ASSERT_TRUE(WaitUntilGone(port)) << "\"COM port settings for NMEA output\" stays open";
    Click(nmea, IDOK);
    ASSERT_TRUE(WaitUntilGone(nmea)) << "\"NMEA configuration\" stays open after Next";

    // Select Serial Port: the card's port when the system lists one; else
    // Next is refused and Cancel ends the wizard with the earlier pages
    // committed.
    HWND serial = Page(L"Select Serial Port");
    ASSERT_NE(serial, nullptr);
    EXPECT_TRUE(Checked(serial, IDC_COM_PRESENT_ONLY));
    const DWORD cardPort = ChooseFirstPort(serial, IDC_COM_PORT_LIST, IDC_COM_PRESENT_ONLY);
    Click(serial, IDOK);
    if (cardPort == 0) {
        // The same message as on the port settings.
        ASSERT_NO_FATAL_FAILURE(AnswerNoPortMessage(serial, nullptr));
        Click(serial, IDCANCEL);
    }
    ASSERT_TRUE(WaitUntilGone(serial)) << "\"Select Serial Port\" stays open";

    // Back on the main dialog: Apply stores, restarts the service and ends
    // the program.
    ASSERT_TRUE(IsWindowVisible(main_));
    Settle(main_);
    Click(main_, IDOK);
    ASSERT_EQ(WaitForSingleObject(program_.hProcess, kExitWaitMs), WAIT_OBJECT_0)
        << "the program did not end after Apply; it shows:" << Describe(program_.dwProcessId);

    EXPECT_EQ(Dword(L"Time Code Source Smpte"), 12u);
    EXPECT_EQ(Dword(L"Time Code Source Irig"), 15u);
    EXPECT_EQ(Narrow(Text(HKEY_LOCAL_MACHINE, kParameters, L"Registry Time Zone Key")), Narrow(kZone));
    EXPECT_EQ(Narrow(Text(HKEY_LOCAL_MACHINE, kParameters, L"Source Time Zone Description")), Narrow(zoneDisplay));
    TIME_ZONE_INFORMATION zone{};
    DWORD cb = sizeof zone;
    EXPECT_EQ(
        RegGetValueW(HKEY_LOCAL_MACHINE, kParameters, L"Source Time Zone", RRF_RT_REG_BINARY, nullptr, &zone, &cb),
        ERROR_SUCCESS);
    EXPECT_EQ(zone.Bias, 300);
    EXPECT_EQ(zone.DaylightBias, -60);
    EXPECT_EQ(zone.DaylightDate.wMonth, 3);
    EXPECT_EQ(zone.StandardDate.wMonth, 11);
    EXPECT_EQ(Dword(L"DST Encoded"), 1u);
    EXPECT_EQ(Dword(L"Time Code Loss Notify"), 0u);
    EXPECT_EQ(Dword(L"Nmea Messages Bit Map"), 0x01u | 0x04u | 0x20u);
    EXPECT_EQ(Dword(L"Nmea Com Port Number"), nmeaPort);
    EXPECT_EQ(Dword(L"Nmea Baud Rate"), nmeaPort ? 19200u : 9600u);
    EXPECT_EQ(Dword(L"Nmea Parity"), nmeaPort ? 1u : 0u);
    EXPECT_EQ(Dword(L"Nmea Data Bits"), nmeaPort ? 7u : 8u);
    EXPECT_EQ(Dword(L"Nmea Stop Bits"), nmeaPort ? 2u : 1u);
    EXPECT_EQ(Dword(L"PCI COM Port Number"), cardPort);
    // Untouched by every page.
    EXPECT_EQ(Dword(L"Freewheel Synchronize"), 1u);
    EXPECT_EQ(Dword(L"Freewheel Display"), 1u);

    // The service was stopped and started again: another process, running,
    // that answers on its pipe.
    EXPECT_EQ(WaitForState(service_, SERVICE_RUNNING, 30000), static_cast<DWORD>(SERVICE_RUNNING));
    const DWORD secondPid = ServicePid(service_);
    EXPECT_NE(secondPid, 0u);
    EXPECT_NE(secondPid, firstPid) << "the service was not restarted";
    EXPECT_TRUE(PipeAnswers(40000)) << "the restarted service does not answer vzstatus";
}

} // namespace
