// The service as the control manager runs it: installed with "-Install",
// started and stopped through sc on a root's service records, its entries
// in the root's event log and its message box answered as an operator
// answers it. The service's folder is made by the test: a copy of the
// program, with or without the stand-in library beside it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service_fixture.h"
#include "vz/operator.h"
#include "vzt.h"

namespace {

namespace fs = std::filesystem;
using namespace svct;

// Programs of the build, one folder up from this test's.
std::string BuildBin()
{
    return fs::path(vzt::ExeDir()).parent_path().string();
}

struct RunResult {
    int status = -1;
    std::vector<std::string> lines;
};

RunResult RunAt(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env = {})
{
    RunResult run;
    vzt::Child child(program, args, env);
    if (!child.Started())
        return run;
    std::string line;
    while (child.ReadLine(line, 60000))
        run.lines.push_back(line);
    run.status = child.Wait(60000);
    return run;
}

class ServiceProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.KeepOperatorMessagesInside();
        ProvisionClock(0, 0);
        ASSERT_TRUE(vz::simclock::Hold(false));
        folder = fs::path(root.Path()) / "Program Files" / "Vyr Zidi";
        fs::create_directories(folder);
        fs::copy_file(fs::path(BuildBin()) / "VyrZidiService", folder / "VyrZidiService");
        // The platform layer and its installer utility beside the program,
        // as they are installed together.
        for (const char* name : {"libvzplatform.so", "sc"})
            fs::create_symlink(fs::path(BuildBin()) / name, folder / name);
    }

    void TearDown() override { RunAt(Sc(), {"stop", "VyrZidi_x64"}); }

    std::string Sc() const { return (folder / "sc").string(); }
    std::string Service() const { return (folder / "VyrZidiService").string(); }

    // Answers the first box with CAPTION that appears within SECONDS; its
    // text and type into TEXT and TYPE.
    static bool AnswerBox(const std::string& caption, std::string& text, int seconds, unsigned* type = nullptr)
    {
        vz::PendingBox box;
        if (!WaitForBox(caption, box, seconds))
            return false;
        text = box.text;
        if (type)
            *type = box.type;
        return vz::AnswerMessageBox(box.id, "ok") == vz::AnswerStatus::Answered;
    }

    static bool WaitForBox(const std::string& caption, vz::PendingBox& found, int seconds)
    {
        for (int i = 0; i < seconds * 10; ++i) {
            for (const vz::PendingBox& box : vz::ListPendingBoxes()) {
                if (box.caption == caption) {
                    found = box;
                    return true;
                }
            }
            Sleep(100);
        }
        return false;
    }

    // The lines of "sc query" that name the state and the exit codes, once
    // the state is STATE or SECONDS have passed.
    std::vector<std::string> WaitForState(const std::string& state, int seconds)
    {
        std::vector<std::string> lines;
        for (int i = 0; i < seconds * 10; ++i) {
            lines = RunAt(Sc(), {"query", "VyrZidi_x64"}).lines;
            for (const std::string& line : lines)
                if (line.find("STATE") != std::string::npos && line.find(state) != std::string::npos)
                    return lines;
            Sleep(100);
        }
        return lines;
    }

    static bool HasLine(const std::vector<std::string>& lines, const std::string& key, const std::string& value)
    {
        for (const std::string& line : lines)
            if (line.find(key) != std::string::npos && line.find(value) != std::string::npos)
                return true;
        return false;
    }

    // The process that serves the service now (from "sc query"), or 0.
    long ServicePid()
    {
        for (const std::string& line : RunAt(Sc(), {"query", "VyrZidi_x64"}).lines) {
            const size_t colon = line.find(':');
            if (line.find("PID") != std::string::npos && colon != std::string::npos)
                return std::strtol(line.c_str() + colon + 1, nullptr, 10);
        }
        return 0;
    }

    // Whether process PID has ended (or is a zombie nobody has reaped yet)
    // within SECONDS.
    static bool ProcessEnds(long pid, int seconds)
    {
        for (int i = 0; i < seconds * 10; ++i) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text;
            std::getline(stat, text);
            const size_t close = text.rfind(')');
            if (!stat || close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z')
                return true;
            Sleep(100);
        }
        return false;
    }

    vzt::TempRoot root;
    fs::path folder;
};

TEST_F(ServiceProcess, InstallsStartsAndStopsWithoutTheLibrary)
{
    // Arguments after "-Install" would go into the service's own command
    // line, where any argument means "not a service": none here.
    const RunResult install = RunAt(Service(), {"/INSTALL"});
    ASSERT_EQ(install.status, 0);
    EXPECT_EQ(RunAt(Sc(), {"query", "VyrZidi_x64"}).status, 0) << "installed";

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("start " + std::to_string(round + 1));
        const size_t mark = EventMark();
        ASSERT_EQ(RunAt(Sc(), {"start", "VyrZidi_x64"}).status, 0);
        EXPECT_TRUE(WaitForEntry(mark, 5000, "Start VYR service", 20));
        std::string text;
        unsigned type = 0;
        ASSERT_TRUE(AnswerBox("Error starting service", text, 30, &type));
        EXPECT_EQ(text.rfind("Error starting service, unable to load VyrZidi_x64.dll.\r\n ", 0), 0u) << text;
        // Without the flag a service's box would go to a desktop nobody sees.
        EXPECT_EQ(type, static_cast<unsigned>(MB_OK | MB_ICONEXCLAMATION | MB_SERVICE_NOTIFICATION));
        ASSERT_TRUE(WaitForEntry(mark, 1000, "VYR Service initialization successful", 60));
        const auto events = ServiceEvents(mark);
        EXPECT_TRUE(HasEntry(events, 1002, "information", {"VYR dll init okay"}));
        bool longForm = false;
        for (const auto& e : events)
            if (e.id == 1000 && e.type == "error" && e.strings.size() == 2 &&
                e.strings[0] == "!!!Run VYR Service error. " && e.strings[1].back() == '.' &&
                e.strings[1].find("\r\n") == std::string::npos)
                longForm = true;
        EXPECT_TRUE(longForm) << "the load failure's long form";
        EXPECT_EQ(RunAt(Sc(), {"stop", "VyrZidi_x64"}).status, 0);
        // A stop control only asks: the service stops once its shutdown is done.
        bool stopped = false;
        for (int i = 0; i < 300 && !stopped; ++i) {
            const RunResult query = RunAt(Sc(), {"query", "VyrZidi_x64"});
            for (const std::string& line : query.lines)
                stopped = stopped || line.find("STOPPED") != std::string::npos;
            if (!stopped)
                Sleep(100);
        }
        EXPECT_TRUE(stopped);
        EXPECT_TRUE(ReadClock().disabled) << "no slew left after the stop";
    }
}

// A start-up that fails writes why, then the service reports stopped with
// its own exit code: nothing would set the clock, and the control manager
// (and so systemd's restart, and monitoring) must see it.
TEST_F(ServiceProcess, NoRightToSetTheClockFailsTheStart)
{
    fs::copy_file(fs::path(vzt::ExeDir()) / "VyrZidi_x64.so", folder / "VyrZidi_x64.so");
    ASSERT_EQ(RunAt(Service(), {"-install"}).status, 0);
    const size_t mark = EventMark();
    // Every use of the privilege fails: the service also asks for it when
    // it hands the clock's rate back at start.
    ASSERT_EQ(RunAt(Sc(), {"start", "VyrZidi_x64"}, {"VYRZIDI_FAULTS=timepriv:0:100"}).status, 0);
    ASSERT_TRUE(WaitForEntry(mark, 1000, "!!!Run VYR Service error. ", 60));
    const auto events = ServiceEvents(mark);
    EXPECT_TRUE(HasEntry(events, 1003, "error", {"!!!SYSTEM ERROR=", "insufficient privileges to execute service"}));
    EXPECT_TRUE(
        HasEntry(events, 1000, "error", {"!!!Run VYR Service error. ", "VYR Service initialization failed!!!"}));
    // No stop asked for.
    const std::vector<std::string> query = WaitForState("STOPPED", 30);
    EXPECT_TRUE(HasLine(query, "STATE", "STOPPED"));
    EXPECT_TRUE(HasLine(query, "WIN32_EXIT_CODE", "1066")) << "ERROR_SERVICE_SPECIFIC_ERROR";
    EXPECT_TRUE(HasLine(query, "SERVICE_EXIT_CODE", ": 1 ")) << "the start-up failed";
}

// Arguments after "-Install" are the installer's: here its start type. The
// service's own command line stays bare, so the service starts and runs.
// A second installation finds the service there and says so.
TEST_F(ServiceProcess, InstallArgumentsGoToTheInstaller)
{
    fs::copy_file(fs::path(vzt::ExeDir()) / "VyrZidi_x64.so", folder / "VyrZidi_x64.so");
    ASSERT_EQ(RunAt(Service(), {"-Install", "start=", "demand"}).status, 0);
    // The root's record of the service, as the installer wrote it.
    std::ifstream record(root.Path() + "/var/lib/vyrzidi/services/VyrZidi_x64/config");
    std::vector<std::string> config;
    for (std::string line; std::getline(record, line);)
        config.push_back(line);
    EXPECT_TRUE(HasLine(config, "StartType=", std::to_string(SERVICE_DEMAND_START)));
    EXPECT_TRUE(HasLine(config, "BinaryPathName=", "BinaryPathName=\"" + Service() + "\""));
    EXPECT_FALSE(HasLine(config, "BinaryPathName=", "demand"));

    const size_t mark = EventMark();
    ASSERT_EQ(RunAt(Sc(), {"start", "VyrZidi_x64"}).status, 0);
    ASSERT_TRUE(WaitForEntry(mark, 1000, "VYR Service initialization successful", 60));
    EXPECT_TRUE(HasLine(WaitForState("RUNNING", 5), "STATE", "RUNNING"));

    // The installer's code (ERROR_SERVICE_EXISTS, cut to the 8 bits a Linux
    // exit status has).
    const RunResult again = RunAt(Service(), {"-Install"});
    EXPECT_EQ(again.status, static_cast<int>(ERROR_SERVICE_EXISTS & 0xFF));
}

// A stop while the load-failure box waits for the operator: the service
// still stops, within the stop's bound, and leaves no box of a live process
// behind.
TEST_F(ServiceProcess, StopWhileTheLoadFailureBoxIsOpen)
{
    ASSERT_EQ(RunAt(Service(), {"-Install"}).status, 0);
    const size_t mark = EventMark();
    ASSERT_EQ(RunAt(Sc(), {"start", "VyrZidi_x64"}).status, 0);
    vz::PendingBox box;
    ASSERT_TRUE(WaitForBox("Error starting service", box, 30));
    EXPECT_EQ(RunAt(Sc(), {"stop", "VyrZidi_x64"}).status, 0);
    const std::vector<std::string> query = WaitForState("STOPPED", 60);
    EXPECT_TRUE(HasLine(query, "STATE", "STOPPED"));
    EXPECT_TRUE(HasLine(query, "WIN32_EXIT_CODE", ": 0 ")) << "a stop, not a failure";
    // The process ends just after it has reported stopped.
    auto liveBoxes = [] {
        size_t live = 0;
        for (const vz::PendingBox& left : vz::ListPendingBoxes())
            live += left.processAlive ? 1 : 0;
        return live;
    };
    for (int i = 0; i < 100 && liveBoxes() != 0; ++i)
        Sleep(100);
    EXPECT_EQ(liveBoxes(), 0u);
    EXPECT_FALSE(WaitForEntry(mark, 1000, "VYR Service initialization successful", 1));
}

// A stop that comes while a failed start-up's shutdown is under way (held
// here in the library's disable, which that shutdown calls): the service
// still stops, once, with the start-up's failure as its exit code, and its
// process ends.
TEST_F(ServiceProcess, StopDuringTheShutdownOfAFailedStart)
{
    fs::copy_file(fs::path(vzt::ExeDir()) / "VyrZidi_x64.so", folder / "VyrZidi_x64.so");
    ASSERT_EQ(RunAt(Service(), {"-Install"}).status, 0);
    const std::string hold = root.Path() + "/hold-disable";
    fs::create_directory(hold);
    const size_t mark = EventMark();
    // Driver failure: the start-up fails after its checks.
    ASSERT_EQ(RunAt(Sc(), {"start", "VyrZidi_x64"}, {"VZSTUB_INIT_STATUS=3", "VZSTUB_HOLD_DISABLE=" + hold}).status, 0);
    bool held = false;
    for (int i = 0; i < 600 && !held; ++i) {
        held = fs::exists(hold + ".held");
        if (!held)
            Sleep(100);
    }
    ASSERT_TRUE(held) << "the shutdown reached the library";
    EXPECT_TRUE(HasEntry(ServiceEvents(mark), 1002, "error",
                         {"!!!VYR DLL failed to initialize.", "Driver Fail status returned."}));
    EXPECT_TRUE(HasLine(WaitForState("RUNNING", 1), "STATE", "RUNNING")) << "not stopped before its shutdown ends";
    const long pid = ServicePid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(RunAt(Sc(), {"stop", "VyrZidi_x64"}).status, 0);
    // The stop is taken while the shutdown still waits.
    EXPECT_TRUE(HasLine(WaitForState("STOP_PENDING", 10), "STATE", "STOP_PENDING"));
    fs::remove(hold);

    const std::vector<std::string> query = WaitForState("STOPPED", 60);
    EXPECT_TRUE(HasLine(query, "STATE", "STOPPED"));
    EXPECT_TRUE(HasLine(query, "WIN32_EXIT_CODE", "1066")) << "the start-up failed, stop or not";
    EXPECT_TRUE(HasLine(query, "SERVICE_EXIT_CODE", ": 1 "));
    // Stopped means gone: the process ends just after it has said so.
    EXPECT_TRUE(ProcessEnds(pid, 30));
}

// The pipe cannot be made at all: the start-up goes on without it, the
// service thread keeps trying, and a stop in the middle of that ends the
// service as any stop does.
TEST_F(ServiceProcess, StopWhileThePipeIsRetried)
{
    fs::copy_file(fs::path(vzt::ExeDir()) / "VyrZidi_x64.so", folder / "VyrZidi_x64.so");
    ASSERT_EQ(RunAt(Service(), {"-Install"}).status, 0);
    const size_t mark = EventMark();
    ASSERT_EQ(RunAt(Sc(), {"start", "VyrZidi_x64"}, {"VYRZIDI_FAULTS=pipe:5:1000000"}).status, 0);
    ASSERT_TRUE(WaitForEntry(mark, 1000, "VYR Service initialization successful", 60));
    EXPECT_TRUE(
        HasEntry(ServiceEvents(mark), 1003, "error", {"!!!SYSTEM ERROR=", "Creation of named pipe instance failed"}));
    // Some retries in, at their 500 ms pace.
    Sleep(1200);
    const long pid = ServicePid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(RunAt(Sc(), {"stop", "VyrZidi_x64"}).status, 0);
    const std::vector<std::string> query = WaitForState("STOPPED", 60);
    EXPECT_TRUE(HasLine(query, "STATE", "STOPPED"));
    EXPECT_TRUE(HasLine(query, "WIN32_EXIT_CODE", ": 0 ")) << "a stop, not a failure";
    EXPECT_TRUE(ReadClock().disabled) << "no slew left after the stop";
    EXPECT_TRUE(ProcessEnds(pid, 30));
}

TEST_F(ServiceProcess, OtherArgumentsDoNothing)
{
    EXPECT_EQ(RunAt(Service(), {"-Uninstall"}).status, 0);
    EXPECT_EQ(RunAt(Service(), {"Install"}).status, 0);
    EXPECT_NE(RunAt(Sc(), {"query", "VyrZidi_x64"}).status, 0) << "nothing was installed";
}

} // namespace
