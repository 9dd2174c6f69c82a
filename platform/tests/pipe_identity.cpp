// A pipe's security: who its client is (impersonation, tokens, SIDs) and the
// access lists that guard it.
#include <cstring>
#include <string>
#include <vector>

#include "kernel_helpers.h"

namespace {

// Exercises the security side of named pipes through the Win32 calls: a server that takes on its
// client's identity and gives it up again, SIDs built in two ways and compared, and pipes guarded
// by an access list. Where a pipe is involved, server and client live in the same process and
// share the name that SetUp builds; Server has to succeed before Client, because opening finds
// only an instance that exists. NtSid supplies SIDs to compare or to grant access to, TokenInfo
// reads what a token holds. Pipe and token handles are plain values that the tests close
// themselves.
class PipeIdentityTest : public kt::KernelTest {
protected:
    void SetUp() override { name = L"\\\\.\\pipe\\" + Name("vzpipeid"); }
    HANDLE Server(LPSECURITY_ATTRIBUTES sa = nullptr)
    {
        // One instance at most and no overlapped flag, so reads on this handle block. A client can
        // open the instance as soon as it is created, which is why no test here calls
        // ConnectNamedPipe.
        return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                1, 1024, 1024, 5000, sa);
    }
    HANDLE Client()
    {
        return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    std::wstring name;
};

// A SID of NT AUTHORITY, made by the allocating call.
struct NtSid {
    // COUNT says how many of the values go into the SID, so B is ignored when it is 1. With 2, 32
    // and 544 the result is S-1-5-32-544.
    NtSid(BYTE count, DWORD a, DWORD b = 0)
    {
        // The macro is a braced initializer and the call takes a pointer, hence the named
        // variable.
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        EXPECT_TRUE(AllocateAndInitializeSid(&nt, count, a, b, 0, 0, 0, 0, 0, 0, &sid));
    }
    // FreeSid is the counterpart of AllocateAndInitializeSid; LocalFree would be the wrong one.
    ~NtSid() { FreeSid(sid); }
    // A copy would free the same SID a second time.
    NtSid(const NtSid&) = delete;
    NtSid& operator=(const NtSid&) = delete;
    PSID sid = nullptr;
};

// Asks twice: the first call has no buffer and must fail, but reports the size the second one
// needs. The structure returned points to a SID inside the same buffer, so the vector has to
// outlive every use of that pointer.
std::vector<BYTE> TokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS what)
{
    DWORD size = 0;
    EXPECT_FALSE(GetTokenInformation(token, what, nullptr, 0, &size));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    std::vector<BYTE> buffer(size);
    EXPECT_TRUE(GetTokenInformation(token, what, buffer.data(), size, &size));
    return buffer;
}

std::wstring SidString(PSID sid)
{
    LPWSTR text = nullptr;
    // The placeholder equals no SID text, so a failed conversion shows up as a mismatch in the
    // caller's comparison.
    if (!ConvertSidToStringSidW(sid, &text))
        return L"<error>";
    std::wstring result = text;
    LocalFree(text);
    return result;
}

TEST_F(PipeIdentityTest, TheServerActsAsItsClientUntilItReverts)
{
    HANDLE server = Server();
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    HANDLE client = Client();
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    DWORD count = 0;
    char buffer[8];
    // Windows lets a server impersonate only after it has read from the pipe, so a message goes
    // across first.
    ASSERT_TRUE(WriteFile(client, "who", 3, &count, nullptr));
    ASSERT_TRUE(ReadFile(server, buffer, sizeof buffer, &count, nullptr));

    HANDLE processToken = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &processToken));
    auto own = TokenInfo(processToken, TokenUser);
    HANDLE token = nullptr;
    // The baseline: a thread has no token of its own until it impersonates.
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_TOKEN), GetLastError());
    NtSid authenticated(1, SECURITY_AUTHENTICATED_USER_RID);
    NtSid admins(2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
    BOOL selfAdmin = FALSE;
    // A null token means the thread's impersonation token, or the process's identity when there is
    // none. Here it is the process; the same call further down asks about the client.
    ASSERT_TRUE(CheckTokenMembership(nullptr, admins.sid, &selfAdmin));

    ASSERT_TRUE(ImpersonateNamedPipeClient(server));
    // TRUE has the access check made against the process rather than against the client being
    // impersonated.
    ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
    auto user = TokenInfo(token, TokenUser);
    // The client is this process's own user.
    EXPECT_TRUE(EqualSid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid,
                         reinterpret_cast<TOKEN_USER*>(own.data())->User.Sid));
    BOOL member = FALSE;
    EXPECT_TRUE(CheckTokenMembership(token, authenticated.sid, &member));
    EXPECT_TRUE(member);
    member = FALSE;
    EXPECT_TRUE(CheckTokenMembership(nullptr, authenticated.sid, &member));
    EXPECT_TRUE(member);
    // Starts as the opposite of the expected answer, so a call that left it untouched would fail
    // the comparison.
    BOOL clientAdmin = !selfAdmin;
    EXPECT_TRUE(CheckTokenMembership(nullptr, admins.sid, &clientAdmin));
    EXPECT_EQ(selfAdmin, clientAdmin);
    CloseHandle(token);

    EXPECT_TRUE(RevertToSelf());
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_TOKEN), GetLastError());
    // A process's (primary) token is not one to check membership in.
    if (!kt::UnderWine()) { // Wine checks it anyway
        EXPECT_FALSE(CheckTokenMembership(processToken, authenticated.sid, &member));
        EXPECT_EQ(static_cast<DWORD>(ERROR_NO_IMPERSONATION_TOKEN), GetLastError());
    }
    CloseHandle(processToken);
    CloseHandle(client);
    CloseHandle(server);
}

TEST_F(PipeIdentityTest, ImpersonationNeedsAConnectedClient)
{
    if (kt::UnderWine())
        GTEST_SKIP() << "Wine impersonates a client that is not there";
    HANDLE server = Server();
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    // No client has opened the instance, so there is no identity to take on.
    EXPECT_FALSE(ImpersonateNamedPipeClient(server));
    CloseHandle(server);
}

TEST_F(PipeIdentityTest, WellKnownSidsHaveTheirNumbersAndNames)
{
    struct Case {
        WELL_KNOWN_SID_TYPE type;
        BYTE count;
        DWORD sub0, sub1;
        const wchar_t* text;
    };
    const Case cases[] = {
        {WinLocalSystemSid, 1, SECURITY_LOCAL_SYSTEM_RID, 0, L"S-1-5-18"},
        {WinBuiltinAdministratorsSid, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, L"S-1-5-32-544"},
        {WinAuthenticatedUserSid, 1, SECURITY_AUTHENTICATED_USER_RID, 0, L"S-1-5-11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        DWORD size = 0;
        EXPECT_FALSE(CreateWellKnownSid(c.type, nullptr, nullptr, &size));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
        // 8 bytes for revision, count and authority, then 4 for each sub-authority: 12 for one, 16
        // for two.
        EXPECT_EQ(8u + 4u * c.count, size);
        std::vector<BYTE> known(size);
        ASSERT_TRUE(CreateWellKnownSid(c.type, nullptr, known.data(), &size));
        NtSid made(c.count, c.sub0, c.sub1);
        EXPECT_TRUE(EqualSid(known.data(), made.sid));
        EXPECT_EQ(size, GetLengthSid(made.sid));
        EXPECT_EQ(std::wstring(c.text), SidString(made.sid));
    }
    NtSid system(1, SECURITY_LOCAL_SYSTEM_RID);
    NtSid admins(2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
    EXPECT_FALSE(EqualSid(system.sid, admins.sid));

    WCHAR user[64], domain[64];
    DWORD userSize = 0, domainSize = 0;
    SID_NAME_USE use;
    EXPECT_FALSE(LookupAccountSidW(nullptr, system.sid, nullptr, &userSize, nullptr, &domainSize, &use));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    // The failing call counts the terminator, 6 + 1; the successful one below reports 6 without
    // it.
    EXPECT_EQ(7u, userSize); // "SYSTEM" and its terminator
    // Both sizes are in and out: the probe overwrote them, so they are set back to the arrays'
    // capacity in characters.
    userSize = 64;
    domainSize = 64;
    ASSERT_TRUE(LookupAccountSidW(nullptr, system.sid, user, &userSize, domain, &domainSize, &use));
    EXPECT_EQ(std::wstring(L"SYSTEM"), user);
    EXPECT_EQ(std::wstring(L"NT AUTHORITY"), domain);
    EXPECT_EQ(6u, userSize);
}

TEST_F(PipeIdentityTest, AnAccessListInTextLetsAuthenticatedUsersIn)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    // Full access for the system (SY) and the administrators (BA), read and write for
    // authenticated users (AU), which is just what Client asks for.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;AU)",
                                                                     SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    HANDLE server = Server(&sa);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    HANDLE client = Client();
    EXPECT_NE(INVALID_HANDLE_VALUE, client);
    CloseHandle(client);
    CloseHandle(server);
    // The conversion allocated the descriptor, and LocalFree is its release.
    LocalFree(sd);
}

TEST_F(PipeIdentityTest, AnAccessListBuiltByCallsLetsAuthenticatedUsersIn)
{
    NtSid system(1, SECURITY_LOCAL_SYSTEM_RID);
    NtSid authenticated(1, SECURITY_AUTHENTICATED_USER_RID);
    // DWORDs give the list the alignment it needs; 64 of them make 256 bytes.
    DWORD aclBuffer[64] = {};
    auto* acl = reinterpret_cast<PACL>(aclBuffer);
    ASSERT_TRUE(InitializeAcl(acl, sizeof aclBuffer, ACL_REVISION));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, system.sid));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ | GENERIC_WRITE, authenticated.sid));
    EXPECT_EQ(2u, acl->AceCount);
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    // The descriptor keeps a pointer to the list, not a copy, so the buffer must last until the
    // pipe is created.
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    HANDLE server = Server(&sa);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    HANDLE client = Client();
    EXPECT_NE(INVALID_HANDLE_VALUE, client);
    CloseHandle(client);
    CloseHandle(server);

    // A list too small for another entry refuses it.
    DWORD small[4] = {};
    auto* tiny = reinterpret_cast<PACL>(small);
    ASSERT_TRUE(InitializeAcl(tiny, sizeof small, ACL_REVISION));
    // The list's header takes 8 bytes and an entry with a 12-byte SID 20, so 28 would be needed
    // where there are 16.
    EXPECT_FALSE(AddAccessAllowedAce(tiny, ACL_REVISION, GENERIC_ALL, system.sid));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALLOTTED_SPACE_EXCEEDED), GetLastError());
}

} // namespace
