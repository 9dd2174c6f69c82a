// The vzcard program: its options, its line commands, its control socket.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "vzt.h"
#include "wire_client.h"

using cardtest::WireClient;
using cardtest::WireMessage;

namespace {

// A limit against hanging only: the waits return as soon as the awaited line, message or exit
// comes, so a passing run does not take this long.
constexpr unsigned kGuardMs = 10000;

// Sends a command and collects its reply up to the "ok"/"error" line.
std::vector<std::string> Command(vzt::Child& child, const std::string& command)
{
    // The closing "ok" or "error" line is kept as the last element, which is why callers look at
    // back(); lines before it are the command's output.
    std::vector<std::string> lines;
    EXPECT_TRUE(child.Send(command));
    std::string line;
    while (child.ReadLine(line, kGuardMs)) {
        lines.push_back(line);
        // Only the start is compared, since an error line goes on with its reason.
        if (line.rfind("ok", 0) == 0 || line.rfind("error", 0) == 0)
            break;
    }
    return lines;
}

bool Exists(const std::string& path)
{
    // lstat does not follow a symbolic link, so a link left behind counts as existing even when
    // its target is gone.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

TEST(Program, HelpExplainsOptionsCommandsAndBehaviour)
{
    vzt::Child child(vzt::ProgramPath("vzcard"), {"--help"});
    ASSERT_TRUE(child.Started());
    std::string all, line;
    // Reads until no further line comes, and only then waits for the exit code.
    while (child.ReadLine(line, kGuardMs))
        all += line + "\n";
    EXPECT_EQ(child.Wait(kGuardMs), 0);
    for (const char* word : {"--root", "--port", "--nmea-port", "--control", "--offset", "--drift", "--silence",
                             "--garbage", "--corrupt", "records", "burst", "Behaviour"})
        EXPECT_NE(all.find(word), std::string::npos) << word;
}

TEST(Program, RejectsBadOptions)
{
    // Each set of arguments gets a process of its own, which must end by itself with exit code 2.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--bogus", "1"}, {"--timecode", "smpte29"}, {"--port", "0"}, {"stray"}, {"--port", "6"}}) {
        vzt::Child child(vzt::ProgramPath("vzcard"), args);
        ASSERT_TRUE(child.Started());
        EXPECT_EQ(child.Wait(kGuardMs), 2) << args[0];
    }
}

TEST(Program, StdinCommandsSteerTheCard)
{
    vzt::TempRoot root;
    vzt::Child child(vzt::ProgramPath("vzcard"), {"--root", root.Path(), "--port", "9", "--nmea-port", "0",
                                                  "--tc-status", "4", "--silence", "off"});
    ASSERT_TRUE(child.Started());
    std::string ready;
    // The card announces itself once it is ready; the test connects to the link only after this
    // line.
    ASSERT_TRUE(child.ReadLine(ready, kGuardMs));
    const std::string link = root.Path() + "/dev/com9";
    EXPECT_EQ(ready.rfind("ready {", 0), 0u) << ready;
    EXPECT_NE(ready.find(link), std::string::npos) << ready;
    EXPECT_FALSE(Exists(root.Path() + "/dev/com6"));

    WireClient c;
    ASSERT_TRUE(c.Connect(link));
    // WaitForMessage moves the cursor past each message it returns, so the second 'e' awaited
    // below cannot be the first one read again.
    size_t cursor = 0;
    WireMessage m;
    c.SendData("d");
    // The card answers 'd' with an 'e' message whose first field is the status given by
    // --tc-status.
    ASSERT_TRUE(c.WaitForMessage('e', m, &cursor, kGuardMs));
    EXPECT_EQ(m.fields.at(0), 4);

    auto reply = Command(child, "status");
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_NE(reply[0].find("\"command_connected\":true"), std::string::npos) << reply[0];
    EXPECT_EQ(reply[1], "ok");

    EXPECT_EQ(Command(child, "tc-status 7").back(), "ok");
    EXPECT_EQ(Command(child, "firmware 9.8.7").back(), "ok");
    c.SendData("d");
    ASSERT_TRUE(c.WaitForMessage('e', m, &cursor, kGuardMs));
    EXPECT_EQ(m.fields.at(0), 7);
    // The first and last parts of 9.8.7 arrive in fields 11 and 13.
    EXPECT_EQ(m.fields.at(11), 9);
    EXPECT_EQ(m.fields.at(13), 7);

    EXPECT_EQ(Command(child, "send g").back(), "ok");
    // WaitForText returns the position of the text, or -1 when the time runs out, so 0 is a hit
    // too.
    EXPECT_GE(c.WaitForText("g", 0, kGuardMs), 0);
    // The doubled backslash is for C++: the program receives \x67 as four characters and has to
    // turn them into the single byte 'g'.
    EXPECT_EQ(Command(child, "send raw x\\x67").back(), "ok");
    EXPECT_GE(c.WaitForText("xg", 0, kGuardMs), 0);

    EXPECT_EQ(Command(child, "silence").back(), "ok");
    c.SendData("p<0,9600,1,0,0,0,0,0,0,0,0>");
    reply = Command(child, "records");
    ASSERT_GE(reply.size(), 2u);
    // Nothing waits until the card has taken in the 'p' message, so the check rests on the first
    // record, which comes from a 'd' sent and answered earlier.
    EXPECT_NE(reply[0].find("\"letter\":\"d\""), std::string::npos) << reply[0];

    reply = Command(child, "offset 1500.5");
    EXPECT_EQ(reply.back(), "ok");
    // A refused command only gives an error line; the program goes on and answers the commands
    // that follow.
    EXPECT_EQ(Command(child, "delay soon").back().rfind("error bad value for delay", 0), 0u);
    EXPECT_EQ(Command(child, "teleport").back().rfind("error unknown command", 0), 0u);
    EXPECT_EQ(Command(child, "burst 2").back().rfind("error", 0), 0u);

    EXPECT_EQ(Command(child, "quit").back(), "ok");
    // The link is looked for after the process has ended, because the "ok" to quit does not show
    // that the cleanup is done.
    EXPECT_EQ(child.Wait(kGuardMs), 0);
    EXPECT_FALSE(Exists(link));
}

TEST(Program, ControlSocketWithoutStdin)
{
    vzt::TempRoot root;
    const std::string control = root.Path() + "/card.ctl";
    vzt::Child child(vzt::ProgramPath("vzcard"), {"--root", root.Path(), "--control", control, "--no-stdin"});
    ASSERT_TRUE(child.Started());
    std::string ready;
    // The control socket is connected to once, without a retry, so the ready line has to come
    // first.
    ASSERT_TRUE(child.ReadLine(ready, kGuardMs));

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and one byte is held back, so the path stays terminated.
    std::strncpy(addr.sun_path, control.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto ask = [fd](const std::string& command) {
        const std::string line = command + "\n";
        EXPECT_EQ(send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
        std::string reply;
        char ch;
        // The limit holds for each recv, so a reply that stops coming ends the loop and what has
        // arrived is returned.
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Reading byte by byte takes nothing beyond the closing line of this reply.
        while (recv(fd, &ch, 1, 0) == 1) {
            reply += ch;
            // Starting two from the end skips the newline just read and finds the one before it:
            // for "null\nok\n" the search starts at index 6, finds 4, and the last line is "ok\n".
            // On the first character the subtraction wraps to npos and the whole string is
            // searched.
            const size_t lineStart = reply.rfind('\n', reply.size() - 2);
            const std::string last = reply.substr(lineStart == std::string::npos ? 0 : lineStart + 1);
            if (ch == '\n' && (last.rfind("ok", 0) == 0 || last.rfind("error", 0) == 0))
                break;
        }
        return reply;
    };
    EXPECT_NE(ask("status").find("\"running\":true"), std::string::npos);
    // No client has connected to the card in this test, so there is no computer time to show.
    EXPECT_EQ(ask("pc-time"), "null\nok\n");
    EXPECT_EQ(ask("quit"), "ok\n");
    close(fd);
    EXPECT_EQ(child.Wait(kGuardMs), 0);
    EXPECT_FALSE(Exists(root.Path() + "/dev/com5"));
}
