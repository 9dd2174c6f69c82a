// The dialog framework the system's programs are written against (the MFC
// subset they use). This is its application class, all the card access
// library needs; dialogs, controls and message maps are in vzafxdlg.h.
#pragma once

#include "vyr_platform.h"

class CWinApp;

namespace vzafx {
// The module's one application object, as the framework keeps it.
inline CWinApp* g_pApp = nullptr;
} // namespace vzafx

class CWinApp {
public:
    explicit CWinApp(LPCTSTR lpszAppName = nullptr) : m_pszAppName(lpszAppName) { vzafx::g_pApp = this; }
    virtual ~CWinApp()
    {
        if (vzafx::g_pApp == this)
            vzafx::g_pApp = nullptr;
    }
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    virtual BOOL InitInstance() { return TRUE; }
    virtual int ExitInstance() { return 0; }

    LPCTSTR m_pszAppName;
};

inline CWinApp* AfxGetApp() { return vzafx::g_pApp; }

// A library's load notification hands over to the framework here, which
// initialises the library's application object.
inline BOOL AfxDllAttachApp()
{
    CWinApp* app = AfxGetApp();
    return app ? app->InitInstance() : TRUE;
}
