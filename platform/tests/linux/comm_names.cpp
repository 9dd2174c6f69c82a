// COM port names: CreateFile and the comm configuration calls read a name
// by one rule. Linux only: it needs ports linked in a machine root, which
// the Wine build cannot have (its ports are the host's serial devices).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "com_port_names.h"
#include "comm_peer.h"
#include "vyr_platform.h"
#include "vzt.h"

namespace {

using vzt::WirePeer;

// The ports of the fixture: a card on each.
constexpr unsigned kLinked[] = {1, 3, 5, 12, 256};

class CommNamesTest : public ::testing::Test {
protected:
    CommNamesTest()
    {
        for (unsigned n : kLinked)
            peers_[n] = std::make_unique<WirePeer>(n);
    }

    // The linked port that NAME opened (0: none), waiting for its card to
    // see the connection.
    unsigned Opened(const std::string& name)
    {
        std::map<unsigned, int> before;
        for (auto& [n, peer] : peers_)
            before[n] = peer->Connections();
        HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return 0;
        // The open has had its greeting, so the card has counted it.
        unsigned which = ~0u;
        for (auto& [n, peer] : peers_) {
            if (peer->Connections() > before[n])
                which = n;
        }
        CloseHandle(h);
        return which;
    }

    static bool HasDefaultConfig(const std::string& name)
    {
        COMMCONFIG cc{};
        DWORD size = sizeof(cc);
        return GetDefaultCommConfigA(name.c_str(), &cc, &size) != FALSE;
    }

    vzt::TempRoot root_;
    std::map<unsigned, std::unique_ptr<WirePeer>> peers_;
};

TEST_F(CommNamesTest, OpenAndConfigurationReadNamesAlike)
{
    // The table every program's reading of a port name is held to.
    for (const auto& c : vzt::kComPortNames) {
        SCOPED_TRACE(c.name);
        std::string device = std::string("\\\\.\\") + c.name;
        EXPECT_EQ(Opened(device), c.number);
        if (c.number) {
            EXPECT_TRUE(HasDefaultConfig(c.name));
            EXPECT_TRUE(HasDefaultConfig(device));
        } else {
            SetLastError(0);
            EXPECT_FALSE(HasDefaultConfig(c.name));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BADKEY));
        }
    }
}

TEST_F(CommNamesTest, BareNamesAreDevicesFromCom1ToCom9Only)
{
    // Without "\\.\", only the DOS device names COM1 to COM9 are ports;
    // "COM12" is a file of that name (none here), as on Windows.
    struct Case {
        const char* name;
        unsigned port;
    };
    const Case cases[] = {{"COM1", 1}, {"com3", 3}, {"COM5", 5}, {"COM12", 0}, {"COM256", 0}, {"COM05", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_EQ(Opened(c.name), c.port);
        if (!c.port) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        }
    }
}

} // namespace
