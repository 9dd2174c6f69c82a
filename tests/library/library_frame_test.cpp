// The library's frame seen from client processes: who becomes the owner,
// the cross-process block, the lock flags, and load/unload.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <vector>
#include <string>

#include "vzt.h"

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
    Block Shared()
    {
        std::istringstream in(Ask("shared"));
        Block b;
        in >> std::hex >> b.magic >> std::dec >> b.apiLock >> b.portLock >> b.attachCount;
        return b;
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
    EXPECT_EQ(owner.Exit(), 0);
    EXPECT_EQ(second.Exit(), 0);
}

TEST_F(LibraryFrame, DetachTakesOnlyThisProcessShare)
{
    Client owner, other;
    ASSERT_EQ(owner.Ask("load"), "ok");
    ASSERT_EQ(other.Ask("load"), "ok");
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
    ASSERT_EQ(owner.Ask("load"), "ok");
    ASSERT_EQ(holder.Ask("load"), "ok");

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
    EXPECT_EQ(owner.Exit(), 0);
    EXPECT_EQ(holder.Exit(), 0);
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
    EXPECT_EQ(owner.Exit(), 0);
    EXPECT_EQ(later.Exit(), 0);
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
#endif

} // namespace
