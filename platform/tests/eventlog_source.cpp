// The event log API as the service calls it: registering a source, writing
// entries of every type, and deregistering.
#include <vector>

#include "kernel_helpers.h"

namespace {

using EventLogTest = kt::KernelTest;

TEST_F(EventLogTest, AnUnregisteredSourceStillGetsAHandleThatWritesEveryType)
{
    // No registry key names this source: it belongs to "Application".
    HANDLE source = RegisterEventSourceW(nullptr, L"VyrZidi Conformance Probe");
    ASSERT_NE(nullptr, source);
    const WORD types[] = {EVENTLOG_SUCCESS,      EVENTLOG_ERROR_TYPE,    EVENTLOG_WARNING_TYPE,
                          EVENTLOG_INFORMATION_TYPE, EVENTLOG_AUDIT_SUCCESS, EVENTLOG_AUDIT_FAILURE};
    LPCWSTR three[] = {L"first", L"second", L"third"};
    for (WORD type : types) {
        SCOPED_TRACE(type);
        EXPECT_TRUE(ReportEventW(source, type, 0, 1000, nullptr, 0, 0, nullptr, nullptr));
        EXPECT_TRUE(ReportEventW(source, type, 0, 1000, nullptr, 1, 0, three, nullptr));
        EXPECT_TRUE(ReportEventW(source, type, 0, 1000, nullptr, 3, 0, three, nullptr));
    }
    // Qualifier bits above the shown ID, a category, raw data.
    BYTE data[] = {1, 2, 3};
    EXPECT_TRUE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 2, 0x40001388u, nullptr, 1, sizeof(data), three, data));
    EXPECT_TRUE(DeregisterEventSource(source));
}

TEST_F(EventLogTest, NarrowFunctionsWriteToo)
{
    HANDLE source = RegisterEventSourceA(nullptr, "VyrZidi Conformance Probe");
    ASSERT_NE(nullptr, source);
    LPCSTR strings[] = {"narrow", "text"};
    EXPECT_TRUE(ReportEventA(source, EVENTLOG_WARNING_TYPE, 0, 1004, nullptr, 2, 0, strings, nullptr));
    EXPECT_TRUE(DeregisterEventSource(source));
}

TEST_F(EventLogTest, ADeregisteredHandleIsRefused)
{
    // Wine keeps no state per source: it accepts any handle.
    if (kt::UnderWine())
        GTEST_SKIP() << "Wine's event log accepts every handle";
    HANDLE source = RegisterEventSourceW(nullptr, L"VyrZidi Conformance Probe");
    ASSERT_NE(nullptr, source);
    ASSERT_TRUE(DeregisterEventSource(source));
    LPCWSTR strings[] = {L"late"};
    SetLastError(0);
    EXPECT_FALSE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1000, nullptr, 1, 0, strings, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_FALSE(DeregisterEventSource(source));
}

} // namespace
