// The configuration program's main dialog, its About dialog and the
// application object.
#pragma once

#include "SoftwareConfig.h"
#include "templates.h"
#include "vzafx.h"
#include "vzafxdlg.h"

#include <memory>

// The names the time synchronization service is installed under, in the
// order they are tried.
#define VZ_SERVICE_NAME_X64 "VyrZidi_x64"
#define VZ_SERVICE_NAME_X86 "VyrZidi_x86"

class CAboutDlg : public CDialogEx {
public:
    CAboutDlg() : CDialogEx(IDD_ABOUTBOX) {}
};

class CVYRZidiConfigDlg : public CDialogEx {
public:
    explicit CVYRZidiConfigDlg(CWnd* pParent = nullptr);

    // The record Apply stores; only wizard commits change it.
    std::unique_ptr<CSoftwareConfig> m_pSoftwareConfig;

    // Runs the wizard's pages in order from a copy of the main record.
    void RunWizard();

    // How the restart went, as the user is told.
    enum RestartResult {
        RESTART_DONE,          // restarted, or no service installed to restart
        RESTART_NOT_RESTARTED, // not opened, or not stopped: the old settings stay in force
        RESTART_NOT_RUNNING,   // stopped, but not running again
    };

protected:
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnSysCommand(UINT nID, LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    void OnRunWizard();
    // Stores the main record; answers whether every value was written.
    virtual BOOL SaveConfiguration();
    // Stops and starts the service so that it reads the stored settings.
    virtual RestartResult RestartService();
    // The waits of the restart, a seam for tests. The window keeps drawing.
    virtual void Pause(DWORD dwMilliseconds);

    HICON m_hIcon;
    DECLARE_MESSAGE_MAP()
};

class CVYRZidiConfigApp : public CWinApp {
public:
    CVYRZidiConfigApp() : CWinApp("VYR Zidi Config") {}
    BOOL InitInstance() override;
};
