// vzcard: the simulated time code reader card as a program, steered by line
// commands on its standard input or a control socket.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vz/card/control.h"
#include "vz/card/devices.h"
#include "vz/card/rootclock.h"
#include "vz/card/simcard.h"

namespace {

using namespace vz::card;

// Runs one simulated card from a poll loop on the main thread until input ends, a quit command is
// run, or SIGINT or SIGTERM arrives. The arguments fill a Config, which must be complete before
// the card is built from it; signal mask and environment are also set first, because the card's
// threads and its time source depend on them. After the card has started, bytes from standard
// input and from control clients collect in separate buffers, and whole lines go through RunLines
// to one shared ControlSession, with replies written back to where the line came from. Exit status
// is 2 for bad arguments, 1 for a failed start and 0 otherwise.
const char kUsage[] = R"(Usage: vzcard [OPTION...]

The simulated VyrZidi time code reader card. It holds the card end of two
virtual null-modems: its command port (115200 baud, 8N1) and its second port
for NMEA output. For each port it listens on a Unix stream socket and points
the COM port link <root>/dev/comN at it, where the system's serial layer
opens it. It answers the computer's requests, marks every true second, and
records what the computer sends. Its true time is the true time of the
root's simulated clock when the root has one (see vzclock), else the host's.

Program options:
  --root DIR                  machine root (default: $VYRZIDI_ROOT, else /)
  --port N                    COM port number of the command port (default 5)
  --nmea-port N               COM port number of the second port; 0: none (default 6)
  --socket-dir DIR            folder of the listening sockets (default <root>/run/vyrzidi/card)
  --baud N                    line rate of the command port (default 115200)
  --nmea-baud N               line rate of the second port until a 'p' names one (default 9600)
  --control PATH              also take line commands on a Unix stream socket at PATH
  --no-stdin                  do not read commands from standard input (run until SIGINT/SIGTERM)
  --register                  list the ports with the device installer: device records of the
                              root named Vantrel Serial Port Device (COMn), removed at exit
  --help                      this text

Settings (as options --NAME VALUE; a switch alone means on; also as commands):
)";

// The raw string begins with a line break, which puts a blank line between the settings list
// printed before it and this heading.
const char kCommands[] = R"(
Commands (one per line on standard input or the control socket). Every reply
ends with a line "ok" or "error <why>"; data lines (JSON) come before it.
Once the ports listen, the program prints one line: ready {JSON: root, links}.
)";

// This text promises behaviour that is implemented elsewhere, so a change there has to be repeated
// here. The rule about skipping a second follows from pacing: at 4800 baud and ten bits per byte
// the line carries 480 bytes a second, so a larger set of sentences is still queued when the next
// mark comes.
const char kBehaviour[] = R"(
Behaviour where the card is free to choose:
  Second marks: at each true second the card changes its DTR output (the
    computer's DSR and DCD) once, so the level alternates from second to
    second; with i-marks it also sends 'i'. Bursts add marks at once without
    NMEA output. The command port starts with DTR low and RTS high; the second
    port keeps DTR and RTS high.
  True time: host clock + offset, running faster by drift ppm. The card's own
    clock ('b') is true time + own-offset; a valid 'c' sets it to the time it
    names (set-time off: recorded only).
  Answers: 'a' -> b<month,day,year,hour,minute,second,ms> of the own clock,
    'd' -> e<18 fields> (or f<...>), 'j' -> k<15 fields>; each formed when the
    request arrives. The frame is the one of true time (+ tc-zone) whose
    period contains that moment (frame-complete: the one before it). Field 2
    is 0. SMPTE: the time address with the date in the user bits (dmy layout),
    the GPS bit in group 1 bit 0, the sync word in data bytes 8 and 9. IRIG-B:
    seconds, minutes, hours, day of year (bits 30-41), year units in bits
    52-55 and tens in bits 49-51 and 60, straight binary seconds in bits 80-97;
    types 4 and 5 carry the same bits. Years 2000 to 2159 are exact; others
    are sent as their last two digits.
  Received messages: a d j l Y stand alone; b c m p Z carry <payload>; other
    bytes are skipped; a payload over 255 bytes is dropped. Every message is
    recorded. 'm' is kept as the card's configuration and changes nothing it
    sends. The computer's 'b' (answer to the card's 'a') is checked as a real
    UTC date and time and compared with true time.
  NMEA: off until a 'p'. Field 1 = 1 puts the sentences on the second port,
    anything else sends each as h<sentence> on the command port; field 3 = 0
    switches them off; fields 4 to 11 select by code (ZDA 1, GGA 2, GLL 3,
    VTG 4, GSA 5, GSV 6, GST 7, RMC 8; any position). Field 2 sets the second
    port's line rate when it is 4800, 9600, 19200, 38400, 57600 or 115200. A
    'p' that switches output on sends one set at once; then a set follows each
    second mark, in code order, with valid checksums, CR LF included (also
    inside 'h'). GSV is two sentences (eight satellites). A second port whose
    previous sentences are still queued skips that second.
  Ports: each serves one connection at a time and sends its lines frame first;
    a connection made while another is open is closed unanswered. Data are
    paced at the line rate; what is queued for a connection that ends is
    dropped.
  Misbehaviours (silence, delay, drop-every, drop-prob, garbage, corrupt)
    apply to the answers to 'a', 'd' and 'j' only.
)";

// The three fixed texts frame two generated lists: kUsage ends with the settings heading and
// kCommands with the introduction to the commands, so the order of these calls matters.
void PrintHelp()
{
    std::fputs(kUsage, stdout);
    std::fputs(SettingsHelp("--").c_str(), stdout);
    std::fputs(kCommands, stdout);
    std::fputs(CommandsHelp().c_str(), stdout);
    std::fputs(kBehaviour, stdout);
}

// Repeats write() until the whole text is out, since a pipe or socket may take only part of it. An
// interrupted call is retried; any other error, or a write of nothing, gives false with part of
// the text possibly sent. An empty text succeeds without a call.
bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Runs the complete lines in `buffer`; false once a "quit" was run.
bool RunLines(ControlSession& session, std::string& buffer, int replyFd)
{
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
        // The line is taken out of the buffer before it runs, and what follows the last line break
        // stays for the next read. With "\nqu" in the buffer, the blank line is dropped without a
        // reply and "qu" waits until "it" and a line break arrive.
        const std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (line.find_first_not_of(" \r\t") == std::string::npos)
            continue;
        std::vector<std::string> reply;
        const bool more = session.Execute(line, reply);
        std::string text;
        for (const std::string& l : reply)
            text += l + "\n";
        // The result is ignored on purpose of flow: a reader that has gone away does not stop the
        // commands it already sent. The reply goes out before the quit test, so the sender of a
        // quit still gets its answer, while lines after it in the buffer are not run.
        WriteAll(replyFd, text);
        if (!more)
            return false;
    }
    return true;
}

// Returns a listening descriptor that the caller must close, or -1 after printing the reason. The
// caller also removes the socket's file at the end, as closing the descriptor leaves it in place.
int ListenControl(const std::string& path)
{
    sockaddr_un addr{};
    // The comparison is >= because the terminating zero must fit as well: with a sun_path of 108
    // bytes the longest accepted path has 107 characters. The memcpy of size() + 1 bytes below
    // relies on this.
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "vzcard: control socket path too long: %s\n", path.c_str());
        return -1;
    }
    // Only a stale socket is replaced, never another kind of file.
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link is refused even when it leads to a
    // socket.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            std::fprintf(stderr, "vzcard: %s exists and is not a socket\n", path.c_str());
            return -1;
        }
        unlink(path.c_str());
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // The tests stop at the first failure, so errno still belongs to the call that failed when the
    // message is printed.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
        std::fprintf(stderr, "vzcard: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char** argv)
{
    Config config;
    std::string controlPath;
    bool readStdin = true;
    bool registerPorts = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            PrintHelp();
            return 0;
        }
        if (arg.rfind("--", 0) != 0) {
            std::fprintf(stderr, "vzcard: unexpected argument %s (see --help)\n", arg.c_str());
            return 2;
        }
        std::string name = arg.substr(2), value;
        const size_t eq = name.find('=');
        bool hasValue = false;
        // Only the first equals sign splits, so a value may contain more of them. "--nmea-port=0"
        // gives the name "nmea-port" and the value "0"; "--root=" gives an empty value that still
        // counts as given, so the next argument is not consumed.
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        // These two options are handled before the value lookup, so the argument after them is
        // left to be read as an option of its own.
        if (name == "no-stdin") {
            readStdin = false;
            continue;
        }
        if (name == "register") {
            registerPorts = true;
            continue;
        }
        if (!hasValue) {
            // A switch alone means on; it may be followed by on or off.
            const std::string next = i + 1 < argc ? argv[i + 1] : "";
            // A switch takes the next argument only when it is exactly "on" or "off"; before
            // "--port 7" it becomes "on" and "--port" is read in the next round. Any other option
            // takes the next argument whatever it looks like, even one that begins with "--".
            if (!IsSwitch(name) || next == "on" || next == "off") {
                if (i + 1 >= argc) {
                    std::fprintf(stderr, "vzcard: --%s needs a value\n", name.c_str());
                    return 2;
                }
                value = argv[++i];
            } else {
                value = "on";
            }
        }
        // Parses the current value as a decimal number within lo and hi, and leaves out untouched
        // on failure. The whole text must be used, so "12x" fails at the "x"; a number too large
        // for long is clamped by strtol and then fails the range test. The caller only has to
        // return 2, since the message is already printed.
        auto number = [&](int lo, int hi, int& out) {
            char* end = nullptr;
            const long x = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end || x < lo || x > hi) {
                std::fprintf(stderr, "vzcard: bad value for --%s: %s\n", name.c_str(), value.c_str());
                return false;
            }
            out = static_cast<int>(x);
            return true;
        };
        int n = 0;
        if (name == "root") {
            config.root = value;
        } else if (name == "port") {
            if (!number(1, 255, config.commandPort))
                return 2;
        } else if (name == "nmea-port") {
            // Zero is allowed here, unlike for the command port, because it means that there is no
            // second port.
            if (!number(0, 255, config.nmeaPort))
                return 2;
        } else if (name == "socket-dir") {
            config.socketDir = value;
        } else if (name == "baud") {
            // The rate goes through n because the lambda writes an int while the configuration
            // holds an unsigned value; the upper limit fits both.
            if (!number(50, 4000000, n))
                return 2;
            config.commandBaud = static_cast<uint32_t>(n);
        } else if (name == "nmea-baud") {
            if (!number(50, 4000000, n))
                return 2;
            config.nmeaBaud = static_cast<uint32_t>(n);
        } else if (name == "control") {
            controlPath = value;
        } else {
            // Names not handled above fall through to the shared settings, so an unknown option is
            // also rejected here, with the error text that ApplySetting supplies.
            std::string error;
            if (!ApplySetting(config, name, value, error)) {
                std::fprintf(stderr, "vzcard: %s (see --help)\n", error.c_str());
                return 2;
            }
        }
    }
    // Tested after all arguments are read, since either port may be given first or left at its
    // default. With the documented defaults of 5 and 6, "--port 6" alone ends here. A second port
    // of 0 cannot collide, as the command port is at least 1.
    if (config.nmeaPort == config.commandPort) {
        std::fprintf(stderr, "vzcard: the command port and the second port must differ\n");
        return 2;
    }

    // Signals become readable events; the card's threads inherit the mask.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    // Must come before the card starts: a thread created earlier would keep the signals unblocked,
    // and one delivered there would end the process without the cleanup at the end of main.
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    const int sigFd = signalfd(-1, &mask, SFD_CLOEXEC);
    // Writing to a client that has closed its end then fails with EPIPE, which WriteAll reports as
    // false, instead of killing the program.
    std::signal(SIGPIPE, SIG_IGN);

    // The device records go where the links are, and true time comes from
    // the root's simulated clock when it has one: the platform layer finds
    // its machine root in the environment.
    if (!config.root.empty())
        setenv("VYRZIDI_ROOT", config.root.c_str(), 1);
    // A time source already present in the configuration is kept. The lookup follows the setenv
    // above so that it sees the root given on the command line.
    if (!config.timeSource)
        config.timeSource = RootTimeSource();
    SimCard card(config);
    std::string error;
    if (!card.Start(&error)) {
        std::fprintf(stderr, "vzcard: %s\n", error.c_str());
        return 1;
    }
    // Ports are registered only once the card has started, so a failed start leaves no records
    // behind. The object lives until main returns, which is after the card has been stopped.
    PortRecords records;
    if (registerPorts && !records.Register(config, &error)) {
        std::fprintf(stderr, "vzcard: %s\n", error.c_str());
        card.Stop();
        return 1;
    }
    int controlFd = -1;
    // Without a control path controlFd stays -1, which later keeps it out of the poll list and
    // skips its cleanup.
    if (!controlPath.empty() && (controlFd = ListenControl(controlPath)) < 0) {
        card.Stop();
        return 1;
    }
    const nlohmann::ordered_json ready = {{"root", card.Root()},
                                          {"command", card.CommandLink()},
                                          {"nmea", card.NmeaLink()},
                                          {"control", controlPath},
                                          {"pid", getpid()}};
    // Written directly to the descriptor, so a program waiting on a pipe sees it at once rather
    // than when a stdio buffer fills. The indent of -1 keeps the JSON on one line, and the replace
    // handler substitutes bytes that are not valid UTF-8, for example in a path, where the default
    // would throw.
    WriteAll(1, "ready " + ready.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");

    // Standard input and the control clients share this one session, and their commands run one
    // after another on this thread.
    ControlSession session(card);
    std::string stdinBuffer;
    // Maps each client's descriptor to its input not yet ended by a line break, so half a line
    // from one client never joins text from another.
    std::map<int, std::string> clients;
    bool running = true;
    while (running) {
        // Rebuilt on every pass because clients come and go. The handling below walks this copy,
        // which lets it add to and erase from the clients map meanwhile.
        std::vector<pollfd> fds;
        fds.push_back({sigFd, POLLIN, 0});
        if (readStdin)
            fds.push_back({0, POLLIN, 0});
        if (controlFd >= 0)
            fds.push_back({controlFd, POLLIN, 0});
        for (const auto& c : clients)
            fds.push_back({c.first, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (const pollfd& p : fds) {
            // Hang-ups and errors also set revents without being asked for; they pass this test
            // and show up as a failed or empty read below.
            if (p.revents == 0)
                continue;
            if (p.fd == sigFd) {
                // Clearing the flag does not leave the pass: other descriptors already reported
                // ready are still served before the loop ends. The signal itself is not read, as
                // the first one ends the program.
                running = false;
            } else if (p.fd == 0) {
                char buf[4096];
                const ssize_t n = read(0, buf, sizeof buf);
                if (n <= 0) {
                    running = false; // end of input ends the card
                    break;
                }
                stdinBuffer.append(buf, static_cast<size_t>(n));
                if (!RunLines(session, stdinBuffer, 1))
                    running = false;
            } else if (p.fd == controlFd) {
                const int c = accept4(controlFd, nullptr, nullptr, SOCK_CLOEXEC);
                // Indexing the map creates the client's empty buffer. A failed accept is passed
                // over, and the loop goes on with the others.
                if (c >= 0)
                    clients[c];
            } else {
                char buf[4096];
                const ssize_t n = recv(p.fd, buf, sizeof buf, 0);
                // A client that leaves takes only its own buffer with it, including an unfinished
                // line, and the card keeps running; the end of standard input, by contrast, ends
                // the program.
                if (n <= 0) {
                    close(p.fd);
                    clients.erase(p.fd);
                    continue;
                }
                std::string& b = clients[p.fd];
                b.append(buf, static_cast<size_t>(n));
                if (!RunLines(session, b, p.fd))
                    running = false;
            }
        }
    }
    for (const auto& c : clients)
        close(c.first);
    if (controlFd >= 0) {
        close(controlFd);
        unlink(controlPath.c_str());
    }
    card.Stop();
    return 0;
}
