// sc as its users run it: the whole round trip on a machine root, the exact
// form the service's "-Install" hands over (through CreateProcessW, from the
// system directory), and the systemd unit it would install.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "vyr_platform.h"
#include "vz/cmdline.h"
#include "vzt.h"

namespace {

namespace fs = std::filesystem;

// Puts a line break after each line, the last one too, so a test can search for text that ends
// with "\n" or runs over several lines.
std::string Joined(const vzt::Outcome& outcome)
{
    std::string text;
    for (const auto& line : outcome.lines)
        text += line + "\n";
    return text;
}

// Plain substring search over the joined output; a leading or trailing "\n" in the text pins it to
// a line's start or end.
bool Has(const vzt::Outcome& outcome, const std::string& text)
{
    return Joined(outcome).find(text) != std::string::npos;
}

class ScTest : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so the root still exists and sc can find
    // its services. A failed assertion may leave a service process behind, and this ends it.
    void TearDown() override
    {
        // Whatever still runs from this root is stopped.
        for (const char* name : {"VzScSvc", "VyrZidi_x64"}) {
            vzt::Outcome q = vzt::RunProgram("sc", {"query", name});
            for (const auto& line : q.lines) {
                auto pos = line.find("PID                : ");
                if (pos != std::string::npos) {
                    // 21 is the length of the label searched for: 19 columns, then a colon and a
                    // blank. It must change together with PrintStatus.
                    int pid = std::atoi(line.c_str() + pos + 21);
                    // A stopped service shows 0, and kill with 0 would signal the test's own
                    // process group.
                    if (pid > 0)
                        kill(pid, SIGKILL);
                }
            }
        }
    }

    // Reads a file of the service's record directly from the root. A file that cannot be opened
    // gives an empty string, which LogHas uses to keep waiting.
    std::string RecordFile(const std::string& name, const std::string& file) const
    {
        std::ifstream in(root.Path() + "/var/lib/vyrzidi/services/" + name + "/" + file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The service writes its log in its own time, so the file is read again every 20 ms for up to
    // 20 seconds. The line breaks added on both sides make only a whole line match: "arg 1" does
    // not match "arg 10", and a line still lacking its end does not count yet.
    bool LogHas(const std::string& name, const std::string& line) const
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            if (("\n" + RecordFile(name, "output.log")).find("\n" + line + "\n") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

    // Made before each test body and removed after TearDown, so every test starts with a root of
    // its own.
    vzt::TempRoot root;
};

TEST_F(ScTest, CreateQueryStartStopDelete)
{
    std::string child = vzt::ProgramPath("service_child");
    // The quotes are part of binPath's value, so the program's path stays one word even if the
    // build directory contains blanks.
    vzt::Outcome out = vzt::RunProgram("sc", {"create", "VzScSvc", "binPath=", "\"" + child + "\" normal 3",
                                              "start=", "demand", "DisplayName=", "Sc test"});
    EXPECT_EQ(0, out.status);
    EXPECT_TRUE(Has(out, "[SC] CreateService SUCCESS"));

    out = vzt::RunProgram("sc", {"query", "VzScSvc"});
    EXPECT_EQ(0, out.status);
    EXPECT_TRUE(Has(out, "SERVICE_NAME: VzScSvc"));
    EXPECT_TRUE(Has(out, "STATE              : 1  STOPPED"));

    out = vzt::RunProgram("sc", {"start", "VzScSvc"});
    EXPECT_EQ(0, out.status) << Joined(out);
    EXPECT_TRUE(Has(out, "STATE              : 4  RUNNING"));
    EXPECT_TRUE(Has(out, "(STOPPABLE, PAUSABLE, IGNORES_SHUTDOWN)"));
    // The trailing line break matters: the test asks that the process ID is not exactly 0.
    EXPECT_FALSE(Has(out, "PID                : 0\n"));

    out = vzt::RunProgram("sc", {"start", "VzScSvc"});
    // A process's exit status keeps 8 bits, so 1056 arrives as 32. The full number is checked in
    // the printed text instead.
    EXPECT_EQ(ERROR_SERVICE_ALREADY_RUNNING & 0xFF, out.status);
    EXPECT_TRUE(Has(out, "[SC] StartService FAILED 1056:"));

    out = vzt::RunProgram("sc", {"stop", "VzScSvc"});
    EXPECT_EQ(0, out.status);
    EXPECT_TRUE(Has(out, "STATE              : 3  STOP_PENDING"));
    // Stop returns while the service is still ending, as STOP_PENDING above shows, so the state is
    // asked for until it is STOPPED or 20 seconds have passed.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        out = vzt::RunProgram("sc", {"queryex", "VzScSvc"});
    } while (!Has(out, "1  STOPPED") && std::chrono::steady_clock::now() < until);
    EXPECT_TRUE(Has(out, "WIN32_EXIT_CODE    : 3  (0x3)"));

    out = vzt::RunProgram("sc", {"delete", "VzScSvc"});
    EXPECT_EQ(0, out.status);
    EXPECT_TRUE(Has(out, "[SC] DeleteService SUCCESS"));
    out = vzt::RunProgram("sc", {"query", "VzScSvc"});
    // 1060 arrives as 36, cut to 8 bits like the code above.
    EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST & 0xFF, out.status);
    EXPECT_TRUE(Has(out, "[SC] OpenService FAILED 1060:"));
    EXPECT_TRUE(Has(out, "The specified service does not exist as an installed service."));
}

TEST_F(ScTest, BadFormsAreRefused)
{
    // Each case leaves sc by a different check: the missing binPath, the option name without '='
    // at its end, the unknown start value, the unknown command and the missing name.
    const std::vector<std::vector<std::string>> cases = {
        {"create", "X"},                                  // no binPath
        {"create", "X", "binPath=/bin/true"},             // value joined to the name
        {"create", "X", "binPath=", "/bin/true", "start=", "sometimes"},
        {"frobnicate", "X"},
        {"stop"},
    };
    for (const auto& args : cases) {
        vzt::Outcome out = vzt::RunProgram("sc", args);
        // 87 fits in 8 bits, so no mask is needed here.
        EXPECT_EQ(ERROR_INVALID_PARAMETER, out.status) << args[0];
    }
    EXPECT_EQ(0, vzt::RunProgram("sc", {"--help"}).status);
}

// The command line the service's "-Install" builds, run as it runs it: the
// program's full path quoted inside binPath's value, its arguments after it.
TEST_F(ScTest, InstallFormFromTheSystemDirectoryRunsExactlyThatProgram)
{
    // The blanks in both directory names are the point: with the quotes lost anywhere on the way,
    // the path would fall apart into several words.
    fs::path dir = fs::path(root.Path()) / "Program Files" / "Vantrel VyrZidi";
    fs::create_directories(dir);
    fs::path program = dir / "VyrZidiService";
    // A link gives the test program the installed name and path; the checks below expect this
    // path, not the link's target.
    fs::create_symlink(vzt::ProgramPath("service_child"), program);

    wchar_t system[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
    // Two levels of quoting: each \" here turns into a plain quote when sc's own command line is
    // split, so binPath's value arrives as "PATH" normal 0 "two words".
    std::wstring inner = L"\\\"" + std::wstring(program.wstring()) + L"\\\" normal 0 \\\"two words\\\"";
    std::wstring line = L"\"" + std::wstring(system) + L"\\sc.exe\" create VyrZidi_x64 binPath= \"" + inner +
                        L"\" start= auto DisplayName= \"VYR Zidi Service\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // line.data() is passed because CreateProcessW takes a writable command line; a literal or
    // c_str() would not do.
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        << GetLastError();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 20000));
    // Starts as a failure, so that an exit code that could not be read does not pass for success.
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(0u, code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);

    std::string config = RecordFile("VyrZidi_x64", "config");
    // The four arguments must follow each other directly in the record, which shows that the path
    // and "two words" each stayed one word.
    EXPECT_NE(std::string::npos, config.find("Arg=" + program.string() + "\nArg=normal\nArg=0\nArg=two words\n"))
        << config;
    EXPECT_NE(std::string::npos, config.find("DisplayName=VYR Zidi Service\n"));
    // 2 is SERVICE_AUTO_START, from start= auto.
    EXPECT_NE(std::string::npos, config.find("StartType=2\n"));

    vzt::Outcome out = vzt::RunProgram("sc", {"start", "VyrZidi_x64"});
    EXPECT_EQ(0, out.status) << Joined(out);
    // Argument 0 must be the path given in binPath, blanks included; LogHas waits for the service
    // to write it.
    EXPECT_TRUE(LogHas("VyrZidi_x64", "arg 0 " + program.string()));
    EXPECT_TRUE(LogHas("VyrZidi_x64", "arg 3 two words"));
}

TEST_F(ScTest, UnitKeepsEveryArgumentOneWord)
{
    // Without C++'s escapes the words after the program are 50% $HOME \"q\" a\b: one for each sign
    // that UnitWord has to escape. The backslash in a\b stands before no quote, so the Windows
    // rules keep it.
    vzt::Outcome out = vzt::RunProgram(
        "sc", {"unit", "VyrZidi_x64", "binPath=", "\"/opt/my dir/VyrZidiService\" 50% $HOME \\\"q\\\" a\\b",
               "DisplayName=", "VYR 100% Zidi"});
    ASSERT_EQ(0, out.status);
    EXPECT_TRUE(Has(out, "\nExecStart=\"/opt/my dir/VyrZidiService\" \"50%%\" \"$$HOME\" \"\\\"q\\\"\" \"a\\\\b\"\n"))
        << Joined(out);
    EXPECT_TRUE(Has(out, "\nDescription=VYR 100%% Zidi\n"));
    EXPECT_TRUE(Has(out, "\nUser=vyrzidi\n"));
    EXPECT_TRUE(Has(out, "\nAmbientCapabilities=CAP_SYS_TIME CAP_SYS_NICE\n"));
    EXPECT_TRUE(Has(out, "\nCapabilityBoundingSet=CAP_SYS_TIME CAP_SYS_NICE\n"));
    EXPECT_TRUE(Has(out, "\nConflicts=systemd-timesyncd.service chrony.service ntp.service ntpsec.service "
                         "openntpd.service\n"));
    EXPECT_TRUE(Has(out, "\nRestart=on-failure\n"));
    // A relative program cannot be a unit's.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, vzt::RunProgram("sc", {"unit", "X", "binPath=", "VyrZidiService"}).status);
}

} // namespace
