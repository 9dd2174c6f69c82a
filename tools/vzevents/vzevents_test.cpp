// vzevents end to end: entries written through the event log API in a
// private root, shown, filtered and followed by the program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vyr_platform.h"
#include "vz/eventlog.h"
#include "vzt.h"

namespace {

// Writes entries through the Windows event log calls in a temporary root, then runs vzevents as a
// separate process and checks its rows, JSON lines and exit status. Report writes one entry, and
// the fixture leaves three known ones behind in an order the tests count on. The follow test adds
// further entries after it has started the program.
void Report(const wchar_t* source, WORD type, DWORD id, std::vector<const wchar_t*> strings)
{
    HANDLE h = RegisterEventSourceW(nullptr, source);
    ASSERT_NE(nullptr, h);
    EXPECT_TRUE(ReportEventW(h, type, 0, id, nullptr, static_cast<WORD>(strings.size()), 0,
                             strings.empty() ? nullptr : strings.data(), nullptr));
    DeregisterEventSource(h);
}

// Each test starts with these entries, oldest first: 5000 information, 1000 error, 1000 warning.
// Two share an ID on purpose, so --id 1000 finds both and adding --source narrows it to one. A
// change here must be carried into the expected rows below.
class Vzevents : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This key puts the first source under a log of its own. "Other" gets no key, and the
        // filter test expects its entry under "Application".
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                                  L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\VYRPCI Log - Vantrel\\VYRPCI Event - "
                                  L"Vantrel",
                                  0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
        RegCloseKey(key);
        Report(L"VYRPCI Event - Vantrel", EVENTLOG_INFORMATION_TYPE, 5000, {L"VYR service Initialized"});
        Report(L"VYRPCI Event - Vantrel", EVENTLOG_ERROR_TYPE, 1000,
               {L"!!!Run VYR Service error. ", L"VYR Service initialization failed!!!"});
        Report(L"Other", EVENTLOG_WARNING_TYPE, 1000, {L"multi\nline"});
    }
    // As a member it is constructed before SetUp runs, so the registry key and the entries go to
    // the temporary root, and it lasts until the test is over.
    vzt::TempRoot root;
};

std::string Strings(const vzt::Outcome& o)
{
    std::string all;
    for (const auto& l : o.lines)
        all += l + "\n";
    return all;
}

TEST_F(Vzevents, ShowsATableOfTheEntries)
{
    auto got = vzt::RunProgram("vzevents", {});
    ASSERT_EQ(0, got.status);
    ASSERT_EQ(3u, got.lines.size()) << Strings(got);
    // The second row is the first error entry, as rows come oldest first.
    const auto& l = got.lines[1];
    EXPECT_NE(std::string::npos, l.find("error")) << l;
    EXPECT_NE(std::string::npos, l.find(" 1000 ")) << l;
    EXPECT_NE(std::string::npos, l.find("VYRPCI Event - Vantrel")) << l;
    // Two blanks stand before the bar because the first string ends in a blank and the separator
    // begins with one.
    EXPECT_NE(std::string::npos, l.find("!!!Run VYR Service error.  | VYR Service initialization failed!!!")) << l;
    // A string's line break stays inside its row.
    EXPECT_NE(std::string::npos, got.lines[2].find("multi line")) << got.lines[2];
}

TEST_F(Vzevents, FiltersPickEntries)
{
    // args needs at least two elements, since the trace message below reads the first two; ids and
    // types run in parallel and must have the same length.
    struct Case {
        std::vector<std::string> args;
        std::vector<unsigned> ids; // the ids of the rows, in order
        std::vector<std::string> types;
    };
    // "other" in lower case checks that names match without regard to case, and "info" checks the
    // short form of the type. The -5m row relies on the fixture having written its entries moments
    // ago; the 2999 row expects no lines but still status 0.
    const Case cases[] = {
        {{"--log", "VYRPCI Log - Vantrel"}, {5000, 1000}, {"information", "error"}},
        {{"--log", "Application"}, {1000}, {"warning"}},
        {{"--source", "other"}, {1000}, {"warning"}},
        {{"--type", "error"}, {1000}, {"error"}},
        {{"--type", "info"}, {5000}, {"information"}},
        {{"--id", "1000"}, {1000, 1000}, {"error", "warning"}},
        {{"--id", "1000", "--source", "VYRPCI Event - Vantrel"}, {1000}, {"error"}},
        {{"--since", "-5m"}, {5000, 1000, 1000}, {"information", "error", "warning"}},
        {{"--since", "2999-01-01T00:00:00Z"}, {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        auto got = vzt::RunProgram("vzevents", args);
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ASSERT_EQ(0, got.status);
        // This must stop the test on a mismatch, because the loop below indexes ids and types by
        // the output's line count.
        ASSERT_EQ(c.ids.size(), got.lines.size()) << Strings(got);
        for (std::size_t i = 0; i < got.lines.size(); ++i) {
            // --json gives the file's lines as they are.
            vz::EventRecord record;
            ASSERT_TRUE(vz::ParseEventLine(got.lines[i], record)) << got.lines[i];
            EXPECT_EQ(c.ids[i], record.id);
            EXPECT_EQ(c.types[i], record.type);
        }
    }
    EXPECT_EQ(2, vzt::RunProgram("vzevents", {"--since", "yesterday"}).status);
    // 70000 is above 65535, the largest ID the option accepts.
    EXPECT_EQ(2, vzt::RunProgram("vzevents", {"--id", "70000"}).status);
}

TEST_F(Vzevents, FollowPrintsEntriesAsTheyAreAppended)
{
    // No fixture entry has ID 1004, so nothing written earlier can satisfy the read below. Getting
    // 1004 as the first line also shows that 1001, appended before it, was filtered out. The
    // result is the same whether the entries land before or after the program's first pass.
    vzt::Child follow(vzt::ProgramPath("vzevents"), {"--follow", "--json", "--id", "1004"});
    ASSERT_TRUE(follow.Started());
    Report(L"VYRPCI Event - Vantrel", EVENTLOG_WARNING_TYPE, 1001, {L"not this one"});
    Report(L"VYRPCI Event - Vantrel", EVENTLOG_WARNING_TYPE, 1004,
           {L"!!!Time synchronization failure (time code lost or hardware failure)."});
    std::string line;
    ASSERT_TRUE(follow.ReadLine(line, 20000));
    vz::EventRecord record;
    ASSERT_TRUE(vz::ParseEventLine(line, record));
    EXPECT_EQ(1004u, record.id);
    EXPECT_EQ("!!!Time synchronization failure (time code lost or hardware failure).", record.strings.at(0));
    // With --follow the program does not end by itself, so the test has to stop it.
    follow.Kill();
}

} // namespace
