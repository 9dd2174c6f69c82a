/*
 * Runs the wizard page that picks NMEA sentences and the dialog it opens for the output port and
 * line settings. Sentence clicks go straight into the page's configuration record as bits, while
 * the port dialog works on a copy of the whole record that comes back only on OK. The small
 * templates at the top turn stored values into checked radios and back, with a default where
 * nothing matches. Leave makes a last check of the line settings before Finish closes the page.
 */
#include "NmeaConfigurationDlg.h"

namespace {

// The sentence boxes, by bit of "Nmea Messages Bit Map".
const int kSentenceBoxes[8] = {IDC_NMEA_ZDA, IDC_NMEA_GSV, IDC_NMEA_GGA, IDC_NMEA_GLL,
                               IDC_NMEA_GSA, IDC_NMEA_RMC, IDC_NMEA_VTG, IDC_NMEA_GST};

// Pairs a radio button's id with the number stored in the configuration, so one table serves
// showing, clicking and reading.
struct Radio {
    int nID;
    DWORD dwValue;
};

// Each group in the order its value is read back: the first checked wins.
const Radio kBaud[] = {{IDC_BAUD_4800, 4800},   {IDC_BAUD_9600, 9600},   {IDC_BAUD_19200, 19200},
                       {IDC_BAUD_38400, 38400}, {IDC_BAUD_57600, 57600}, {IDC_BAUD_115200, 115200}};
const Radio kParity[] = {{IDC_PARITY_NONE, 0}, {IDC_PARITY_ODD, 1}, {IDC_PARITY_EVEN, 2}};
const Radio kDataBits[] = {{IDC_DATA_BITS_7, 7}, {IDC_DATA_BITS_8, 8}};
const Radio kStopBits[] = {{IDC_STOP_BITS_1, 1}, {IDC_STOP_BITS_2, 2}};

// Checks NID and clears the rest of its group, or touches nothing and answers false when the id
// belongs elsewhere. OnRadio relies on that answer to try one group after another.
template <size_t N> bool CheckInGroup(CDialog& dlg, const Radio (&group)[N], int nID)
{
    bool found = false;
    for (const Radio& r : group)
        found = found || r.nID == nID;
    if (found)
        for (const Radio& r : group)
            dlg.CheckDlgButton(r.nID, r.nID == nID ? BST_CHECKED : BST_UNCHECKED);
    return found;
}

template <size_t N> DWORD CheckedValue(const CDialog& dlg, const Radio (&group)[N], DWORD dwNone)
{
    for (const Radio& r : group)
        if (dlg.IsDlgButtonChecked(r.nID) == BST_CHECKED)
            return r.dwValue;
    return dwNone;
}

// Shows VALUE's radio, or DEFAULTID's when the group has none for it.
template <size_t N> void ShowValue(CDialog& dlg, const Radio (&group)[N], DWORD dwValue, int nDefaultID)
{
    int nID = nDefaultID;
    for (const Radio& r : group)
        if (r.dwValue == dwValue)
            nID = r.nID;
    CheckInGroup(dlg, group, nID);
}

// Counts only the low eight bits, the ones that have a box: 0x1F gives 5 and 0x100 gives 0.
int CountSentences(DWORD dwBitMap)
{
    int n = 0;
    for (int bit = 0; bit < 8; ++bit)
        n += (dwBitMap >> bit) & 1;
    return n;
}

} // namespace

BEGIN_MESSAGE_MAP(CNmeaPortSettingsDlg, CDialogEx)
ON_BN_CLICKED(IDC_NMEA_PRESENT_ONLY, &CNmeaPortSettingsDlg::OnPresentOnly)
ON_BN_CLICKED(IDC_BAUD_4800, &CNmeaPortSettingsDlg::OnBaud4800)
ON_BN_CLICKED(IDC_BAUD_9600, &CNmeaPortSettingsDlg::OnBaud9600)
ON_BN_CLICKED(IDC_BAUD_19200, &CNmeaPortSettingsDlg::OnBaud19200)
ON_BN_CLICKED(IDC_BAUD_38400, &CNmeaPortSettingsDlg::OnBaud38400)
ON_BN_CLICKED(IDC_BAUD_57600, &CNmeaPortSettingsDlg::OnBaud57600)
ON_BN_CLICKED(IDC_BAUD_115200, &CNmeaPortSettingsDlg::OnBaud115200)
ON_BN_CLICKED(IDC_PARITY_NONE, &CNmeaPortSettingsDlg::OnParityNone)
ON_BN_CLICKED(IDC_PARITY_ODD, &CNmeaPortSettingsDlg::OnParityOdd)
ON_BN_CLICKED(IDC_PARITY_EVEN, &CNmeaPortSettingsDlg::OnParityEven)
ON_BN_CLICKED(IDC_DATA_BITS_7, &CNmeaPortSettingsDlg::OnDataBits7)
ON_BN_CLICKED(IDC_DATA_BITS_8, &CNmeaPortSettingsDlg::OnDataBits8)
ON_BN_CLICKED(IDC_STOP_BITS_1, &CNmeaPortSettingsDlg::OnStopBits1)
ON_BN_CLICKED(IDC_STOP_BITS_2, &CNmeaPortSettingsDlg::OnStopBits2)
ON_WM_DEVICECHANGE()
END_MESSAGE_MAP()

void CNmeaPortSettingsDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialogEx::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_NMEA_PORT_LIST, m_comPortList);
}

BOOL CNmeaPortSettingsDlg::OnInitDialog()
{
    CDialogEx::OnInitDialog();
    const REGISTRY_KEYS& keys = m_pSoftwareConfig->srMyKeys;
    // The mask keeps the argument between 0 and 65535, because Refresh takes a negative number as
    // a request to keep the current selection. The base call above must come first, since it
    // attaches the list to its control.
    m_comPortList.Refresh(static_cast<int>(keys.nmeaComPortNumber & 0xFFFF));
    CheckDlgButton(IDC_NMEA_PRESENT_ONLY, BST_CHECKED);
    ShowValue(*this, kBaud, keys.nmeaBaudRate, IDC_BAUD_9600);
    ShowValue(*this, kParity, keys.nmeaParity == 1 || keys.nmeaParity == 2 ? keys.nmeaParity : 0, IDC_PARITY_NONE);
    ShowValue(*this, kDataBits, keys.nmeaDataBits, IDC_DATA_BITS_8);
    ShowValue(*this, kStopBits, keys.nmeaStopBits, IDC_STOP_BITS_1);
    return TRUE;
}

// The ids of the groups are not in runs, so each group is kept to one
// choice here rather than by id ranges.
void CNmeaPortSettingsDlg::OnRadio(int nID)
{
    // The first group that knows the id ends the chain, so the choices in the other groups stay as
    // they are.
    if (!CheckInGroup(*this, kBaud, nID) && !CheckInGroup(*this, kParity, nID) && !CheckInGroup(*this, kDataBits, nID))
        CheckInGroup(*this, kStopBits, nID);
}

void CNmeaPortSettingsDlg::OnPresentOnly()
{
    m_comPortList.m_bPresentOnly = IsDlgButtonChecked(IDC_NMEA_PRESENT_ONLY) == BST_CHECKED;
    m_comPortList.Refresh(-1);
}

BOOL CNmeaPortSettingsDlg::OnDeviceChange(UINT nEventType, DWORD_PTR dwData)
{
    const BOOL bResult = CDialogEx::OnDeviceChange(nEventType, dwData);
    m_comPortList.OnDeviceChange(nEventType, dwData);
    return bResult;
}

void CNmeaPortSettingsDlg::OnOK()
{
    const WORD wPort = m_comPortList.GetSelectedPort();
    // Port 0 stands for both no selection and the no-port line, and either keeps the dialog open.
    // An empty list is let through with port 0, as there is nothing to pick.
    if (m_comPortList.GetCount() > 0 && wPort == 0) {
        MessageBox("No COM port has been selected from the list box", "VYR Zidi Config", MB_OK);
        return;
    }
    REGISTRY_KEYS& keys = m_pSoftwareConfig->srMyKeys;
    keys.nmeaComPortNumber = wPort;
    keys.nmeaBaudRate = CheckedValue(*this, kBaud, 9600);
    keys.nmeaParity = CheckedValue(*this, kParity, 0);
    keys.nmeaDataBits = IsDlgButtonChecked(IDC_DATA_BITS_7) == BST_CHECKED ? 7 : 8;
    keys.nmeaStopBits = CheckedValue(*this, kStopBits, 1);
    CDialogEx::OnOK();
}

BEGIN_MESSAGE_MAP(CNmeaConfigurationDlg, CDialogEx)
ON_BN_CLICKED(IDC_PREVIOUS, &CNmeaConfigurationDlg::OnPrevious)
ON_BN_CLICKED(IDC_NMEA_ZDA, &CNmeaConfigurationDlg::OnZda)
ON_BN_CLICKED(IDC_NMEA_GSV, &CNmeaConfigurationDlg::OnGsv)
ON_BN_CLICKED(IDC_NMEA_GGA, &CNmeaConfigurationDlg::OnGga)
ON_BN_CLICKED(IDC_NMEA_GLL, &CNmeaConfigurationDlg::OnGll)
ON_BN_CLICKED(IDC_NMEA_GSA, &CNmeaConfigurationDlg::OnGsa)
ON_BN_CLICKED(IDC_NMEA_RMC, &CNmeaConfigurationDlg::OnRmc)
ON_BN_CLICKED(IDC_NMEA_VTG, &CNmeaConfigurationDlg::OnVtg)
ON_BN_CLICKED(IDC_NMEA_GST, &CNmeaConfigurationDlg::OnGst)
ON_BN_CLICKED(IDC_NMEA_PORT_SETTINGS, &CNmeaConfigurationDlg::OnPortSettings)
END_MESSAGE_MAP()

BOOL CNmeaConfigurationDlg::OnInitDialog()
{
    CDialogEx::OnInitDialog();
    // Bit 0 is the first box: a map of 0x05 checks ZDA and GGA.
    for (int bit = 0; bit < 8; ++bit)
        CheckDlgButton(kSentenceBoxes[bit],
                       (m_pSoftwareConfig->srMyKeys.nmeaMessagesBitMap >> bit) & 1 ? BST_CHECKED : BST_UNCHECKED);
    return TRUE;
}

void CNmeaConfigurationDlg::OnSentence(int nID)
{
    int bit = 0;
    // A box's place in the table is its bit number, so GGA at index 2 gets mask 4; an id not in
    // the table ends at 8 and changes nothing.
    while (bit < 8 && kSentenceBoxes[bit] != nID)
        ++bit;
    if (bit == 8)
        return;
    DWORD& bitMap = m_pSoftwareConfig->srMyKeys.nmeaMessagesBitMap;
    const DWORD mask = 1u << bit;
    if (IsDlgButtonChecked(nID) != BST_CHECKED) {
        bitMap &= ~mask;
        return;
    }
    // Set before counting, so the new sentence is included: 0x0F plus GSA makes 0x1F, five
    // sentences, and the question appears. Answering No takes the bit and the check mark back
    // together, which keeps screen and record alike.
    bitMap |= mask;
    if (CountSentences(bitMap) > 4 &&
        MessageBox("Selecting more than four NMEA messages may cause improper system behavior including, but not "
                   "limited to, loss of lock, system time inaccuracies, or missing NMEA messages in the output. If "
                   "you are using the virtual COM port on the VYRPCI card increasing the baud rate will help the "
                   "system to run normally. Keep this selection?",
                   "Too Many NMEA Messages selected", MB_YESNO) == IDNO) {
        bitMap &= ~mask;
        CheckDlgButton(nID, BST_UNCHECKED);
    }
}

void CNmeaConfigurationDlg::OnPortSettings()
{
    CNmeaPortSettingsDlg dlg(this);
    // The dialog is built with its own configuration object, so it must be handed the current
    // record before it opens; on Cancel its edits go away with it.
    dlg.m_pSoftwareConfig->srMyKeys = m_pSoftwareConfig->srMyKeys;
    if (dlg.DoModal() == IDOK)
        m_pSoftwareConfig->srMyKeys = dlg.m_pSoftwareConfig->srMyKeys;
}

// The card's own port carries NMEA only at 8 data bits, no parity and one
// stop bit; Next and Previous put those back and say so.
void CNmeaConfigurationDlg::Leave(int nResult)
{
    REGISTRY_KEYS& keys = m_pSoftwareConfig->srMyKeys;
    if (nResult != WIZARD_CANCEL && keys.pciComPortNumber != 0 && keys.nmeaComPortNumber == keys.pciComPortNumber - 1 &&
        (keys.nmeaDataBits != 8 || keys.nmeaParity != 0 || keys.nmeaStopBits != 1)) {
        // Reached only if one of the three differs, so the message never appears without a change.
        // The baud rate stays as chosen, and the record is reset before Finish closes the page.
        keys.nmeaDataBits = 8;
        keys.nmeaParity = 0;
        keys.nmeaStopBits = 1;
        MessageBox("When the COM port on the VYRPCI card is selected for NMEA messages only the baud rate can be "
                   "changed. The number of data bits, parity, and stop bits must remain their default values "
                   "(8,N,1). They have been set back to their defaults.",
                   "Port Settings Invalid", MB_OK | MB_ICONERROR);
    }
    Finish(nResult);
}
