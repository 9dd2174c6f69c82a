// The command line that hands the service's registration over to the
// platform's service installer.
#pragma once

#include <string>

#define VYR_SERVICE_NAME L"VyrZidi_x64"
#define VYR_SERVICE_DISPLAY_NAME L"VYR Zidi Time Synchronization"

// ARG as one argument of a command line that CommandLineToArgvW (and the
// C runtime) splits back into ARG; quoted when it must be, or when FORCE.
std::wstring VyrQuoteArgument(const std::wstring& arg, bool force);
// The installer's command line: "create VyrZidi_x64 binPath= ..." with
// SERVICEPATH alone, quoted, inside the value, and each of EXTRA as an
// argument of the installer after the service's own options. The service's
// command line takes no argument: any would mean "not a service".
std::wstring VyrInstallCommandLine(const std::wstring& installer, const std::wstring& servicePath, int extraCount,
                                   wchar_t** extra);
