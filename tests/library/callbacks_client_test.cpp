// The registration exports as client processes reach them: looked up by
// name in the loaded library, called from the client's main thread, and the
// registration counts that every process sees in the shared block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vzt.h"
#include "client_process.h"

namespace {

class Client : public vzlib::ClientProcess {
public:
    Client() : ClientProcess("libclient", 20000) {}
};

class CallbackClients : public ::testing::Test {
protected:
    vzt::TempRoot root_;
};

const char* const kNotRegistered = "2147483648";

TEST_F(CallbackClients, RegistrationExportsAnswerAsDocumented)
{
    const std::vector<vzlib::Step> steps = {
        // Nothing registered yet.
        {"disable 0x20", kNotRegistered},
        {"clear", "1"},
        // A null function registers nothing.
        {"enable 0x20 0", "0"},
        {"disable 0x20", kNotRegistered},
        {"enable 0x20 1", "32"},
        {"enable 0x02 1", "34"},
        {"enable 0x20 1", "0"},
        {"enable 0x21 1", "0"},
        {"enable 0 1", "34"},
        {"disable 0x01", kNotRegistered},
        {"disable 0x02", "32"},
        {"enable 0x18 1", "56"},
        {"clear", "1"},
        // Clear enhanced took the last bits, and the registration with them.
        {"disable 0x20", kNotRegistered},
        {"enable 0x01 1", "1"},
        {"disable 0x01", "0"},
        {"disable 0x01", kNotRegistered},
    };
    Client client;
    ASSERT_EQ(client.Ask("load"), "ok");
    vzlib::ExpectAnswers(client, steps);
    EXPECT_EQ(client.Exit(), 0);
}

TEST_F(CallbackClients, RegistrationCountsAreSeenByEveryProcess)
{
    Client owner, other;
    ASSERT_EQ(owner.Ask("load"), "ok");
    ASSERT_EQ(other.Ask("load"), "ok");
    ASSERT_EQ(owner.Ask("counts"), "0 0 0 0 0 0");

    struct Step {
        Client* client;
        const char* command;
        const char* answer;
        const char* counts; // 0x20, 0x10, 0x08, 0x01, 0x02, 0x04
    };
    const Step steps[] = {
        {&owner, "enable 0x20 1", "32", "1 0 0 0 0 0"},
        // The other process is not the owner; its registrations count all the same.
        {&other, "enable 0x20 1", "32", "2 0 0 0 0 0"},
        {&other, "enable 0x01 1", "33", "2 0 0 1 0 0"},
        {&other, "enable 0x10 1", "49", "2 1 0 1 0 0"},
        {&owner, "enable 0x04 1", "36", "2 1 0 1 0 1"},
        // Unloading takes the process's registrations off the counts.
        {&other, "unload", "ok", "1 0 0 0 0 1"},
        {&owner, "disable 0x20", "4", "0 0 0 0 0 1"},
        {&owner, "disable 0x04", "0", "0 0 0 0 0 0"},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(s.client->Ask(s.command), s.answer) << s.command;
        EXPECT_EQ(owner.Ask("counts"), s.counts) << s.command;
    }

    // A process that ends with registrations gives its counts back too.
    Client third;
    ASSERT_EQ(third.Ask("load"), "ok");
    ASSERT_EQ(third.Ask("enable 0x02 1"), "2");
    ASSERT_EQ(owner.Ask("counts"), "0 0 0 0 1 0");
    EXPECT_EQ(third.Exit(), 0);
    EXPECT_EQ(owner.Ask("counts"), "0 0 0 0 0 0");

    EXPECT_EQ(owner.Exit(), 0);
    EXPECT_EQ(other.Exit(), 0);
}

} // namespace
