// Named pipes as the Linux layer keeps them: sockets and lock files under
// the machine root, their permissions, their owners, and clients of other
// users.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vyr_platform.h"
#include "vz/fault.h"
#include "vzt.h"

namespace {

// Drives the named pipe calls of the platform layer under a fresh temporary root, then checks the
// files they leave and the identity the server sees for its client. SetUp picks one unique base,
// and both the pipe name given to the API and the socket path inspected on disk are built from it.
// Server and Client therefore meet on the same pipe within a test. Two tests start pipe_child as a
// second process, which gets the same base as an argument, and the tests that change owners or
// users are skipped without root.
class PipeLinuxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        base = root.Unique("vzpipe");
        name = "\\\\.\\pipe\\" + base;
    }
    std::string SocketPath() const { return root.Path() + "/run/vyrzidi/pipe/" + base; }
    // With a null sddl no security attributes are passed. The tests that compare GetLastError
    // after a refused creation pass none, so no LocalFree runs between the failure and their
    // check. The instance limit is 1, and the caller closes the handle.
    HANDLE Server(const char* sddl, DWORD openMode = PIPE_ACCESS_DUPLEX)
    {
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (sddl) {
            // SDDL text is plain ASCII, so widening it char by char gives the right wide string.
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
    // The mask drops the file type bits, so a socket with st_mode 0140666 compares as 0666.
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
    // Connecting to a Unix socket takes write permission on it, so the mode opens up only where a
    // wide group may write. GRGW for AU gives 0666, while GR alone for AU stays at 0600, as does a
    // list naming just SY and BA.
    const Case cases[] = {
        {nullptr, 0600},
        {"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;AU)", 0666},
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
        // Every case reuses the one name with a limit of one instance, so the pipe has to go
        // before the next round.
        CloseHandle(pipe);
        // The socket goes with the last instance.
        EXPECT_NE(0, access(SocketPath().c_str(), F_OK));
    }
    // Other users may pass through the folders to a socket but cannot create or remove names in
    // them.
    EXPECT_EQ(0755u, Mode(root.Path() + "/run/vyrzidi/pipe"));
    EXPECT_EQ(0755u, Mode(root.Path() + "/run/vyrzidi/pipelock"));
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
