// sc: installs, starts, stops, queries and deletes services, in the forms of
// Windows' sc.exe, so that the service's "-Install" hands over to it on both
// builds. Where systemd runs the machine (and the machine root is "/"),
// "create" and "delete" install and remove a systemd unit made from
// packaging/vyrzidi.service.in; otherwise they work on the service records
// of the machine root. The exit code is the Windows error code (the kernel
// keeps its low 8 bits).
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "unit_template.h"
#include "vyr_platform.h"
#include "vz/cmdline.h"
#include "vz/text.h"

// Handed to posix_spawnp in RunCommand, so that child programs inherit this process's environment.
extern char** environ;

namespace {

// Printed by Usage, to stdout when help is asked for and to stderr after a bad command line. Keep
// it in step with ParseOptions and main.
const char kUsage[] =
    "sc: the service installation utility, in the forms of Windows' sc.exe.\n"
    "\n"
    "  sc create NAME binPath= \"COMMAND LINE\" [start= auto|demand|disabled] [DisplayName= \"TEXT\"]\n"
    "  sc delete NAME\n"
    "  sc start NAME [ARGUMENTS...]\n"
    "  sc stop NAME\n"
    "  sc query NAME          (also queryex)\n"
    "  sc unit NAME binPath= \"COMMAND LINE\" [DisplayName= \"TEXT\"]\n"
    "                         prints the systemd unit that create would install\n"
    "\n"
    "Option names end with '=' and take the next argument as their value; they\n"
    "are matched without regard to case. binPath is a Windows command line: the\n"
    "program, then its arguments, split by the rules of CommandLineToArgvW\n"
    "(\"...\" groups blanks, \\\" is a quote, also in the program's path).\n"
    "\n"
    "Where systemd runs the machine and VYRZIDI_ROOT is unset or \"/\", create\n"
    "writes /etc/systemd/system/NAME.service (account vyrzidi, made when missing),\n"
    "reloads systemd and, with start= auto, enables the unit; delete disables and\n"
    "removes it. Otherwise the services are records of the machine root.\n"
    "The exit code is the Windows error code (0 on success).\n";

// Decodes UTF-8 up to the terminating zero. The loop relies on DecodeUtf8 moving p forward; each
// code point becomes one wchar_t, which is 32 bits wide on Linux.
std::wstring Wide(const char* text)
{
    std::wstring out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const auto* end = p + std::strlen(text);
    while (p < end)
        out += static_cast<wchar_t>(vz::DecodeUtf8(p, end));
    return out;
}

// The reverse of Wide: each wchar_t is taken as a whole code point, so surrogate pairs are not
// joined.
std::string Narrow(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text)
        vz::EncodeUtf8(static_cast<char32_t>(c), out);
    return out;
}

// Used for commands, option names and option values alike. Service names are not compared with it;
// they are passed on as typed.
bool SameNoCase(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

// Gives an empty string when the system has no text for the code; Failed then still prints the
// number.
std::string MessageOf(DWORD error)
{
    wchar_t text[1024];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                             1024, nullptr);
    return n ? Narrow(std::wstring(text, n)) : std::string();
}

// "[SC] CALL FAILED CODE:" and the system's text, as sc.exe words a failure.
int Failed(const char* call, DWORD error)
{
    // The full code is returned and main passes it on, but a parent process sees only the low 8
    // bits: 1060 arrives as 36.
    std::printf("[SC] %s FAILED %lu:\n\n%s\n\n", call, static_cast<unsigned long>(error), MessageOf(error).c_str());
    return static_cast<int>(error);
}

// Returns the code it is given, so that main can print the text and leave in one statement.
int Usage(FILE* to, int code)
{
    std::fputs(kUsage, to);
    return code;
}

// Decides whether create and delete work on unit files; main asks it for no other command. An
// unset, empty or "/" root counts as the real machine, and the directory /run/systemd/system
// exists only where systemd is the running init. With VYRZIDI_ROOT=/tmp/r the answer is false even
// on such a machine.
bool UnderSystemd()
{
    const char* root = std::getenv("VYRZIDI_ROOT");
    struct stat st{};
    return (!root || !*root || std::strcmp(root, "/") == 0) && stat("/run/systemd/system", &st) == 0;
}

const char* StateName(DWORD state)
{
    switch (state) {
    case SERVICE_STOPPED:
        return "STOPPED";
    case SERVICE_START_PENDING:
        return "START_PENDING";
    case SERVICE_STOP_PENDING:
        return "STOP_PENDING";
    case SERVICE_RUNNING:
        return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
        return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
        return "PAUSE_PENDING";
    case SERVICE_PAUSED:
        return "PAUSED";
    default:
        return "UNKNOWN";
    }
}

// The spacing is part of the interface: sc_test searches for texts such as "STATE              : 1
// STOPPED" and reads the process ID at a fixed distance after its label.
void PrintStatus(const std::string& name, const SERVICE_STATUS_PROCESS& s)
{
    std::printf("\nSERVICE_NAME: %s\n", name.c_str());
    std::printf("        TYPE               : %lx  WIN32_OWN_PROCESS\n", static_cast<unsigned long>(s.dwServiceType));
    std::printf("        STATE              : %lu  %s\n", static_cast<unsigned long>(s.dwCurrentState),
                StateName(s.dwCurrentState));
    // Each word is chosen by one bit of the accepted controls. A service that takes stop and pause
    // but not shutdown gives (STOPPABLE, PAUSABLE, IGNORES_SHUTDOWN).
    std::printf("                                (%s, %s, %s)\n",
                s.dwControlsAccepted & SERVICE_ACCEPT_STOP ? "STOPPABLE" : "NOT_STOPPABLE",
                s.dwControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE ? "PAUSABLE" : "NOT_PAUSABLE",
                s.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN");
    std::printf("        WIN32_EXIT_CODE    : %lu  (0x%lx)\n", static_cast<unsigned long>(s.dwWin32ExitCode),
                static_cast<unsigned long>(s.dwWin32ExitCode));
    std::printf("        SERVICE_EXIT_CODE  : %lu  (0x%lx)\n", static_cast<unsigned long>(s.dwServiceSpecificExitCode),
                static_cast<unsigned long>(s.dwServiceSpecificExitCode));
    std::printf("        CHECKPOINT         : 0x%lx\n", static_cast<unsigned long>(s.dwCheckPoint));
    std::printf("        WAIT_HINT          : 0x%lx\n", static_cast<unsigned long>(s.dwWaitHint));
    std::printf("        PID                : %lu\n", static_cast<unsigned long>(s.dwProcessId));
    std::printf("        FLAGS              :\n");
}

// The options of create and unit: NAME= VALUE pairs.
struct Options {
    // The command line as typed, with its Windows quoting still in place; UnitText splits it,
    // while CreateServiceW gets it whole.
    std::string binPath;
    // Tells a missing binPath= from one with an empty value, which the string alone could not.
    bool hasBinPath = false;
    // Stays in force when start= is left out.
    DWORD startType = SERVICE_DEMAND_START;
    // Empty means not given: a unit then takes the service name as its description, and
    // CreateServiceW gets a null pointer.
    std::string displayName;
};

// Reads the arguments in steps of two, from index FROM on, and refuses the whole line at the first
// pair it does not know. A repeated option overwrites the earlier value. False makes main print
// the usage, so options may be half filled by then and must not be used.
bool ParseOptions(const std::vector<std::string>& args, std::size_t from, Options& options)
{
    for (std::size_t i = from; i < args.size(); i += 2) {
        const std::string& key = args[i];
        // Refuses "binPath=/bin/true", whose last character is not '=', and also a final option
        // name with no value after it. The length test must come before args[i + 1] is read.
        if (key.empty() || key.back() != '=' || i + 1 >= args.size())
            return false;
        const std::string& value = args[i + 1];
        if (SameNoCase(key, "binPath=")) {
            options.binPath = value;
            options.hasBinPath = true;
        } else if (SameNoCase(key, "start=")) {
            if (SameNoCase(value, "auto"))
                options.startType = SERVICE_AUTO_START;
            else if (SameNoCase(value, "demand"))
                options.startType = SERVICE_DEMAND_START;
            else if (SameNoCase(value, "disabled"))
                options.startType = SERVICE_DISABLED;
            else
                return false;
        } else if (SameNoCase(key, "DisplayName=")) {
            options.displayName = value;
        } else if (SameNoCase(key, "type=")) {
            // Accepted but not stored, since main creates each service as
            // SERVICE_WIN32_OWN_PROCESS anyway.
            if (!SameNoCase(value, "own"))
                return false;
        } else {
            return false;
        }
    }
    // binPath= is the one option that must be present; with no options at all the loop does not
    // run and this refuses the line.
    return options.hasBinPath;
}

// One word of a unit's command line: quoted, with systemd's escapes, and its
// specifier and variable signs doubled, so that it stays one word, exactly.
std::string UnitWord(const std::string& word)
{
    std::string out = "\"";
    for (char c : word) {
        // Blanks need no escape inside the quotes. So a\b becomes "a\\b" and 50% becomes "50%%",
        // which systemd reads back as the original words.
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            // A real line break would end the ExecStart line in the middle of the word.
            out += "\\n";
            break;
        case '%':
            out += "%%";
            break;
        case '$':
            out += "$$";
            break;
        default:
            out += c;
        }
    }
    return out + "\"";
}

// Builds the text of the unit without touching the machine, so that "sc unit" can print just what
// CreateUnit writes. An empty result means failure, with the reason in error; both callers test
// for that.
std::string UnitText(const std::string& name, const Options& options, std::string& error)
{
    // The Windows quoting is undone here and systemd's is put on by UnitWord below. Copying
    // binPath straight through would leave systemd to split it by different rules.
    std::vector<std::wstring> args = vz::SplitCommandLine(Wide(options.binPath.c_str()), false);
    // Stops at an empty command line, an empty first word or a relative program such as
    // VyrZidiService. The tests run in this order so that no missing element is read.
    if (args.empty() || args[0].empty() || args[0][0] != L'/') {
        error = "binPath must start with the program's absolute path";
        return "";
    }
    std::string execStart;
    for (const auto& arg : args) {
        // Blanks go between words only, not before the program.
        if (!execStart.empty())
            execStart += ' ';
        execStart += UnitWord(Narrow(arg));
    }
    std::string description = options.displayName.empty() ? name : options.displayName;
    // Description is a single line of the unit; a line break in it would turn the rest of the name
    // into a line of its own.
    for (char& c : description) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    // The description is not quoted like a command word; only the specifier sign is doubled, so
    // "VYR 100% Zidi" is written as "VYR 100%% Zidi".
    std::string escapedDescription;
    for (char c : description)
        escapedDescription += c == '%' ? std::string("%%") : std::string(1, c);

    std::string text = kUnitTemplate;
    auto put = [&text](const std::string& field, const std::string& value) {
        for (std::size_t pos; (pos = text.find(field)) != std::string::npos;)
            text.replace(pos, field.size(), value);
    };
    put("{{Description}}", escapedDescription);
    put("{{ExecStart}}", execStart);
    // The same account that CreateUnit makes when it is missing; the two names must stay equal.
    put("{{User}}", "vyrzidi");
    return text;
}

// Runs a program and waits for it. The result is its exit status, or -1 when it could not be
// spawned or was ended by a signal, so callers need only compare with 0. The arguments are taken
// by value because posix_spawnp wants writable char pointers, and these point into argv's own
// strings.
int RunCommand(std::vector<std::string> argv)
{
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    // posix_spawnp finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    pid_t pid = 0;
    // The program is looked up in PATH and started without a shell, so each argument arrives as it
    // is, with no quoting needed.
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Checks first, changes after: the text is built and an existing unit is looked for before an
// account or a file is made. The file must be there before the reload, and the reload comes before
// enable. Failures are reported under CreateService, the name the record-based path in main uses
// too.
int CreateUnit(const std::string& name, const Options& options)
{
    std::string error;
    std::string text = UnitText(name, options, error);
    if (text.empty()) {
        std::fprintf(stderr, "sc: %s\n", error.c_str());
        return Failed("CreateService", ERROR_INVALID_PARAMETER);
    }
    std::string path = "/etc/systemd/system/" + name + ".service";
    struct stat st{};
    // An installed unit is not overwritten; it has to be deleted first.
    if (stat(path.c_str(), &st) == 0)
        return Failed("CreateService", ERROR_SERVICE_EXISTS);
    // useradd runs only when the account lookup finds nothing, so a second service reuses the
    // account. The unit names this user, and systemd cannot start a service whose user does not
    // exist.
    if (!getpwnam("vyrzidi") &&
        RunCommand({"useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                    "/usr/sbin/nologin", "vyrzidi"}) != 0)
        return Failed("CreateService", ERROR_INVALID_SERVICE_ACCOUNT);
    {
        // The inner block closes the stream at its end, so that the whole text is on disk before
        // systemd reads it.
        std::ofstream out(path);
        out << text;
        if (!out)
            return Failed("CreateService", ERROR_ACCESS_DENIED);
    }
    RunCommand({"systemctl", "daemon-reload"});
    // Only start= auto enables the unit. With demand or disabled the file is installed and left
    // not enabled, so a unit does not show which of the two was asked for.
    if (options.startType == SERVICE_AUTO_START && RunCommand({"systemctl", "enable", name + ".service"}) != 0)
        return Failed("CreateService", ERROR_SERVICE_DISABLED);
    std::printf("[SC] CreateService SUCCESS\n");
    return 0;
}

// The counterpart of CreateUnit. It does not stop a running service, and it leaves the account in
// place, which other units may use.
int DeleteUnit(const std::string& name)
{
    std::string path = "/etc/systemd/system/" + name + ".service";
    struct stat st{};
    // The unit file itself is the record of the service: no file gives error 1060, as for an
    // unknown service.
    if (stat(path.c_str(), &st) != 0)
        return Failed("OpenService", ERROR_SERVICE_DOES_NOT_EXIST);
    // Has to come before unlink, while systemctl can still read from the unit which links to take
    // away.
    RunCommand({"systemctl", "disable", name + ".service"});
    if (unlink(path.c_str()) != 0)
        return Failed("DeleteService", ERROR_ACCESS_DENIED);
    // Makes systemd forget the unit whose file is now gone.
    RunCommand({"systemctl", "daemon-reload"});
    std::printf("[SC] DeleteService SUCCESS\n");
    return 0;
}

} // namespace

// Options are checked before anything is opened or changed. "unit" and "create" finish in the
// first block; the other commands share one path that opens the service with just the rights it
// needs, acts, and prints the result. Whatever Failed or Usage returns becomes the exit code.
int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // A bare "sc" counts as a request for help and succeeds, unlike a command without a name,
    // which is refused below.
    if (args.empty())
        return Usage(stdout, 0);
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "/?")
        return Usage(stdout, 0);
    if (args.size() < 2)
        return Usage(stderr, ERROR_INVALID_PARAMETER);
    const std::string& command = args[0];
    const std::string& name = args[1];
    std::wstring wideName = Wide(name.c_str());

    if (SameNoCase(command, "unit") || SameNoCase(command, "create")) {
        Options options;
        if (!ParseOptions(args, 2, options))
            return Usage(stderr, ERROR_INVALID_PARAMETER);
        // Handled before UnderSystemd is asked, so the unit can be printed on a machine without
        // systemd.
        if (SameNoCase(command, "unit")) {
            std::string error;
            std::string text = UnitText(name, options, error);
            if (text.empty()) {
                std::fprintf(stderr, "sc: %s\n", error.c_str());
                return ERROR_INVALID_PARAMETER;
            }
            std::fputs(text.c_str(), stdout);
            return 0;
        }
        if (UnderSystemd())
            return CreateUnit(name, options);
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
        if (!manager)
            return Failed("OpenSCManager", GetLastError());
        std::wstring display = Wide(options.displayName.c_str());
        std::wstring binPath = Wide(options.binPath.c_str());
        // binPath goes in unsplit, unlike for a unit. An empty display name is passed as null,
        // meaning none was given.
        SC_HANDLE service = CreateServiceW(manager, wideName.c_str(), display.empty() ? nullptr : display.c_str(),
                                           SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, options.startType,
                                           SERVICE_ERROR_NORMAL, binPath.c_str(), nullptr, nullptr, nullptr, nullptr,
                                           nullptr);
        if (!service)
            return Failed("CreateService", GetLastError());
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        std::printf("[SC] CreateService SUCCESS\n");
        return 0;
    }

    bool isDelete = SameNoCase(command, "delete");
    bool isStart = SameNoCase(command, "start");
    bool isStop = SameNoCase(command, "stop");
    bool isQuery = SameNoCase(command, "query") || SameNoCase(command, "queryex");
    if (!isDelete && !isStart && !isStop && !isQuery)
        return Usage(stderr, ERROR_INVALID_PARAMETER);
    // Only start takes further arguments; they are passed to the service.
    if (!isStart && args.size() > 2)
        return Usage(stderr, ERROR_INVALID_PARAMETER);
    // Delete is the only command below that differs under systemd; start, stop and query use the
    // service functions everywhere.
    if (isDelete && UnderSystemd())
        return DeleteUnit(name);

    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager)
        return Failed("OpenSCManager", GetLastError());
    // Start also asks for the query right because the state is read back after starting. Stop gets
    // its status from ControlService itself.
    DWORD access = isDelete ? DELETE : isStart ? SERVICE_START | SERVICE_QUERY_STATUS
                                     : isStop  ? SERVICE_STOP | SERVICE_QUERY_STATUS
                                               : SERVICE_QUERY_STATUS;
    SC_HANDLE service = OpenServiceW(manager, wideName.c_str(), access);
    if (!service)
        return Failed("OpenService", GetLastError());

    int result = 0;
    if (isDelete) {
        if (!DeleteService(service))
            result = Failed("DeleteService", GetLastError());
        else
            std::printf("[SC] DeleteService SUCCESS\n");
    } else if (isStop) {
        SERVICE_STATUS status{};
        if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
            result = Failed("ControlService", GetLastError());
        } else {
            SERVICE_STATUS_PROCESS full{};
            // SERVICE_STATUS has the same fields, in the same order, as the beginning of
            // SERVICE_STATUS_PROCESS. The process ID after them stays zero, so a stop prints PID
            // 0.
            std::memcpy(&full, &status, sizeof status);
            PrintStatus(name, full);
        }
    } else {
        // Start and query share this branch: a successful start goes on to the query and prints
        // the state, a failed one skips it.
        if (isStart) {
            std::vector<std::wstring> startArgs;
            for (std::size_t i = 2; i < args.size(); ++i)
                startArgs.push_back(Wide(args[i].c_str()));
            // Pointers are taken only once startArgs is complete. Growing the vector moves its
            // strings, and a short string keeps its characters inside itself, so earlier pointers
            // would dangle.
            std::vector<LPCWSTR> pointers;
            for (const auto& a : startArgs)
                pointers.push_back(a.c_str());
            if (!StartServiceW(service, static_cast<DWORD>(pointers.size()), pointers.empty() ? nullptr : pointers.data()))
                result = Failed("StartService", GetLastError());
        }
        // Still zero for a query and for a start that worked.
        if (result == 0) {
            SERVICE_STATUS_PROCESS status{};
            DWORD needed = 0;
            if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                                      &needed))
                result = Failed("QueryServiceStatusEx", GetLastError());
            else
                PrintStatus(name, status);
        }
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return result;
}
