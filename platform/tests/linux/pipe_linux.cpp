// Named pipes as the Linux layer keeps them: sockets and lock files under
// the machine root, their permissions, their owners, and clients of other
// users.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vyr_platform.h"
#include "vz/fault.h"
#include "vzt.h"

namespace {

class PipeLinuxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        base = root.Unique("vzpipe");
        name = "\\\\.\\pipe\\" + base;
    }
    std::string SocketPath() const { return root.Path() + "/run/vyrzidi/pipe/" + base; }
    std::string LockFolder() const { return root.Path() + "/run/vyrzidi/pipelock"; }
    // A connection to the pipe's socket that never says a word; -1 when the
    // connect failed.
    int SilentConnection() const { return Connect(Address()); }
    sockaddr_un Address() const
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = SocketPath();
        if (path.size() < sizeof addr.sun_path)
            std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        return addr;
    }
    // System calls only: also used in a forked child.
    static int Connect(const sockaddr_un& addr)
    {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    HANDLE Server(const char* sddl, DWORD openMode = PIPE_ACCESS_DUPLEX)
    {
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (sddl) {
            std::wstring text(sddl, sddl + std::char_traits<char>::length(sddl));
            EXPECT_TRUE(
                ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &sd, nullptr));
        }
        SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
        HANDLE pipe = CreateNamedPipeA(name.c_str(), openMode, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 1024, 1024,
                                       5000, sddl ? &sa : nullptr);
        if (sd)
            LocalFree(sd);
        return pipe;
    }
    HANDLE Client()
    {
        return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    unsigned Mode(const std::string& path) const
    {
        struct stat st {};
        EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
        return st.st_mode & 07777;
    }

    vzt::TempRoot root;
    std::string base;
    std::string name;
};

TEST_F(PipeLinuxTest, TheSocketsModeFollowsWhoMayWrite)
{
    struct Case {
        const char* sddl;
        unsigned mode;
    };
    const Case cases[] = {
        {nullptr, 0600},
        {"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;AU)", 0666},
        // Read and FILE_WRITE_DATA alone: writing requests is all a client needs.
        {"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x80000002;;;AU)", 0666},
        {"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x80000102;;;AU)", 0666},
        {"D:(A;;GA;;;SY)(A;;GR;;;AU)", 0600},
        {"D:(A;;GA;;;WD)", 0666},
        {"D:(A;;GA;;;SY)(A;;GA;;;BA)", 0600},
        {"D:NO_ACCESS_CONTROL", 0666},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sddl ? c.sddl : "no descriptor");
        HANDLE pipe = Server(c.sddl);
        ASSERT_NE(INVALID_HANDLE_VALUE, pipe) << GetLastError();
        EXPECT_EQ(c.mode, Mode(SocketPath()));
        CloseHandle(pipe);
        // The socket goes with the last instance.
        EXPECT_NE(0, access(SocketPath().c_str(), F_OK));
    }
    EXPECT_EQ(0755u, Mode(root.Path() + "/run/vyrzidi/pipe"));
}

TEST_F(PipeLinuxTest, ALiveServerInAnotherProcessKeepsItsNameAndACrashedOneDoesNot)
{
    vzt::Child child(vzt::ProgramPath("pipe_child"), {"serve", base});
    ASSERT_TRUE(child.Started());
    std::string line;
    // Waiting for this line makes sure the child holds the name before this process tries to take
    // it.
    ASSERT_TRUE(child.ReadLine(line));
    ASSERT_EQ("ready", line);
    // The name is refused even without the first-instance flag, so a second process cannot add an
    // instance either.
    for (DWORD openMode : {PIPE_ACCESS_DUPLEX, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE}) {
        EXPECT_EQ(INVALID_HANDLE_VALUE, Server(nullptr, openMode));
        EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    }
    // Its client here is served there.
    HANDLE client = Client();
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    DWORD count = 0;
    char buffer[32];
    ASSERT_TRUE(WriteFile(client, "x", 1, &count, nullptr));
    ASSERT_TRUE(ReadFile(client, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ("echo:x", std::string(buffer, count));
    CloseHandle(client);

    // A killed process gets no chance to clean up, so the socket file outlives its server. The
    // creation below must succeed all the same, even with the first-instance flag: a leftover file
    // does not count as an instance.
    child.Kill();
    child.Wait();
    EXPECT_EQ(0, access(SocketPath().c_str(), F_OK)) << "the crash left its socket";
    HANDLE pipe = Server(nullptr, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE);
    ASSERT_NE(INVALID_HANDLE_VALUE, pipe) << GetLastError();
    client = Client();
    EXPECT_NE(INVALID_HANDLE_VALUE, client);
    CloseHandle(client);
    CloseHandle(pipe);
}

TEST_F(PipeLinuxTest, AFolderOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the folder away";
    std::string folder = root.Path() + "/run/vyrzidi/pipe";
    // Made ahead of the first pipe so that the folder already exists with a foreign owner when
    // Server needs it.
    ASSERT_EQ(0, system(("mkdir -p '" + folder + "'").c_str()));
    ASSERT_EQ(0, chown(folder.c_str(), 65534, 65534));
    EXPECT_EQ(INVALID_HANDLE_VALUE, Server(nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    // Root's own folder is trusted.
    ASSERT_EQ(0, chown(folder.c_str(), 0, 0));
    HANDLE pipe = Server(nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, pipe);
    CloseHandle(pipe);
}

TEST_F(PipeLinuxTest, AClientOfAnotherUserIsThatUserAndNoAdministrator)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start a client as another user";
    const uid_t nobody = 65534;
    // The other user must reach the socket through the test's root.
    ASSERT_EQ(0, chmod(root.Path().c_str(), 0755));
    HANDLE pipe = Server("D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;AU)");
    ASSERT_NE(INVALID_HANDLE_VALUE, pipe);
    // Built before the fork, so the child only makes system calls between fork and exec.
    std::string program = vzt::ProgramPath("pipe_child");
    pid_t pid = fork();
    if (pid == 0) {
        // The group has to change first, since setgid would be refused once root is given up. A
        // failure here exits with 99 and a failed exec with 98, which tells them apart in the
        // status checked at the end.
        if (setgid(nobody) != 0 || setuid(nobody) != 0)
            _exit(99);
        execl(program.c_str(), program.c_str(), "open", base.c_str(), static_cast<char*>(nullptr));
        _exit(98);
    }
    ASSERT_GT(pid, 0);
    // The client may connect before this call is made; it then returns FALSE with
    // ERROR_PIPE_CONNECTED, which is just as good a connection.
    EXPECT_TRUE(ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
    char buffer[16];
    DWORD count = 0;
    EXPECT_TRUE(ReadFile(pipe, buffer, sizeof buffer, &count, nullptr));

    ASSERT_TRUE(ImpersonateNamedPipeClient(pipe));
    HANDLE token = nullptr;
    // TRUE opens the token with the rights of the process instead of those of the impersonated
    // client.
    ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
    std::vector<BYTE> user(256);
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size));
    // The SID lies inside the user buffer, which must stay alive and unchanged while sid is used.
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    LPSTR text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidA(sid, &text));
    // The uid is the last part of the SID, after the S-1-22-1 prefix for Unix users.
    EXPECT_STREQ("S-1-22-1-65534", text);
    LocalFree(text);
    char account[128], domain[128];
    DWORD accountSize = sizeof account, domainSize = sizeof domain;
    SID_NAME_USE use;
    ASSERT_TRUE(LookupAccountSidA(nullptr, sid, account, &accountSize, domain, &domainSize, &use));
    passwd* pw = getpwuid(nobody);
    ASSERT_NE(nullptr, pw);
    EXPECT_STREQ(pw->pw_name, account);
    EXPECT_STREQ("Unix User", domain);
    EXPECT_EQ(SidTypeUser, use);

    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr, authenticated = nullptr, system = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                         &admins));
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 1, SECURITY_AUTHENTICATED_USER_RID, 0, 0, 0, 0, 0, 0, 0, &authenticated));
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system));
    // Each flag starts as the opposite of what is expected, so a call that leaves it untouched is
    // noticed.
    BOOL isAdmin = TRUE, isAuthenticated = FALSE, isSystem = TRUE;
    // A null token means the calling thread's current identity: the client here, and the process
    // itself once RevertToSelf has run.
    EXPECT_TRUE(CheckTokenMembership(nullptr, admins, &isAdmin));
    EXPECT_TRUE(CheckTokenMembership(token, authenticated, &isAuthenticated));
    EXPECT_TRUE(CheckTokenMembership(token, system, &isSystem));
    EXPECT_FALSE(isAdmin);
    EXPECT_TRUE(isAuthenticated);
    EXPECT_FALSE(isSystem);
    EXPECT_TRUE(RevertToSelf());
    // This process itself is the system and an administrator.
    EXPECT_TRUE(CheckTokenMembership(nullptr, admins, &isAdmin));
    EXPECT_TRUE(isAdmin);
    FreeSid(admins);
    FreeSid(authenticated);
    FreeSid(system);
    CloseHandle(token);

    EXPECT_TRUE(WriteFile(pipe, "ok", 2, &count, nullptr));
    int status = -1;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    CloseHandle(pipe);
}

// Whether the server has closed FD's other end, waiting up to MS for it.
bool DroppedWithin(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// No other user can open the name's lock, and a lock file that another user
// holds from before (an older, readable one in a folder kept across restarts)
// does not keep the name from its server.
TEST_F(PipeLinuxTest, TheNamesLockIsTheServersAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to hold the lock as another user";
    const std::string lock = LockFolder() + "/" + base;
    ASSERT_EQ(0, chmod(root.Path().c_str(), 0755));
    ASSERT_EQ(0, system(("mkdir -p '" + LockFolder() + "'").c_str()));
    ASSERT_EQ(0, chmod(LockFolder().c_str(), 0755));
    int made = open(lock.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(made, 0);
    fchmod(made, 0644);
    close(made);
    // Another user holds a shared lock on it, and keeps it.
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    int release[2];
    ASSERT_EQ(0, ::pipe(release));
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(release[1]);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(99);
        int fd = open(lock.c_str(), O_RDONLY);
        char ok = fd >= 0 && flock(fd, LOCK_SH | LOCK_NB) == 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1)
            _exit(98);
        char c;
        ssize_t n = read(release[0], &c, 1);
        _exit(n >= 0 ? 0 : 97);
    }
    ASSERT_GT(pid, 0);
    char ok = 0;
    ASSERT_EQ(1, read(ready[0], &ok, 1));
    ASSERT_EQ('y', ok) << "the other user holds the lock";

    HANDLE pipe = Server(nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, pipe) << GetLastError();
    EXPECT_EQ(0700u, Mode(LockFolder()));
    EXPECT_EQ(0600u, Mode(lock));
    // Its lock is held: a second server of the name is refused.
    EXPECT_EQ(INVALID_HANDLE_VALUE, Server(nullptr, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    CloseHandle(pipe);

    close(release[1]);
    close(release[0]);
    close(ready[0]);
    close(ready[1]);
    int status = -1;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
}

// Connections that never ask are dropped after about a second, and one user
// cannot have more than a few waiting at a time; the pipe goes on serving.
TEST_F(PipeLinuxTest, SilentConnectionsAreDropped)
{
    vzt::Child child(vzt::ProgramPath("pipe_child"), {"serve-limited", base, "1024"});
    ASSERT_TRUE(child.Started());
    std::string line;
    ASSERT_TRUE(child.ReadLine(line));
    ASSERT_EQ("ready", line);

    std::vector<int> silent;
    for (int i = 0; i < 30; ++i) {
        int fd = SilentConnection();
        ASSERT_GE(fd, 0) << i;
        silent.push_back(fd);
    }
    // Beyond the user's share at once, well before the others' second is up.
    Sleep(300);
    int droppedEarly = 0;
    for (int fd : silent)
        droppedEarly += DroppedWithin(fd, 0);
    EXPECT_GE(droppedEarly, 14);
    // The rest in their turn.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int dropped = 0;
    for (int fd : silent) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        dropped += DroppedWithin(fd, static_cast<int>(std::max<long long>(left.count(), 0)));
    }
    EXPECT_EQ(dropped, 30);
    for (int fd : silent)
        close(fd);

    HANDLE client = Client();
    ASSERT_NE(INVALID_HANDLE_VALUE, client) << GetLastError();
    DWORD count = 0;
    char buffer[32];
    ASSERT_TRUE(WriteFile(client, "x", 1, &count, nullptr));
    ASSERT_TRUE(ReadFile(client, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ("echo:x", std::string(buffer, count));
    CloseHandle(client);
}

// CPU time (user and system) of process PID so far, in clock ticks.
long CpuTicks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::vector<std::string> fields;
    std::string field;
    for (char c : text.substr(close + 2)) {
        if (c == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    // utime and stime: fields 14 and 15 of the line, 12 and 13 after ")".
    return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : -1;
}

// A server whose descriptors have run out waits for some to come back rather
// than trying again in a loop, and serves the next client once they have.
TEST_F(PipeLinuxTest, AFullDescriptorTablePausesTheServer)
{
    // Other users must reach the socket through the test's root.
    ASSERT_EQ(0, chmod(root.Path().c_str(), 0755));
    vzt::Child child(vzt::ProgramPath("pipe_child"), {"serve-limited", base, "40"});
    ASSERT_TRUE(child.Started());
    std::string line;
    ASSERT_TRUE(child.ReadLine(line));
    ASSERT_EQ("ready", line);
    int probe = SilentConnection();
    ASSERT_GE(probe, 0);
    ucred server{};
    socklen_t size = sizeof server;
    ASSERT_EQ(0, getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &server, &size));

    // Silent connections of several users, more than the server has
    // descriptors for; each user within its share.
    std::vector<int> silent{probe};
    std::vector<pid_t> users;
    const sockaddr_un address = Address();
    for (uid_t uid : {65534u, 54321u, 54322u}) {
        int done[2];
        ASSERT_EQ(0, ::pipe(done));
        pid_t pid = fork();
        if (pid == 0) {
            close(done[1]);
            if (setgid(uid) != 0 || setuid(uid) != 0)
                _exit(99);
            for (int i = 0; i < 15; ++i) {
                if (Connect(address) < 0)
                    _exit(97);
            }
            // Holds them until the test ends.
            char c;
            while (read(done[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(done[0]);
        ASSERT_GT(pid, 0);
        users.push_back(pid);
        silent.push_back(done[1]);
    }
    Sleep(200);
    for (pid_t pid : users) {
        int status = 0;
        EXPECT_EQ(0, waitpid(pid, &status, WNOHANG)) << "a user could not connect";
    }
    const long before = CpuTicks(server.pid);
    Sleep(2000);
    const long after = CpuTicks(server.pid);
    ASSERT_GE(before, 0);
    const long perSecond = sysconf(_SC_CLK_TCK);
    EXPECT_LT(after - before, perSecond / 2) << "the server spun through 2 s";

    // The silent ones have been dropped by now: a client is served.
    HANDLE client = Client();
    ASSERT_NE(INVALID_HANDLE_VALUE, client) << GetLastError();
    DWORD count = 0;
    char buffer[32];
    ASSERT_TRUE(WriteFile(client, "x", 1, &count, nullptr));
    ASSERT_TRUE(ReadFile(client, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ("echo:x", std::string(buffer, count));
    CloseHandle(client);

    for (int fd : silent)
        close(fd);
    for (pid_t pid : users) {
        int status = -1;
        waitpid(pid, &status, 0);
    }
}

TEST_F(PipeLinuxTest, AnInjectedFaultFailsTheCreation)
{
    VzInjectFault(VZ_FAULT_CREATE_PIPE, ERROR_NOT_ENOUGH_MEMORY, 1, 0);
    // The fault hits one creation only: this one reports the injected error, and the next, under
    // the same name, succeeds.
    EXPECT_EQ(INVALID_HANDLE_VALUE, Server(nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), GetLastError());
    HANDLE pipe = Server(nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, pipe);
    CloseHandle(pipe);
}

} // namespace
