// vzcom: COM port links of a machine root, and a broker that joins two
// computer-side ports by a virtual null-modem cable.
//
// COMn is the entry <root>/dev/comN: a symbolic link to a tty device or to a
// Unix stream socket on which the far end of a virtual null-modem listens
// (frames: type byte, 16-bit little-endian length, payload; 0x01 data,
// 0x02 lines, 0x03 break, 0x04 ring).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

const char kUsage[] = R"(usage: vzcom [--root DIR] COMMAND ...

COM port links of a machine root (DIR, else $VYRZIDI_ROOT, else /).

commands:
  link [--force] COMn DEVICE         link COMn to a tty device (/dev/ttyS0, /dev/ttyUSB0, /dev/pts/3)
  link [--force] COMn --socket PATH  link COMn to the Unix socket where a virtual null-modem's
                                     far end (a card simulator) listens
  unlink COMn                        remove the link
  list                               show the links
  pair COMa COMb                     join COMa and COMb by a virtual null-modem cable: what one
                                     port writes the other reads, one's DTR is the other's DSR
                                     and RLSD, one's RTS the other's CTS. Runs until interrupted,
                                     then removes both links.
  --help                             this text
)";

// Set in main before a command runs, with trailing slashes already removed; RootPath relies on
// that form.
std::string g_root;

std::string RootPath(const std::string& relative)
{
    // A root of "/" would otherwise give "//dev/com5".
    if (g_root == "/")
        return "/" + relative;
    return g_root + "/" + relative;
}

// Creates the directories above PATH but not its last component: for /srv/m/dev/com5 the loop
// makes /srv, /srv/m and /srv/m/dev. The search starts at index 1 to pass over the leading slash.
// A name that already exists (EEXIST) is accepted; after other errors errno is left for the
// caller's message.
bool MakeParents(const std::string& path)
{
    for (std::size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string dir = path.substr(0, pos);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// "COM5" (any case) -> 5; 0 for anything else.
unsigned PortNumber(const std::string& name)
{
    // Eight characters leave at most five digits, so the value cannot exceed 99999 or overflow.
    // COM0 also yields 0 and so counts as no port name.
    if (name.size() < 4 || name.size() > 8 || strncasecmp(name.c_str(), "com", 3) != 0)
        return 0;
    unsigned value = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return 0;
        value = value * 10 + static_cast<unsigned>(name[i] - '0');
    }
    return value;
}

// Building the name from the number gives each port a single entry: COM5, com5 and COM05 all lead
// to dev/com5.
std::string LinkOf(unsigned number)
{
    return RootPath("dev/com" + std::to_string(number));
}

// A relative target in a symbolic link is resolved from the link's own directory, so a path typed
// relative to the current directory must be made absolute before it is stored. If the current
// directory cannot be read, the path comes back unchanged.
std::string Absolute(const std::string& path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof(cwd)))
        return path;
    return std::string(cwd) + "/" + path;
}

// Returns 1 so that a command can print and leave in one statement; main hands the value on as the
// exit status.
int Fail(const std::string& message)
{
    std::fprintf(stderr, "vzcom: %s\n", message.c_str());
    return 1;
}

int MakeLink(unsigned number, const std::string& target, bool force)
{
    std::string link = LinkOf(number);
    if (!MakeParents(link))
        return Fail("cannot create " + RootPath("dev") + ": " + std::strerror(errno));
    struct stat st {};
    // lstat looks at the entry itself, so a link whose target is gone still counts as taken. stat
    // would call it missing, and symlink would then fail because the name exists.
    if (lstat(link.c_str(), &st) == 0) {
        if (!force)
            return Fail("COM" + std::to_string(number) + " is already linked (" + link +
                        "); use --force to replace it");
        if (unlink(link.c_str()) != 0)
            return Fail("cannot remove " + link + ": " + std::strerror(errno));
    }
    if (symlink(target.c_str(), link.c_str()) != 0)
        return Fail("cannot link " + link + ": " + std::strerror(errno));
    return 0;
}

int CommandLink(const std::vector<std::string>& args)
{
    bool force = false;
    std::vector<std::string> rest;
    bool socketTarget = false;
    // Options may stand before, between or after the two names. Any other word goes into rest and
    // counts as a name.
    for (const auto& a : args) {
        if (a == "--force")
            force = true;
        else if (a == "--socket")
            socketTarget = true;
        else
            rest.push_back(a);
    }
    if (rest.size() != 2)
        return Fail("link needs COMn and a device (or --socket PATH); see --help");
    unsigned number = PortNumber(rest[0]);
    if (!number)
        return Fail("not a port name: " + rest[0]);
    std::string target = Absolute(rest[1]);
    struct stat st {};
    if (socketTarget) {
        // The far end may start listening later; only a wrong kind of file is refused.
        if (stat(target.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
            return Fail(target + " is not a socket");
    } else {
        // stat follows links, so a target that is itself a symbolic link to a tty passes; the new
        // link keeps the given path, not the resolved one.
        if (stat(target.c_str(), &st) != 0)
            return Fail(target + ": " + std::strerror(errno));
        if (!S_ISCHR(st.st_mode))
            return Fail(target + " is not a character device");
    }
    return MakeLink(number, target, force);
}

int CommandUnlink(const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return Fail("unlink needs COMn");
    unsigned number = PortNumber(args[0]);
    if (!number)
        return Fail("not a port name: " + args[0]);
    std::string link = LinkOf(number);
    // This removes the entry itself; the device or socket it points to stays.
    if (unlink(link.c_str()) != 0)
        return Fail("COM" + std::to_string(number) + ": " + std::strerror(errno));
    return 0;
}

int CommandList()
{
    std::string dir = RootPath("dev");
    // readdir promises no order, so the lines are keyed by port number: COM3 is printed before
    // COM12, although "com12" sorts first as text.
    std::map<unsigned, std::string> lines;
    DIR* folder = opendir(dir.c_str());
    if (!folder)
        return 0; // no links at all
    std::vector<unsigned> numbers;
    while (dirent* entry = readdir(folder)) {
        // The name must survive a round trip through PortNumber. An entry com05 parses as 5, but
        // "com5" differs from it, so it is skipped; LinkOf(5) would look at another entry.
        std::string name = entry->d_name;
        // Entries are lower case: com5, never COM5.
        if (name.rfind("com", 0) == 0 && PortNumber(name) && "com" + std::to_string(PortNumber(name)) == name)
            numbers.push_back(PortNumber(name));
    }
    closedir(folder);
    for (unsigned n : numbers) {
        std::string link = LinkOf(n);
        struct stat st {};
        // The entry may have vanished since the directory was read.
        if (lstat(link.c_str(), &st) != 0)
            continue;
        std::string target = "(not a link)";
        if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            // readlink does not terminate the text, so the string is built from the returned
            // length.
            ssize_t len = readlink(link.c_str(), buf, sizeof(buf) - 1);
            target = len >= 0 ? std::string(buf, static_cast<std::size_t>(len)) : "?";
        }
        std::string kind;
        struct stat to {};
        // Unlike lstat above, stat follows the link, so kind describes the target. A link to a
        // socket that does not exist yet shows as missing.
        if (stat(link.c_str(), &to) != 0)
            kind = "missing";
        else if (S_ISCHR(to.st_mode))
            kind = "tty";
        else if (S_ISSOCK(to.st_mode))
            kind = "virtual null-modem";
        else
            kind = "not a port";
        lines[n] = "COM" + std::to_string(n) + " -> " + target + " (" + kind + ")";
    }
    for (const auto& [n, line] : lines)
        std::printf("%s\n", line.c_str());
    return 0;
}

// ---- pair: the broker ---------------------------------------------------

volatile std::sig_atomic_t g_stop = 0;
// The signal handler writes to [1] and the poll loop watches [0]. A signal that lands after the
// loop has tested g_stop but before poll starts would not interrupt poll; the byte waiting in the
// pipe makes poll return at once.
int g_wake[2] = {-1, -1};

// A handler may call only async-signal-safe functions, so it sets the flag and writes one byte.
// Removing links and sockets is left to the end of CommandPair.
void OnSignal(int)
{
    g_stop = 1;
    char c = 0;
    if (write(g_wake[1], &c, 1) < 0) {
    }
}

// Sends the whole buffer, going on after short writes and interrupted calls. MSG_NOSIGNAL turns a
// vanished peer into an error return. Callers get no result: the rest of the bytes is dropped, and
// the broken connection is noticed when the poll loop next reads from it.
void SendAll(int fd, const std::vector<unsigned char>& bytes)
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the reader sees the end of that connection
        at += static_cast<std::size_t>(n);
    }
}

// SIZE must fit the 16-bit length field. A payload of 300 bytes (0x012C) gets the length bytes
// 0x2C 0x01. Relay stays in range because its lengths were themselves read from such a field.
std::vector<unsigned char> Frame(unsigned char type, const unsigned char* payload, std::size_t size)
{
    std::vector<unsigned char> out(3 + size);
    out[0] = type;
    out[1] = static_cast<unsigned char>(size & 0xFF);
    out[2] = static_cast<unsigned char>((size >> 8) & 0xFF);
    if (size)
        std::memcpy(out.data() + 3, payload, size);
    return out;
}

// One end of the cable: the socket a computer-side port connects to.
struct End {
    unsigned number = 0;
    std::string socketPath;
    // Stays open for the whole run, so the port can be closed and opened again.
    int listener = -1;
    // The one port now connected, or -1 while the port is closed.
    int conn = -1;
    // Bytes received but not yet relayed; between calls of Relay it holds at most one incomplete
    // frame.
    std::vector<unsigned char> pending;
    unsigned char lines = 0; // this end's DTR/RTS as it last sent them
    // Kept so that a port opened in the middle of a break learns of it, and so that Disconnect
    // knows whether to end it.
    bool breakOn = false;
};

// Returns a listening socket, or -1 with errno set for the caller's message.
int Listen(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The length is tested before the copy, so the path and its terminating null fit sun_path.
    if (path.size() >= sizeof(addr.sun_path)) {
        close(fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(addr.sun_path, path.c_str());
    // A socket file left by an earlier run would make bind fail with EADDRINUSE.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 4) != 0) {
        // close may change errno, so the reason for the failure is kept across it.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Returns SELF to the state of a closed port while its listener stays open. Dropping pending
// matters: half a frame from the old connection would otherwise be read as the start of the next
// one's stream. Clearing lines and breakOn keeps the next greeting sent to OTHER truthful.
void Disconnect(End& self, End& other)
{
    close(self.conn);
    self.conn = -1;
    self.pending.clear();
    // A closed port drops its lines and any break it held.
    if (other.conn >= 0) {
        // Only a change is reported; if the lines were already down, OTHER has nothing to learn.
        if (self.lines != 0) {
            unsigned char zero = 0;
            SendAll(other.conn, Frame(0x02, &zero, 1));
        }
        if (self.breakOn) {
            unsigned char zero = 0;
            SendAll(other.conn, Frame(0x03, &zero, 1));
        }
    }
    self.lines = 0;
    self.breakOn = false;
}

// Forwards the complete frames in SELF's pending bytes to OTHER and keeps the remainder. With 02
// 01 00 03 01 05 pending, the first frame has length 1 and sets lines to 3; at moves to 4, and the
// two bytes left are too few for a header, so they wait for the next recv.
void Relay(End& self, End& other)
{
    std::size_t at = 0;
    while (self.pending.size() - at >= 3) {
        std::size_t length = self.pending[at + 1] | (static_cast<std::size_t>(self.pending[at + 2]) << 8);
        // The header is here but its payload is not; at still points to the header, so the frame
        // is parsed afresh next time.
        if (self.pending.size() - at < 3 + length)
            break;
        unsigned char type = self.pending[at];
        const unsigned char* payload = self.pending.data() + at + 3;
        switch (type) {
        case 0x01: // data: already paced by its sender
            // Data for a port that is not open is dropped, not stored.
            if (other.conn >= 0 && length > 0)
                SendAll(other.conn, Frame(type, payload, length));
            break;
        case 0x02:
            if (length >= 1) {
                // Recorded even when OTHER is closed, because the greeting sends these lines when
                // it opens. The mask keeps the two low bits, so 0x07 is stored and sent as 3.
                self.lines = payload[0] & 3;
                if (other.conn >= 0)
                    SendAll(other.conn, Frame(type, &self.lines, 1));
            }
            break;
        case 0x03:
        case 0x04:
            if (length >= 1) {
                // Break is a state that lasts and is remembered; ring (0x04) is passed on without
                // being kept.
                if (type == 0x03)
                    self.breakOn = payload[0] != 0;
                unsigned char value = payload[0] ? 1 : 0;
                if (other.conn >= 0)
                    SendAll(other.conn, Frame(type, &value, 1));
            }
            break;
        default:
            // An unknown type is skipped by its length, which keeps the stream in step.
            break;
        }
        at += 3 + length;
    }
    // Erased once after the loop: payload points into pending, so the vector must not change while
    // frames are handled.
    self.pending.erase(self.pending.begin(), self.pending.begin() + static_cast<std::ptrdiff_t>(at));
}

int CommandPair(const std::vector<std::string>& args)
{
    if (args.size() != 2)
        return Fail("pair needs two port names");
    End ends[2];
    for (int i = 0; i < 2; ++i) {
        ends[i].number = PortNumber(args[static_cast<std::size_t>(i)]);
        if (!ends[i].number)
            return Fail("not a port name: " + args[static_cast<std::size_t>(i)]);
    }
    // The numbers are compared, not the texts, so "COM3 com3" is refused too.
    if (ends[0].number == ends[1].number)
        return Fail("a port cannot be paired with itself");
    // The pipe must exist before the handlers are installed, since OnSignal writes to it.
    if (pipe2(g_wake, O_CLOEXEC) != 0)
        return Fail(std::string("pipe: ") + std::strerror(errno));
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // SendAll already suppresses the signal for sockets; this also covers the announcement written
    // to a closed stdout.
    signal(SIGPIPE, SIG_IGN);

    // Both sockets listen before either link is made, so an opener that finds a link also finds
    // someone to connect to.
    for (auto& end : ends) {
        end.socketPath = RootPath("run/vyrzidi/comlink/com" + std::to_string(end.number) + ".sock");
        if (!MakeParents(end.socketPath))
            return Fail("cannot create " + end.socketPath + ": " + std::strerror(errno));
        end.listener = Listen(end.socketPath);
        if (end.listener < 0)
            return Fail("cannot listen on " + end.socketPath + ": " + std::strerror(errno));
    }
    for (auto& end : ends) {
        // Forced, so links left by a broker that was killed do not block a new start. A link the
        // user had made for either port is replaced as well.
        if (MakeLink(end.number, end.socketPath, true) != 0)
            return 1;
    }
    std::printf("vzcom: COM%u <-> COM%u\n", ends[0].number, ends[1].number);
    // stdout is fully buffered when it is a pipe; without the flush a parent waiting for this line
    // would not see it.
    std::fflush(stdout);

    while (!g_stop) {
        // Five is the most there can be: the wake pipe, two listeners and two connections.
        pollfd fds[5];
        nfds_t count = 0;
        fds[count++] = {g_wake[0], POLLIN, 0};
        int index[2][2] = {{-1, -1}, {-1, -1}}; // per end: listener, connection
        for (int i = 0; i < 2; ++i) {
            index[i][0] = static_cast<int>(count);
            fds[count++] = {ends[i].listener, POLLIN, 0};
            if (ends[i].conn >= 0) {
                index[i][1] = static_cast<int>(count);
                fds[count++] = {ends[i].conn, POLLIN, 0};
            }
        }
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            // Any other poll failure also ends the loop, and the cleanup below still runs.
            break;
        }
        for (int i = 0; i < 2; ++i) {
            End& self = ends[i];
            End& other = ends[1 - i];
            if (fds[index[i][0]].revents & POLLIN) {
                int incoming = accept4(self.listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (incoming >= 0) {
                    if (self.conn >= 0) {
                        close(incoming); // the port is in use: turned away without a word
                    } else {
                        // The new connection has no slot in this round's fds, so it is first read
                        // after the next poll.
                        self.conn = incoming;
                        // The greeting: the other port's lines as they stand.
                        SendAll(self.conn, Frame(0x02, &other.lines, 1));
                        if (other.breakOn) {
                            unsigned char one = 1;
                            SendAll(self.conn, Frame(0x03, &one, 1));
                        }
                    }
                }
            }
            // A hang-up is handled through recv as well: bytes still queued are relayed first, and
            // a later recv returning 0 leads to Disconnect.
            if (index[i][1] >= 0 && (fds[index[i][1]].revents & (POLLIN | POLLHUP | POLLERR))) {
                unsigned char buf[8192];
                ssize_t n = recv(self.conn, buf, sizeof(buf), 0);
                if (n <= 0) {
                    // Goes on with the other end; poll reports the unread data again.
                    if (n < 0 && errno == EINTR)
                        continue;
                    Disconnect(self, other);
                } else {
                    self.pending.insert(self.pending.end(), buf, buf + n);
                    Relay(self, other);
                }
            }
        }
    }

    for (auto& end : ends) {
        if (end.conn >= 0) {
            shutdown(end.conn, SHUT_RDWR);
            close(end.conn);
        }
        close(end.listener);
        unlink(LinkOf(end.number).c_str());
        unlink(end.socketPath.c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    const char* env = std::getenv("VYRZIDI_ROOT");
    // An environment variable that is set but empty counts as unset.
    g_root = env && *env ? env : "/";
    // Global options are taken only before the command word; with several --root options the last
    // one wins. A --root without a value falls through to the usage text.
    while (!args.empty() && args[0].rfind("--", 0) == 0) {
        if (args[0] == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (args[0] == "--root" && args.size() >= 2) {
            g_root = Absolute(args[1]);
            args.erase(args.begin(), args.begin() + 2);
            continue;
        }
        std::fputs(kUsage, stderr);
        return 2;
    }
    // "/srv/m/" becomes "/srv/m", while a lone "/" is kept.
    while (g_root.size() > 1 && g_root.back() == '/')
        g_root.pop_back();
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string command = args[0];
    args.erase(args.begin());
    if (command == "link")
        return CommandLink(args);
    if (command == "unlink")
        return CommandUnlink(args);
    // With extra arguments list falls through to the usage text and status 2.
    if (command == "list" && args.empty())
        return CommandList();
    if (command == "pair")
        return CommandPair(args);
    std::fputs(kUsage, stderr);
    return 2;
}
