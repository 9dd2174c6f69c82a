// A service's message box end to end: a process shows it, the text reaches a
// logged-in user's terminal (a pseudo-terminal entered in the root's utmp),
// and the call returns only when vzmsg answers it.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <string>
#include <vector>

#include "vyr_platform.h"
#include "vz/operator.h"
#include "vzt.h"

namespace {

// A logged-in user's terminal: a pseudo-terminal whose slave is entered in
// <root>/run/utmp, read from its master side.
class OperatorTerminal {
public:
    explicit OperatorTerminal(const std::string& root)
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        std::string slave = ptsname(master_);
        // Held open so that what the layer writes stays readable.
        slave_ = open(slave.c_str(), O_RDWR | O_NOCTTY);
        utmp entry{};
        entry.ut_type = USER_PROCESS;
        entry.ut_pid = getpid();
        std::strncpy(entry.ut_line, slave.c_str() + 5, sizeof(entry.ut_line) - 1); // after "/dev/"
        std::strncpy(entry.ut_user, "operator", sizeof(entry.ut_user) - 1);
        mkdir((root + "/run").c_str(), 0755);
        std::ofstream(root + "/run/utmp", std::ios::binary).write(reinterpret_cast<const char*>(&entry), sizeof(entry));
    }
    ~OperatorTerminal()
    {
        if (slave_ >= 0)
            close(slave_);
        if (master_ >= 0)
            close(master_);
    }
    bool Ready() const { return master_ >= 0 && slave_ >= 0; }
    // As login gives a user's terminal (mesg y): group tty, which may write.
    bool AsLoginTerminal() const
    {
        const group* tty = getgrnam("tty");
        return tty && fchown(slave_, geteuid(), tty->gr_gid) == 0 && fchmod(slave_, 0620) == 0;
    }

    // Everything shown so far, once it holds NEEDLE (or after TIMEOUTMS).
    std::string ReadUntil(const std::string& needle, int timeoutMs = 20000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (seen_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buffer[4096];
                ssize_t n = read(master_, buffer, sizeof(buffer));
                if (n > 0)
                    seen_.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return seen_;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string seen_;
};

vzt::Outcome Vzmsg(const std::vector<std::string>& args)
{
    return vzt::RunProgram("vzmsg", args);
}

std::string Joined(const vzt::Outcome& o)
{
    std::string all;
    for (const auto& l : o.lines)
        all += l + "\n";
    return all;
}

// The id of the box that appears next.
std::string WaitForBox()
{
    auto waited = Vzmsg({"wait", "--timeout", "60"});
    return waited.status == 0 && waited.lines.size() == 1 ? waited.lines[0] : std::string();
}

std::string LastHistoryLine(const std::string& root)
{
    std::ifstream file(root + "/var/log/vyrzidi/messagebox.jsonl");
    std::string line, last;
    while (std::getline(file, line))
        last = line;
    return last;
}

// Runs vzmsg ARGS (as user nobody when ASNOBODY): its exit status, and its
// output and error output together as one text.
vzt::Outcome VzmsgAll(const std::vector<std::string>& args, bool asNobody = false)
{
    vzt::Outcome outcome;
    std::string program = vzt::ProgramPath("vzmsg");
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0)
        return outcome;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        gid_t nobody = 65534;
        if (asNobody && (setgroups(1, &nobody) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(99);
        execv(program.c_str(), argv.data());
        _exit(98);
    }
    close(out[1]);
    std::string text;
    char buffer[1024];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.lines.push_back(text);
    return outcome;
}

class ServiceBox : public ::testing::Test {
protected:
    // No logged-in user and no desktop unless a test makes them: the boxes
    // stay off the terminals and desktops of the machine running the tests.
    void SetUp() override
    {
        ASSERT_EQ(0,
                  system(("mkdir -p '" + root.Path() + "/run/user' && touch '" + root.Path() + "/run/utmp'").c_str()));
    }
    vzt::TempRoot root;
};

struct AnswerCase {
    const char* mode;
    UINT type;
    std::vector<std::string> answer; // vzmsg's arguments after the id is put in for "ID"
    int expected;
    const char* word;
};

TEST_F(ServiceBox, BlocksUntilTheOperatorAnswersAndReturnsTheButton)
{
    const AnswerCase cases[] = {
        {"service", MB_OK | MB_ICONEXCLAMATION, {"ack", "ID"}, IDOK, "ok"},
        {"flag", MB_OK, {"ack", "ID"}, IDOK, "ok"},
        {"service", MB_YESNO, {"answer", "ID", "no"}, IDNO, "no"},
        {"service", MB_YESNOCANCEL, {"answer", "ID", "Cancel"}, IDCANCEL, "cancel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.type));
        OperatorTerminal terminal(root.Path());
        ASSERT_TRUE(terminal.Ready());
        vzt::Child child(vzt::ProgramPath("servicebox_child"), {c.mode, std::to_string(c.type)});
        std::string line;
        ASSERT_TRUE(child.ReadLine(line));
        ASSERT_EQ("showing", line);
        std::string id = WaitForBox();
        ASSERT_FALSE(id.empty());

        // The operator's terminal shows the box and how to answer it.
        std::string how = c.expected == IDOK ? "Acknowledge with: vzmsg ack " + id : "Answer with: vzmsg answer " + id;
        std::string shown = terminal.ReadUntil(how);
        EXPECT_NE(std::string::npos, shown.find("TIME SYNCHRONIZATION FAILURE")) << shown;
        EXPECT_NE(std::string::npos, shown.find("A permanent time synchronization failure may have occured.")) << shown;
        EXPECT_NE(std::string::npos, shown.find(how)) << shown;
        if (c.type == MB_YESNO) {
            EXPECT_NE(std::string::npos, shown.find(how + " yes|no")) << shown;
        }

        // Still waiting for the operator.
        EXPECT_FALSE(child.ReadLine(line, 500)) << line;
        auto show = Vzmsg({"show", id});
        EXPECT_EQ(0, show.status);
        EXPECT_NE(std::string::npos, Joined(show).find("Caption:  TIME SYNCHRONIZATION FAILURE")) << Joined(show);

        std::vector<std::string> args = c.answer;
        for (auto& a : args)
            if (a == "ID")
                a = id;
        auto answered = Vzmsg(args);
        EXPECT_EQ(0, answered.status) << Joined(answered);
        ASSERT_TRUE(child.ReadLine(line));
        EXPECT_EQ("result " + std::to_string(c.expected), line);
        EXPECT_EQ(0, child.Wait());

        // The box is history now, with its answer.
        EXPECT_EQ("No message box is waiting.\n", Joined(Vzmsg({"list"})));
        std::string history = LastHistoryLine(root.Path());
        EXPECT_NE(std::string::npos, history.find("\"id\":\"" + id + "\"")) << history;
        EXPECT_NE(std::string::npos, history.find(std::string("\"answer\":\"") + c.word + "\"")) << history;
    }
}

TEST_F(ServiceBox, AnOrdinaryProgramsBoxStillReturnsAtOnce)
{
    vzt::Child child(vzt::ProgramPath("servicebox_child"), {"plain", std::to_string(MB_YESNO)});
    std::string line;
    ASSERT_TRUE(child.ReadLine(line));
    ASSERT_TRUE(child.ReadLine(line));
    EXPECT_EQ("result " + std::to_string(IDYES), line);
    EXPECT_TRUE(vz::ListPendingBoxes().empty());
}

TEST_F(ServiceBox, WrongAnswersAreRefusedAndTheBoxWaitsOn)
{
    OperatorTerminal terminal(root.Path());
    vzt::Child child(vzt::ProgramPath("servicebox_child"), {"service", std::to_string(MB_YESNO)});
    std::string line;
    ASSERT_TRUE(child.ReadLine(line));
    std::string id = WaitForBox();
    ASSERT_FALSE(id.empty());

    struct Refusal {
        std::vector<std::string> args;
        const char* says;
    };
    const Refusal refusals[] = {
        {{"ack", "0badf00d"}, "no pending message box 0badf00d"},
        {{"answer", "../../etc/passwd", "yes"}, "no pending message box"},
        {{"ack", id}, "asks for one of: yes, no"},
        {{"answer", id, "ok"}, "has no button \"ok\""},
        {{"answer", id}, "wrong arguments"},
    };
    for (const auto& r : refusals) {
        auto got = VzmsgAll(r.args);
        EXPECT_EQ(r.args.size() == 2 && r.args[0] == "answer" ? 2 : 1, got.status) << r.args[0];
        EXPECT_NE(std::string::npos, got.lines[0].find(r.says)) << got.lines[0];
    }

    if (geteuid() == 0) {
        // Somebody other than the operator: refused by vzmsg...
        auto got = VzmsgAll({"answer", id, "no"}, true);
        EXPECT_EQ(1, got.status);
        EXPECT_NE(std::string::npos, got.lines[0].find("only the operator")) << got.lines[0];
        // ...and an answer file of theirs is not taken either.
        // Made aside and moved in whole: the box must never see it as root's.
        std::string forged = root.Path() + "/forged";
        std::ofstream(forged) << "{\"answer\":\"no\"}\n";
        ASSERT_EQ(0, chown(forged.c_str(), 65534, 65534));
        ASSERT_EQ(0, rename(forged.c_str(), (root.Path() + "/run/vyrzidi/messagebox/" + id + ".answer").c_str()));
    }
    EXPECT_FALSE(child.ReadLine(line, 1000)) << line;
    ASSERT_EQ(1u, vz::ListPendingBoxes().size());

    EXPECT_EQ(0, Vzmsg({"answer", id, "yes"}).status);
    ASSERT_TRUE(child.ReadLine(line));
    EXPECT_EQ("result " + std::to_string(IDYES), line);
}

TEST_F(ServiceBox, ListAndShowGiveTheRecordAsJson)
{
    vzt::Child child(vzt::ProgramPath("servicebox_child"), {"service", std::to_string(MB_OKCANCEL)});
    std::string id = WaitForBox();
    ASSERT_FALSE(id.empty());
    auto list = Vzmsg({"--json", "list"});
    ASSERT_EQ(1u, list.lines.size());
    vz::PendingBox box;
    ASSERT_TRUE(vz::ReadPendingBox(id, box));
    EXPECT_EQ(box.json, list.lines[0]);
    EXPECT_EQ((std::vector<std::string>{"ok", "cancel"}), box.buttons);
    EXPECT_EQ("TIME SYNCHRONIZATION FAILURE", box.caption);
    EXPECT_TRUE(box.processAlive);
    EXPECT_EQ(MB_OKCANCEL, box.type);
    EXPECT_EQ(0, Vzmsg({"answer", id, "ok"}).status);
    std::string line;
    while (child.ReadLine(line) && line.rfind("result", 0) != 0) {
    }
    EXPECT_EQ("result " + std::to_string(IDOK), line);
}

// A desktop session: a session bus socket in the root's run/user, and a
// notify-send of the test's own on the PATH that records its arguments and
// then does what SCRIPT says.
class Desktop {
public:
    Desktop(const std::string& root, const std::string& script) : argsFile_(root + "/notify-args")
    {
        std::string dir = root + "/run/user/" + std::to_string(geteuid());
        EXPECT_EQ(0, system(("mkdir -p '" + dir + "' '" + root + "/fakebin'").c_str()));
        bus_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/bus", dir.c_str());
        EXPECT_EQ(0, bind(bus_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        std::string program = root + "/fakebin/notify-send";
        std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << argsFile_
                               << ".tmp'\nmv '" << argsFile_ << ".tmp' '" << argsFile_ << "'\n"
                               << script << "\n";
        chmod(program.c_str(), 0755);
        // The children started meanwhile find this notify-send first.
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        setenv("PATH", (root + "/fakebin:" + oldPath_).c_str(), 1);
    }
    ~Desktop()
    {
        setenv("PATH", oldPath_.c_str(), 1);
        close(bus_);
    }
    // Drops what notify-send was given so far.
    void Forget() const { unlink(argsFile_.c_str()); }
    // The arguments notify-send was given, one a line, once it has run.
    std::string Arguments(int timeoutMs = 20000) const
    {
        for (int waited = 0; waited < timeoutMs; waited += 100) {
            std::ifstream file(argsFile_);
            if (file) {
                std::stringstream text;
                text << file.rdbuf();
                return text.str();
            }
            usleep(100 * 1000);
        }
        return {};
    }

private:
    std::string argsFile_;
    std::string oldPath_;
    int bus_ = -1;
};

TEST_F(ServiceBox, TheDesktopNotificationShowsTheBoxAndItsButtonAnswersIt)
{
    Desktop desktop(root.Path(), "echo no");
    vzt::Child child(vzt::ProgramPath("servicebox_child"), {"service", std::to_string(MB_YESNO)});
    std::string line;
    ASSERT_TRUE(child.ReadLine(line));
    ASSERT_TRUE(child.ReadLine(line));
    EXPECT_EQ("result " + std::to_string(IDNO), line);
    std::string args = desktop.Arguments();
    EXPECT_NE(std::string::npos, args.find("--action=yes=Yes\n--action=no=No\n")) << args;
    EXPECT_NE(std::string::npos, args.find("\nTIME SYNCHRONIZATION FAILURE\n")) << args;
    EXPECT_NE(std::string::npos, args.find("Answer with: vzmsg answer ")) << args;
    EXPECT_NE(std::string::npos, LastHistoryLine(root.Path()).find("\"by\":\"desktop\""))
        << LastHistoryLine(root.Path());
}

TEST_F(ServiceBox, AnUnansweredNotificationIsWithdrawnWhenVzmsgAnswers)
{
    Desktop desktop(root.Path(), "exec sleep 120");
    vzt::Child child(vzt::ProgramPath("servicebox_child"), {"service", std::to_string(MB_OK)});
    std::string id = WaitForBox();
    ASSERT_FALSE(id.empty());
    EXPECT_FALSE(desktop.Arguments().empty());
    EXPECT_EQ(0, Vzmsg({"ack", id}).status);
    // The box returns without waiting for the notification to go away.
    std::string line;
    while (child.ReadLine(line, 20000) && line.rfind("result", 0) != 0) {
    }
    EXPECT_EQ("result " + std::to_string(IDOK), line);
}

// The packaged unit's account and supplementary groups: the account as
// sc's unit names it (a stand-in uid where it does not exist here), the
// groups by their numbers.
struct UnitAccount {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string groups; // "G,G..."
};

bool UnitAccountOf(UnitAccount& account)
{
    vzt::Outcome unit = vzt::RunProgram("sc", {"unit", "VyrZidi_x64", "binPath=", "/opt/vyrzidi/VyrZidiService"});
    if (unit.status != 0)
        return false;
    std::string user, groups;
    for (const std::string& line : unit.lines) {
        if (line.rfind("User=", 0) == 0)
            user = line.substr(5);
        if (line.rfind("SupplementaryGroups=", 0) == 0)
            groups = line.substr(20);
    }
    if (user.empty() || user == "root")
        return false;
    const passwd* pw = getpwnam(user.c_str());
    account.uid = pw ? pw->pw_uid : 64999;
    account.gid = pw ? pw->pw_gid : 64999;
    std::istringstream names(groups);
    for (std::string name; names >> name;) {
        const group* g = getgrnam(name.c_str());
        if (!g)
            return false;
        account.groups += (account.groups.empty() ? "" : ",") + std::to_string(g->gr_gid);
    }
    return true;
}

// Under the packaged unit's own account and groups (not root), a service's
// box reaches a logged-in user's terminal (mode 0620, group tty) as wall's
// messages do, and a desktop session's "vzmsg notify" shows it on that
// desktop, which the service itself cannot reach.
TEST_F(ServiceBox, UnderTheUnitsAccountTheBoxReachesTerminalAndDesktop)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to take the unit's account";
    UnitAccount account;
    ASSERT_TRUE(UnitAccountOf(account));
    // As the unit's runtime folder is: the service account's.
    chmod(root.Path().c_str(), 0755);
    ASSERT_EQ(0, chown((root.Path() + "/run").c_str(), 0, 0));
    ASSERT_EQ(0, system(("mkdir -p '" + root.Path() + "/run/vyrzidi'").c_str()));
    ASSERT_EQ(0, chown((root.Path() + "/run/vyrzidi").c_str(), account.uid, account.gid));
    OperatorTerminal terminal(root.Path());
    ASSERT_TRUE(terminal.Ready());
    ASSERT_TRUE(terminal.AsLoginTerminal());
    Desktop desktop(root.Path(), "exit 0");

    vzt::Child child(vzt::ProgramPath("servicebox_child"), {"flag", std::to_string(MB_OK), std::to_string(account.uid),
                                                            std::to_string(account.gid), account.groups});
    std::string line;
    ASSERT_TRUE(child.ReadLine(line));
    ASSERT_EQ("showing", line);
    std::string id = WaitForBox();
    ASSERT_FALSE(id.empty());
    EXPECT_NE(std::string::npos,
              terminal.ReadUntil("TIME SYNCHRONIZATION FAILURE").find("TIME SYNCHRONIZATION FAILURE"))
        << "the terminal, through the tty group";
    vz::PendingBox box;
    ASSERT_TRUE(vz::ReadPendingBox(id, box));
    EXPECT_TRUE(box.notified.empty()) << "no desktop reached by the service itself";

    EXPECT_EQ(0, Vzmsg({"notify", "--once"}).status);
    const std::string args = desktop.Arguments();
    EXPECT_NE(std::string::npos, args.find("\nTIME SYNCHRONIZATION FAILURE\n")) << args;
    EXPECT_NE(std::string::npos, args.find("Acknowledge with: vzmsg ack " + id)) << args;

    EXPECT_EQ(0, Vzmsg({"ack", id}).status);
    while (child.ReadLine(line, 20000) && line.rfind("result", 0) != 0) {
    }
    EXPECT_EQ("result " + std::to_string(IDOK), line);
}

// A box the showing process put on this desktop itself is not shown twice.
TEST_F(ServiceBox, NotifyLeavesBoxesTheServiceShowedItself)
{
    Desktop desktop(root.Path(), "exec sleep 120");
    vzt::Child child(vzt::ProgramPath("servicebox_child"), {"service", std::to_string(MB_OK)});
    std::string id = WaitForBox();
    ASSERT_FALSE(id.empty());
    ASSERT_FALSE(desktop.Arguments().empty());
    vz::PendingBox box;
    for (int i = 0; i < 100 && box.notified.empty(); ++i) {
        vz::ReadPendingBox(id, box);
        usleep(50 * 1000);
    }
    EXPECT_EQ(std::vector<long>{static_cast<long>(geteuid())}, box.notified);
    desktop.Forget();
    EXPECT_EQ(0, Vzmsg({"notify", "--once"}).status);
    EXPECT_TRUE(desktop.Arguments(500).empty()) << "shown once only";
    EXPECT_EQ(0, Vzmsg({"ack", id}).status);
}

TEST(VzmsgWait, TimesOutWhenNoBoxComes)
{
    vzt::TempRoot root;
    auto got = Vzmsg({"wait", "--timeout", "0.3"});
    EXPECT_EQ(1, got.status);
}

} // namespace
