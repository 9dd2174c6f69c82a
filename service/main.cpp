// VyrZidiService's entry point; everything else is in the vzservice library.
#include "ServiceHost.h"

int wmain(int argc, wchar_t* argv[]);

int wmain(int argc, wchar_t* argv[]) { return VyrServiceMain(argc, argv); }
