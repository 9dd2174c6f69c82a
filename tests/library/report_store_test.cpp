// The stored reports are copied whole: a reader on another thread gets the
// previous report or the new one, never a record mixed from both.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VyrLink.h"
#include "VyrMessages.h"

namespace {

// Two reports of each kind that differ in every field, stored one after the
// other: 31 December 2025 12:59:59.999 and 1 January 2026 13:00:00.000.
const char* const kTimes[2] = {"12,31,2025,12,59,59,999", "1,1,2026,13,0,0,0"};
const char* const kStatuses[2] = {"3,1,1,1,1,1,1,1,1,1,0,1,1,1,1,1,1,1", "4,2,2,2,2,2,2,2,2,2,1,2,2,2,2,2,2,2"};
const char* const kFrames[2] = {"129,0,1,2,3,4,5,6,7,8,9,10,11,12,13",
                                "130,0,101,102,103,104,105,106,107,108,109,110,111,112,113"};

// What one set of three reports leaves in the stores, kept as the readers' reference.
struct Whole {
    SYSTEMTIME time;
    BYTE status[VYR_STATUS_REPORT_SIZE];
    FRAME_SNAPSHOT frame;
};

TEST(ReportStores, ReadersNeverSeeAMixOfTwoReports)
{
    // Parsing a report normally answers the card. With no ports set there is no line to carry
    // replies to the 150,000 reports below.
    g_vyrState.ports = nullptr;
    // What each report stores, taken while nothing else runs.
    Whole expected[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(ParseStatusReport(kStatuses[i]));
        ASSERT_TRUE(ParseFrameReport(kFrames[i]));
        ASSERT_TRUE(ParseTimeReport(kTimes[i]));
        expected[i].time = LoadCardTime();
        LoadStatusReport(expected[i].status);
        expected[i].frame = LoadFrameSnapshot();
    }
    ASSERT_EQ(expected[0].frame.timeCodeStatus, 3);
    ASSERT_EQ(expected[1].frame.timeCodeStatus, 4);

    std::atomic<bool> done{false};
    std::atomic<long> mixed{0};
    std::mutex firstLock;
    std::string first;
    // fetch_add returns the count before the addition, so only the first mismatch gets 0 and
    // writes the name. It is read after the readers are joined.
    auto note = [&](const char* what) {
        if (mixed.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> guard(firstLock);
            first = what;
        }
    };
    auto reader = [&] {
        while (!done.load()) {
            // Each record is checked on its own, since the three stores change in separate calls:
            // a time from one set beside a status from the other is no mix. Month 12 with year
            // 2026 would be one.
            const SYSTEMTIME t = LoadCardTime();
            if (std::memcmp(&t, &expected[0].time, sizeof(t)) != 0 &&
                std::memcmp(&t, &expected[1].time, sizeof(t)) != 0)
                note("card time");
            BYTE status[VYR_STATUS_REPORT_SIZE];
            LoadStatusReport(status);
            if (std::memcmp(status, expected[0].status, sizeof(status)) != 0 &&
                std::memcmp(status, expected[1].status, sizeof(status)) != 0)
                note("status report");
            const FRAME_SNAPSHOT f = LoadFrameSnapshot();
            if (std::memcmp(&f, &expected[0].frame, sizeof(f)) != 0 &&
                std::memcmp(&f, &expected[1].frame, sizeof(f)) != 0)
                note("frame snapshot");
        }
    };
    // The stores already hold the second set here, so even a load before the first round has a
    // match.
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i)
        readers.emplace_back(reader);
    for (int round = 0; round < 50000; ++round) {
        const int i = round & 1;
        // Even rounds store the first set and odd rounds the second, so each round changes the
        // contents. The status goes before the frame because the snapshot carries the status
        // report's first field: in the other order, frame 129 would be stored with status 4 and
        // match neither reference.
        ParseStatusReport(kStatuses[i]);
        ParseFrameReport(kFrames[i]);
        ParseTimeReport(kTimes[i]);
    }
    // Must come before the joins, as the readers loop until they see it.
    done = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(mixed.load(), 0) << "first mixed record: " << first;
}

} // namespace
