// The configuration wizard's pages. Each page edits its own copy of the
// configuration record; the wizard driver fills it before the page opens and
// reads it back when the page closes, and reads the page's wizard result.
#pragma once

#include "ComPortList.h"
#include "SoftwareConfig.h"
#include "templates.h"
#include "vzafxdlg.h"

#include <memory>
#include <string>

// What a page leaves behind for the wizard driver.
enum WizardResult { WIZARD_NEXT = 0, WIZARD_PREVIOUS = 1, WIZARD_CANCEL = 2 };

// Each page owns a whole configuration object, so building a page runs the
// same checks of the registry key as the program's start-up.
#define VZ_WIZARD_PAGE_MEMBERS                                                                                         \
public:                                                                                                                \
    std::unique_ptr<CSoftwareConfig> m_pSoftwareConfig{new CSoftwareConfig};                                           \
    int m_nWizardResult = WIZARD_CANCEL;                                                                               \
                                                                                                                       \
protected:                                                                                                             \
    void OnOK() override                                                                                               \
    {                                                                                                                  \
        Leave(WIZARD_NEXT);                                                                                            \
    }                                                                                                                  \
    void OnCancel() override                                                                                           \
    {                                                                                                                  \
        Leave(WIZARD_CANCEL);                                                                                          \
    }                                                                                                                  \
    void OnPrevious()                                                                                                  \
    {                                                                                                                  \
        Leave(WIZARD_PREVIOUS);                                                                                        \
    }                                                                                                                  \
    /* What the page stores as it is left; it closes by Finish. */                                                     \
    void Leave(int nResult);                                                                                           \
    void Finish(int nResult)                                                                                           \
    {                                                                                                                  \
        m_nWizardResult = nResult;                                                                                     \
        EndDialog(nResult == WIZARD_NEXT ? IDOK : IDCANCEL);                                                           \
    }

class CSWTcSource : public CDialog {
    VZ_WIZARD_PAGE_MEMBERS
public:
    CSWTcSource(CWnd* pParent = nullptr) : CDialog(IDD_TC_SOURCE, pParent) {}

    // The check boxes edit this copy; only Next hands it to the driver.
    std::unique_ptr<CSoftwareConfig> m_pEditConfig{new CSoftwareConfig};

protected:
    BOOL OnInitDialog() override;
    void OnBox(int nID);
    void OnSmpteIgnoreDate() { OnBox(IDC_SMPTE_IGNORE_DATE); }
    void OnSmpteLeitch() { OnBox(IDC_SMPTE_LEITCH); }
    void OnSmpte309MZone() { OnBox(IDC_SMPTE_309M_ZONE); }
    void OnSmpte309MNoZone() { OnBox(IDC_SMPTE_309M_NO_ZONE); }
    void OnIrigIeee1344() { OnBox(IDC_IRIG_IEEE1344); }
    void OnIrigIgnoreDate() { OnBox(IDC_IRIG_IGNORE_DATE); }
    void OnIrigDayOfYear() { OnBox(IDC_IRIG_DAY_OF_YEAR); }
    DECLARE_MESSAGE_MAP()
};

// A zone's switch date as the page shows it: a rule ("Last Sunday of
// March, at 2:00"), a fixed date ("Absolute, April 1 at 2:00") or
// "* UNDEFINED *" for none.
std::string TransitionText(const SYSTEMTIME& date);

class CSWTcConfig : public CDialog {
    VZ_WIZARD_PAGE_MEMBERS
public:
    CSWTcConfig(CWnd* pParent = nullptr) : CDialog(IDD_TC_CONFIG, pParent) {}

    CListBox m_tzList;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnUtc();
    void OnOtherZone();
    void OnZoneSelected();
    void OnDstEncoded() { StoreChoice(); }
    void StoreChoice();
    // The catalogue entry of the selected line, or null.
    const TIME_ZONE_ENTRY* SelectedZone() const;
    DECLARE_MESSAGE_MAP()
};

class CTcOptions : public CDialog {
    VZ_WIZARD_PAGE_MEMBERS
public:
    CTcOptions(CWnd* pParent = nullptr) : CDialog(IDD_TC_OPTIONS, pParent) {}

protected:
    BOOL OnInitDialog() override;
    DECLARE_MESSAGE_MAP()
};

class CSelectComPortDlg : public CDialogEx {
    VZ_WIZARD_PAGE_MEMBERS
public:
    CSelectComPortDlg(CWnd* pParent = nullptr) : CDialogEx(IDD_SELECT_COM_PORT, pParent) {}

    CComPortList m_comPortList;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnPresentOnly();
    BOOL OnDeviceChange(UINT nEventType, DWORD_PTR dwData);
    DECLARE_MESSAGE_MAP()
};

#include "NmeaConfigurationDlg.h"
