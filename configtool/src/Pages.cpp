#include "Pages.h"

namespace {

// One check box of the Time Code Source page and the format code it stands for.
struct CodeBox {
    int nID;
    DWORD dwCode;
};

// In the order the page reads them back: the first checked box wins.
const CodeBox kSmpteBoxes[] = {
    {IDC_SMPTE_IGNORE_DATE, 7}, {IDC_SMPTE_LEITCH, 8}, {IDC_SMPTE_309M_ZONE, 12}, {IDC_SMPTE_309M_NO_ZONE, 13}};
const CodeBox kIrigBoxes[] = {{IDC_IRIG_IEEE1344, 14}, {IDC_IRIG_IGNORE_DATE, 7}, {IDC_IRIG_DAY_OF_YEAR, 15}};

template <size_t N> bool InGroup(const CodeBox (&group)[N], int nID)
{
    for (const CodeBox& box : group)
        if (box.nID == nID)
            return true;
    return false;
}

template <size_t N> void ShowCode(CDialog& dlg, const CodeBox (&group)[N], DWORD dwCode)
{
    for (const CodeBox& box : group)
        dlg.CheckDlgButton(box.nID, box.dwCode == dwCode ? BST_CHECKED : BST_UNCHECKED);
}

// A group with no box checked leaves the code as it was stored.
template <size_t N> void ReadCode(const CDialog& dlg, const CodeBox (&group)[N], DWORD& dwCode)
{
    for (const CodeBox& box : group)
        if (dlg.IsDlgButtonChecked(box.nID) == BST_CHECKED) {
            dwCode = box.dwCode;
            return;
        }
}

} // namespace

BEGIN_MESSAGE_MAP(CSWTcSource, CDialog)
ON_BN_CLICKED(IDC_SMPTE_IGNORE_DATE, &CSWTcSource::OnSmpteIgnoreDate)
ON_BN_CLICKED(IDC_SMPTE_LEITCH, &CSWTcSource::OnSmpteLeitch)
ON_BN_CLICKED(IDC_SMPTE_309M_ZONE, &CSWTcSource::OnSmpte309MZone)
ON_BN_CLICKED(IDC_SMPTE_309M_NO_ZONE, &CSWTcSource::OnSmpte309MNoZone)
ON_BN_CLICKED(IDC_IRIG_IEEE1344, &CSWTcSource::OnIrigIeee1344)
ON_BN_CLICKED(IDC_IRIG_IGNORE_DATE, &CSWTcSource::OnIrigIgnoreDate)
ON_BN_CLICKED(IDC_IRIG_DAY_OF_YEAR, &CSWTcSource::OnIrigDayOfYear)
END_MESSAGE_MAP()

BOOL CSWTcSource::OnInitDialog()
{
    CDialog::OnInitDialog();
    m_pEditConfig->srMyKeys = m_pSoftwareConfig->srMyKeys;
    ShowCode(*this, kSmpteBoxes, m_pEditConfig->srMyKeys.timeCodeSourceSmpte);
    ShowCode(*this, kIrigBoxes, m_pEditConfig->srMyKeys.timeCodeSourceIrig);
    return TRUE;
}

// The boxes of a group act as one choice: a click always leaves the clicked
// box checked and the others of its group unchecked.
void CSWTcSource::OnBox(int nID)
{
    if (InGroup(kSmpteBoxes, nID)) {
        for (const CodeBox& box : kSmpteBoxes)
            CheckDlgButton(box.nID, box.nID == nID ? BST_CHECKED : BST_UNCHECKED);
    } else {
        for (const CodeBox& box : kIrigBoxes)
            CheckDlgButton(box.nID, box.nID == nID ? BST_CHECKED : BST_UNCHECKED);
    }
    ReadCode(*this, kSmpteBoxes, m_pEditConfig->srMyKeys.timeCodeSourceSmpte);
    ReadCode(*this, kIrigBoxes, m_pEditConfig->srMyKeys.timeCodeSourceIrig);
}

void CSWTcSource::Leave(int nResult)
{
    if (nResult == WIZARD_NEXT)
        m_pSoftwareConfig->srMyKeys = m_pEditConfig->srMyKeys;
    Finish(nResult);
}

void CSWTcConfig::Leave(int nResult)
{
    Finish(nResult);
}

BEGIN_MESSAGE_MAP(CSWTcConfig, CDialog)
ON_BN_CLICKED(IDC_PREVIOUS, &CSWTcConfig::OnPrevious)
END_MESSAGE_MAP()

BEGIN_MESSAGE_MAP(CTcOptions, CDialog)
ON_BN_CLICKED(IDC_PREVIOUS, &CTcOptions::OnPrevious)
END_MESSAGE_MAP()

BOOL CTcOptions::OnInitDialog()
{
    CDialog::OnInitDialog();
    CheckDlgButton(IDC_LOSS_NOTIFY, m_pSoftwareConfig->srMyKeys.timeCodeLossNotify ? BST_CHECKED : BST_UNCHECKED);
    return TRUE;
}

// The box is read only when the page is left forwards or backwards: Cancel
// drops it.
void CTcOptions::Leave(int nResult)
{
    if (nResult != WIZARD_CANCEL)
        m_pSoftwareConfig->srMyKeys.timeCodeLossNotify = IsDlgButtonChecked(IDC_LOSS_NOTIFY) == BST_CHECKED ? 1 : 0;
    Finish(nResult);
}

void CNmeaConfigurationDlg::Leave(int nResult)
{
    Finish(nResult);
}

BEGIN_MESSAGE_MAP(CNmeaConfigurationDlg, CDialog)
ON_BN_CLICKED(IDC_PREVIOUS, &CNmeaConfigurationDlg::OnPrevious)
END_MESSAGE_MAP()

BEGIN_MESSAGE_MAP(CSelectComPortDlg, CDialogEx)
ON_BN_CLICKED(IDC_COM_PREVIOUS, &CSelectComPortDlg::OnPrevious)
ON_BN_CLICKED(IDC_COM_PRESENT_ONLY, &CSelectComPortDlg::OnPresentOnly)
ON_WM_DEVICECHANGE()
END_MESSAGE_MAP()

void CSelectComPortDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialogEx::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_COM_PORT_LIST, m_comPortList);
}

BOOL CSelectComPortDlg::OnInitDialog()
{
    CDialogEx::OnInitDialog();
    m_comPortList.Refresh(static_cast<int>(m_pSoftwareConfig->srMyKeys.pciComPortNumber & 0xFFFF));
    CheckDlgButton(IDC_COM_PRESENT_ONLY, BST_CHECKED);
    return TRUE;
}

void CSelectComPortDlg::OnPresentOnly()
{
    m_comPortList.m_bPresentOnly = IsDlgButtonChecked(IDC_COM_PRESENT_ONLY) == BST_CHECKED;
    m_comPortList.Refresh(-1);
}

BOOL CSelectComPortDlg::OnDeviceChange(UINT nEventType, DWORD_PTR dwData)
{
    const BOOL bResult = CDialogEx::OnDeviceChange(nEventType, dwData);
    m_comPortList.OnDeviceChange(nEventType, dwData);
    return bResult;
}

void CSelectComPortDlg::Leave(int nResult)
{
    if (nResult == WIZARD_NEXT) {
        const WORD wPort = m_comPortList.GetSelectedPort();
        if (m_comPortList.GetCount() > 0 && wPort == 0) {
            MessageBox("No COM port has been selected from the list box", "VYR Zidi Config", MB_OK);
            return;
        }
        m_pSoftwareConfig->srMyKeys.pciComPortNumber = wPort;
    }
    Finish(nResult);
}
