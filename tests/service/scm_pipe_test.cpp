// The Windows service under the platform's own control manager answers its
// pipe: installed with "-Install", started, and asked by the Windows build
// of vzstatus as a person would ask it. There is no card here: the service
// still answers the greeting (20), the echo (24) and the firmware version
// (27, zeros), and says that it has not set the clock.
#include <gtest/gtest.h>

#include <string>

#include "scm_helpers.h"
#include "vyr_platform.h"
#include "vzt.h"

namespace {

using namespace scm;

std::string Lines(const vzt::Outcome& o)
{
    std::string all;
    for (const auto& l : o.lines)
        all += l + "\n";
    return all;
}

TEST(ServicePipeUnderControlManager, AnswersVzstatus)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr) << "error " << GetLastError();
    RemoveService(manager);
    ASSERT_EQ(RunAndWait(L"\"" + ExeFolder() + L"VyrZidiService.exe\" -Install"), 0u);
    SC_HANDLE service = nullptr;
    for (int i = 0; i < 50 && !service; ++i) {
        service = OpenServiceW(manager, kServiceName, SERVICE_ALL_ACCESS);
        if (!service)
            Sleep(100);
    }
    ASSERT_NE(service, nullptr) << "error " << GetLastError();
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << "error " << GetLastError();
    EXPECT_EQ(WaitForState(service, SERVICE_RUNNING, 30000), static_cast<DWORD>(SERVICE_RUNNING));

    // The pipe opens once the library's start is over.
    vzt::Outcome ping;
    const ULONGLONG until = GetTickCount64() + 40000;
    do {
        ping = vzt::RunProgram("vzstatus", {"ping", "--json"});
        if (ping.status != 0)
            Sleep(500);
    } while (ping.status != 0 && GetTickCount64() < until);
    EXPECT_EQ(0, ping.status) << Lines(ping);
    ASSERT_EQ(1u, ping.lines.size()) << Lines(ping);
    EXPECT_NE(std::string::npos, ping.lines[0].find("\"pipe\":\"\\\\\\\\.\\\\pipe\\\\VYRSYNC_PIPE\",\"answers\":true"))
        << ping.lines[0];

    const auto firmware = vzt::RunProgram("vzstatus", {"firmware"});
    EXPECT_EQ(0, firmware.status);
    ASSERT_EQ(1u, firmware.lines.size()) << Lines(firmware);
    EXPECT_EQ(0u, firmware.lines[0].find("Card firmware:      0.0.0 (not read")) << firmware.lines[0];

    // Without a card the clock has not been set since the start.
    const auto status = vzt::RunProgram("vzstatus", {"status", "--json"});
    EXPECT_EQ(1, status.status);
    ASSERT_EQ(1u, status.lines.size()) << Lines(status);
    EXPECT_EQ(0u, status.lines[0].find("{\"state\":2,\"state_text\":\"clock not yet set\",\"reason\":5,"))
        << status.lines[0];

    SERVICE_STATUS stopped{};
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &stopped)) << "error " << GetLastError();
    EXPECT_EQ(WaitForState(service, SERVICE_STOPPED, 30000), static_cast<DWORD>(SERVICE_STOPPED));
    // Gone with the service: the next client hears that it is not running.
    const auto after = vzt::RunProgram("vzstatus", {"ping"});
    EXPECT_EQ(1, after.status);
    EXPECT_TRUE(DeleteService(service));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

} // namespace
