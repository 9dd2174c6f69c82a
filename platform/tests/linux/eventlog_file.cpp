// The event log's file: what ReportEventW writes, read back through the
// reader helper (vz/eventlog.h), and the log a source belongs to.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "vyr_platform.h"
#include "vz/eventlog.h"
#include "vz/text.h"
#include "vzt.h"

#include <unistd.h>

namespace {

const wchar_t* const kServiceLog = L"VYRPCI Log - Vantrel";
const wchar_t* const kServiceSource = L"VYRPCI Event - Vantrel";

// Creates the source's key under its log, as the service does at start.
void RegisterSourceUnder(const std::wstring& log, const std::wstring& source)
{
    // The key's place in the path is what ties a source to a log: the parent key names the log,
    // the last one the source. No values are set under it.
    std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + log + L"\\" + source;
    HKEY key = nullptr;
    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on and
    // is marked as failed.
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    RegCloseKey(key);
}

// Writes one entry through a freshly registered source.
void Report(const wchar_t* source, WORD type, DWORD id, std::vector<const wchar_t*> strings)
{
    // Opens and releases a handle for each entry, so a test has to register the source's key
    // before it calls this. The string pointers must stay valid until ReportEventW returns; the
    // callers pass literals or pointers to them.
    HANDLE h = RegisterEventSourceW(nullptr, source);
    ASSERT_NE(nullptr, h);
    EXPECT_TRUE(ReportEventW(h, type, 0, id, nullptr, static_cast<WORD>(strings.size()), 0,
                             strings.empty() ? nullptr : strings.data(), nullptr));
    DeregisterEventSource(h);
}

class EventLogFile : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each gets a root of its own. The exact
    // entry counts expected below depend on the log being empty at the start.
    vzt::TempRoot root;
};

TEST_F(EventLogFile, StringsComeBackExactlyWhateverTheyHold)
{
    // Each pair holds the wide string written and the UTF-8 expected back. The strings are ones
    // that a careless JSON writer would spoil: an empty one, quotes, a backslash at the very end
    // that could escape the closing quote, control characters, and characters of two, three and
    // four UTF-8 bytes.
    const std::vector<std::pair<const wchar_t*, std::string>> cases = {
        {L"", ""},
        {L"say \"hi\"", "say \"hi\""},
        {L"C:\\Program Files\\VyrZidi\\", "C:\\Program Files\\VyrZidi\\"},
        {L"two\r\nlines\tand a tab \x01", "two\r\nlines\tand a tab \x01"},
        {L"\u00c4rger kostet 5 \u20ac \U0001F552", "\xc3\x84rger kostet 5 \xe2\x82\xac \xf0\x9f\x95\x92"},
    };
    std::vector<const wchar_t*> strings;
    for (const auto& c : cases)
        strings.push_back(c.first);
    // All five go into a single entry, so their order and the empty first string are checked as
    // well.
    Report(kServiceSource, EVENTLOG_ERROR_TYPE, 1003, strings);

    auto events = vz::ReadEvents();
    ASSERT_EQ(1u, events.size());
    ASSERT_EQ(cases.size(), events[0].strings.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].second, events[0].strings[i]) << i;
    // One entry is one line, whatever its strings hold.
    EXPECT_EQ(std::string::npos, events[0].line.find('\n'));
}

// The file keeps its format: lines as earlier builds wrote them read back,
// and a line written now has their members in their order.
TEST_F(EventLogFile, LinesOfEarlierBuildsReadBackAndNewOnesLookTheSame)
{
    const std::string old =
        "{\"time\":\"2026-12-14T20:45:23.125Z\",\"log\":\"VYRPCI Log - Vantrel\",\"source\":\"VYRPCI Event - "
        "Vantrel\",\"type\":\"error\",\"id\":5000,\"qualifiers\":49152,\"category\":0,\"strings\":[\"say "
        "\\\"hi\\\"\",\"two\\r\\nlines\\u0001\",\"\xc3\x84 \\ud83d\\udd52\",\"C:\\\\x\"],\"data\":\"00ff\","
        "\"computer\":\"box\",\"pid\":42}";
    vz::EventRecord r;
    ASSERT_TRUE(vz::ParseEventLine(old, r));
    EXPECT_EQ("2026-12-14T20:45:23.125Z", r.time);
    EXPECT_EQ("VYRPCI Log - Vantrel", r.log);
    EXPECT_EQ("VYRPCI Event - Vantrel", r.source);
    EXPECT_EQ("error", r.type);
    EXPECT_EQ(5000u, r.id);
    // 49152 in the line is 0xC000.
    EXPECT_EQ(0xC000u, r.qualifiers);
    EXPECT_EQ("box", r.computer);
    EXPECT_EQ(42, r.pid);
    const std::vector<std::string> strings = {"say \"hi\"", "two\r\nlines\x01", "\xc3\x84 \xf0\x9f\x95\x92", "C:\\x"};
    EXPECT_EQ(strings, r.strings);
    // Not one JSON object, or no time: not an entry.
    for (const char* bad :
         {"", "{", "[1]", "{\"time\":\"2026-12-14T20:45:23Z\"} x", "{\"log\":\"a\"}", "{\"time\":\"yesterday\"}"})
        EXPECT_FALSE(vz::ParseEventLine(bad, r)) << bad;
    // Members of another type than theirs fall back, as missing ones do.
    ASSERT_TRUE(vz::ParseEventLine("{\"time\":\"2026-12-14T20:45:23Z\",\"id\":\"7\",\"strings\":\"x\"}", r));
    // The id is there, but as the string "7", and it is not converted. The first parse filled r
    // with 5000 and four strings, so these two checks also show that old values do not survive in
    // a reused record.
    EXPECT_EQ(0u, r.id);
    EXPECT_TRUE(r.strings.empty());

    // Broken UTF-8 in a string still gives one valid line.
    HANDLE h = RegisterEventSourceA(nullptr, "VYRPCI Event - Vantrel");
    ASSERT_NE(nullptr, h);
    // The byte 0xff cannot occur in UTF-8, so U+FFFD, the bytes ef bf bd, is expected in its
    // place.
    const char* text[] = {"bad \xff byte"};
    unsigned char data[] = {0x01, 0xab};
    ASSERT_TRUE(ReportEventA(h, EVENTLOG_WARNING_TYPE, 0, 1004, nullptr, 1, 2, text, data));
    DeregisterEventSource(h);
    auto events = vz::ReadEvents();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(std::vector<std::string>{"bad \xef\xbf\xbd byte"}, events[0].strings);
    const std::string& line = events[0].line;
    // The gaps between the parts are the values that differ from run to run: time, computer and
    // pid. No key was registered in this test, hence the log "Application". The id is followed
    // directly by the category, so qualifiers of 0 are left out, while the older line above
    // carries its 49152.
    const char* order[] = {"{\"time\":\"", "\",\"log\":\"Application\",\"source\":\"VYRPCI Event - Vantrel\"",
                           ",\"type\":\"warning\",\"id\":1004,\"category\":0,\"strings\":[\"bad \xef\xbf\xbd byte\"]",
                           ",\"data\":\"01ab\",\"computer\":\"", "\",\"pid\":"};
    std::size_t at = 0;
    for (const char* part : order) {
        // Each search starts where the last part was found, so a part that stands earlier in the
        // line counts as missing.
        const std::size_t found = line.find(part, at);
        ASSERT_NE(std::string::npos, found) << "'" << part << "' not in order in " << line;
        at = found;
    }
}

TEST_F(EventLogFile, EachEntryCarriesItsTypeIdAndStrings)
{
    struct Case {
        WORD type;
        DWORD id;
        std::vector<const wchar_t*> strings;
        const char* word;
        // The two halves of id: 0xC0001388 splits into 0x1388 = 5000 and 0xC000, and 0x0001FFFF
        // into 65535 and 1.
        unsigned shownId;
        unsigned qualifiers;
    };
    const std::vector<Case> cases = {
        {EVENTLOG_ERROR_TYPE,
         1000,
         {L"!!!Run VYR Service error. ", L"VYR Service initialization failed!!!"},
         "error",
         1000,
         0},
        {EVENTLOG_WARNING_TYPE, 1004, {L"!!!No time code detected at time of initialization."}, "warning", 1004, 0},
        {EVENTLOG_INFORMATION_TYPE, 5000, {}, "information", 5000, 0},
        {EVENTLOG_SUCCESS, 1, {L"a", L"b", L"c"}, "success", 1, 0},
        {EVENTLOG_AUDIT_SUCCESS, 2, {}, "audit success", 2, 0},
        {EVENTLOG_AUDIT_FAILURE, 3, {}, "audit failure", 3, 0},
        // The number shown is the low 16 bits; the rest are qualifiers.
        {EVENTLOG_ERROR_TYPE, 0xC0001388u, {L"x"}, "error", 5000, 0xC000},
        {EVENTLOG_INFORMATION_TYPE, 0x0001FFFFu, {}, "information", 0xFFFF, 1},
    };
    // The two clock readings enclose all the writes. The checks on timeMs allow equality, because
    // an entry can fall into the same millisecond as either reading.
    std::int64_t before = vz::EventClockMs();
    for (const auto& c : cases)
        Report(kServiceSource, c.type, c.id, c.strings);
    std::int64_t after = vz::EventClockMs();

    auto events = vz::ReadEvents();
    // Entries are matched to cases by index, so this also relies on them coming back in the order
    // they were written.
    ASSERT_EQ(cases.size(), events.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& e = events[i];
        EXPECT_EQ(cases[i].word, e.type);
        EXPECT_EQ(cases[i].shownId, e.id);
        EXPECT_EQ(cases[i].qualifiers, e.qualifiers);
        ASSERT_EQ(cases[i].strings.size(), e.strings.size());
        for (std::size_t s = 0; s < e.strings.size(); ++s)
            EXPECT_EQ(vz::Utf16ToUtf8(vz::WideToUtf16(cases[i].strings[s])), e.strings[s]);
        EXPECT_EQ("VYRPCI Event - Vantrel", e.source);
        EXPECT_EQ(getpid(), e.pid);
        // UTC with milliseconds: "YYYY-MM-DDTHH:MM:SS.mmmZ".
        ASSERT_EQ(24u, e.time.size()) << e.time;
        // The date fills positions 0 to 9 and the time of day 11 to 18, which puts the separators
        // at 10 and 19 and the Z at 23, the last of 24.
        EXPECT_EQ('T', e.time[10]);
        EXPECT_EQ('.', e.time[19]);
        EXPECT_EQ('Z', e.time[23]);
        EXPECT_LE(before, e.timeMs);
        EXPECT_GE(after, e.timeMs);
    }
}

TEST_F(EventLogFile, ASourceWritesToTheLogItIsRegisteredUnder)
{
    // Both keys must exist before the first Report. The third source has none and is expected to
    // fall back to "Application".
    RegisterSourceUnder(kServiceLog, kServiceSource);
    RegisterSourceUnder(L"System", L"Some Driver");
    Report(kServiceSource, EVENTLOG_INFORMATION_TYPE, 5000, {L"VYR service Initialized"});
    Report(L"Some Driver", EVENTLOG_WARNING_TYPE, 7, {});
    Report(L"Nobody Registered This", EVENTLOG_ERROR_TYPE, 8, {});
    // Source names compare without regard to case, as registry keys do.
    Report(L"vyrpci event - VANTREL", EVENTLOG_INFORMATION_TYPE, 1000, {});

    auto events = vz::ReadEvents();
    ASSERT_EQ(4u, events.size());
    EXPECT_EQ("VYRPCI Log - Vantrel", events[0].log);
    EXPECT_EQ("System", events[1].log);
    EXPECT_EQ("Application", events[2].log);
    EXPECT_EQ("VYRPCI Log - Vantrel", events[3].log);
}

TEST_F(EventLogFile, AFailedWriteReturnsFalseWithTheLastError)
{
    // The log's folder is taken by a file: the entry cannot be written.
    std::string folder = root.Path() + "/var/log/vyrzidi";
    // A regular file in the folder's place stops even root, which missing permissions would not.
    ASSERT_EQ(0, system(("mkdir -p " + root.Path() + "/var/log && touch " + folder).c_str()));
    HANDLE h = RegisterEventSourceW(nullptr, kServiceSource);
    ASSERT_NE(nullptr, h);
    LPCWSTR strings[] = {L"lost"};
    // Cleared first, so that a nonzero error afterwards must come from the failed write and not
    // from an earlier call.
    SetLastError(0);
    EXPECT_FALSE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1000, nullptr, 1, 0, strings, nullptr));
    EXPECT_NE(0u, GetLastError());
    DeregisterEventSource(h);
}

TEST_F(EventLogFile, TwoProcessesAppendingAtOnceNeverTearALine)
{
    constexpr int kEach = 500;
    // Both children are started before either is waited for, so that their writes can overlap.
    // Each may take up to 300000 ms, five minutes, to report.
    vzt::Child a(vzt::ProgramPath("eventlog_child"), {std::to_string(kEach), "a"});
    vzt::Child b(vzt::ProgramPath("eventlog_child"), {std::to_string(kEach), "b"});
    ASSERT_TRUE(a.Started());
    ASSERT_TRUE(b.Started());
    std::string line;
    ASSERT_TRUE(a.ReadLine(line, 300000));
    EXPECT_EQ("done 0", line);
    ASSERT_TRUE(b.ReadLine(line, 300000));
    EXPECT_EQ("done 0", line);

    // Every line of the file is a whole entry, and each writer's entries
    // are all there, in the order it wrote them.
    std::ifstream file(vz::EventLogPath());
    int lines = 0;
    // Holds the number expected next from each writer; a writer seen for the first time starts at
    // 0. The two may interleave in any way, but an entry lost, doubled or out of order within one
    // writer breaks the match.
    std::map<std::string, int> next;
    while (std::getline(file, line)) {
        ++lines;
        vz::EventRecord record;
        ASSERT_TRUE(vz::ParseEventLine(line, record)) << "line " << lines << " torn";
        ASSERT_EQ(3u, record.strings.size());
        EXPECT_EQ(std::to_string(next[record.strings[0]]++), record.strings[1]);
        // The third string is the writer's letter 3000 times, so bytes of the other writer inside
        // it would show up here.
        EXPECT_EQ(std::string(3000, record.strings[0][0]), record.strings[2]);
    }
    EXPECT_EQ(2 * kEach, lines);
    EXPECT_EQ(kEach, next["a"]);
    EXPECT_EQ(kEach, next["b"]);
}

TEST_F(EventLogFile, FiltersTakeLogSourceTypeIdAndTime)
{
    RegisterSourceUnder(kServiceLog, kServiceSource);
    Report(kServiceSource, EVENTLOG_ERROR_TYPE, 1000, {L"one"});
    Report(kServiceSource, EVENTLOG_INFORMATION_TYPE, 1002, {L"two"});
    Report(L"Other", EVENTLOG_ERROR_TYPE, 1002, {L"three"});

    // Joins the first string of each matching entry, so one comparison checks both which entries
    // pass and their order. at(0) would throw on an entry without strings; the three above have
    // one each.
    auto pick = [](vz::EventFilter f) {
        std::string got;
        for (const auto& e : vz::ReadEvents(f))
            got += e.strings.at(0) + " ";
        return got;
    };
    EXPECT_EQ("one two three ", pick({}));
    // A member left out of the initializer does not restrict the result. Log and type are given
    // here in another case than stored and still match.
    EXPECT_EQ("one two ", pick({.log = "vyrpci log - vantrel"}));
    EXPECT_EQ("three ", pick({.source = "Other"}));
    EXPECT_EQ("one three ", pick({.type = "ERROR"}));
    EXPECT_EQ("two three ", pick({.id = 1002u}));
    // Conditions add up: "three" has the id 1002 too, but its source was not registered under this
    // log.
    EXPECT_EQ("two ", pick({.log = "VYRPCI Log - Vantrel", .id = 1002u}));
    EXPECT_EQ("", pick({.sinceMs = vz::EventClockMs() + 60000}));
    EXPECT_EQ("one two three ", pick({.sinceMs = vz::EventClockMs() - 60000}));
}

TEST(EventTime, IsoTimesAndAgesAreRead)
{
    const std::int64_t now = 1'800'000'000'000; // 2027-01-15T08:00:00Z
    struct Case {
        const char* text;
        bool ok;
        std::int64_t ms;
    };
    // Ages count back from now, so -2d is 2 * 86,400,000 = 172,800,000 ms. A time without a zone
    // is read as UTC, 09:30 at +01:30 is 08:00 UTC, and a bare date means midnight, eight hours
    // before now. An age without a known unit, a month 13 or trailing text is rejected.
    const Case cases[] = {
        {"-30s", true, now - 30'000},
        {"-5m", true, now - 300'000},
        {"-1h", true, now - 3'600'000},
        {"-2d", true, now - 172'800'000},
        {"2027-01-15T08:00:00Z", true, now},
        {"2027-01-15T08:00:00.250Z", true, now + 250},
        {"2027-01-15 08:00", true, now},
        {"2027-01-15T09:30:00+01:30", true, now},
        {"2027-01-15", true, now - 8 * 3'600'000},
        {"-5", false, 0},
        {"-5y", false, 0},
        {"yesterday", false, 0},
        {"2027-13-01T00:00:00Z", false, 0},
        {"2027-01-15T08:00:00Zjunk", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::int64_t ms = 0;
        ASSERT_EQ(c.ok, vz::ParseEventTime(c.text, now, ms));
        // For rejected texts only the return value is checked, so the 0 in those rows is never
        // compared.
        if (c.ok) {
            EXPECT_EQ(c.ms, ms);
        }
    }
    EXPECT_EQ("2027-01-15T08:00:00.250Z", vz::FormatEventTime(now + 250));
}

TEST_F(EventLogFile, AFollowerTakesOnlyWholeNewLines)
{
    Report(kServiceSource, EVENTLOG_INFORMATION_TYPE, 1, {L"old"});
    vz::EventLogFollower follower("", true);
    // The entry written before the follower was made must not be delivered.
    EXPECT_TRUE(follower.ReadNew().empty());
    Report(kServiceSource, EVENTLOG_INFORMATION_TYPE, 2, {L"new"});
    // A line still being written waits until its end is there.
    std::string path = vz::EventLogPath();
    std::string half = R"({"time":"2026-12-14T19:27:15.123Z","log":"Application","source":"x","type":"error","id":3,)";
    // The temporary stream is closed at the end of the statement, so the half line is in the file
    // before ReadNew looks.
    std::ofstream(path, std::ios::app) << half;
    auto got = follower.ReadNew();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("new", got[0].strings.at(0));
    std::ofstream(path, std::ios::app) << "\"strings\":[\"late\"]}\n";
    got = follower.ReadNew();
    // The line arrives once, put together from both appends, and "new" is not delivered a second
    // time.
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("late", got[0].strings.at(0));
}

} // namespace
