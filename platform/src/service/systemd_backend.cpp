// The control manager where systemd runs the machine: a service NAME is the
// unit NAME.service, driven through systemctl (run with an argument vector,
// never a shell). Units are installed by the packaging (the sc tool writes
// them), so creating and deleting are not this backend's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "process/spawn.h"
#include "backend.h"
#include "kernel/internal.h"
#include "kobject.h"

namespace vz {
namespace {

// Answers service requests by running systemctl and translating its output into Windows service
// states and error codes. Each request goes through Systemctl, which collects the exit status and
// standard output; Property then picks single values out of that text. Query does the state
// mapping, and both Start and Control call it first to decide whether the request applies. The
// backend keeps no state between calls, so every answer comes from a new systemctl run.
struct Run {
    int status = -1; // exit status, -1 when systemctl could not run
    std::string out;
};

Run Systemctl(std::vector<std::string> args)
{
    Run run;
    // argv and envp point into the strings of args and env, so both vectors must stay unchanged
    // until the spawn call returns.
    args.insert(args.begin(), "systemctl");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = InheritedEnvironment();
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the child; the dup2 action below gives it standard
    // output as a copy without that flag.
    if (pipe2(out, O_CLOEXEC) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before reading, or read would not report the end of
    // output when systemctl exits.
    close(out[1]);
    if (rc == 0) {
        char buffer[4096];
        ssize_t n;
        // Output is drained before waitpid, since a child blocked on a full pipe would not exit.
        // An interrupted read is retried.
        while ((n = read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0)
                run.out.append(buffer, static_cast<std::size_t>(n));
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A child ended by a signal gives -1, which callers treat as a failure like any non-zero
        // status.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    close(out[0]);
    return run;
}

std::string Unit(const std::string& name)
{
    return name + ".service";
}

// "Key=value" lines of systemctl show.
std::string Property(const std::string& text, const std::string& key)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        // Comparing key and '=' at the line start keeps one key from matching a longer one that
        // begins the same way. A missing key and an empty value both give "".
        if (text.compare(pos, key.size() + 1, key + "=") == 0)
            return text.substr(pos + key.size() + 1, end - pos - key.size() - 1);
        pos = end + 1;
    }
    return "";
}

class SystemdBackend : public ServiceBackend {
public:
    DWORD Find(const std::string& name, std::string& canonical) override
    {
        Run run = Systemctl({"show", "--property=LoadState", Unit(name)});
        if (run.status != 0)
            return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
        std::string state = Property(run.out, "LoadState");
        // systemctl show can succeed for a unit that does not exist, so LoadState decides and not
        // the exit status.
        if (state == "not-found" || state.empty())
            return ERROR_SERVICE_DOES_NOT_EXIST;
        canonical = name;
        return ERROR_SUCCESS;
    }

    // systemd (and polkit) decide for each request.
    DWORD CheckControlAccess(const std::string&) override { return ERROR_SUCCESS; }

    DWORD Create(const ServiceConfig&) override { return ERROR_NOT_SUPPORTED; }
    DWORD Delete(const std::string&) override { return ERROR_NOT_SUPPORTED; }

    DWORD Query(const std::string& name, SERVICE_STATUS_PROCESS& status) override
    {
        Run run = Systemctl({"show", "--property=LoadState,ActiveState,SubState,MainPID,ExecMainStatus,Result",
                             Unit(name)});
        if (run.status != 0)
            return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
        if (Property(run.out, "LoadState") == "not-found")
            return ERROR_SERVICE_DOES_NOT_EXIST;
        status = SERVICE_STATUS_PROCESS{};
        status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        std::string active = Property(run.out, "ActiveState");
        // A reloading unit still serves, so it counts as running. States not named here, such as
        // inactive and failed, end up as stopped.
        if (active == "active" || active == "reloading") {
            status.dwCurrentState = SERVICE_RUNNING;
            status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
        } else if (active == "activating") {
            status.dwCurrentState = SERVICE_START_PENDING;
        } else if (active == "deactivating") {
            status.dwCurrentState = SERVICE_STOP_PENDING;
        } else {
            status.dwCurrentState = SERVICE_STOPPED;
            std::string result = Property(run.out, "Result");
            DWORD code = static_cast<DWORD>(std::strtoul(Property(run.out, "ExecMainStatus").c_str(), nullptr, 10));
            // A failed unit must not report exit code 0: Result "timeout" with ExecMainStatus 0
            // gives ERROR_PROCESS_ABORTED, while "exit-code" with 3 gives 3.
            if (result == "success" || result.empty())
                status.dwWin32ExitCode = code;
            else
                status.dwWin32ExitCode = code ? code : DWORD{ERROR_PROCESS_ABORTED};
        }
        // A stopped service keeps process id 0 from the reset above.
        if (status.dwCurrentState != SERVICE_STOPPED)
            status.dwProcessId =
                static_cast<DWORD>(std::strtoul(Property(run.out, "MainPID").c_str(), nullptr, 10));
        return ERROR_SUCCESS;
    }

    DWORD Start(const std::string& name, const std::vector<std::string>& args) override
    {
        // A unit takes no start arguments.
        if (!args.empty())
            return ERROR_INVALID_PARAMETER;
        SERVICE_STATUS_PROCESS status{};
        if (DWORD error = Query(name, status))
            return error;
        if (status.dwCurrentState != SERVICE_STOPPED)
            return ERROR_SERVICE_ALREADY_RUNNING;
        // With --no-block systemctl returns once the job is queued, so the outcome has to be
        // polled through Query, every 50 ms until the deadline.
        Run run = Systemctl({"start", "--no-block", Unit(name)});
        // Exit status 4 becomes ERROR_ACCESS_DENIED; other failures, including -1 when systemctl
        // could not run, become a timeout error.
        if (run.status != 0)
            return run.status == 4 ? DWORD{ERROR_ACCESS_DENIED} : DWORD{ERROR_SERVICE_REQUEST_TIMEOUT};
        Deadline deadline(kServiceStartTimeoutMs);
        for (;;) {
            if (DWORD error = Query(name, status))
                return error;
            if (status.dwCurrentState == SERVICE_RUNNING)
                return ERROR_SUCCESS;
            if (status.dwCurrentState == SERVICE_STOPPED && !deadline.Passed())
                return status.dwWin32ExitCode ? DWORD{ERROR_PROCESS_ABORTED} : DWORD{ERROR_SUCCESS};
            if (deadline.Passed())
                return ERROR_SERVICE_REQUEST_TIMEOUT;
            Sleep(50);
        }
    }

    DWORD Control(const std::string& name, DWORD control, SERVICE_STATUS_PROCESS& status) override
    {
        if (DWORD error = Query(name, status))
            return error;
        // This check precedes the one on the control code, so a stopped service answers
        // ERROR_SERVICE_NOT_ACTIVE to any control. For interrogate, the status Query has just
        // filled in is the whole answer.
        if (status.dwCurrentState == SERVICE_STOPPED)
            return ERROR_SERVICE_NOT_ACTIVE;
        if (control == SERVICE_CONTROL_INTERROGATE)
            return ERROR_SUCCESS;
        // Only stop has a counterpart in systemd's job model.
        if (control != SERVICE_CONTROL_STOP)
            return ERROR_INVALID_SERVICE_CONTROL;
        Run run = Systemctl({"stop", "--no-block", Unit(name)});
        if (run.status != 0)
            return run.status == 4 ? DWORD{ERROR_ACCESS_DENIED} : DWORD{ERROR_SERVICE_CANNOT_ACCEPT_CTRL};
        // The stop job is only queued and Query ran before it, so the pending state is set by
        // hand; callers learn of the actual stop from a later Query.
        status.dwCurrentState = SERVICE_STOP_PENDING;
        return ERROR_SUCCESS;
    }
};

} // namespace

std::shared_ptr<ServiceBackend> MakeSystemdBackend()
{
    return std::make_shared<SystemdBackend>();
}

} // namespace vz
