#include "VYRZidiConfigDlg.h"

#include "Pages.h"
#include "ProgramTexts.h"
#include "RightsNotice.h"

namespace {

// Polls the service every 100 ms, 50 times at most, until it reports STATE.
template <class Dlg> BOOL WaitForState(SC_HANDLE hService, DWORD dwState, Dlg pause)
{
    for (int i = 0; i < 50; ++i) {
        pause(100);
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        if (QueryServiceStatusEx(hService, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                                 &needed) &&
            status.dwCurrentState == dwState)
            return TRUE;
    }
    return FALSE;
}

} // namespace

BEGIN_MESSAGE_MAP(CVYRZidiConfigDlg, CDialogEx)
ON_WM_SYSCOMMAND()
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_BN_CLICKED(IDC_RUN_WIZARD, &CVYRZidiConfigDlg::OnRunWizard)
END_MESSAGE_MAP()

// The main record is built with the dialog object, before the dialog shows:
// a configuration object's construction creates missing values and loads
// the stored ones.
CVYRZidiConfigDlg::CVYRZidiConfigDlg(CWnd* pParent)
    : CDialogEx(IDD_VYRZIDICONFIG_DIALOG, pParent), m_pSoftwareConfig(new CSoftwareConfig),
      m_hIcon(AfxLoadIcon(IDR_MAINFRAME))
{
}

BOOL CVYRZidiConfigDlg::OnInitDialog()
{
    CDialogEx::OnInitDialog();
    CMenu* pSysMenu = GetSystemMenu(FALSE);
    if (pSysMenu != nullptr) {
        std::string strAboutMenu;
        AfxLoadString(IDS_ABOUTBOX, strAboutMenu);
        if (!strAboutMenu.empty()) {
            pSysMenu->AppendMenu(MF_SEPARATOR);
            pSysMenu->AppendMenu(MF_STRING, IDM_ABOUTBOX, strAboutMenu.c_str());
        }
    }
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);
    return TRUE;
}

void CVYRZidiConfigDlg::OnSysCommand(UINT nID, LPARAM lParam)
{
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout;
        dlgAbout.DoModal();
    } else {
        CDialogEx::OnSysCommand(nID, lParam);
    }
}

// Minimised, the dialog shows the program icon in the middle of what is left
// of it; otherwise the dialog paints itself.
void CVYRZidiConfigDlg::OnPaint()
{
    if (IsIconic()) {
        CPaintDC dc(this);
        SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
        const int cxIcon = GetSystemMetrics(SM_CXICON);
        const int cyIcon = GetSystemMetrics(SM_CYICON);
        CRect rect;
        GetClientRect(&rect);
        const int x = (rect.Width() - cxIcon + 1) / 2;
        const int y = (rect.Height() - cyIcon + 1) / 2;
        dc.DrawIcon(x, y, m_hIcon);
    } else {
        CDialogEx::OnPaint();
    }
}

HCURSOR CVYRZidiConfigDlg::OnQueryDragIcon()
{
    return static_cast<HCURSOR>(m_hIcon);
}

void CVYRZidiConfigDlg::OnRunWizard()
{
    RunWizard();
}

namespace {

enum WizardPage { PAGE_TC_SOURCE, PAGE_TC_CONFIG, PAGE_TC_OPTIONS, PAGE_NMEA, PAGE_COM_PORT, PAGE_DONE };

// Shows one page on a copy of the working record and takes the page's record
// back, whatever the page's result.
template <class Page> int RunPage(CWnd* pParent, REGISTRY_KEYS& working)
{
    std::unique_ptr<Page> page(new Page(pParent));
    page->m_pSoftwareConfig->srMyKeys = working;
    page->DoModal();
    working = page->m_pSoftwareConfig->srMyKeys;
    return page->m_nWizardResult;
}

} // namespace

void CVYRZidiConfigDlg::RunWizard()
{
    // Built as every configuration object is (defaults, the key made where
    // missing, the stored values, the catalogue); the record then comes
    // from the main dialog.
    std::unique_ptr<CSoftwareConfig> working(new CSoftwareConfig);
    working->srMyKeys = m_pSoftwareConfig->srMyKeys;
    REGISTRY_KEYS& keys = working->srMyKeys;

    int page = PAGE_TC_SOURCE;
    while (page != PAGE_DONE) {
        int result = WIZARD_CANCEL;
        switch (page) {
        case PAGE_TC_SOURCE:
            result = RunPage<CSWTcSource>(this, keys);
            break;
        case PAGE_TC_CONFIG:
            result = RunPage<CSWTcConfig>(this, keys);
            break;
        case PAGE_TC_OPTIONS:
            result = RunPage<CTcOptions>(this, keys);
            break;
        case PAGE_NMEA:
            result = RunPage<CNmeaConfigurationDlg>(this, keys);
            break;
        default:
            result = RunPage<CSelectComPortDlg>(this, keys);
            break;
        }
        if (result == WIZARD_CANCEL) {
            page = PAGE_DONE;
        } else if (result == WIZARD_NEXT) {
            // The last three pages commit what the wizard has so far.
            if (page >= PAGE_TC_OPTIONS)
                m_pSoftwareConfig->srMyKeys = keys;
            page = page + 1;
        } else if (result == WIZARD_PREVIOUS) {
            if (page > PAGE_TC_SOURCE)
                page = page - 1;
        }
    }
}

BOOL CVYRZidiConfigDlg::SaveConfiguration()
{
    // A key that opens can still refuse the values (a read-only or full
    // store): only a save with every value written counts.
    return m_pSoftwareConfig->SaveConfigToRegistry() != 0 && m_pSoftwareConfig->nFailedWrites == 0;
}

void CVYRZidiConfigDlg::Pause(DWORD dwMilliseconds)
{
    BusyWait(dwMilliseconds);
}

CVYRZidiConfigDlg::RestartResult CVYRZidiConfigDlg::RestartService()
{
    // Only a service that does not exist means there is nothing to restart;
    // any other refusal leaves a service running on the old settings.
    SC_HANDLE hManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (hManager == nullptr)
        return RESTART_NOT_RESTARTED;
    bool bRefused = false;
    SC_HANDLE hService = nullptr;
    for (const wchar_t* pszName : {L"" VZ_SERVICE_NAME_X64, L"" VZ_SERVICE_NAME_X86}) {
        hService = OpenServiceW(hManager, pszName, SERVICE_ALL_ACCESS);
        if (hService != nullptr)
            break;
        if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST)
            bRefused = true;
    }
    if (hService == nullptr) {
        CloseServiceHandle(hManager);
        return bRefused ? RESTART_NOT_RESTARTED : RESTART_DONE;
    }
    SERVICE_STATUS status{};
    ControlService(hService, SERVICE_CONTROL_STOP, &status);
    auto pause = [this](DWORD ms) { Pause(ms); };
    const BOOL bStopped = WaitForState(hService, SERVICE_STOPPED, pause);
    Pause(1000);
    // A start that the manager accepts means the service had stopped after
    // all; one still running refuses it and keeps its old settings.
    const BOOL bStarted = StartServiceW(hService, 0, nullptr);
    const BOOL bRunning = WaitForState(hService, SERVICE_RUNNING, pause);
    CloseServiceHandle(hService);
    CloseServiceHandle(hManager);
    if (!bStopped && !bStarted)
        return RESTART_NOT_RESTARTED;
    return bRunning ? RESTART_DONE : RESTART_NOT_RUNNING;
}

void CVYRZidiConfigDlg::OnOK()
{
    if (!SaveConfiguration()) {
        // Restarting now would only bring the service back with the old
        // settings; the user can fix the rights and try again.
        MessageBox(kSaveFailedText, "VYR Zidi Config", MB_OK | MB_ICONERROR);
        return;
    }
    switch (RestartService()) {
    case RESTART_NOT_RESTARTED:
        MessageBox(kNotRestartedText, "VYR Zidi Config", MB_OK | MB_ICONWARNING);
        break;
    case RESTART_NOT_RUNNING:
        MessageBox(kNotRunningText, "VYR Zidi Config", MB_OK | MB_ICONWARNING);
        break;
    default:
        break;
    }
    CDialogEx::OnOK();
}

BOOL CVYRZidiConfigApp::InitInstance()
{
    ShowRightsNoticeIfNeeded();
    InitCommonControls();
    CVYRZidiConfigDlg dlg;
    dlg.DoModal();
    // The dialog was the whole program: no message loop follows.
    return FALSE;
}
