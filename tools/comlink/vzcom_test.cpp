// vzcom: links in a machine root, and two ports joined by its pair broker.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "vyr_platform.h"
#include "vzt.h"

// Handed to posix_spawn, so the broker sees the same VYRZIDI_ROOT as the test process.
extern char** environ;

namespace {

// Runs vzcom with ARGS in the current root; its exit code and output.
int Vzcom(const std::vector<std::string>& args, std::string* output = nullptr)
{
    // The shell runs this line. Single quotes keep spaces and backslashes literal, so an argument
    // must not contain a single quote itself.
    std::string command = vzt::ProgramPath("vzcom");
    for (const auto& a : args)
        command += " '" + a + "'";
    // Error messages go to stderr; merging them lets a test look for "already linked" in the
    // output.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return -1;
    std::string text;
    char buf[256];
    while (std::fgets(buf, sizeof(buf), pipe))
        text += buf;
    int status = pclose(pipe);
    if (output)
        *output = text;
    // -1 tells a crash or a failed start apart from the tool's own statuses 0, 1 and 2.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The pair broker as a child process, ended with SIGTERM as by an operator.
class Broker {
public:
    Broker(const std::string& a, const std::string& b)
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::string program = vzt::ProgramPath("vzcom");
        // argv needs writable char pointers; store owns the strings and has to outlive the spawn
        // call.
        std::vector<std::string> store{program, "pair", a, b};
        std::vector<char*> argv;
        for (auto& s : store)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        // posix_spawn returns an error number and may leave the pid undefined, so it is reset for
        // Stop to recognise.
        if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // With the parent's write end closed, FirstLine gets end of file if the broker exits
        // early, instead of waiting out its timeout.
        close(out[1]);
        out_ = out[0];
    }
    ~Broker()
    {
        Stop();
        if (out_ >= 0)
            close(out_);
    }
    // Its first line of output (the broker announces itself when it is ready).
    std::string FirstLine()
    {
        // Reads byte by byte up to the newline, which is not included, and waits at most ten
        // seconds for each byte. On a timeout or end of file the text so far is returned, so the
        // comparison in the test fails instead of hanging.
        std::string line;
        char c;
        pollfd p{out_, POLLIN, 0};
        while (poll(&p, 1, 10000) > 0 && read(out_, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    int Stop()
    {
        // Makes a second call harmless, as when the destructor runs after an explicit Stop. The
        // test also matters for kill, where 0 or -1 would address a group of processes instead of
        // one.
        if (pid_ <= 0)
            return -1;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

HANDLE OpenPort(const wchar_t* name)
{
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

// Waits for an event chosen by an earlier SetCommMask. ~0u stands for an error or for five seconds
// without an event, and equals none of the masks the tests expect.
DWORD WaitEvent(HANDLE port)
{
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD events = 0;
    if (!WaitCommEvent(port, &events, &ov)) {
        if (GetLastError() != ERROR_IO_PENDING || WaitForSingleObject(ov.hEvent, 5000) != WAIT_OBJECT_0)
            events = ~0u;
    }
    CloseHandle(ov.hEvent);
    return events;
}

TEST(Vzcom, LinksAreMadeListedAndRemoved)
{
    vzt::TempRoot root;
    int master = -1, slave = -1;
    char name[128] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);

    EXPECT_EQ(Vzcom({"link", "COM12", name}), 0);
    // The socket does not exist yet, which is allowed with --socket; the lower-case name still
    // gives COM3.
    EXPECT_EQ(Vzcom({"link", "com3", "--socket", root.Path() + "/card.sock"}), 0);
    std::string out;
    EXPECT_EQ(Vzcom({"link", "COM12", name}, &out), 1) << "an existing link is kept";
    EXPECT_NE(out.find("already linked"), std::string::npos);
    EXPECT_EQ(Vzcom({"link", "COM12", "/dev/null-or-nothing"}), 1);
    EXPECT_EQ(Vzcom({"link", "COM4", root.Path()}), 1) << "a folder is no device";
    EXPECT_EQ(Vzcom({"link", "PRN1", name}), 1);

    char target[256] = {};
    // readlink adds no terminator; the zeroed array and the size less one supply it.
    ASSERT_GT(readlink((root.Path() + "/dev/com12").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_EQ(std::string(target), name);
    EXPECT_EQ(Vzcom({"list"}, &out), 0);
    // The order is numeric, and a socket that was not created is listed as missing.
    EXPECT_EQ(out, "COM3 -> " + root.Path() + "/card.sock (missing)\nCOM12 -> " + name + " (tty)\n");

    // The platform opens what the tool linked.
    HANDLE port = OpenPort(L"\\\\.\\COM12");
    EXPECT_NE(port, INVALID_HANDLE_VALUE);
    CloseHandle(port);

    // Replaces a tty link by a socket link, so force does not depend on the kind of target.
    EXPECT_EQ(Vzcom({"link", "--force", "COM12", "--socket", root.Path() + "/other.sock"}), 0);
    EXPECT_EQ(Vzcom({"unlink", "COM12"}), 0);
    EXPECT_EQ(Vzcom({"unlink", "COM12"}), 1);
    EXPECT_EQ(Vzcom({"--root", root.Path(), "list"}, &out), 0);
    EXPECT_EQ(out, "COM3 -> " + root.Path() + "/card.sock (missing)\n");
    EXPECT_EQ(Vzcom({"--help"}, &out), 0);
    EXPECT_NE(out.find("pair COMa COMb"), std::string::npos);
    EXPECT_EQ(Vzcom({"frobnicate"}), 2);
    close(master);
    close(slave);
}

TEST(Vzcom, PairJoinsTwoPortsByANullModemCable)
{
    vzt::TempRoot root;
    Broker broker("COM3", "COM4");
    ASSERT_EQ(broker.FirstLine(), "vzcom: COM3 <-> COM4");

    HANDLE a = OpenPort(L"\\\\.\\COM3");
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    // The mask is set before B opens, so the changes B causes are caught.
    ASSERT_TRUE(SetCommMask(a, EV_DSR | EV_CTS));
    HANDLE b = OpenPort(L"\\\\.\\COM4");
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    // B opened with DTR and RTS raised: A sees them come up.
    DWORD status = 0;
    // The lines may come up in more than one event, so the status is read again after each until
    // all three are on. The limit of 100 rounds ends the loop if they never do.
    for (int i = 0; i < 100 && status != (MS_DSR_ON | MS_RLSD_ON | MS_CTS_ON); ++i) {
        WaitEvent(a);
        ASSERT_TRUE(GetCommModemStatus(a, &status));
    }
    EXPECT_EQ(status, static_cast<DWORD>(MS_DSR_ON | MS_RLSD_ON | MS_CTS_ON));
    // ... and B saw A's lines in its greeting.
    ASSERT_TRUE(GetCommModemStatus(b, &status));
    EXPECT_EQ(status, static_cast<DWORD>(MS_DSR_ON | MS_RLSD_ON | MS_CTS_ON));

    // A third opener is turned away.
    EXPECT_EQ(OpenPort(L"\\\\.\\COM4"), INVALID_HANDLE_VALUE);

    // Bytes from A reach B.
    DCB dcb{};
    ASSERT_TRUE(GetCommState(a, &dcb));
    dcb.BaudRate = CBR_115200;
    ASSERT_TRUE(SetCommState(a, &dcb));
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    if (!WriteFile(a, "$GPZDA,1*00\r\n", 13, &n, &ov)) {
        ASSERT_TRUE(GetOverlappedResult(a, &ov, &n, TRUE));
    }
    // The third value is the constant part of the total read timeout: a read that gets too few
    // bytes ends after 5000 ms, so the test cannot block here.
    COMMTIMEOUTS t{0, 0, 5000, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(b, &t));
    char buf[32] = {};
    if (!ReadFile(b, buf, 13, &n, &ov)) {
        ASSERT_TRUE(GetOverlappedResult(b, &ov, &n, TRUE));
    }
    EXPECT_EQ(std::string(buf, n), "$GPZDA,1*00\r\n");

    // A's DTR is B's DSR.
    ASSERT_TRUE(SetCommMask(b, EV_DSR));
    ASSERT_TRUE(EscapeCommFunction(a, CLRDTR));
    // A's DTR drives both DSR and RLSD at B, but the mask selects DSR alone. A's RTS is still up,
    // which leaves only CTS in the status below.
    EXPECT_EQ(WaitEvent(b), static_cast<DWORD>(EV_DSR));
    ASSERT_TRUE(GetCommModemStatus(b, &status));
    EXPECT_EQ(status, static_cast<DWORD>(MS_CTS_ON));

    // A port that closes drops its lines at the other end.
    ASSERT_TRUE(SetCommMask(a, EV_CTS));
    CloseHandle(b);
    // Closing B makes the broker send A a lines frame of zero, so CTS falls together with DSR and
    // RLSD.
    EXPECT_EQ(WaitEvent(a), static_cast<DWORD>(EV_CTS));
    ASSERT_TRUE(GetCommModemStatus(a, &status));
    EXPECT_EQ(status, 0u);
    CloseHandle(ov.hEvent);
    CloseHandle(a);

    // SIGTERM ends the poll loop, and the broker returns 0 after its cleanup.
    EXPECT_EQ(broker.Stop(), 0);
    struct stat st {};
    // lstat would also find a dangling link, so this proves that the entry itself is gone.
    EXPECT_NE(lstat((root.Path() + "/dev/com3").c_str(), &st), 0) << "the broker removes its links";
}

} // namespace
