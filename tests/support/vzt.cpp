/*
 * Gives tests a private machine root and lets them run helper programs and talk to them line by
 * line. On Linux a TempRoot points VYRZIDI_ROOT at a new directory, and a Child started afterwards
 * inherits it. Child connects the program's standard input and output to pipes, with one
 * implementation for Windows and one for POSIX behind the same methods. Bytes read beyond a line
 * wait in a buffer for the next read, and Wait closes the program's input before it waits for the
 * end.
 */
#include "vzt.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
// Declared outside the namespace, since inside it the name would mean a different variable from
// the C library's.
extern char** environ;
#endif

namespace vzt {

namespace {
// The process number keeps programs running at the same time apart, and the counter keeps calls
// within one process apart even when the random part repeats.
std::string RandomTag()
{
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
#ifdef _WIN32
    unsigned long pid = GetCurrentProcessId();
#else
    unsigned long pid = static_cast<unsigned long>(getpid());
#endif
    return std::to_string(pid) + "_" + std::to_string(rd() % 100000) + "_" + std::to_string(counter++);
}

// Moves the first whole line of PENDING (without its newline) to LINE.
bool TakeLine(std::string& pending, std::string& line)
{
    // Without a newline both strings stay as they are, and the partial line waits for more input.
    // From "ab\ncd" LINE gets "ab" and "cd" remains.
    auto nl = pending.find('\n');
    if (nl == std::string::npos)
        return false;
    line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    return true;
}
} // namespace

std::string ExeDir()
{
#ifdef _WIN32
    char buf[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
    std::string p(buf, n);
    return p.substr(0, p.find_last_of("\\/"));
#else
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
#endif
}

// Helper programs are expected beside the running test, so the current directory doesn't matter.
std::string ProgramPath(const std::string& name)
{
#ifdef _WIN32
    return ExeDir() + "\\" + name + ".exe";
#else
    return ExeDir() + "/" + name;
#endif
}

TempRoot::TempRoot() : tag_(RandomTag())
{
#ifndef _WIN32
    const char* prev = std::getenv("VYRZIDI_ROOT");
    if (prev) {
        hadPrevious_ = true;
        previous_ = prev;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    std::string templ = base + "/vzroot.XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable copy with its
    // own terminating zero.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()))
        path_ = buf.data();
    setenv("VYRZIDI_ROOT", path_.c_str(), 1);
#endif
}

TempRoot::~TempRoot()
{
#ifndef _WIN32
    // Puts back the root that was in force before, so roots can be nested if they end in reverse
    // order.
    if (hadPrevious_)
        setenv("VYRZIDI_ROOT", previous_.c_str(), 1);
    else
        unsetenv("VYRZIDI_ROOT");
    // With VZT_KEEP_ROOT set, to whatever value, the directory stays for a look after the test.
    if (!path_.empty() && !std::getenv("VZT_KEEP_ROOT")) {
        std::error_code ec;
        // The form with an error code doesn't throw on file system errors, which matters in a
        // destructor.
        std::filesystem::remove_all(path_, ec);
    }
#endif
}

// The tag is fixed for the life of the root, so the same base gives the same name on each call.
std::string TempRoot::Unique(const std::string& base) const { return base + "_" + tag_; }

void TempRoot::KeepOperatorMessagesInside() const
{
#ifndef _WIN32
    // An empty list of logged-in users and no desktop sessions: the root's
    // message boxes wait for their answer without reaching anybody.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path_) / "run" / "user", ec);
    if (std::FILE* utmp = std::fopen((std::filesystem::path(path_) / "run" / "utmp").c_str(), "w"))
        std::fclose(utmp);
#endif
}

#ifdef _WIN32

struct Child::Impl {
    PROCESS_INFORMATION pi{};
    HANDLE in = nullptr;  // our end of the child's stdin
    HANDLE out = nullptr; // our end of the child's stdout
    std::string pending;
    bool started = false;
};

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& extraEnv)
    : impl_(new Impl)
{
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE childIn = nullptr, childOut = nullptr;
    if (!CreatePipe(&childIn, &impl_->in, &sa, 0) || !CreatePipe(&impl_->out, &childOut, &sa, 0))
        return;
    // The pipes were created inheritable for the child's sake. If the child also inherited our
    // ends, it would hold the writing end of its own input and never see that input close.
    SetHandleInformation(impl_->in, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(impl_->out, HANDLE_FLAG_INHERIT, 0);
    std::string cmd = "\"" + program + "\"";
    for (const auto& a : args)
        cmd += " \"" + a + "\"";
    // CreateProcessA is given no environment block and hands down ours, so the extra entries have
    // to be in it before the call. An entry without "=" is passed over.
    for (const auto& e : extraEnv) {
        auto eq = e.find('=');
        if (eq != std::string::npos)
            SetEnvironmentVariableA(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str());
    }
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = childIn;
    si.hStdOutput = childOut;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back('\0');
    // Handle inheritance must be on, or the child could not use the pipe ends named in si.
    impl_->started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &impl_->pi);
    for (const auto& e : extraEnv) {
        auto eq = e.find('=');
        if (eq != std::string::npos)
            SetEnvironmentVariableA(e.substr(0, eq).c_str(), nullptr);
    }
    // The child has its own copies now. Were our copy of childOut kept open, the output pipe would
    // never break and ReadLine could not notice the child's end.
    CloseHandle(childIn);
    CloseHandle(childOut);
}

Child::~Child()
{
    if (impl_->started) {
        // A wait of 0 ms only asks whether the process is still running.
        if (WaitForSingleObject(impl_->pi.hProcess, 0) == WAIT_TIMEOUT)
            Kill();
        CloseHandle(impl_->pi.hProcess);
        CloseHandle(impl_->pi.hThread);
    }
    if (impl_->in)
        CloseHandle(impl_->in);
    if (impl_->out)
        CloseHandle(impl_->out);
}

bool Child::Started() const { return impl_->started; }

bool Child::Send(const std::string& line)
{
    if (!impl_->in)
        return false;
    std::string l = line + "\n";
    DWORD written = 0;
    return WriteFile(impl_->in, l.data(), static_cast<DWORD>(l.size()), &written, nullptr) && written == l.size();
}

bool Child::ReadLine(std::string& line, unsigned timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (TakeLine(impl_->pending, line)) {
            // A program writing in text mode ends its lines with CR LF; the CR is dropped so tests
            // compare the same text on both systems.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return true;
        }
        DWORD avail = 0;
        // ReadFile would block on an empty pipe and ignore the deadline, so the pipe is asked
        // first. The call fails once the child has closed its end and everything has been read.
        if (!PeekNamedPipe(impl_->out, nullptr, 0, nullptr, &avail, nullptr))
            return false;
        if (avail) {
            char buf[512];
            DWORD got = 0;
            if (!ReadFile(impl_->out, buf, avail < sizeof(buf) ? avail : sizeof(buf), &got, nullptr))
                return false;
            impl_->pending.append(buf, got);
            continue;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        Sleep(2);
    }
}

int Child::Wait(unsigned timeoutMs)
{
    if (!impl_->started)
        return -1;
    // A program that reads commands until its input ends gets its signal to finish here. Send
    // returns false from then on.
    if (impl_->in) {
        CloseHandle(impl_->in);
        impl_->in = nullptr;
    }
    if (WaitForSingleObject(impl_->pi.hProcess, timeoutMs) != WAIT_OBJECT_0)
        return -1;
    DWORD code = 0;
    GetExitCodeProcess(impl_->pi.hProcess, &code);
    return static_cast<int>(code);
}

void Child::Kill()
{
    if (impl_->started)
        TerminateProcess(impl_->pi.hProcess, 9);
}

#else

// status is the raw value from waitpid. Once reaped is set the system may give the process number
// to another process, so pid must no longer be signalled or waited for.
struct Child::Impl {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    std::string pending;
    bool reaped = false;
    int status = 0;
};

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& extraEnv)
    : impl_(new Impl)
{
    int inPipe[2], outPipe[2];
    // Close-on-exec keeps these descriptors out of the programs started; the copies made by dup2
    // as 0 and 1 lack the flag and stay open in the child. On failure pid stays -1 and Started
    // reports it.
    if (pipe2(inPipe, O_CLOEXEC) != 0)
        return;
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        close(inPipe[0]);
        close(inPipe[1]);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    // argv only points into these strings, so the list must be complete before the pointers are
    // taken and must outlive the spawn.
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child's environment is a separate copy, so the extra entries never enter our own.
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e)
        envStore.emplace_back(*e);
    for (const auto& e : extraEnv)
        envStore.push_back(e);
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0)
        impl_->pid = pid;
    posix_spawn_file_actions_destroy(&fa);
    // Reading reports the end of output only when no writing end is open, so ours must be closed
    // here.
    close(inPipe[0]);
    close(outPipe[1]);
    impl_->in = inPipe[1];
    impl_->out = outPipe[0];
    // Writing to a child that has ended would otherwise kill the test process. With the signal
    // ignored the write fails and Send returns false; the setting holds for the whole process.
    signal(SIGPIPE, SIG_IGN);
}

Child::~Child()
{
    // A killed child still has to be waited for, or it stays behind as a zombie.
    if (impl_->pid > 0 && !impl_->reaped) {
        Kill();
        waitpid(impl_->pid, &impl_->status, 0);
    }
    if (impl_->in >= 0)
        close(impl_->in);
    if (impl_->out >= 0)
        close(impl_->out);
}

bool Child::Started() const { return impl_->pid > 0; }

bool Child::Send(const std::string& line)
{
    if (impl_->in < 0)
        return false;
    std::string l = line + "\n";
    return write(impl_->in, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

bool Child::ReadLine(std::string& line, unsigned timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (TakeLine(impl_->pending, line))
            return true;
        // The remaining time is worked out anew each round, so output that trickles in can't
        // stretch the limit. A line already buffered is returned even with a timeout of 0.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{impl_->out, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r <= 0)
            return false;
        char buf[512];
        ssize_t got = read(impl_->out, buf, sizeof(buf));
        // 0 is the end of the output. A last line without a newline is not returned and stays in
        // pending.
        if (got <= 0)
            return false;
        impl_->pending.append(buf, static_cast<size_t>(got));
    }
}

int Child::Wait(unsigned timeoutMs)
{
    if (impl_->pid <= 0)
        return -1;
    if (impl_->in >= 0) {
        close(impl_->in);
        impl_->in = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!impl_->reaped) {
        // waitpid has no time limit of its own, so it is polled every 2 ms. After success the
        // status is kept, and another Wait returns the same result.
        pid_t r = waitpid(impl_->pid, &impl_->status, WNOHANG);
        if (r == impl_->pid) {
            impl_->reaped = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        usleep(2000);
    }
    if (WIFEXITED(impl_->status))
        return WEXITSTATUS(impl_->status);
    // The shell's convention for death by signal: after Kill the result is 128 + 9 = 137.
    return 128 + WTERMSIG(impl_->status);
}

void Child::Kill()
{
    if (impl_->pid > 0 && !impl_->reaped)
        kill(impl_->pid, SIGKILL);
}

#endif

// Takes the next line as the reply, so a command must produce exactly one line, or later answers
// shift. An empty result is either a failure or an empty reply.
std::string Child::Ask(const std::string& command, unsigned timeoutMs)
{
    std::string line;
    if (!Send(command) || !ReadLine(line, timeoutMs))
        return "";
    return line;
}

Outcome RunProgram(const std::string& name, const std::vector<std::string>& args)
{
    Outcome run;
    Child child(ProgramPath(name), args);
    if (!child.Started())
        return run;
    std::string line;
    // The limit is for each line, not the whole run. Output is read before Wait because a child
    // facing a full pipe would block and never end.
    while (child.ReadLine(line, 20000))
        run.lines.push_back(line);
    run.status = child.Wait();
    return run;
}

} // namespace vzt
