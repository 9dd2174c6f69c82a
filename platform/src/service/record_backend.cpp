// The control manager on service records in the machine root (records.h):
// for machines without systemd, and for every test and the demo, each with a
// root of its own.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "process/spawn.h"
#include "backend.h"
#include "kernel/internal.h"
#include "kobject.h"
#include "records.h"
#include "vz/cmdline.h"

namespace vz {
namespace {

// Runs services from plain files, one directory per service under ServicesDir(). There "config"
// describes the service, "launch" names the process Start made, "status" is what that process
// reports through the dispatcher, "deleted" marks a pending removal and "lock" serialises starts.
// No manager process keeps state: Read works out the current state on demand from launch, status
// and whether the process is alive, and the other operations decide by it. Start writes launch,
// spawns the program and polls Read until the service reports; controls go to the process as
// signals.
std::string DirOf(const std::string& name)
{
    return ServicesDir() + "/" + name;
}

// Any failure of stat counts as absence, not just a missing file.
bool Exists(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

// Holds the record's lock file: one start at a time.
class RecordLock {
public:
    // Waits for as long as another holder keeps the lock. Close-on-exec matters: a flock belongs
    // to the open file, which a fork shares, so a service that kept the descriptor would hold the
    // lock for its whole life.
    explicit RecordLock(const std::string& dir) : fd_(open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        if (fd_ >= 0)
            flock(fd_, LOCK_EX);
    }
    ~RecordLock()
    {
        // Closing the descriptor releases the lock; the file itself stays for the next start.
        if (fd_ >= 0)
            close(fd_);
    }
    // A copy would close the same descriptor twice.
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

private:
    int fd_;
};

// Starts ARGS detached: a new session, its input /dev/null, its output and
// errors appended to LOG, ENV its environment. The program is a grandchild,
// so that it belongs to no process of the caller's (and its end leaves no
// zombie here). PID is the program's process.
DWORD SpawnDetached(const std::string& program, std::vector<std::string> args, std::vector<std::string> env,
                    const std::string& log, pid_t& pid)
{
    // Both pointer arrays are built before the fork because allocating memory is not allowed in
    // the child of a threaded process. They point into args and env, which are this call's own
    // copies and must not change until exec.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // Carries the program's pid from the middle process and, if exec fails, a negative errno from
    // the program's process. A successful exec closes the last write end, and that end of file
    // tells the reader that all went well.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return ErrorFromErrno(errno);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) {
        // Taken before the closes below, which could overwrite errno.
        DWORD error = ErrorFromErrno(errno);
        for (int fd : {in, out, report[0], report[1]}) {
            if (fd >= 0)
                close(fd);
        }
        return error;
    }
    pid_t middle = fork();
    if (middle == 0) {
        // Only async-signal-safe calls from here to exec.
        setsid();
        pid_t child = fork();
        // Also taken when the second fork fails: -1 is then sent in place of a pid, and the caller
        // rejects it as not positive.
        if (child != 0) {
            int value = static_cast<int>(child);
            ssize_t n = write(report[1], &value, sizeof value);
            (void)n;
            // Not exit, which would run the caller's exit handlers and flush its buffered output a
            // second time.
            _exit(0);
        }
        // The signal mask and ignored signals survive exec. If the caller blocks SIGTERM, as the
        // dispatcher does in a service, the new program would otherwise start with it blocked too.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGQUIT, SIGCHLD})
            signal(sig, SIG_DFL);
        // The duplicates do not inherit close-on-exec, so they stay open in the program while in
        // and out vanish at exec.
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        // Nothing else of the caller's reaches the service (the report pipe
        // stays open until exec).
        syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
        execve(program.c_str(), argv.data(), envp.data());
        int err = -errno;
        ssize_t n = write(report[1], &err, sizeof err);
        (void)n;
        _exit(127);
    }
    close(in);
    close(out);
    // The parent's own write end has to go, or the read below would never see end of file.
    close(report[1]);
    if (middle < 0) {
        close(report[0]);
        return ErrorFromErrno(errno);
    }
    int values[2] = {0, 0};
    std::size_t got = 0;
    // Reads up to two ints, in pieces if need be. After a good start only the pid arrives: with
    // 4242, got is 4, values[1] stays 0 and the call succeeds.
    while (got < sizeof values) {
        ssize_t n = read(report[0], reinterpret_cast<char*>(values) + got, sizeof values - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    close(report[0]);
    // Reaps the middle process, which exits right after its fork, so this does not wait for the
    // service.
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (got < sizeof(int) || values[0] <= 0)
        return ERROR_SERVICE_NO_THREAD;
    if (got >= sizeof values && values[1] < 0)
        return ErrorFromExec(-values[1]);
    pid = values[0];
    return ERROR_SUCCESS;
}

class RecordBackend : public ServiceBackend {
public:
    DWORD Find(const std::string& name, std::string& canonical) override
    {
        DIR* dir = opendir(ServicesDir().c_str());
        if (!dir)
            return ERROR_SERVICE_DOES_NOT_EXIST;
        DWORD result = ERROR_SERVICE_DOES_NOT_EXIST;
        while (dirent* entry = readdir(dir)) {
            // A directory without a config is not a service yet, for instance while Create is
            // between making it and writing the file.
            if (entry->d_name[0] != '.' && strcasecmp(entry->d_name, name.c_str()) == 0 &&
                Exists(DirOf(entry->d_name) + "/config")) {
                canonical = entry->d_name;
                result = ERROR_SUCCESS;
                break;
            }
        }
        closedir(dir);
        // Deletion of a running service is finished here, by the first lookup after it has
        // stopped; no background task does it.
        if (result == ERROR_SUCCESS && Exists(DirOf(canonical) + "/deleted")) {
            // Marked: gone once it has stopped.
            SERVICE_STATUS_PROCESS status{};
            Read(canonical, status);
            if (status.dwCurrentState != SERVICE_STOPPED)
                return ERROR_SERVICE_MARKED_FOR_DELETE;
            Remove(canonical);
            return ERROR_SERVICE_DOES_NOT_EXIST;
        }
        return result;
    }

    DWORD CheckControlAccess(const std::string& name) override
    {
        // Root, or the service's own account: whoever made the record.
        struct stat st{};
        if (stat(DirOf(name).c_str(), &st) != 0)
            return ERROR_SERVICE_DOES_NOT_EXIST;
        // With a record owned by uid 1000, callers running as 1000 or 0 pass and 1001 is denied.
        uid_t self = geteuid();
        return self == 0 || self == st.st_uid ? ERROR_SUCCESS : DWORD{ERROR_ACCESS_DENIED};
    }

    DWORD Create(const ServiceConfig& config) override
    {
        std::string existing;
        // The lookup also clears away a stopped service that was marked for deletion, which frees
        // its name for this call.
        DWORD found = Find(config.name, existing);
        if (found == ERROR_SUCCESS)
            return ERROR_SERVICE_EXISTS;
        if (found == ERROR_SERVICE_MARKED_FOR_DELETE)
            return found;
        std::string dir = DirOf(config.name);
        if (!CreateRootDirs(dir))
            return errno == EACCES ? DWORD{ERROR_ACCESS_DENIED} : ErrorFromErrno(errno);
        // An existing directory is no error, since it is the config that makes a service. The next
        // check looks for one again, in case another creator wrote it after Find.
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return errno == EACCES ? DWORD{ERROR_ACCESS_DENIED} : ErrorFromErrno(errno);
        if (Exists(dir + "/config"))
            return ERROR_SERVICE_EXISTS;
        RecordFile file;
        file.Set("DisplayName", config.displayName);
        file.SetNumber("Type", config.type);
        file.SetNumber("StartType", config.startType);
        file.SetNumber("ErrorControl", config.errorControl);
        // The command line is kept whole and also split, so Start can use the parts directly. For
        // example, "/opt/my app/svc" -k x, with the quotes around the path, gives three args:
        // /opt/my app/svc, -k and x.
        file.Set("BinaryPathName", config.binaryPathName);
        // The path of the program may carry \" for a quote, so every element,
        // the first too, follows the general rules.
        for (const auto& arg : SplitCommandLine(Widen(config.binaryPathName.c_str()), false))
            file.args.push_back(Narrow(arg.c_str()));
        // Written last, because from this moment Find reports the service.
        if (!WriteRecordFile(dir + "/config", file))
            return ErrorFromErrno(errno);
        return ERROR_SUCCESS;
    }

    DWORD Delete(const std::string& name) override
    {
        std::string dir = DirOf(name);
        if (Exists(dir + "/deleted"))
            return ERROR_SERVICE_MARKED_FOR_DELETE;
        SERVICE_STATUS_PROCESS status{};
        Read(name, status);
        // A service that was never started reads as stopped too and is removed at once.
        if (status.dwCurrentState == SERVICE_STOPPED) {
            Remove(name);
            return ERROR_SUCCESS;
        }
        // Deleted once it stops, as Windows does.
        RecordFile marker;
        // The marker is empty; its presence alone makes Start refuse and Find remove the record
        // later.
        return WriteRecordFile(dir + "/deleted", marker) ? DWORD{ERROR_SUCCESS} : ErrorFromErrno(errno);
    }

    DWORD Query(const std::string& name, SERVICE_STATUS_PROCESS& status) override
    {
        // Needed because Read cannot tell a missing service from one never started: both lack a
        // launch file and come out as stopped.
        if (!Exists(DirOf(name) + "/config"))
            return ERROR_SERVICE_DOES_NOT_EXIST;
        Read(name, status);
        return ERROR_SUCCESS;
    }

    DWORD Start(const std::string& name, const std::vector<std::string>& startArgs) override
    {
        std::string dir = DirOf(name);
        RecordLock lock(dir);
        RecordFile config;
        if (!ReadRecordFile(dir + "/config", config))
            return ERROR_SERVICE_DOES_NOT_EXIST;
        if (Exists(dir + "/deleted"))
            return ERROR_SERVICE_MARKED_FOR_DELETE;
        if (config.GetNumber("StartType", SERVICE_DEMAND_START) == SERVICE_DISABLED)
            return ERROR_SERVICE_DISABLED;
        SERVICE_STATUS_PROCESS status{};
        Read(name, status);
        if (status.dwCurrentState != SERVICE_STOPPED)
            return ERROR_SERVICE_ALREADY_RUNNING;
        if (config.args.empty())
            return ERROR_FILE_NOT_FOUND;
        // The last run's process may still be ending after it reported
        // STOPPED (its libraries unloading, its handles closing): the next
        // one starts once it has gone, as systemd starts a unit again only
        // after its main process has exited. Else the two overlap on what
        // the service holds machine-wide.
        if (!LastRunEnded(dir))
            return ERROR_SERVICE_ALREADY_RUNNING;
        std::string program;
        if (DWORD error = ResolveProgram(config.args[0], program))
            return error;

        RecordFile launch;
        launch.SetNumber("Pid", 0);
        launch.args = startArgs;
        unlink((dir + "/status").c_str());
        if (!WriteRecordFile(dir + "/launch", launch))
            return ErrorFromErrno(errno);
        std::vector<std::string> env = InheritedEnvironment();
        env.push_back(std::string(kServiceRecordVariable) + "=" + dir);
        pid_t pid = 0;
        if (DWORD error = SpawnDetached(program, config.args, env, dir + "/output.log", pid)) {
            unlink((dir + "/launch").c_str());
            return error;
        }
        launch.SetNumber("Pid", static_cast<unsigned long long>(pid));
        launch.SetNumber("StartTime", ProcessStartTime(pid));
        WriteRecordFile(dir + "/launch", launch);

        // Until it reports that it runs (or has gone), at most the start time-out.
        Deadline deadline(kServiceStartTimeoutMs);
        for (;;) {
            bool reported = Read(name, status);
            if (status.dwCurrentState == SERVICE_STOPPED)
                return reported ? DWORD{ERROR_SUCCESS} : DWORD{ERROR_PROCESS_ABORTED};
            if (status.dwCurrentState != SERVICE_START_PENDING)
                return ERROR_SUCCESS;
            if (deadline.Passed())
                return ERROR_SERVICE_REQUEST_TIMEOUT;
            Sleep(20);
        }
    }

    DWORD Control(const std::string& name, DWORD control, SERVICE_STATUS_PROCESS& status) override
    {
        if (!Exists(DirOf(name) + "/config"))
            return ERROR_SERVICE_DOES_NOT_EXIST;
        // Filled in before any refusal, because ControlService passes the status on for several of
        // the errors below.
        Read(name, status);
        if (status.dwCurrentState == SERVICE_STOPPED)
            return ERROR_SERVICE_NOT_ACTIVE;
        // Answered from the record; no signal is sent to the service.
        if (control == SERVICE_CONTROL_INTERROGATE)
            return ERROR_SUCCESS;
        DWORD accepted = status.dwControlsAccepted;
        bool accepts = false;
        switch (control) {
        case SERVICE_CONTROL_STOP:
            accepts = accepted & SERVICE_ACCEPT_STOP;
            break;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
            accepts = accepted & SERVICE_ACCEPT_PAUSE_CONTINUE;
            break;
        case SERVICE_CONTROL_PARAMCHANGE:
            accepts = accepted & SERVICE_ACCEPT_PARAMCHANGE;
            break;
        default:
            accepts = status.dwCurrentState != SERVICE_START_PENDING;
            break;
        }
        // A pid of 0 must not reach kill, which would signal the caller's whole process group.
        if (!accepts || status.dwProcessId == 0)
            return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        pid_t pid = static_cast<pid_t>(status.dwProcessId);
        int rc;
        if (control == SERVICE_CONTROL_STOP) {
            rc = kill(pid, SIGTERM);
        } else {
            sigval value{};
            // The control number travels as the signal's value: 130 sent here arrives as ssi_int
            // 130 in the dispatcher, which hands it to the service's handler.
            value.sival_int = static_cast<int>(control);
            rc = sigqueue(pid, ServiceControlSignal(), value);
        }
        if (rc != 0)
            return errno == EPERM ? DWORD{ERROR_ACCESS_DENIED} : DWORD{ERROR_SERVICE_NOT_ACTIVE};
        // Changes the answer only, not the record; a later query shows what the service has
        // reported by then.
        if (control == SERVICE_CONTROL_STOP)
            status.dwCurrentState = SERVICE_STOP_PENDING;
        return ERROR_SUCCESS;
    }

private:
    // The last launch's record and the process it started (pid 0 while it
    // is being launched); false when there was none.
    static bool ReadLaunch(const std::string& dir, RecordFile& launch, pid_t& pid, unsigned long long& startTime)
    {
        if (!ReadRecordFile(dir + "/launch", launch))
            return false;
        pid = static_cast<pid_t>(launch.GetNumber("Pid"));
        startTime = std::strtoull(launch.Get("StartTime", "0").c_str(), nullptr, 10);
        return true;
    }

    // Waits (at most the start time-out) until the process of the last
    // launch has exited; false when it still runs.
    static bool LastRunEnded(const std::string& dir)
    {
        RecordFile launch;
        pid_t pid = 0;
        unsigned long long startTime = 0;
        if (!ReadLaunch(dir, launch, pid, startTime))
            return true;
        Deadline deadline(kServiceStartTimeoutMs);
        while (ProcessAlive(pid, startTime)) {
            if (deadline.Passed())
                return false;
            Sleep(20);
        }
        return true;
    }

    // The status of NAME as it stands; true when it is what the service
    // process itself reported (not the manager's view of its process).
    bool Read(const std::string& name, SERVICE_STATUS_PROCESS& status)
    {
        std::string dir = DirOf(name);
        status = SERVICE_STATUS_PROCESS{};
        status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status.dwCurrentState = SERVICE_STOPPED;
        RecordFile launch, reported;
        pid_t pid = 0;
        unsigned long long startTime = 0;
        if (!ReadLaunch(dir, launch, pid, startTime)) {
            status.dwWin32ExitCode = ERROR_SERVICE_NEVER_STARTED;
            return false;
        }
        bool hasReport = ReadRecordFile(dir + "/status", reported) && pid != 0 &&
                         static_cast<pid_t>(reported.GetNumber("Pid")) == pid;
        if (hasReport) {
            status.dwCurrentState = reported.GetNumber("State", SERVICE_START_PENDING);
            status.dwControlsAccepted = reported.GetNumber("ControlsAccepted");
            status.dwWin32ExitCode = reported.GetNumber("Win32ExitCode");
            status.dwServiceSpecificExitCode = reported.GetNumber("SpecificExitCode");
            status.dwCheckPoint = reported.GetNumber("CheckPoint");
            status.dwWaitHint = reported.GetNumber("WaitHint");
            if (status.dwCurrentState == SERVICE_STOPPED)
                return true;
        } else {
            status.dwCurrentState = SERVICE_START_PENDING;
        }
        if (pid == 0 || !ProcessAlive(pid, startTime)) {
            if (pid == 0 && !hasReport) {
                // Being launched right now.
                return false;
            }
            // Ended without saying so: it crashed or was killed.
            status = SERVICE_STATUS_PROCESS{};
            status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
            status.dwCurrentState = SERVICE_STOPPED;
            status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
            return false;
        }
        status.dwProcessId = static_cast<DWORD>(pid);
        return hasReport;
    }

    void Remove(const std::string& name)
    {
        // Takes the log and lock file along with the record. The error_code form keeps a failed
        // removal from throwing; the failure is not passed on.
        std::error_code ec;
        std::filesystem::remove_all(DirOf(name), ec);
    }
};

} // namespace

std::shared_ptr<ServiceBackend> MakeRecordBackend()
{
    return std::make_shared<RecordBackend>();
}

} // namespace vz
