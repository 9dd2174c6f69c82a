// The lock flags exclude: a contender waits for the holder, then owns the
// flag; after its 30th try it goes on without it. The sleeps between tries
// are held by the test, so each step is seen, never guessed from time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "VyrShared.h"
#include "sleep_steps.h"
#include "vzt.h"

namespace {

struct Flag {
    const char* name;
    volatile LONG* (*get)();
};

const Flag kFlags[] = {
    {"apiLock", [] { return &VyrSharedState()->apiLock; }},
    {"portLock", [] { return &VyrSharedState()->portLock; }},
};

// Ends a contender thread on every way out of a test, a failed one too.
class Finally {
public:
    Finally(std::thread& thread, std::atomic<bool>& done) : thread_(thread), done_(done) {}
    ~Finally()
    {
        done_ = true;
        vzt::SteppedSleeps::Reset();
        if (thread_.joinable())
            thread_.join();
    }
    Finally(const Finally&) = delete;
    Finally& operator=(const Finally&) = delete;

private:
    std::thread& thread_;
    std::atomic<bool>& done_;
};

class LockFlags : public ::testing::Test {
protected:
    void TearDown() override { vzt::SteppedSleeps::Reset(); }
    vzt::TempRoot root_;
};

TEST_F(LockFlags, AContenderWaitsForTheHolderAndThenOwnsTheFlag)
{
    for (const Flag& flag : kFlags) {
        SCOPED_TRACE(flag.name);
        volatile LONG* pFlag = flag.get();
        ASSERT_TRUE(TakeLockFlag(pFlag)); // this thread holds it
        std::atomic<bool> returned{false}, done{false};
        BOOL taken = FALSE;
        std::thread contender([&] {
            vzt::SteppedSleeps::Enroll();
            taken = TakeLockFlag(pFlag);
            returned = true;
            while (!done)
                std::this_thread::yield();
            ReleaseLockFlag(pFlag, taken);
        });
        Finally ending(contender, done);
        // Its first try failed: it sleeps, and has not got the flag.
        ASSERT_TRUE(vzt::SteppedSleeps::WaitBegun(1));
        EXPECT_FALSE(returned);
        ReleaseLockFlag(pFlag, TRUE);
        vzt::SteppedSleeps::Step();
        while (!returned)
            std::this_thread::yield();
        EXPECT_TRUE(taken);
        EXPECT_EQ(vzt::SteppedSleeps::Begun(), 1);
        EXPECT_EQ(*pFlag, 1);
        // While the contender owns it, this thread in turn cannot have it
        // (these are real sleeps: this thread is not held).
        EXPECT_FALSE(TakeLockFlag(pFlag));
        EXPECT_EQ(*pFlag, 1);
        done = true;
        contender.join();
        EXPECT_EQ(*pFlag, 0);
        vzt::SteppedSleeps::Reset();
    }
}

TEST_F(LockFlags, AfterThe30thFailedTryTheContenderGoesOnWithoutTheFlag)
{
    for (const Flag& flag : kFlags) {
        SCOPED_TRACE(flag.name);
        volatile LONG* pFlag = flag.get();
        ASSERT_TRUE(TakeLockFlag(pFlag));
        std::atomic<bool> returned{false}, done{false};
        BOOL taken = TRUE;
        std::thread contender([&] {
            vzt::SteppedSleeps::Enroll();
            taken = TakeLockFlag(pFlag);
            ReleaseLockFlag(pFlag, taken);
            returned = true;
        });
        Finally ending(contender, done);
        // A sleep after each of the first 29 failed tries, none after the 30th.
        for (int i = 1; i <= 29; ++i) {
            ASSERT_TRUE(vzt::SteppedSleeps::WaitBegun(i)) << i;
            EXPECT_FALSE(returned) << i;
            vzt::SteppedSleeps::Step();
        }
        contender.join();
        EXPECT_FALSE(taken);
        EXPECT_EQ(vzt::SteppedSleeps::Begun(), 29);
        // Left as the holder set it.
        EXPECT_EQ(*pFlag, 1);
        ReleaseLockFlag(pFlag, TRUE);
        vzt::SteppedSleeps::Reset();
    }
}

} // namespace
