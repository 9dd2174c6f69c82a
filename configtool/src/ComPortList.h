// A list box of the computer's COM ports, each line carrying its port
// number; an optional first line stands for no port.
#pragma once

#include "vzafxdlg.h"

#include <string>

class CComPortList : public CListBox {
public:
    // Rebuilds the list; a negative PORT keeps the port of the current
    // selection selected. Answers whether the ports could be enumerated.
    BOOL Refresh(int nPortToSelect);
    // The port number of the selected line, 0 when none is selected.
    WORD GetSelectedPort() const;
    // What a dialog does with WM_DEVICECHANGE for its list, after the
    // default processing: rebuild on a COM port's arrival or removal.
    void OnDeviceChange(UINT nEventType, DWORD_PTR dwData);

    bool m_bShowNone = true;
    bool m_bPresentOnly = true;
    WORD m_wPortToSelect = 0;
    std::string m_strNone = "<None>";

private:
    void AddPort(const char* pszFriendlyName, int nPort);
};
