// The library's frame seen from client processes: who becomes the owner,
// the cross-process block, the lock flags, and load/unload.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vzt.h"

#ifdef _WIN32
#include <aclapi.h>
#include <windows.h>
#endif

namespace {

struct Block {
    unsigned magic = 0, apiLock = 0, portLock = 0, attachCount = 0;
};

class Client {
public:
    explicit Client(const std::vector<std::string>& env = {}) : child_(vzt::ProgramPath("libclient"), {}, env) {}
    std::string Ask(const std::string& cmd) { return child_.Ask(cmd); }
    int Status() { return std::stoi(Ask("status")); }
    int Threads() { return std::stoi(Ask("threads")); }
    std::string Ask(const std::string& cmd, unsigned timeoutMs) { return child_.Ask(cmd, timeoutMs); }
    Block Shared()
    {
        std::istringstream in(Ask("shared"));
        Block b;
        in >> std::hex >> b.magic >> std::dec >> b.apiLock >> b.portLock >> b.attachCount;
        return b;
    }
    // The lock flag "api" or "port" of the shared block.
    unsigned Flag(const std::string& flag)
    {
        Block b = Shared();
        return flag == "api" ? b.apiLock : b.portLock;
    }
    // Starts CONTENDER on the worker, which finds its flag held: its first
    // try fails and it sleeps. HOLDER then runs RELEASE and the sleep ends;
    // answers what the worker's call returned ("" once a step failed).
    std::string WaitsUntil(const std::string& contender, Client& holder, const std::string& release)
    {
        if (Ask(contender) != "ok") {
            ADD_FAILURE() << contender << " did not start";
            return "";
        }
        EXPECT_EQ(Ask("sleeps 1"), "1"); // its first try failed
        if (holder.Ask(release) != "ok" || Ask("step") != "ok") {
            ADD_FAILURE() << release << " did not let the worker go on";
            return "";
        }
        return Ask("join");
    }
    int Exit()
    {
        child_.Send("exit");
        return child_.Wait();
    }

private:
    vzt::Child child_;
};

class LibraryFrame : public ::testing::Test {
protected:
    static void LoadAll(std::initializer_list<Client*> clients)
    {
        for (Client* c : clients)
            ASSERT_EQ(c->Ask("load"), "ok");
    }
    static void ExpectCleanExits(std::initializer_list<Client*> clients)
    {
        for (Client* c : clients)
            EXPECT_EQ(c->Exit(), 0);
    }

    vzt::TempRoot root_;
};

TEST_F(LibraryFrame, FirstProcessOwnsTheLinkASecondOneGetsAPassiveLibrary)
{
    Client owner;
    int before = owner.Threads();
    ASSERT_EQ(owner.Ask("load"), "ok");
    // The serial event thread sleeps a second before anything else, so it
    // is certainly still there right after the load.
    EXPECT_EQ(owner.Threads(), before + 1);
    EXPECT_EQ(owner.Status(), 0);

    Client second;
    int secondBefore = second.Threads();
    ASSERT_EQ(second.Ask("load"), "ok");
    EXPECT_EQ(second.Status(), 255);
    EXPECT_EQ(second.Threads(), secondBefore);

    Block b = second.Shared();
    EXPECT_EQ(b.magic, 0x1155AACCu);
    EXPECT_EQ(b.attachCount, 2u);
    EXPECT_EQ(b.apiLock, 0u);
    EXPECT_EQ(owner.Status(), 0);
    ExpectCleanExits({&owner, &second});
}

TEST_F(LibraryFrame, DetachTakesOnlyThisProcessShare)
{
    Client owner, other;
    ASSERT_NO_FATAL_FAILURE(LoadAll({&owner, &other}));
    ASSERT_EQ(owner.Shared().attachCount, 2u);

    // A non-owner unloads; the owner keeps its link and its status.
    ASSERT_EQ(other.Ask("unload"), "ok");
    Block b = owner.Shared();
    EXPECT_EQ(b.attachCount, 1u);
    EXPECT_EQ(b.magic, 0x1155AACCu);
    EXPECT_EQ(owner.Status(), 0);

    // A process that ends without unloading gives its share back as well.
    Client third;
    ASSERT_EQ(third.Ask("load"), "ok");
    ASSERT_EQ(owner.Shared().attachCount, 2u);
    EXPECT_EQ(third.Exit(), 0);
    EXPECT_EQ(owner.Shared().attachCount, 1u);
    EXPECT_EQ(owner.Exit(), 0);
}

// A process that is not the owner runs no library thread: its unload gives
// back what its load took (the registration lock, its handle of the
// callback-count mutex), however often it loads the library again. Once the
// owner has gone, no process holds the mutex.
TEST_F(LibraryFrame, LoadingAndUnloadingInAnotherProcessHoldsNothingBack)
{
    Client other, probe;
    {
        Client owner;
        ASSERT_EQ(owner.Ask("load"), "ok");
        for (int round = 0; round < 3; ++round) {
            ASSERT_EQ(other.Ask("load"), "ok");
            EXPECT_EQ(other.Status(), 255);
            ASSERT_EQ(other.Ask("unload"), "ok");
        }
        EXPECT_EQ(probe.Ask("mutex Mutex_VQ_CBCount"), "1");
        EXPECT_EQ(owner.Status(), 0);
        EXPECT_EQ(owner.Exit(), 0);
    }
    EXPECT_EQ(probe.Ask("mutex Mutex_VQ_CBCount"), "0");
    ExpectCleanExits({&other, &probe});
}

TEST_F(LibraryFrame, AfterEveryProcessHasUnloadedTheNextFirstProcessIsTheOwner)
{
    {
        Client owner, other;
        ASSERT_EQ(owner.Ask("load"), "ok");
        ASSERT_EQ(other.Ask("load"), "ok");
        EXPECT_EQ(other.Status(), 255);
        ASSERT_EQ(other.Ask("unload"), "ok");
        EXPECT_EQ(owner.Exit(), 0);
        EXPECT_EQ(other.Exit(), 0);
    }
    Client next;
    int before = next.Threads();
    ASSERT_EQ(next.Ask("load"), "ok");
    EXPECT_EQ(next.Status(), 0);
    EXPECT_EQ(next.Threads(), before + 1);
    Block b = next.Shared();
    EXPECT_EQ(b.attachCount, 1u);
    EXPECT_EQ(next.Exit(), 0);
}

TEST_F(LibraryFrame, ProcessesLoadingAtOnceMakeExactlyOneOwner)
{
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<vzt::Child>> clients;
        for (int i = 0; i < 4; ++i)
            clients.push_back(std::make_unique<vzt::Child>(vzt::ProgramPath("libclient"), std::vector<std::string>{}));
        // All loads are asked for before any answer is read.
        for (auto& c : clients)
            ASSERT_TRUE(c->Send("load"));
        std::string line;
        for (auto& c : clients) {
            ASSERT_TRUE(c->ReadLine(line));
            ASSERT_EQ(line, "ok");
        }
        int owners = 0;
        for (auto& c : clients)
            owners += c->Ask("status") == "0";
        EXPECT_EQ(owners, 1) << "round " << round;
        for (auto& c : clients) {
            c->Send("exit");
            EXPECT_EQ(c->Wait(), 0);
        }
    }
}

TEST_F(LibraryFrame, LockFlagHeldTooLongIsPassedAndLeftAsTheHolderSetIt)
{
    Client owner, holder;
    ASSERT_NO_FATAL_FAILURE(LoadAll({&owner, &holder}));

    // A free flag is taken and given back.
    EXPECT_EQ(owner.Status(), 0);
    EXPECT_EQ(owner.Shared().apiLock, 0u);

    // Another process holds apiLock and never lets go: the export still
    // answers after its last try, and does not release what it never took.
    ASSERT_EQ(holder.Ask("setflag api 1"), "ok");
    EXPECT_EQ(owner.Status(), 0);
    EXPECT_EQ(owner.Shared().apiLock, 1u);
    EXPECT_EQ(holder.Status(), 255);
    EXPECT_EQ(owner.Shared().apiLock, 1u);

    ASSERT_EQ(holder.Ask("setflag api 0"), "ok");
    EXPECT_EQ(owner.Status(), 0);
    EXPECT_EQ(owner.Shared().apiLock, 0u);
    ExpectCleanExits({&owner, &holder});
}

#ifndef _WIN32
// Fault injection exists only in our own platform layer.
TEST_F(LibraryFrame, FailedOwnerStartUpIsNotRetriedByALaterProcess)
{
    Client owner({"VYRZIDI_FAULTS=thread:8:1"});
    int before = owner.Threads();
    ASSERT_EQ(owner.Ask("load"), "ok");
    EXPECT_EQ(owner.Status(), 255);
    EXPECT_EQ(owner.Threads(), before);
    EXPECT_EQ(owner.Shared().magic, 0x1155AACCu);

    Client later;
    int laterBefore = later.Threads();
    ASSERT_EQ(later.Ask("load"), "ok");
    EXPECT_EQ(later.Status(), 255);
    EXPECT_EQ(later.Threads(), laterBefore);
    EXPECT_EQ(later.Shared().attachCount, 2u);
    ExpectCleanExits({&owner, &later});
}

// Each flag, held in one process, keeps another waiting until it is let go,
// and the waiter then owns it. The waiter's sleeps between tries are held by
// the test (libclient's own Sleep), so its failed tries are seen, not timed.
TEST_F(LibraryFrame, LockFlagsExcludeAcrossProcesses)
{
    Client owner, other;
    ASSERT_NO_FATAL_FAILURE(LoadAll({&owner, &other}));
    struct Case {
        const char* flag;
        const char* contend; // through the status export, or the library's flag code
        const char* result;  // what the contender's call answers once it got the flag
    } cases[] = {
        {"api", "start status", "0"},
        {"api", "start lock api", "1"},
        {"port", "start lock port", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contend);
        const std::string flag = c.flag;
        ASSERT_EQ(other.Ask("setflag " + flag + " 1"), "ok"); // the holder
        ASSERT_EQ(owner.WaitsUntil(c.contend, other, "setflag " + flag + " 0"), c.result);
        if (std::string(c.contend).find("lock") == std::string::npos)
            continue;
        // The contender owns it now: the first holder in turn has to wait.
        EXPECT_EQ(other.Flag(flag), 1u);
        ASSERT_EQ(other.WaitsUntil("start lock " + flag, owner, "unlock " + flag), "1");
        ASSERT_EQ(other.Ask("unlock " + flag), "ok");
        EXPECT_EQ(other.Flag(flag), 0u);
    }
    ExpectCleanExits({&owner, &other});
}

TEST_F(LibraryFrame, AWaiterInAnotherProcessGivesUpAfterItsThirtiethTry)
{
    Client owner, holder;
    ASSERT_NO_FATAL_FAILURE(LoadAll({&owner, &holder}));
    for (const char* flag : {"api", "port"}) {
        SCOPED_TRACE(flag);
        ASSERT_EQ(holder.Ask(std::string("setflag ") + flag + " 1"), "ok");
        ASSERT_EQ(owner.Ask(std::string("start lock ") + flag), "ok");
        // A sleep after each of the first 29 failed tries, none after the 30th.
        for (int i = 1; i <= 29; ++i) {
            ASSERT_EQ(owner.Ask("sleeps " + std::to_string(i)), std::to_string(i));
            ASSERT_EQ(owner.Ask("step"), "ok");
        }
        EXPECT_EQ(owner.Ask("join"), "0");
        EXPECT_EQ(holder.Flag(flag), 1u); // as the holder set it
        ASSERT_EQ(holder.Ask(std::string("setflag ") + flag + " 0"), "ok");
    }
    ExpectCleanExits({&owner, &holder});
}

// A process that cannot map the shared block cannot know whether an owner
// holds the card port: it must stay passive, beside an owner or alone.
TEST_F(LibraryFrame, AProcessThatCannotJoinTheSharedBlockNeverBecomesTheOwner)
{
    const std::string shm = root_.Path() + "/run/vyrzidi/shm";
    for (bool withOwner : {true, false}) {
        SCOPED_TRACE(withOwner ? "beside an owner" : "alone");
        std::unique_ptr<Client> owner;
        if (withOwner) {
            owner = std::make_unique<Client>();
            ASSERT_EQ(owner->Ask("load"), "ok");
            ASSERT_EQ(owner->Status(), 0);
        }
        // The root's shared memory folder is a file now: nothing maps there.
        std::filesystem::create_directories(shm);
        std::filesystem::rename(shm, shm + ".away");
        std::ofstream(shm) << "not a folder";

        Client cut;
        int before = cut.Threads();
        ASSERT_EQ(cut.Ask("load"), "ok");
        EXPECT_EQ(cut.Status(), 255);
        EXPECT_EQ(cut.Threads(), before);
        EXPECT_EQ(cut.Status(), 255); // its private flags are given back

        std::filesystem::remove(shm);
        std::filesystem::rename(shm + ".away", shm);
        if (owner) {
            EXPECT_EQ(owner->Status(), 0);
            EXPECT_EQ(owner->Shared().attachCount, 1u);
            EXPECT_EQ(owner->Exit(), 0);
        }
        EXPECT_EQ(cut.Exit(), 0);
    }
}

TEST_F(LibraryFrame, EachMutexThatCannotBeCreatedFailsTheStartUp)
{
    for (const char* fault : {"VYRZIDI_FAULTS=mutex:5:1", "VYRZIDI_FAULTS=mutex:5:1:1"}) {
        vzt::TempRoot root;
        Client owner({fault});
        ASSERT_EQ(owner.Ask("load"), "ok") << fault;
        EXPECT_EQ(owner.Status(), 255) << fault;
        EXPECT_EQ(owner.Exit(), 0);
    }
}
#else
TEST_F(LibraryFrame, FailedOwnerStartUpIsNotRetriedByALaterProcess)
{
    GTEST_SKIP() << "needs the Linux platform layer's fault injection";
}

// The block is a global section that only the local system account and
// administrators may open: an ordinary user's program that loads the
// library can neither keep it alive across the service's restart nor hold
// its lock flags.
TEST_F(LibraryFrame, SharedBlockIsOpenOnlyToSystemAndAdministrators)
{
    Client owner;
    ASSERT_EQ(owner.Ask("load"), "ok");
    HANDLE section = OpenFileMappingW(READ_CONTROL, FALSE, L"Global\\VyrZidi_x64_SharedState");
    ASSERT_NE(section, nullptr) << GetLastError();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(section, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr) << "a null list would let everybody in";
    EXPECT_GT(dacl->AceCount, 0u);
    for (WORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &ace));
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        PSID sid = &allowed->SidStart;
        EXPECT_TRUE(IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid))
            << "entry " << i;
    }
    LocalFree(descriptor);
    CloseHandle(section);
    EXPECT_EQ(owner.Exit(), 0);
}
#endif

} // namespace
