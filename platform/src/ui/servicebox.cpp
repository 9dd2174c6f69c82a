// A service's message box on Linux: a pending record, the text on every
// logged-in user's terminal (as wall does) and on every desktop session, and
// a wait until the operator answers.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>

#include "eventlog/jsonl.h"
#include "kobject.h"
#include "ui/servicebox.h"
#include "vz/cmdline.h"
#include "win32/ui.h"

namespace vz {

namespace {

// An answer file does not wake poll, so this is the longest pause between two looks for one.
// Notifier output ends the pause early.
constexpr int kPollMs = 200;

// Turns four bytes into eight lower-case hex digits, high half first, the alphabet ValidBoxId
// accepts: a byte of 0xF3 becomes "f3".
std::string NewBoxId()
{
    unsigned char bytes[4] = {};
    // Without random bytes the id is derived from the time and the pid, taking bits 16 to 23 of
    // the seed after each step. ShowServiceBox checks ids for clashes in either case.
    if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
        auto seed = static_cast<unsigned>(json::NowMs()) ^ static_cast<unsigned>(getpid() << 16);
        for (auto& b : bytes) {
            seed = seed * 1103515245u + 12345u;
            b = static_cast<unsigned char>(seed >> 16);
        }
    }
    static const char hex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id += hex[b >> 4];
        id += hex[b & 15];
    }
    return id;
}

std::string ProgramName()
{
    // The whole name: the kernel's own (comm) is cut at 15 characters.
    const char* name = program_invocation_short_name;
    return name && *name ? name : "service";
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Box text for a terminal: line ends become CR LF and other control
// characters are dropped, so a text cannot drive the user's terminal.
std::string TerminalText(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // In a CR LF pair the CR is skipped and the LF writes the line end, so "a\r\nb" breaks
        // once, not twice. A lone CR counts as a line end too.
        if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n')
                continue;
            out += "\r\n";
        } else if (c == '\n') {
            out += "\r\n";
        } else if (c >= 0x20 && c != 0x7F) {
            out += static_cast<char>(c);
        } else if (c == '\t') {
            out += ' ';
        }
    }
    return out;
}

// The terminals of the users logged in now, from utmp.
std::vector<std::string> UserTerminals()
{
    std::string path = RootPath("run/utmp");
    if (!Exists(path))
        path = "/run/utmp";
    std::vector<std::string> ttys;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ttys;
    utmp entry{};
    // Entries have a fixed size; a short read, the end of the file or an error ends the loop.
    while (read(fd, &entry, sizeof(entry)) == static_cast<ssize_t>(sizeof(entry))) {
        if (entry.ut_type != USER_PROCESS)
            continue;
        // ut_line may fill its whole array without a closing zero, so the length is bounded by the
        // array size.
        std::string line(entry.ut_line, strnlen(entry.ut_line, sizeof(entry.ut_line)));
        // A line names a device below /dev, never a path of its own.
        if (line.empty() || line.find("..") != std::string::npos || line.front() == '/')
            continue;
        std::string tty = "/dev/" + line;
        // Several sessions on one terminal still get the text once.
        if (std::find(ttys.begin(), ttys.end(), tty) == ttys.end())
            ttys.push_back(tty);
    }
    close(fd);
    return ttys;
}

void TellTerminals(const std::string& message)
{
    for (const auto& tty : UserTerminals()) {
        // Non-blocking: a terminal that does not take the text now is
        // skipped, it never holds the box up.
        int fd = open(tty.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        // A name below /dev need not be a terminal; the text goes out only where isatty confirms
        // one.
        if (isatty(fd)) {
            ssize_t n = write(fd, message.data(), message.size());
            (void)n;
        }
        close(fd);
    }
}

// A GVariant text string literal, for gdbus's arguments.
std::string VariantString(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\')
            out += '\\';
        // A line feed is written as backslash and n, and a CR is dropped. With the escapes above,
        // "it's" becomes 'it\'s'.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        if (c == '\r')
            continue;
        out += c;
    }
    return out + "'";
}

std::string Label(const std::string& word)
{
    if (word == "ok")
        return "OK";
    if (word == "tryagain")
        return "Try Again";
    std::string label = word;
    // Needs a non-empty word starting with a lower-case letter, as the words in ButtonsOf do:
    // "yes" becomes "Yes".
    label[0] = static_cast<char>(label[0] - 'a' + 'A');
    return label;
}

// A desktop notification program running for one user; FD reads the action
// it reports (notify-send --wait prints the action's key), or is -1.
struct Notifier {
    pid_t pid = -1;
    int fd = -1;
    std::string pending;
    uid_t uid = 0;
};

void StartNotifier(uid_t uid, const std::string& runtimeDir, const std::string& caption, const std::string& text,
                   const std::vector<std::string>& buttons, std::vector<Notifier>& notifiers)
{
    // Only root can speak on another user's bus; anyone else only on its own.
    if (geteuid() != 0 && geteuid() != uid)
        return;
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
        return;
    std::string notifySend = FindProgram("notify-send");
    std::string gdbus = notifySend.empty() ? FindProgram("gdbus") : std::string();
    if (notifySend.empty() && gdbus.empty())
        return;

    std::vector<std::string> args;
    if (!notifySend.empty()) {
        args = {notifySend, "--app-name=VyrZidi", "--urgency=critical", "--icon=dialog-warning", "--wait"};
        for (const auto& word : buttons)
            args.push_back("--action=" + word + "=" + Label(word));
        args.push_back(caption);
        args.push_back(text);
    } else {
        std::string actions = "[";
        for (std::size_t i = 0; i < buttons.size(); ++i)
            actions += (i ? ", " : "") + VariantString(buttons[i]) + ", " + VariantString(Label(buttons[i]));
        actions += "]";
        args = {gdbus,
                "call",
                "--session",
                "--dest",
                "org.freedesktop.Notifications",
                "--object-path",
                "/org/freedesktop/Notifications",
                "--method",
                "org.freedesktop.Notifications.Notify",
                "VyrZidi",
                "0",
                "dialog-warning",
                VariantString(caption),
                VariantString(text),
                actions,
                "{'urgency': <byte 2>}",
                "0"};
    }
    std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtimeDir + "/bus",
                                    "XDG_RUNTIME_DIR=" + runtimeDir, std::string("HOME=") + pw.pw_dir,
                                    std::string("USER=") + pw.pw_name, "PATH=/usr/local/bin:/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return;
    gid_t gid = pw.pw_gid;
    bool drop = geteuid() == 0 && uid != 0;
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 2);
        }
        dup2(out[1], 1);
        if (drop && (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            _exit(127);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return;
    }
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    notifiers.push_back({pid, out[0], {}, uid});
}

// Every desktop session: a user with a session bus socket.
std::vector<Notifier> TellDesktops(const std::string& caption, const std::string& text,
                                   const std::vector<std::string>& buttons)
{
    std::vector<Notifier> notifiers;
    std::string base = RootPath("run/user");
    if (!Exists(base))
        base = "/run/user";
    DIR* dir = opendir(base.c_str());
    if (!dir)
        return notifiers;
    std::vector<uid_t> users;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        // Nine digits at most keep stoul in range and the value within a 32-bit uid.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9)
            continue;
        struct stat st {};
        if (stat((base + "/" + name + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            users.push_back(static_cast<uid_t>(std::stoul(name)));
    }
    closedir(dir);
    for (uid_t uid : users)
        StartNotifier(uid, base + "/" + std::to_string(uid), caption, text, buttons, notifiers);
    return notifiers;
}

// A word a notifier reported, or "" (none yet, or it has ended).
std::string ReadNotifier(Notifier& n)
{
    if (n.fd < 0)
        return {};
    char buffer[256];
    for (;;) {
        ssize_t got = read(n.fd, buffer, sizeof(buffer));
        if (got > 0) {
            n.pending.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        // A read of 0 means the program has closed its output. EAGAIN and EINTR leave the pipe
        // open for the next round; other errors close it.
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            close(n.fd);
            // Takes the pipe out of the poll set. The pid is kept, so StopNotifiers can still
            // collect the process.
            n.fd = -1;
        }
        break;
    }
    std::size_t nl = n.pending.find('\n');
    if (nl == std::string::npos)
        return {};
    std::string word = n.pending.substr(0, nl);
    // One word is handed out per call; text after the line end stays in pending.
    n.pending.erase(0, nl + 1);
    return word;
}

void StopNotifiers(std::vector<Notifier>& notifiers)
{
    for (auto& n : notifiers) {
        if (n.fd >= 0)
            close(n.fd);
        // kill with -1 would signal every process the caller may signal, so an unset pid must not
        // get through.
        if (n.pid > 0) {
            kill(n.pid, SIGTERM);
            // Collects the child so that no zombie stays behind in a long-running service; a wait
            // broken off by a signal is repeated.
            while (waitpid(n.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    notifiers.clear();
}

bool WriteRecord(const std::string& dir, const std::string& id, const std::string& record)
{
    // The leading dot and the .tmp ending keep the unfinished file out of ListPendingBoxes.
    std::string temp = dir + "/." + id + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
    close(fd);
    // Renamed into place: a reader never sees half a record.
    if (!ok || rename(temp.c_str(), (dir + "/" + id + ".json").c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

// The operator's answer to box ID, once it is there: the word, and who gave
// it. An answer file that is not the operator's is thrown away.
bool TakeAnswer(const std::string& id, const std::vector<std::string>& buttons, std::string& word, std::string& by)
{
    std::string path = AnswerPath(id);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    std::string text;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && IsOperatorUid(st.st_uid)) {
        char buffer[1024];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof(buffer))) > 0)
            text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    const json::Json v = json::ParseText(text);
    if (v.is_object()) {
        word = json::String(v, "answer");
        by = json::String(v, "by", "vzmsg");
        if (std::find(buttons.begin(), buttons.end(), word) != buttons.end())
            return true;
    }
    unlink(path.c_str());
    return false;
}

} // namespace

bool ShowServiceBox(const std::string& text, const std::string& caption, unsigned type, int* result)
{
    std::string dir = MessageBoxDir();
    if (!CreateRootDirs(dir + "/record") || (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST))
        return false;
    std::string id;
    for (int attempt = 0; attempt < 16; ++attempt) {
        id = NewBoxId();
        if (!Exists(dir + "/" + id + ".json") && !Exists(AnswerPath(id)))
            break;
    }
    std::vector<std::string> buttons = BoxButtons(type);
    std::int64_t shownMs = json::NowMs();
    std::string program = ProgramName();
    json::Json fields = {{"id", id},           {"time", json::FormatTime(shownMs)},
                         {"pid", getpid()},    {"program", program},
                         {"caption", caption}, {"text", text},
                         {"type", type},       {"buttons", buttons}};
    std::string record = json::Dump(fields) + "\n";
    if (!WriteRecord(dir, id, record))
        return false;

    std::string how = buttons.size() == 1 && buttons[0] == "ok" ? "Acknowledge with: vzmsg ack " + id
                                                                : "Answer with: vzmsg answer " + id + " ";
    if (buttons.size() != 1 || buttons[0] != "ok")
        for (std::size_t i = 0; i < buttons.size(); ++i)
            how += (i ? "|" : "") + buttons[i];
    std::string stamp = json::FormatTime(shownMs);
    std::string message = "\r\n\a*** Message from " + TerminalText(program) + " (pid " + std::to_string(getpid()) +
                          ") at " + stamp.substr(0, 10) + " " + stamp.substr(11, 8) + " UTC ***\r\n\r\n" +
                          TerminalText(caption) + "\r\n\r\n" + TerminalText(text) + "\r\n\r\n" + how + "\r\n\r\n";
    TellTerminals(message);
    std::vector<Notifier> notifiers = TellDesktops(caption, text + "\n\n(" + how + ")", buttons);
    // Where this process could not tell a desktop (only root speaks on
    // another user's bus), the session's own "vzmsg notify" shows the box;
    // the record names the users told here, so that none sees it twice.
    if (!notifiers.empty()) {
        json::Json uids = json::Json::array();
        for (const auto& n : notifiers)
            uids.push_back(n.uid);
        fields["notified"] = uids;
        record = json::Dump(fields) + "\n";
        WriteRecord(dir, id, record);
    }

    std::string word, by;
    for (;;) {
        std::vector<pollfd> fds;
        for (const auto& n : notifiers)
            if (n.fd >= 0)
                fds.push_back({n.fd, POLLIN, 0});
        poll(fds.data(), fds.size(), kPollMs);
        bool answered = false;
        for (auto& n : notifiers) {
            std::string action = ReadNotifier(n);
            if (!action.empty() && std::find(buttons.begin(), buttons.end(), action) != buttons.end()) {
                word = action;
                by = "desktop";
                answered = true;
                break;
            }
        }
        if (answered || TakeAnswer(id, buttons, word, by))
            break;
        // A record someone removed would leave the box beyond any answer.
        if (!Exists(dir + "/" + id + ".json"))
            WriteRecord(dir, id, record);
    }
    StopNotifiers(notifiers);

    json::Json history = fields;
    history["service"] = true;
    history["answer"] = word;
    history["by"] = by;
    history["answered"] = json::FormatTime(json::NowMs());
    json::AppendLine(RootPath("var/log/vyrzidi/messagebox.jsonl"), json::Dump(history) + "\n");
    unlink((dir + "/" + id + ".json").c_str());
    unlink(AnswerPath(id).c_str());
    *result = BoxResult(word);
    return true;
}

} // namespace vz
