/*
 * Implements the wizard pages for the time code source, the source time zone, the options and the
 * card's COM port. On each page OnInitDialog shows the stored record, and Leave decides what is
 * kept before Finish sets the result and closes the dialog. The pages differ in when they store:
 * the source page edits a second copy that only Next hands over, the zone page writes its record
 * at each choice through StoreChoice, and the other two read their controls as the page is left.
 */
#include "Pages.h"

#include <cstdio>
#include <cstring>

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

// A code with no box of its own leaves the whole group unchecked, and ReadCode then keeps that
// code: a stored 9 survives the page.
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
    // Copied here and not in the constructor, because the wizard driver fills m_pSoftwareConfig
    // only after the page object is built.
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
        // An id that is not a SMPTE box is taken for an IRIG one; the message map sends no others
        // here.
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

// Follows the Windows time zone convention: month 0 means no switch, a nonzero year means a fixed
// date, and otherwise wDay counts the weekday's occurrence in the month, 5 being the last. Month
// 3, day 5, weekday 0 and hour 2 give "Last Sunday of March, at 2:00" followed by padding blanks.
std::string TransitionText(const SYSTEMTIME& date)
{
    static const char* const kMonths[] = {"",     "January", "February",  "March",   "April",    "May",     "June",
                                          "July", "August",  "September", "October", "November", "December"};
    static const char* const kOccurrences[] = {"---", "First", "Second", "Third", "Fourth", "Last"};
    static const char* const kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                            "Thursday", "Friday", "Saturday"};
    if (date.wMonth == 0)
        return "* UNDEFINED *";
    // A stored value out of range shows an empty name rather than reading
    // past the tables.
    const char* month = date.wMonth <= 12 ? kMonths[date.wMonth] : "";
    char text[256];
    if (date.wYear != 0)
        snprintf(text, sizeof text, "Absolute, %s %d at %d:%02d     ", month, date.wDay, date.wHour, date.wMinute);
    else
        snprintf(text, sizeof text, "%s %s of %s, at %d:%02d        ", date.wDay <= 5 ? kOccurrences[date.wDay] : "",
                 date.wDayOfWeek <= 6 ? kWeekdays[date.wDayOfWeek] : "", month, date.wHour, date.wMinute);
    return text;
}

namespace {

// In the Windows zone rules a standard date with month 0 means the zone does not change its
// clocks.
bool HasDaylightTime(const REG_TZI_FORMAT& rules)
{
    return rules.StandardDate.wMonth != 0;
}

} // namespace

BEGIN_MESSAGE_MAP(CSWTcConfig, CDialog)
ON_BN_CLICKED(IDC_PREVIOUS, &CSWTcConfig::OnPrevious)
ON_BN_CLICKED(IDC_UTC, &CSWTcConfig::OnUtc)
ON_BN_CLICKED(IDC_OTHER_ZONE, &CSWTcConfig::OnOtherZone)
ON_BN_CLICKED(IDC_DST_ENCODED, &CSWTcConfig::OnDstEncoded)
ON_LBN_SELCHANGE(IDC_TZ_LIST, &CSWTcConfig::OnZoneSelected)
END_MESSAGE_MAP()

void CSWTcConfig::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_TZ_LIST, m_tzList);
}

// The line number doubles as the index into tzEntries, so the list has to keep the order in which
// OnInitDialog added the zones; sorting it would pair lines with the wrong rules. Callers must be
// ready for null when nothing is selected.
const TIME_ZONE_ENTRY* CSWTcConfig::SelectedZone() const
{
    const int nSel = m_tzList.GetCurSel();
    if (nSel == LB_ERR || nSel >= m_pSoftwareConfig->wTimeZoneCount)
        return nullptr;
    return &m_pSoftwareConfig->tzEntries[nSel];
}

BOOL CSWTcConfig::OnInitDialog()
{
    CDialog::OnInitDialog();
    const CSoftwareConfig& config = *m_pSoftwareConfig;
    const REGISTRY_KEYS& keys = config.srMyKeys;
    for (WORD i = 0; i < config.wTimeZoneCount; ++i)
        m_tzList.AddString(config.tzEntries[i].displayName);

    const TIME_ZONE_INFORMATION& zone = keys.sourceTimeZone;
    // Decided by the numbers, not by a stored name: all biases zero and no switch dates. A zone
    // with Bias 0 and DaylightBias -60 therefore opens as another zone.
    const bool utc = zone.Bias == 0 && zone.StandardBias == 0 && zone.DaylightBias == 0 &&
                     zone.StandardDate.wMonth == 0 && zone.DaylightDate.wMonth == 0;
    CWnd* pDst = GetDlgItem(IDC_DST_ENCODED);
    if (utc) {
        CheckDlgButton(IDC_UTC, BST_CHECKED);
        m_tzList.EnableWindow(FALSE);
        pDst->EnableWindow(FALSE);
    } else {
        CheckDlgButton(IDC_OTHER_ZONE, BST_CHECKED);
        m_tzList.EnableWindow(TRUE);
        // Finds the line by registry key name. With no match nothing is selected, SelectedZone
        // answers null and the daylight box is disabled.
        for (WORD i = 0; i < config.wTimeZoneCount; ++i)
            if (strcmp(config.tzEntries[i].keyName, keys.registryTimeZoneKey) == 0) {
                m_tzList.SetCurSel(i);
                break;
            }
        const TIME_ZONE_ENTRY* pZone = SelectedZone();
        pDst->EnableWindow(pZone != nullptr && HasDaylightTime(pZone->rules));
    }
    // These dates come from the stored record rather than the catalogue, so they appear even when
    // no line matched.
    SetDlgItemText(IDC_DST_START, TransitionText(zone.DaylightDate).c_str());
    SetDlgItemText(IDC_DST_END, TransitionText(zone.StandardDate).c_str());
    if (keys.dstEncoded != 0)
        CheckDlgButton(IDC_DST_ENCODED, BST_CHECKED);
    return TRUE;
}

void CSWTcConfig::OnUtc()
{
    m_tzList.EnableWindow(FALSE);
    CWnd* pDst = GetDlgItem(IDC_DST_ENCODED);
    pDst->EnableWindow(FALSE);
    CheckDlgButton(IDC_DST_ENCODED, BST_UNCHECKED);
    StoreChoice();
}

void CSWTcConfig::OnOtherZone()
{
    m_tzList.EnableWindow(TRUE);
    const TIME_ZONE_ENTRY* pZone = SelectedZone();
    if (m_tzList.GetCurSel() == LB_ERR) {
        // Nothing to go on with until a zone is chosen.
        GetDlgItem(IDOK)->EnableWindow(FALSE);
        GetDlgItem(IDC_PREVIOUS)->EnableWindow(FALSE);
    }
    const bool dst = pZone != nullptr && HasDaylightTime(pZone->rules);
    // The box follows the zone's rules and must be set before StoreChoice, which reads it back.
    // With no zone selected it is cleared, and StoreChoice records just that 0 and leaves the
    // earlier zone fields alone.
    CheckDlgButton(IDC_DST_ENCODED, dst ? BST_CHECKED : BST_UNCHECKED);
    GetDlgItem(IDC_DST_ENCODED)->EnableWindow(dst);
    StoreChoice();
}

void CSWTcConfig::OnZoneSelected()
{
    // Picking a line lifts the block OnOtherZone puts on both buttons when nothing is selected.
    GetDlgItem(IDOK)->EnableWindow(TRUE);
    GetDlgItem(IDC_PREVIOUS)->EnableWindow(TRUE);
    const TIME_ZONE_ENTRY* pZone = SelectedZone();
    if (pZone == nullptr)
        return;
    SetDlgItemText(IDC_DST_START, TransitionText(pZone->rules.DaylightDate).c_str());
    SetDlgItemText(IDC_DST_END, TransitionText(pZone->rules.StandardDate).c_str());
    CheckDlgButton(IDC_DST_ENCODED, BST_UNCHECKED);
    CWnd* pDst = GetDlgItem(IDC_DST_ENCODED);
    const REGISTRY_KEYS& keys = m_pSoftwareConfig->srMyKeys;
    if (!HasDaylightTime(pZone->rules)) {
        pDst->EnableWindow(FALSE);
    } else {
        // Only formats that carry a daylight flag let the user change it.
        if (keys.timeCodeSourceSmpte == 8 || keys.timeCodeSourceSmpte == 13 || keys.timeCodeSourceIrig == 14 ||
            keys.timeCodeSourceIrig == 15)
            pDst->EnableWindow(TRUE);
        if (pZone->rules.DaylightDate.wMonth != 0)
            CheckDlgButton(IDC_DST_ENCODED, BST_CHECKED);
    }
    // Setting a check box from code sends no click, so OnDstEncoded does not run and the choice
    // has to be stored here.
    StoreChoice();
}

// Writes the controls' state into the record, and is called last by the click and selection
// handlers. UTC fills the key name and description with fixed texts; another zone copies them and
// the rules from its catalogue entry.
void CSWTcConfig::StoreChoice()
{
    CSoftwareConfig& config = *m_pSoftwareConfig;
    REGISTRY_KEYS& keys = config.srMyKeys;
    if (IsDlgButtonChecked(IDC_UTC) == BST_CHECKED) {
        keys.dstEncoded = 0;
        config.SetTzDescToUTC(&keys);
        snprintf(keys.registryTimeZoneKey, sizeof keys.registryTimeZoneKey, "%s", "*N/A*");
        snprintf(keys.sourceTimeZoneDescription, sizeof keys.sourceTimeZoneDescription, "%s", "UTC/GMT");
        return;
    }
    keys.dstEncoded = IsDlgButtonChecked(IDC_DST_ENCODED) == BST_CHECKED ? 1 : 0;
    const TIME_ZONE_ENTRY* pZone = SelectedZone();
    if (pZone == nullptr)
        return;
    snprintf(keys.registryTimeZoneKey, sizeof keys.registryTimeZoneKey, "%s", pZone->keyName);
    snprintf(keys.sourceTimeZoneDescription, sizeof keys.sourceTimeZoneDescription, "%s", pZone->displayName);
    // Copied field by field, as REG_TZI_FORMAT holds only part of what TIME_ZONE_INFORMATION does;
    // the zone names inside sourceTimeZone are not touched here.
    keys.sourceTimeZone.Bias = pZone->rules.Bias;
    keys.sourceTimeZone.StandardBias = pZone->rules.StandardBias;
    keys.sourceTimeZone.DaylightBias = pZone->rules.DaylightBias;
    keys.sourceTimeZone.StandardDate = pZone->rules.StandardDate;
    keys.sourceTimeZone.DaylightDate = pZone->rules.DaylightDate;
}

// Nothing to store here: StoreChoice has already put each choice in the record.
void CSWTcConfig::Leave(int nResult)
{
    Finish(nResult);
}

BEGIN_MESSAGE_MAP(CTcOptions, CDialog)
ON_BN_CLICKED(IDC_PREVIOUS, &CTcOptions::OnPrevious)
END_MESSAGE_MAP()

BOOL CTcOptions::OnInitDialog()
{
    CDialog::OnInitDialog();
    // Any nonzero value shows as checked and is written back as 1.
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
    // Refresh reads this flag when it queries the devices, so it is set first.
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
    // Only Next needs a port; Previous and Cancel close the page with the stored number unchanged.
    if (nResult == WIZARD_NEXT) {
        const WORD wPort = m_comPortList.GetSelectedPort();
        if (m_comPortList.GetCount() > 0 && wPort == 0) {
            MessageBox("No COM port has been selected from the list box", "VYR Zidi Config", MB_OK);
            // Returning before Finish keeps the page open for another try.
            return;
        }
        m_pSoftwareConfig->srMyKeys.pciComPortNumber = wPort;
    }
    Finish(nResult);
}
