// The wizard's NMEA page (which sentences the card sends) and its dialog for
// the NMEA output port and line settings.
#pragma once

#include "Pages.h"

// Edits port, baud rate, parity, data bits and stop bits on its own copy of the record. The caller
// fills m_pSoftwareConfig before DoModal and reads it back only after IDOK; OnOK writes the fields
// just before the dialog closes.
class CNmeaPortSettingsDlg : public CDialogEx {
public:
    CNmeaPortSettingsDlg(CWnd* pParent = nullptr) : CDialogEx(IDD_NMEA_PORT_SETTINGS, pParent) {}

    std::unique_ptr<CSoftwareConfig> m_pSoftwareConfig{new CSoftwareConfig};
    // Attached to its control by DoDataExchange, so it can be filled only once the base
    // OnInitDialog has run.
    CComPortList m_comPortList;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnPresentOnly();
    BOOL OnDeviceChange(UINT nEventType, DWORD_PTR dwData);
    void OnRadio(int nID);
    void OnBaud4800() { OnRadio(IDC_BAUD_4800); }
    void OnBaud9600() { OnRadio(IDC_BAUD_9600); }
    void OnBaud19200() { OnRadio(IDC_BAUD_19200); }
    void OnBaud38400() { OnRadio(IDC_BAUD_38400); }
    void OnBaud57600() { OnRadio(IDC_BAUD_57600); }
    void OnBaud115200() { OnRadio(IDC_BAUD_115200); }
    void OnParityNone() { OnRadio(IDC_PARITY_NONE); }
    void OnParityOdd() { OnRadio(IDC_PARITY_ODD); }
    void OnParityEven() { OnRadio(IDC_PARITY_EVEN); }
    void OnDataBits7() { OnRadio(IDC_DATA_BITS_7); }
    void OnDataBits8() { OnRadio(IDC_DATA_BITS_8); }
    void OnStopBits1() { OnRadio(IDC_STOP_BITS_1); }
    void OnStopBits2() { OnRadio(IDC_STOP_BITS_2); }
    DECLARE_MESSAGE_MAP()
};

class CNmeaConfigurationDlg : public CDialogEx {
    // The macro, which Pages.h defines, supplies the record, the result and the leaving methods,
    // and ends under protected, hence the public that follows.
    VZ_WIZARD_PAGE_MEMBERS
public:
    CNmeaConfigurationDlg(CWnd* pParent = nullptr) : CDialogEx(IDD_NMEA_CONFIG, pParent) {}

protected:
    BOOL OnInitDialog() override;
    // Expects the box's new check state to be in place already, and adds or removes its bit to
    // match.
    void OnSentence(int nID);
    void OnZda() { OnSentence(IDC_NMEA_ZDA); }
    void OnGsv() { OnSentence(IDC_NMEA_GSV); }
    void OnGga() { OnSentence(IDC_NMEA_GGA); }
    void OnGll() { OnSentence(IDC_NMEA_GLL); }
    void OnGsa() { OnSentence(IDC_NMEA_GSA); }
    void OnRmc() { OnSentence(IDC_NMEA_RMC); }
    void OnVtg() { OnSentence(IDC_NMEA_VTG); }
    void OnGst() { OnSentence(IDC_NMEA_GST); }
    void OnPortSettings();
    DECLARE_MESSAGE_MAP()
};
