// The program's entry: the application object runs the main dialog.
#include "VYRZidiConfigDlg.h"

int main()
{
    vzafx::SetResources(&kConfigToolResources);
    CVYRZidiConfigApp theApp;
    theApp.InitInstance();
    return theApp.ExitInstance();
}
