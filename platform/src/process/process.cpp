// CreateProcessW and process handles. A child's handle holds a pidfd, so a
// wait sleeps in the kernel until the child ends; the child is reaped by the
// first look that finds it ended and its exit code kept in the handle's object.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernel/internal.h"
#include "spawn.h"
#include "vz/cmdline.h"
#include "vz/module.h"
#include "win32/process.h"

// Resolves a program name to a runnable file, spawns it and wraps the child in an object that two
// handles share. CreateProcessW splits the command line, lets ResolveProgram search for the file,
// builds the argument and environment vectors and then creates the ChildProcess. Waits, exit code
// queries and termination go through that object, whose lock guards the reaping and the cached
// exit code. The thread handle holds a ChildThread that forwards its waits to the same object.
extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace vz {
namespace {

// The pseudo-handle for the calling process. It is compared by value before a handle lookup, since
// it stands for no ChildProcess.
const HANDLE kCurrentProcessHandle = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));

// The exit code Windows gives a process that a signal ended: the crash
// codes for the crashes, 3 for abort() as the C runtime's abort exits.
DWORD ExitCodeOfSignal(int sig)
{
    switch (sig) {
    case SIGSEGV:
    case SIGBUS:
        return 0xC0000005u; // STATUS_ACCESS_VIOLATION
    case SIGILL:
        return 0xC000001Du; // STATUS_ILLEGAL_INSTRUCTION
    case SIGFPE:
        return 0xC0000094u; // STATUS_INTEGER_DIVIDE_BY_ZERO
    case SIGABRT:
        return 3;
    default:
        // Other signals give 128 plus their number, the shell convention: SIGTERM, 15, becomes
        // 143.
        return 128u + static_cast<DWORD>(sig);
    }
}

// A process this one started.
class ChildProcess : public PolledWaitable {
public:
    // A negative pidfd is accepted: waiting and killing then fall back to the process id.
    ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    // Closes the descriptor only; a child still running is neither killed nor waited for.
    ~ChildProcess() override
    {
        if (pidfd_ >= 0)
            close(pidfd_);
    }
    const char* TypeName() const override { return "Process"; }

    pid_t Pid() const { return pid_; }

    // True once ended (reaping it if it just did), with its exit code.
    bool Ended(DWORD* code = nullptr)
    {
        // Reaping and recording must be one step: waitid hands out the status once, and a second
        // caller would get ECHILD and lose the real exit code.
        std::lock_guard<std::mutex> guard(lock_);
        if (!ended_) {
            // With WNOHANG, waitid also returns 0 when the child is still running. The zeroed
            // si_pid is what tells that case from a real end.
            siginfo_t info{};
            int rc = pidfd_ >= 0 ? waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info,
                                          WEXITED | WNOHANG)
                                 : waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
            if (rc == 0 && info.si_pid != 0) {
                ended_ = true;
                // After Terminate the child dies of SIGKILL, which would read as 137; the code
                // given to Terminate stands instead.
                if (!terminated_)
                    exitCode_ = info.si_code == CLD_EXITED ? static_cast<DWORD>(info.si_status)
                                                           : ExitCodeOfSignal(info.si_status);
            } else if (rc != 0 && errno == ECHILD) {
                // Reaped elsewhere: ended, its code unknown.
                ended_ = true;
                if (!terminated_)
                    exitCode_ = ERROR_PROCESS_ABORTED;
            }
        }
        // While the child runs, the caller's variable is left untouched.
        if (ended_ && code)
            *code = exitCode_;
        return ended_;
    }

    DWORD Terminate(UINT code)
    {
        // Shares the lock with Ended, so this object cannot reap the child, and thereby free its
        // process id, between the check and the signal.
        std::lock_guard<std::mutex> guard(lock_);
        if (ended_)
            return ERROR_ACCESS_DENIED; // as Windows answers for a process already gone
        // The first call fixes the code. After Terminate(5), a Terminate(7) may signal again, but
        // the exit code stays 5.
        if (!terminated_) {
            terminated_ = true;
            exitCode_ = code;
        }
        if (pidfd_ >= 0)
            syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
        else
            kill(pid_, SIGKILL);
        return ERROR_SUCCESS;
    }

    // An ended process stays signalled, so a successful wait consumes nothing and UndoAcquire has
    // nothing to give back.
    WaitResult TryAcquire() override { return {Ended() ? WAIT_OBJECT_0 : DWORD{WAIT_TIMEOUT}}; }
    void UndoAcquire(DWORD) override {}
    WaitResult AcquireUntil(const Deadline& deadline) override
    {
        // The child is looked at before the deadline, so a wait whose time has already run out
        // still succeeds if the child has ended.
        for (;;) {
            if (Ended())
                return {WAIT_OBJECT_0};
            if (deadline.Passed())
                return {WAIT_TIMEOUT};
            // Sleep on the pidfd (it reads ready when the child ends); without
            // one, look again now and then.
            timespec at = deadline.CappedAt(pidfd_ >= 0 ? 1000000000L : 5000000L);
            timespec now = MonotonicNow();
            // Taking the difference in nanoseconds handles the borrow between the two fields: from
            // 11 s 900000000 ns to 12 s 200000000 ns is 1000000000 - 700000000 = 300000000 ns,
            // which makes rel {0, 300000000}.
            long long ns = (static_cast<long long>(at.tv_sec) - now.tv_sec) * 1000000000LL + (at.tv_nsec - now.tv_nsec);
            // The target time may pass between the two clock readings, and a negative timespec
            // would be rejected instead of returning at once.
            if (ns < 0)
                ns = 0;
            timespec rel{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
            if (pidfd_ >= 0) {
                pollfd pfd{pidfd_, POLLIN, 0};
                // The result can be ignored: readiness, a time-out and an interrupting signal all
                // lead back to Ended at the top of the loop.
                ppoll(&pfd, 1, &rel, nullptr);
            } else {
                nanosleep(&rel, nullptr);
            }
        }
    }

private:
    const pid_t pid_;
    const int pidfd_;
    std::mutex lock_;
    bool ended_ = false;
    bool terminated_ = false;
    // Guarded by lock_ together with both flags. Terminate may set it before the child is gone,
    // but Ended hands it out only once ended_ is true.
    DWORD exitCode_ = STILL_ACTIVE;
};

// The primary thread of a child: ends with the process.
class ChildThread : public PolledWaitable {
public:
    // Shared ownership keeps the process object alive for this handle, even after the process
    // handle has been closed.
    explicit ChildThread(std::shared_ptr<ChildProcess> process) : process_(std::move(process)) {}
    const char* TypeName() const override { return "Thread"; }
    WaitResult TryAcquire() override { return process_->TryAcquire(); }
    void UndoAcquire(DWORD) override {}
    WaitResult AcquireUntil(const Deadline& deadline) override { return process_->AcquireUntil(deadline); }

private:
    std::shared_ptr<ChildProcess> process_;
};

bool EndsWithNoCase(const std::string& text, const char* suffix)
{
    std::size_t n = std::strlen(suffix);
    // The length test comes first, so the pointer never starts before the text.
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

// ERROR_SUCCESS for a program file, else why not.
DWORD CheckProgram(const std::string& path)
{
    struct stat st{};
    // A missing file is kept apart from other failures because the searches let any other error
    // replace "not found".
    if (stat(path.c_str(), &st) != 0)
        return errno == ENOTDIR || errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(errno);
    // Folders usually carry the execute bit too, so the regular-file test is what rejects them.
    if (!S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0)
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

// The files a program name may stand for in one folder, in order.
std::vector<std::string> Candidates(const std::string& file)
{
    // Only the last component is examined, so a dot in a folder name does not count:
    // "/opt/v1.2/tool" still gets "/opt/v1.2/tool.exe" as its second candidate.
    std::size_t slash = file.find_last_of('/');
    std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    // "/opt/Tool.EXE" is tried as given, then as "/opt/Tool". The size test keeps a file named
    // just ".exe" from being cut down to an empty name.
    if (EndsWithNoCase(base, ".exe") && base.size() > 4)
        return {file, file.substr(0, file.size() - 4)};
    if (base.find('.') == std::string::npos)
        return {file, file + ".exe"};
    return {file};
}

DWORD FirstProgram(const std::string& file, std::string& path)
{
    // A candidate that exists but cannot run gives a more telling error than "not found", so its
    // error is the one kept. The path is written only on success.
    DWORD error = ERROR_FILE_NOT_FOUND;
    for (const auto& candidate : Candidates(file)) {
        DWORD why = CheckProgram(candidate);
        if (why == ERROR_SUCCESS) {
            path = candidate;
            return ERROR_SUCCESS;
        }
        if (why != ERROR_FILE_NOT_FOUND)
            error = why;
    }
    return error;
}

std::string ExeDirectory()
{
    char buffer[4096];
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string exe = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    auto slash = exe.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
}

// Environment block of CreateProcessW: "A=B\0C=D\0\0", wide or 8-bit.
std::vector<std::string> EnvironmentFromBlock(const void* block, bool wide)
{
    std::vector<std::string> env;
    if (wide) {
        // Each step skips one string and its null. In the block above, p goes from A to C and then
        // to the final null, which ends the loop. A block that starts with a null gives an empty
        // environment.
        for (auto* p = static_cast<const wchar_t*>(block); *p; p += std::wcslen(p) + 1)
            env.push_back(Narrow(p));
    } else {
        for (auto* p = static_cast<const char*>(block); *p; p += std::strlen(p) + 1)
            env.emplace_back(p);
    }
    return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    // The pointers lead into the strings' own storage, so the vector passed in must outlive the
    // result and stay unchanged while it is used.
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

std::string SystemDirectory()
{
    wchar_t path[4096];
    // The function's own address identifies the module that contains this code; the folder of that
    // module's file is the result.
    HMODULE self = VzModuleFromAddress(reinterpret_cast<const void*>(&SystemDirectory));
    DWORD n = GetModuleFileNameW(self, path, 4096);
    std::string file = Narrow(std::wstring(path, n).c_str());
    auto slash = file.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

DWORD ResolveProgram(const std::string& name, std::string& path)
{
    std::string file = name;
    for (char& c : file) {
        if (c == '\\')
            c = '/';
    }
    if (file.empty())
        return ERROR_PATH_NOT_FOUND;
    // A name with a folder part is tried only where it points; the search list is for bare names.
    if (file.find('/') != std::string::npos)
        return FirstProgram(file, path);
    // The program's own folder and the system folder come before PATH, so a file there wins over
    // one of the same name in PATH.
    std::vector<std::string> folders{ExeDirectory(), SystemDirectory()};
    if (const char* search = std::getenv("PATH")) {
        std::string list = search;
        for (std::size_t pos = 0; pos <= list.size();) {
            std::size_t end = list.find(':', pos);
            if (end == std::string::npos)
                end = list.size();
            // Empty entries are skipped: "/a::/b" adds "/a" and "/b" only.
            if (end > pos)
                folders.push_back(list.substr(pos, end - pos));
            pos = end + 1;
        }
    }
    DWORD error = ERROR_FILE_NOT_FOUND;
    for (const auto& folder : folders) {
        DWORD why = FirstProgram(folder + "/" + file, path);
        if (why == ERROR_SUCCESS)
            return ERROR_SUCCESS;
        // The search goes on after a file that cannot run; its error is reported only if no later
        // folder has a usable one.
        if (why != ERROR_FILE_NOT_FOUND)
            error = why;
    }
    return error;
}

std::vector<std::string> InheritedEnvironment()
{
    std::vector<std::string> env;
    // The "=" makes the comparison cover the whole name, so a variable whose longer name merely
    // begins the same way is kept.
    std::string skip = std::string(kServiceRecordVariable) + "=";
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, skip.c_str(), skip.size()) != 0)
            env.emplace_back(*e);
    }
    return env;
}

DWORD ErrorFromExec(int err)
{
    // Takes the error number that posix_spawn returns, not errno.
    switch (err) {
    case ENOEXEC:
        return ERROR_BAD_EXE_FORMAT;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    default:
        return ErrorFromErrno(err);
    }
}

} // namespace vz

extern "C" {

BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                           LPSECURITY_ATTRIBUTES lpProcessAttributes, LPSECURITY_ATTRIBUTES lpThreadAttributes,
                           BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                           LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation)
{
    (void)lpProcessAttributes;
    (void)lpThreadAttributes;
    (void)bInheritHandles; // handles are this process's table entries, never inherited
    if (!lpStartupInfo || !lpProcessInformation || (!lpApplicationName && !lpCommandLine))
        return vz::Fail(ERROR_INVALID_PARAMETER, FALSE);
    // Handles are not descriptors here, so none can become a child's
    // standard input or output.
    if (lpStartupInfo->dwFlags & STARTF_USESTDHANDLES)
        return vz::Fail(ERROR_NOT_SUPPORTED, FALSE);

    // The argument vector is what a child's runtime would make of the line.
    std::wstring line = lpCommandLine ? std::wstring(lpCommandLine) : vz::QuoteArgument(lpApplicationName);
    std::vector<std::wstring> wideArgs = vz::SplitCommandLine(line, true);
    // The application name, when given, picks the file to run, while argv still comes from the
    // line: application "/bin/tool" with line "x y" runs /bin/tool with the arguments x and y.
    std::string module;
    if (lpApplicationName)
        module = vz::Narrow(lpApplicationName);
    else if (!wideArgs.empty())
        module = vz::Narrow(wideArgs[0].c_str());
    std::string program;
    if (DWORD error = vz::ResolveProgram(module, program))
        return vz::Fail(error, FALSE);
    // Reached only with an application name and an empty line; the child still gets an argv[0].
    if (wideArgs.empty())
        wideArgs.push_back(vz::Widen(program.c_str()));

    std::vector<std::string> args;
    for (const auto& arg : wideArgs)
        args.push_back(vz::Narrow(arg.c_str()));
    std::vector<std::string> env = lpEnvironment ? vz::EnvironmentFromBlock(lpEnvironment,
                                                                            dwCreationFlags & CREATE_UNICODE_ENVIRONMENT)
                                                 : vz::InheritedEnvironment();
    // Taken once both vectors are complete, since a later push_back could move the strings and
    // leave these pointers dangling.
    auto argv = vz::Pointers(args);
    auto envp = vz::Pointers(env);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts clean of this process's signal set-up (a service
    // blocks its stop signals).
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // An exec resets handlers by itself but leaves ignored signals ignored, so these are put back
    // to their default action explicitly.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGQUIT, SIGCHLD})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // A new session already makes the child leader of its own process group, so the group flag
    // matters only without it.
    if (dwCreationFlags & DETACHED_PROCESS)
        flags |= POSIX_SPAWN_SETSID;
    else if (dwCreationFlags & CREATE_NEW_PROCESS_GROUP) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Zero makes the child's own process id the group id.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Nothing of this process's but the standard streams reaches the child,
    // as no handle does on Windows unless asked for.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string directory;
    if (lpCurrentDirectory) {
        directory = vz::Narrow(lpCurrentDirectory);
        struct stat st{};
        // Checked before the spawn so that a bad folder gives ERROR_DIRECTORY; a failing chdir in
        // the child would come back as an ordinary spawn error, such as "file not found".
        if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            posix_spawn_file_actions_destroy(&actions);
            posix_spawnattr_destroy(&attr);
            return vz::Fail(ERROR_DIRECTORY, FALSE);
        }
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    }
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return vz::Fail(vz::ErrorFromExec(rc), FALSE);

    // If the call fails it returns -1, which ChildProcess takes as having no pidfd.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    auto process = std::make_shared<vz::ChildProcess>(pid, pidfd);
    lpProcessInformation->hProcess = vz::InsertHandle(process);
    lpProcessInformation->hThread = vz::InsertHandle(std::make_shared<vz::ChildThread>(process));
    lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
    // The primary thread's id on Linux is the process id.
    lpProcessInformation->dwThreadId = static_cast<DWORD>(pid);
    return TRUE;
}

BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode)
{
    if (!lpExitCode)
        return vz::Fail(ERROR_NOACCESS, FALSE);
    if (hProcess == vz::kCurrentProcessHandle) {
        *lpExitCode = STILL_ACTIVE;
        return TRUE;
    }
    auto process = vz::LookupHandleAs<vz::ChildProcess>(hProcess);
    if (!process)
        return vz::Fail(ERROR_INVALID_HANDLE, FALSE);
    // Preset because Ended writes a code only for a child that has ended.
    DWORD code = STILL_ACTIVE;
    process->Ended(&code);
    *lpExitCode = code;
    return TRUE;
}

BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode)
{
    if (hProcess == vz::kCurrentProcessHandle)
        _exit(static_cast<int>(uExitCode)); // no clean-up at all, as Windows does
    auto process = vz::LookupHandleAs<vz::ChildProcess>(hProcess);
    if (!process)
        return vz::Fail(ERROR_INVALID_HANDLE, FALSE);
    // Returns once the kill is sent, without waiting for the child to be gone; a caller that needs
    // that waits on the handle.
    return vz::BoolResult(process->Terminate(uExitCode));
}

DWORD WINAPI GetProcessId(HANDLE Process)
{
    if (Process == vz::kCurrentProcessHandle)
        return static_cast<DWORD>(getpid());
    auto process = vz::LookupHandleAs<vz::ChildProcess>(Process);
    if (!process)
        return vz::Fail(ERROR_INVALID_HANDLE, DWORD{0});
    // The id is stored in the object, so it can still be read after the child has ended.
    return static_cast<DWORD>(process->Pid());
}

UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize)
{
    std::wstring dir = vz::Widen(vz::SystemDirectory().c_str());
    // Too small: the size needed, terminator included.
    if (!lpBuffer || uSize <= dir.size())
        return static_cast<UINT>(dir.size() + 1);
    // copy writes no terminator, hence the next line. With a 10-character folder, a size of 10
    // returns 11 and writes nothing, while a size of 11 fills the buffer and returns 10.
    dir.copy(lpBuffer, dir.size());
    lpBuffer[dir.size()] = 0;
    return static_cast<UINT>(dir.size());
}

} // extern "C"
