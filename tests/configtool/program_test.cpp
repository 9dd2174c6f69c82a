// The program as an administrator starts it (Linux): its options, and what
// it does when no desktop can show its windows.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "vzt.h"

namespace {

std::string Contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program with ARGS under ENV (a shell prefix of assignments and
// env options), in a fresh machine root.
Outcome RunProgram(const vzt::TempRoot& root, const std::string& env, const std::string& args)
{
    const std::string out = root.Path() + "/out.txt";
    const std::string err = root.Path() + "/err.txt";
    const std::string command = "env " + env + " '" VZ_CONFIG_PROGRAM "' " + args + " >'" + out + "' 2>'" + err + "'";
    Outcome run;
    const int raw = std::system(command.c_str());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = Contents(out);
    run.err = Contents(err);
    return run;
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// No window may open in these runs.
const char kNoDisplay[] = "-u DISPLAY -u WAYLAND_DISPLAY";

TEST(ConfigProgram, HelpDescribesWhatAUserUsesAndNoTestSwitches)
{
    vzt::TempRoot root;
    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        const Outcome run = RunProgram(root, kNoDisplay, option);
        EXPECT_EQ(0, run.status);
        EXPECT_EQ("", run.err);
        EXPECT_EQ(0u, run.out.rfind("Usage: VYR Zidi Config [--help]\n", 0)) << run.out;
        for (const char* part : {"Apply stores the", "administrator rights", "pkexec", "-h, --help"})
            EXPECT_TRUE(Has(run.out, part)) << part << " in " << run.out;
        for (const char* part : {"VZAFX_BACKEND", "VYRZIDI_ROOT", "headless"})
            EXPECT_FALSE(Has(run.out, part)) << part << " in " << run.out;
    }
}

// Refused before anything else, even with a desktop that would show the
// window: a mistyped option must not open it.
TEST(ConfigProgram, UnknownArgumentsAreRefusedWithTheUsageAndStatus2)
{
    vzt::TempRoot root;
    for (const char* args : {"--headless", "-x", "--help=yes", "extra"}) {
        SCOPED_TRACE(args);
        const Outcome run = RunProgram(root, "VZAFX_BACKEND=headless", args);
        EXPECT_EQ(2, run.status);
        EXPECT_EQ("", run.out);
        EXPECT_EQ(0u, run.err.rfind(std::string("VYR Zidi Config: unknown option \"") + args + "\"\n", 0)) << run.err;
        EXPECT_TRUE(Has(run.err, "Usage: VYR Zidi Config [--help]")) << run.err;
    }
}

// Started from a menu, standard error is seen by no one: the refusal is
// also handed to the desktop's notifications (here a stand-in notify-send
// that writes down what it was given).
TEST(ConfigProgram, WithoutADisplayTheRefusalAlsoGoesToADesktopNotification)
{
    vzt::TempRoot root;
    const std::string bin = root.Path() + "/bin";
    const std::string record = root.Path() + "/notified.txt";
    ASSERT_EQ(0, mkdir(bin.c_str(), 0755));
    {
        std::ofstream script(bin + "/notify-send");
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record << "'\n"
               << "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\" >> '" << record << "'\n";
    }
    ASSERT_EQ(0, chmod((bin + "/notify-send").c_str(), 0755));
    const Outcome run = RunProgram(root,
                                   std::string(kNoDisplay) + " -u VZAFX_BACKEND PATH='" + bin +
                                       ":/usr/bin:/bin' DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/test-bus",
                                   "");
    EXPECT_EQ(1, run.status);
    EXPECT_TRUE(Has(run.err, "VYR Zidi Config: no desktop to show the windows on")) << run.err;
    const std::string notified = Contents(record);
    EXPECT_TRUE(Has(notified, "VYR Zidi Config cannot open its window\n")) << notified;
    EXPECT_TRUE(Has(notified, "no desktop to show the windows on")) << notified;
    EXPECT_TRUE(Has(notified, "unix:path=/tmp/test-bus\n")) << "the user's own bus: " << notified;
}

} // namespace
