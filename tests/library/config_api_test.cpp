// The 29-word configuration record: every check of every word, its
// exchange with a configuration object, and what the configuration exports
// do when the object cannot be made or the save fails.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SoftwareConfig.h"
#include "VyrLink.h"
#include "vzt.h"

#ifndef _WIN32
#include "vz/fault.h"
#endif

namespace {

struct Record {
    DWORD w[VYR_CFG_WORDS];
};

// Every check passes; each word distinct enough that a swap would show.
Record Good()
{
    // Negative values pass through LONG and are stored as their 32-bit pattern: -300 becomes
    // 0xFFFFFED4. Several values sit right at a limit, such as 127 for the messages and 2200 for
    // the daylight year, where 128 and 2201 are rejected.
    Record r = {};
    const LONG values[VYR_CFG_WORDS] = {
        1, 0, 1, 1,      // DST encoded, freewheel display, freewheel sync, loss notify
        5, 6,            // PCI COM ports
        127, 57600, 7, 2, 2, 11, // NMEA: messages, baud, data bits, parity, stop bits, port
        13, 15,          // SMPTE, IRIG sources
        -300, 15,        // bias, standard bias
        2001, 11, 6, 31, 23, 59, // standard date
        -45,             // daylight bias
        2200, 12, 7, 1, 0, 1, // daylight date
    };
    for (int i = 0; i < VYR_CFG_WORDS; ++i)
        r.w[i] = static_cast<DWORD>(values[i]);
    return r;
}

// The value is signed so that cases can say -1 plainly. With() casts it to the unsigned word.
struct Change {
    int word;
    LONG value;
};

// The changes are applied to Good(), and bits is the exact result expected, so an extra bit fails
// a case just as a missing one does.
struct CheckCase {
    const char* what;
    std::vector<Change> changes;
    DWORD bits;
};

const std::vector<CheckCase>& CheckCases()
{
    // Words 0 to 3 have bits 0x1 to 0x8, and words 12 and 13 share 0x10. From word 14 on, word n
    // has bit 1 << (n - 9): word 21 gives 1 << 12 = 0x1000. Words 6 to 10 share 0x100000, so
    // several bad NMEA words still set one bit.
    static const std::vector<CheckCase> cases = {
        {"all good", {}, 0},
        {"word 0 = 2", {{0, 2}}, 0x1},
        {"word 1 = 2", {{1, 2}}, 0x2},
        {"word 2 = -1", {{2, -1}}, 0x4},
        {"word 3 = 7", {{3, 7}}, 0x8},
        {"SMPTE 9", {{12, 9}}, 0x10},
        {"IRIG 8", {{13, 8}}, 0x10},
        {"SMPTE and IRIG both bad: one bit", {{12, 0}, {13, 0}}, 0x10},
        {"bias 90001", {{14, 90001}}, 0x20},
        {"bias -90001", {{14, -90001}}, 0x20},
        {"bias 90000 and -90000 pass", {{14, -90000}}, 0},
        {"standard bias 7201", {{15, 7201}}, 0x40},
        {"standard bias -7201", {{15, -7201}}, 0x40},
        {"standard year 1899", {{16, 1899}}, 0x80},
        {"standard year 2201", {{16, 2201}}, 0x80},
        {"standard year -1", {{16, -1}}, 0x80},
        {"standard year 0 passes", {{16, 0}}, 0},
        {"standard month 13", {{17, 13}}, 0x100},
        {"standard month -1", {{17, -1}}, 0x100},
        {"standard day of week 8", {{18, 8}}, 0x200},
        {"standard day of week -3", {{18, -3}}, 0x200},
        {"standard day 32", {{19, 32}}, 0x400},
        {"standard day -1", {{19, -1}}, 0x400},
        {"standard hour 24", {{20, 24}}, 0x800},
        {"standard hour -1", {{20, -1}}, 0x800},
        {"standard minute 60", {{21, 60}}, 0x1000},
        {"standard minute -60", {{21, -60}}, 0x1000},
        {"daylight bias 7201", {{22, 7201}}, 0x2000},
        {"daylight bias -7201", {{22, -7201}}, 0x2000},
        {"daylight year 1", {{23, 1}}, 0x4000},
        {"daylight month 13", {{24, 13}}, 0x8000},
        {"daylight month -1", {{24, -1}}, 0x8000},
        {"daylight day of week 8", {{25, 8}}, 0x10000},
        {"daylight day 32", {{26, 32}}, 0x20000},
        {"daylight day -31", {{26, -31}}, 0x20000},
        {"daylight hour 24", {{27, 24}}, 0x40000},
        {"daylight minute 60", {{28, 60}}, 0x80000},
        {"daylight minute -1", {{28, -1}}, 0x80000},
        {"NMEA messages 128", {{6, 128}}, 0x100000},
        {"NMEA baud 14400", {{7, 14400}}, 0x100000},
        {"NMEA data bits 6", {{8, 6}}, 0x100000},
        {"NMEA parity 3", {{9, 3}}, 0x100000},
        {"NMEA stop bits 0", {{10, 0}}, 0x100000},
        {"NMEA all bad: one bit", {{6, 200}, {7, 0}, {8, 9}, {9, 7}, {10, 3}}, 0x100000},
        {"words 4, 5 and 11 are not checked", {{4, -1}, {5, 999999}, {11, -7}}, 0},
        {"word 0 = 2 and IRIG 9", {{0, 2}, {13, 9}}, 0x11},
        {"several at once",
         {{1, 3}, {14, 100000}, {17, 13}, {21, -1}, {22, -8000}, {24, 99}, {7, 14400}},
         0x2 | 0x20 | 0x100 | 0x1000 | 0x2000 | 0x8000 | 0x100000},
        {"every word bad",
         {{0, 9}, {1, 9}, {2, 9}, {3, 9}, {6, 999}, {12, 1}, {14, -100000}, {15, 9000}, {16, 5},
          {17, -2}, {18, 9}, {19, 40}, {20, 30}, {21, 70}, {22, -9000}, {23, 3000}, {24, 20},
          {25, -1}, {26, 33}, {27, -5}, {28, 61}},
         VYR_CFG_CHECK_BITS},
    };
    return cases;
}

// Starts from a record that passes every check, so the bits a case reports come from its own
// changes. If a word is named twice, the later change stands.
Record With(const std::vector<Change>& changes)
{
    Record r = Good();
    for (const Change& c : changes)
        r.w[c.word] = static_cast<DWORD>(c.value);
    return r;
}

class ConfigApi : public ::testing::Test {
protected:
    vzt::TempRoot root_;
};

// The checks, and the object they guard: a failing record leaves the object
// exactly as it was; a passing one becomes the object's record.
TEST_F(ConfigApi, EachFailingWordSetsItsBitAndLeavesTheObjectAlone)
{
    for (const CheckCase& c : CheckCases()) {
        const Record r = With(c.changes);
        EXPECT_EQ(CheckApiConfiguration(r.w), c.bits) << c.what;

        // A new object for each case, so a record accepted by one case cannot hide what the next
        // one does.
        CSoftwareConfig config(nullptr);
        config.GetKeyDefaults(&config.srMyKeys);
        // A marker that differs from the 11 in Good(). A rejected record that was copied even in
        // part would be likely to overwrite it.
        config.srMyKeys.nmeaComPortNumber = 77;
        REGISTRY_KEYS before;
        // The object is copied and compared as raw bytes. A member-wise copy need not carry the
        // padding between the fields, and memcmp would then see differences that mean nothing.
        std::memcpy(&before, &config.srMyKeys, sizeof(before));
        EXPECT_EQ(ApplyApiConfiguration(&config, r.w), c.bits) << c.what;
        if (c.bits) {
            EXPECT_EQ(std::memcmp(&before, &config.srMyKeys, sizeof(before)), 0) << c.what;
        } else {
            Record back;
            // The way back must give all 29 words bit for bit. This includes words 4, 5 and 11,
            // which no check covers: in their case -1, 999999 and -7 have to survive unchanged.
            FillApiConfiguration(config, back.w);
            EXPECT_EQ(std::memcmp(back.w, r.w, sizeof(back.w)), 0) << c.what;
        }
    }
}

TEST_F(ConfigApi, ATakenRecordStartsFromTheDefaultsWithoutZoneNamesOrSeconds)
{
    CSoftwareConfig config(nullptr);
    config.GetKeyDefaults(&config.srMyKeys);
    // The record has no word for the seconds or the zone names. These values are planted so that
    // the checks below can tell a fresh start from the defaults from a mere overlay on the old
    // object.
    config.srMyKeys.sourceTimeZone.StandardDate.wSecond = 33;
    config.srMyKeys.sourceTimeZone.StandardName[0] = L'X';
    const Record r = Good();
    ASSERT_EQ(ApplyApiConfiguration(&config, r.w), 0u);
    const TIME_ZONE_INFORMATION& zone = config.srMyKeys.sourceTimeZone;
    EXPECT_EQ(zone.Bias, -300);
    EXPECT_EQ(zone.DaylightBias, -45);
    EXPECT_EQ(zone.StandardDate.wSecond, 0);
    EXPECT_EQ(zone.StandardDate.wMilliseconds, 0);
    EXPECT_EQ(zone.StandardName[0], 0);
    EXPECT_EQ(zone.DaylightDate.wYear, 2200);
    // No catalogue entry has these rules: the default zone names stay.
    EXPECT_EQ(std::wstring(config.srMyKeys.registryTimeZoneKey), L"GMT Standard Time");
    EXPECT_EQ(std::wstring(config.srMyKeys.sourceTimeZoneDescription), L"UTC (GMT)");
}

// Steps that count what the export did, and fail where a case says.
struct Steps {
    // The steps are static functions and have no object to count in, so the counters are shared by
    // all tests. Make sets them back to zero, and has to be called anew for each case.
    static inline int made = 0, saves = 0, pushes = 0;
    static inline bool failNew = false, failSave = false;
    static CSoftwareConfig* New()
    {
        // Counted before the failure is decided, so made tells how often an object was asked for,
        // not how many came to be.
        ++made;
        if (failNew)
            return nullptr;
        auto* p = new CSoftwareConfig(nullptr);
        p->GetKeyDefaults(&p->srMyKeys);
        return p;
    }
    static int Save(CSoftwareConfig*)
    {
        ++saves;
        // 0 means the save failed, and the export must then not push.
        return failSave ? 0 : 1;
    }
    static void Push() { ++pushes; }
    static API_CONFIGURATION_STEPS Make(bool bFailNew, bool bFailSave)
    {
        made = saves = pushes = 0;
        failNew = bFailNew;
        failSave = bFailSave;
        return {New, Save, Push};
    }
};

TEST_F(ConfigApi, SetSavesThenPushesAndReportsEveryFailureOutsideTheCheckBits)
{
    struct Case {
        const char* what;
        bool failNew, failSave;
        Record record;
        DWORD result;
        int saves, pushes;
    };
    // The last case has two faults, a bad word 0 and no object. Only the missing object is
    // reported, without the check bit 0x1.
    const Case cases[] = {
        {"accepted", false, false, Good(), 0, 1, 1},
        {"rejected: neither saved nor pushed", false, false, With({{7, 14400}}), 0x100000, 0, 0},
        {"save fails: nothing pushed", false, true, Good(), VYR_CFG_NOT_SAVED, 1, 0},
        {"no object: nothing saved or pushed", true, false, Good(), VYR_CFG_NO_CONFIGURATION, 0, 0},
        {"no object wins over a bad record", true, false, With({{0, 5}}), VYR_CFG_NO_CONFIGURATION, 0, 0},
    };
    for (const Case& c : cases) {
        const API_CONFIGURATION_STEPS steps = Steps::Make(c.failNew, c.failSave);
        const DWORD dwResult = SetApiConfiguration(c.record.w, steps);
        EXPECT_EQ(dwResult, c.result) << c.what;
        EXPECT_EQ(Steps::saves, c.saves) << c.what;
        EXPECT_EQ(Steps::pushes, c.pushes) << c.what;
        // Picks the cases that failed outside the checks. Their codes must share no bit with the
        // check bits, or a caller would take a failed save for a bad word.
        if (c.result && c.result != 0x100000) {
            EXPECT_EQ(dwResult & VYR_CFG_CHECK_BITS, 0u) << c.what << ": not to be read as a failed check";
        }
    }
}

TEST_F(ConfigApi, GetWithoutAnObjectLeavesTheCallersRecord)
{
    Record r;
    // An unlikely pattern in every word, so that even a single word written, or a record cleared
    // to zero, shows.
    for (DWORD& w : r.w)
        w = 0xA5A5A5A5u;
    GetApiConfiguration(r.w, Steps::Make(true, false));
    // Proves the export did ask for an object; otherwise an untouched record could also mean that
    // it did nothing at all.
    EXPECT_EQ(Steps::made, 1);
    for (DWORD w : r.w)
        EXPECT_EQ(w, 0xA5A5A5A5u);

    GetApiConfiguration(r.w, Steps::Make(false, false));
    EXPECT_EQ(r.w[VYR_CFG_NMEA_BAUD_RATE], 9600u) << "the defaults";
    EXPECT_EQ(r.w[VYR_CFG_NMEA_DATA_BITS], 8u);
}

// The library's own steps against a private registry: the record is stored
// and read back; a failed check leaves the registry as it was.
TEST_F(ConfigApi, TheLibrarysStepsStoreAndReadBackTheRecord)
{
    API_CONFIGURATION_STEPS steps = DefaultApiConfigurationSteps();
    steps.pfnPush = [] {}; // no card link in this process
    const Record good = Good();
    ASSERT_EQ(SetApiConfiguration(good.w, steps), 0u);
    Record back = {};
    GetApiConfiguration(back.w, steps);
    EXPECT_EQ(std::memcmp(back.w, good.w, sizeof(back.w)), 0);

    // Word 11 is changed too, although it passes unchecked. It shows that a record rejected for
    // its baud rate is not stored in part.
    const Record bad = With({{7, 14400}, {11, 3}});
    EXPECT_EQ(SetApiConfiguration(bad.w, steps), 0x100000u);
    GetApiConfiguration(back.w, steps);
    EXPECT_EQ(std::memcmp(back.w, good.w, sizeof(back.w)), 0);
}

// The library's own save against a registry that refuses one write part
// way (busy, disk full): the record is reported as not stored and nothing is
// pushed, as the push would send a mixture of old and new values.
TEST_F(ConfigApi, AWriteTheRegistryRefusesFailsTheSetAndPushesNothing)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs the Linux platform layer's fault injection";
#else
    static int pushes;
    pushes = 0;
    API_CONFIGURATION_STEPS steps = DefaultApiConfigurationSteps();
    steps.pfnPush = [] { ++pushes; };
    Record back = {};
    GetApiConfiguration(back.w, steps); // the key and its defaults exist before the save
    const Record good = Good();
    VzInjectFault(VZ_FAULT_REG_WRITE, ERROR_CANTWRITE, 1, 7);
    EXPECT_EQ(SetApiConfiguration(good.w, steps), VYR_CFG_NOT_SAVED);
    VzInjectFault(VZ_FAULT_REG_WRITE, 0, 0, 0);
    EXPECT_EQ(pushes, 0);

    EXPECT_EQ(SetApiConfiguration(good.w, steps), 0u);
    EXPECT_EQ(pushes, 1);
    GetApiConfiguration(back.w, steps);
    EXPECT_EQ(std::memcmp(back.w, good.w, sizeof(back.w)), 0);
#endif
}

} // namespace
