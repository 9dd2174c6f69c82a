// vzmsg: the operator's side of a service's message boxes: list them, show
// one, answer it, or wait for one to appear.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "vz/operator.h"

// Lets the operator list, show, answer or await the message boxes that services leave pending. The
// main function sorts the arguments into options and words, then picks the command by its first
// word and the exact number of words; a wrong number ends as a usage error. Box data comes from
// ListPendingBoxes and ReadPendingBox, and both ack and answer go through Answer, which turns the
// library's status into a message and an exit status. Waiting and desktop notification both work
// by polling the list. The machine root is passed on in VYRZIDI_ROOT, set while the options are
// read.
extern char** environ;

namespace {

const char* const kUsage = R"(Usage: vzmsg [--root DIR] [--json] COMMAND

The message boxes a service shows wait for the operator's answer
(default root: $VYRZIDI_ROOT, else /).

  vzmsg list               the pending boxes, oldest first
  vzmsg show ID            one pending box in full
  vzmsg ack ID             answer a box that has only an OK button
  vzmsg answer ID WORD     answer with one of the box's buttons: ok, cancel,
                           yes, no, abort, retry, ignore, tryagain, continue
  vzmsg wait [--timeout S] wait until a box is pending and print its id
                           (the oldest); without --timeout, wait for ever
  vzmsg notify [--once]    in a desktop session: show each box that comes
                           as a desktop notification of this session, until
                           ended (--once: the pending ones, then end). A
                           service that does not run as root cannot reach the
                           desktops itself; start this with the session.

  --json                   list and show print the boxes' JSON records
  --help                   this text

Only the operator answers: root, or the owner of the root's folder.
Exit status 0; 1 when the box is unknown, the answer is refused or the wait
timed out; 2 for a usage error.
)";

// Returns the exit status for bad usage, so callers can report and leave in one statement.
int Usage(const std::string& message)
{
    std::fprintf(stderr, "vzmsg: %s (see --help)\n", message.c_str());
    return 2;
}

// Puts the separator before each word but the first: "yes" and "no" with "|" give "yes|no", and an
// empty list gives "".
std::string Join(const std::vector<std::string>& words, const char* separator)
{
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i)
        out += (i ? separator : "") + words[i];
    return out;
}

// One line of a text (a box's text may have several).
std::string FirstLine(const std::string& text)
{
    // Without a line break the search gives npos, and substr then takes the whole text.
    std::string line = text.substr(0, text.find_first_of("\r\n"));
    // 57 characters and three dots make 60, so a shortened line is no longer than the longest one
    // left whole.
    return line.size() > 60 ? line.substr(0, 57) + "..." : line;
}

// JSON takes precedence over FULL: list and show print the same record with --json, one box after
// the other.
void PrintBox(const vz::PendingBox& box, bool json, bool full)
{
    if (json) {
        std::printf("%s\n", box.json.c_str());
        return;
    }
    if (!full) {
        // A "?" after the process number marks a box whose process is gone.
        std::printf("%-8s  %-24s  %7ld%s  %-10s  %s: %s\n", box.id.c_str(), box.time.c_str(), box.pid,
                    box.processAlive ? " " : "?", Join(box.buttons, "|").c_str(), box.caption.c_str(),
                    FirstLine(box.text).c_str());
        return;
    }
    std::string text;
    // Box texts may end their lines with CR LF; without the CR the terminal gets plain line feeds.
    for (char c : box.text)
        if (c != '\r')
            text += c;
    std::printf("Id:       %s\nTime:     %s\nProcess:  %s (pid %ld%s)\nButtons:  %s\nCaption:  %s\n\n%s\n",
                box.id.c_str(), box.time.c_str(), box.program.c_str(), box.pid,
                box.processAlive ? "" : ", no longer running", Join(box.buttons, ", ").c_str(), box.caption.c_str(),
                text.c_str());
}

int Answer(const std::string& id, const std::string& word)
{
    vz::PendingBox box;
    // Each status has its own case and there is no default, so a compiler that checks enum
    // switches can point out a status added later.
    switch (vz::AnswerMessageBox(id, word)) {
    case vz::AnswerStatus::Answered:
        return 0;
    case vz::AnswerStatus::UnknownBox:
        std::fprintf(stderr, "vzmsg: no pending message box %s (vzmsg list shows them)\n", id.c_str());
        return 1;
    case vz::AnswerStatus::NotAButton:
        // The status does not carry the button names, so the box is read again to list them.
        vz::ReadPendingBox(id, box);
        std::fprintf(stderr, "vzmsg: box %s has no button \"%s\"; answer with one of: %s\n", id.c_str(), word.c_str(),
                     Join(box.buttons, ", ").c_str());
        return 1;
    case vz::AnswerStatus::NotOperator:
        std::fprintf(stderr, "vzmsg: only the operator (root or the owner of the root folder) may answer\n");
        return 1;
    case vz::AnswerStatus::AlreadyAnswered:
        std::fprintf(stderr, "vzmsg: box %s has been answered already\n", id.c_str());
        return 1;
    case vz::AnswerStatus::Failed:
        break;
    }
    // Prints the reason from errno, so no call that could change errno may come between
    // AnswerMessageBox and this line.
    std::perror("vzmsg: the answer could not be written");
    return 1;
}

// Shows BOX on this session's desktop with notify-send; true when it ran.
bool NotifyDesktop(const vz::PendingBox& box)
{
    std::string text;
    for (char c : box.text)
        if (c != '\r')
            text += c;
    // The same test as in the ack command, so the hint names ack only for a box that ack accepts.
    const bool okOnly = box.buttons.size() == 1 && box.buttons[0] == "ok";
    std::string how = okOnly ? "Acknowledge with: vzmsg ack " + box.id
                             : "Answer with: vzmsg answer " + box.id + " " + Join(box.buttons, "|");
    // The text goes to notify-send as one argument with no shell between, so quotes and line
    // breaks need no escaping.
    std::vector<std::string> args = {"notify-send",           "--app-name=VyrZidi", "--urgency=critical",
                                     "--icon=dialog-warning", box.caption,          text + "\n\n(" + how + ")"};
    // These pointers lead into the strings of args, which must stay unchanged until the program
    // has been started. The list ends with a null pointer, as posix_spawnp requires.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Looks the program up in PATH and returns an error number, not -1, when it cannot start it.
    // Passing environ gives the child this session's variables.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    // A signal can interrupt the wait; trying again collects the child, which would otherwise
    // remain as a zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The desktop session's side of the service's boxes: each box of a running
// process is shown once, unless the showing process told this user itself.
int Notify(bool once)
{
    // Kept in memory only, so a new run shows boxes that are still pending again.
    std::set<std::string> shown;
    const long self = static_cast<long>(geteuid());
    for (;;) {
        for (const vz::PendingBox& box : vz::ListPendingBoxes()) {
            // A box whose process has ended is passed over, as nothing is left waiting for its
            // answer.
            if (!box.processAlive || shown.count(box.id))
                continue;
            // Marked before the attempt, so a missing notify-send is reported once per box and not
            // every second.
            shown.insert(box.id);
            // If this user is in the box's notified list, the second half is not evaluated: no
            // notification is sent and no error printed.
            if (std::find(box.notified.begin(), box.notified.end(), self) == box.notified.end() && !NotifyDesktop(box))
                std::fprintf(stderr, "vzmsg: box %s could not be shown (is notify-send installed?)\n", box.id.c_str());
        }
        // Tested after a full pass, so --once still shows what is pending; it returns 0 even if a
        // notification failed.
        if (once)
            return 0;
        sleep(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    bool json = false;
    bool once = false;
    std::vector<std::string> args;
    // Negative means no limit. The option refuses negative numbers, so a given timeout cannot be
    // mistaken for this.
    double timeout = -1;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--once") {
            once = true;
        } else if (arg == "--root") {
            if (i + 1 >= argc)
                return Usage("--root needs a folder");
            setenv("VYRZIDI_ROOT", argv[++i], 1);
        } else if (arg == "--timeout") {
            char* end = nullptr;
            // The test for a following argument comes first, so argv is not read past its end.
            // Anything left after the number is refused, as in "5s".
            if (i + 1 >= argc || (timeout = std::strtod(argv[++i], &end)) < 0 || *end)
                return Usage("--timeout needs seconds");
        } else if (arg.size() > 1 && arg[0] == '-') {
            // Options may stand before or after the command. A single "-" is not an option and
            // counts as a word.
            return Usage("unknown option " + arg);
        } else {
            args.push_back(arg);
        }
    }
    if (args.empty())
        return Usage("a command is needed");
    const std::string& command = args[0];

    if (command == "list" && args.size() == 1) {
        auto boxes = vz::ListPendingBoxes();
        // With --json an empty list prints nothing, so a reader gets records only.
        if (!json && boxes.empty())
            std::printf("No message box is waiting.\n");
        for (const auto& box : boxes)
            PrintBox(box, json, false);
        return 0;
    }
    if (command == "show" && args.size() == 2) {
        vz::PendingBox box;
        if (!vz::ReadPendingBox(args[1], box)) {
            std::fprintf(stderr, "vzmsg: no pending message box %s\n", args[1].c_str());
            return 1;
        }
        PrintBox(box, json, true);
        return 0;
    }
    if (command == "ack" && args.size() == 2) {
        vz::PendingBox box;
        // Answer alone would accept "ok" for a box that offers ok and cancel, so ack first makes
        // sure ok is the only choice. If the box cannot be read, Answer below reports it.
        if (vz::ReadPendingBox(args[1], box) && (box.buttons.size() != 1 || box.buttons[0] != "ok")) {
            std::fprintf(stderr, "vzmsg: box %s asks for one of: %s; use vzmsg answer %s WORD\n", args[1].c_str(),
                         Join(box.buttons, ", ").c_str(), args[1].c_str());
            return 1;
        }
        return Answer(args[1], "ok");
    }
    if (command == "answer" && args.size() == 3)
        return Answer(args[1], args[2]);
    if (command == "wait" && args.size() == 1) {
        // The monotonic clock does not jump when the system time is set, so the timeout measures
        // real waiting.
        timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            auto boxes = vz::ListPendingBoxes();
            if (!boxes.empty()) {
                // The list is oldest first, so the front is the box that has waited longest.
                std::printf("%s\n", boxes.front().id.c_str());
                return 0;
            }
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The nanosecond part may be negative and still comes out right: from 10.9 s to 12.1 s
            // is 2 - 0.8 = 1.2 s.
            double waited = static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
            // Tested after the list, so --timeout 0 looks once and then gives up.
            if (timeout >= 0 && waited >= timeout) {
                std::fprintf(stderr, "vzmsg: no message box within %g s\n", timeout);
                return 1;
            }
            // A tenth of a second between looks keeps the load low; a box or the timeout is
            // noticed about that much late at most.
            usleep(100 * 1000);
        }
    }
    if (command == "notify" && args.size() == 1)
        return Notify(once);
    // Also reached by a known command with too few or too many words, such as "show" without an
    // id.
    return Usage("unknown command or wrong arguments: " + command);
}
