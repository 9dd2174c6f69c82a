// The library's application object.
#pragma once

#include "vzafx.h"

class CVyrAPIApp : public CWinApp {
public:
    CVyrAPIApp() : CWinApp(nullptr) {}
    BOOL InitInstance() override;
};
