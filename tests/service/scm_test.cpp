// The Windows service under the platform's own control manager: installed
// with "-Install" (which hands over to sc.exe), started, running, its event
// source made in the custom log, stopped and removed. Needs the rights of an
// administrator (a fresh Wine prefix has them).
#include <gtest/gtest.h>

#include <string>

#include "scm_helpers.h"
#include "vyr_platform.h"

namespace {

using namespace scm;

const wchar_t kSourceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\VYRPCI Log - Vantrel\\VYRPCI Event - "
                             L"Vantrel";

bool SourceKeyExists()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

TEST(ServiceUnderControlManager, InstallsStartsRunsAndStops)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr) << "error " << GetLastError();
    RemoveService(manager);

    const std::wstring program = ExeFolder() + L"VyrZidiService.exe";
    // "/" for "-" and any letter case, as the command line allows; what
    // follows is the installer's (here its start type), never the service's.
    ASSERT_EQ(RunAndWait(L"\"" + program + L"\" /iNSTALL start= demand"), 0u);

    // A control manager just started (a fresh Wine prefix) may take a moment
    // to show a service that its utility created.
    SC_HANDLE service = nullptr;
    for (int i = 0; i < 50 && !service; ++i) {
        service = OpenServiceW(manager, kServiceName, SERVICE_ALL_ACCESS);
        if (!service)
            Sleep(100);
    }
    ASSERT_NE(service, nullptr) << "error " << GetLastError();
    // The installed path is quoted, so that a folder with blanks cannot name
    // another program.
    BYTE buffer[8192];
    DWORD needed = 0;
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer);
    ASSERT_TRUE(QueryServiceConfigW(service, config, sizeof buffer, &needed)) << GetLastError();
    EXPECT_EQ(std::wstring(config->lpBinaryPathName), L"\"" + program + L"\"");
    EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_DEMAND_START));
    // A second installation finds the service there: the installer's failure.
    EXPECT_NE(RunAndWait(L"\"" + program + L"\" -Install"), 0u);

    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << "error " << GetLastError();
    EXPECT_EQ(WaitForState(service, SERVICE_RUNNING, 30000), static_cast<DWORD>(SERVICE_RUNNING));
    // The host makes its event source in the custom log as it starts.
    const ULONGLONG until = GetTickCount64() + 20000;
    while (!SourceKeyExists() && GetTickCount64() < until)
        Sleep(200);
    EXPECT_TRUE(SourceKeyExists());

    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << "error " << GetLastError();
    EXPECT_EQ(WaitForState(service, SERVICE_STOPPED, 30000), static_cast<DWORD>(SERVICE_STOPPED));

    EXPECT_TRUE(DeleteService(service));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

} // namespace
