// The Windows time zone database from tzdata and CLDR (see tzprov.h).
#include "tzprov.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace vz::tzprov {
namespace {

// ---- calendar ----------------------------------------------------------------

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // The year is counted from March, so that February 29 is the last day of its year; January and
    // February belong to the year before.
    y -= m <= 2;
    // Gregorian dates repeat every 400 years. The -399 makes the division round down for negative
    // years, which keeps yoe in 0..399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Counts days from March 1: (153 * n + 2) / 5 is the number of days before the n-th month
    // after March, for example 31 for April and 92 for June.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years, and 719468 the distance from March 1 of year 0 to
    // 1970-01-01. For that date itself the sum is 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A broken-down time without an offset of its own: it is UTC or wall-clock time according to the
// seconds it was made from.
struct Civil {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
    unsigned weekday; // 0 Sunday
};

// The inverse of DaysFromCivil with the time of day added. Callers who want wall-clock time add
// the offset to t first.
Civil CivilFromSeconds(std::int64_t t)
{
    // Rounds down, also before 1970: t = -1 gives day -1 and 86399 seconds, which is 23:59:59 on
    // December 31, 1969.
    std::int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
    std::int64_t rest = t - days * 86400;
    Civil c{};
    c.hour = static_cast<unsigned>(rest / 3600);
    c.minute = static_cast<unsigned>(rest % 3600 / 60);
    c.second = static_cast<unsigned>(rest % 60);
    // days % 7 can be as low as -6, so 11 is added rather than 4: the same weekday, but not
    // negative. Day 0 gives 11 % 7 = 4, Thursday.
    c.weekday = static_cast<unsigned>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
    std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out of the day count before dividing by 365, so the last day of a leap
    // year does not spill into the next year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    c.day = doy - (153 * mp + 2) / 5 + 1;
    // mp counts from March as 0, so 10 and 11 are January and February; the next line gives these
    // their calendar year back.
    c.month = mp < 10 ? mp + 3 : mp - 9;
    c.year = static_cast<std::int64_t>(yoe) + era * 400 + (c.month <= 2);
    return c;
}

bool IsLeap(std::int64_t y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1..12, since it indexes the table directly.
unsigned DaysInMonth(std::int64_t y, unsigned m)
{
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// ---- POSIX TZ strings (the TZif footer) ----------------------------------------

struct PosixDate {
    char kind = 0; // 'M' month/week/day, 'J' Julian 1..365 without Feb 29, 'D' zero-based day
    // An 'M' rule uses month, week and weekday (0 is Sunday, week 5 the last one); 'J' and 'D' use
    // day alone.
    int month = 0, week = 0, weekday = 0, day = 0;
    std::int64_t time = 7200; // seconds after local midnight; may be negative or past 24 h
};

struct PosixTz {
    // The opposite sign of the TZ string, where hours west are positive: "CET-1" is stored as
    // 3600.
    std::int64_t stdOffset = 0; // seconds east of UTC
    bool hasDst = false;
    // Meaningful only with hasDst.
    std::int64_t dstOffset = 0;
    bool hasRules = false;
    PosixDate start, end;
};

class PosixParser {
public:
    // Only a reference is kept, so the string must outlive the parser.
    explicit PosixParser(const std::string& text) : s_(text) {}

    // Reads a name, an offset and, where there is daylight time, a second name, an optional offset
    // and two dates. "CET-1CEST,M3.5.0,M10.5.0/3" gives offsets of 3600 and 7200, a start on the
    // last Sunday of March at 7200 seconds and an end on the last Sunday of October at 10800. On
    // false, tz may be partly filled.
    bool Parse(PosixTz& tz)
    {
        if (!Name())
            return false;
        std::int64_t offset = 0;
        if (!Offset(offset))
            return false;
        tz.stdOffset = -offset;
        // A name and an offset alone are complete: a zone without daylight time.
        if (AtEnd())
            return true;
        if (!Name())
            return false;
        tz.hasDst = true;
        // Daylight time is one hour ahead unless the string gives its offset.
        tz.dstOffset = tz.stdOffset + 3600;
        if (!AtEnd() && Peek() != ',') {
            if (!Offset(offset))
                return false;
            tz.dstOffset = -offset;
        }
        if (AtEnd()) {
            // No rules given: the customary United States rules.
            tz.hasRules = true;
            tz.start = PosixDate{'M', 3, 2, 0, 0, 7200};
            tz.end = PosixDate{'M', 11, 1, 0, 0, 7200};
            return true;
        }
        if (!Expect(',') || !Date(tz.start) || !Expect(',') || !Date(tz.end))
            return false;
        tz.hasRules = true;
        // Anything left after the second date makes the string invalid.
        return AtEnd();
    }

private:
    bool AtEnd() const { return pos_ >= s_.size(); }
    // Gives a zero character at the end, so callers can compare without testing for the end first.
    char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }
    // Moves on only when the character matches, so it serves both for required characters and for
    // trying optional ones.
    bool Expect(char c)
    {
        if (Peek() != c)
            return false;
        ++pos_;
        return true;
    }
    // Checks and skips an abbreviation without keeping it. Names with signs or digits stand in
    // angle brackets, as in "<-03>3"; others must be at least three letters.
    bool Name()
    {
        if (Expect('<')) {
            std::size_t close = s_.find('>', pos_);
            if (close == std::string::npos)
                return false;
            pos_ = close + 1;
            return true;
        }
        std::size_t start = pos_;
        while (!AtEnd() && std::isalpha(static_cast<unsigned char>(Peek())))
            ++pos_;
        return pos_ - start >= 3;
    }
    // Takes digits only, so a value is not negative; no digit at all is a failure.
    bool Number(int& value)
    {
        std::size_t start = pos_;
        value = 0;
        while (!AtEnd() && std::isdigit(static_cast<unsigned char>(Peek())))
            value = value * 10 + (s_[pos_++] - '0');
        return pos_ > start;
    }
    // [+-]hh[:mm[:ss]] in seconds, with the string's own sign.
    bool Offset(std::int64_t& seconds)
    {
        int sign = 1;
        if (Expect('-'))
            sign = -1;
        else
            Expect('+');
        int hours = 0, minutes = 0, secs = 0;
        if (!Number(hours))
            return false;
        if (Expect(':')) {
            if (!Number(minutes))
                return false;
            if (Expect(':') && !Number(secs))
                return false;
        }
        // The sign covers the whole value: "-5:30" is -(18000 + 1800) = -19800, which Parse turns
        // into 19800 seconds east. Times of day in Date are read the same way but keep their sign.
        seconds = sign * (hours * 3600LL + minutes * 60LL + secs);
        return true;
    }
    bool Date(PosixDate& date)
    {
        if (Expect('M')) {
            date.kind = 'M';
            if (!Number(date.month) || !Expect('.') || !Number(date.week) || !Expect('.') || !Number(date.weekday))
                return false;
            // Only upper limits are needed for the weekday, because Number cannot return a
            // negative value.
            if (date.month < 1 || date.month > 12 || date.week < 1 || date.week > 5 || date.weekday > 6)
                return false;
        } else if (Expect('J')) {
            date.kind = 'J';
            if (!Number(date.day) || date.day < 1 || date.day > 365)
                return false;
        } else {
            // A bare number counts from 0 and includes February 29, so 365 is valid in a leap
            // year.
            date.kind = 'D';
            if (!Number(date.day) || date.day > 365)
                return false;
        }
        // A rule without a time means 02:00, as POSIX has it.
        date.time = 7200;
        if (Expect('/'))
            return Offset(date.time);
        return true;
    }

    const std::string& s_;
    std::size_t pos_ = 0;
};

// Local midnight (as days since the epoch) of a rule's date in YEAR.
std::int64_t RuleDay(const PosixDate& date, std::int64_t year)
{
    switch (date.kind) {
    case 'J': {
        // Day 60 is always March 1: February 29 is not counted.
        std::int64_t day = date.day;
        // In 2024 day 60 becomes 61, and January 1 plus 60 days is March 1, as in other years.
        if (IsLeap(year) && day >= 60)
            ++day;
        return DaysFromCivil(year, 1, 1) + day - 1;
    }
    case 'D':
        // No leap-year correction: this form counts February 29 as a day.
        return DaysFromCivil(year, 1, 1) + date.day;
    default: {
        std::int64_t first = DaysFromCivil(year, static_cast<unsigned>(date.month), 1);
        auto firstWeekday = static_cast<int>(((first % 7) + 11) % 7);
        // Goes to the first such weekday of the month, then on by whole weeks. For M3.5.0 in 2024,
        // March 1 is a Friday (5), so the day is 1 + 2 + 28 = 31.
        int day = 1 + (date.weekday - firstWeekday + 7) % 7 + 7 * (date.week - 1);
        auto last = static_cast<int>(DaysInMonth(year, static_cast<unsigned>(date.month)));
        // Week 5 means the last one, even where the month has only four. For M10.5.0 in 2024 the
        // line above gives 34, which comes back to October 27.
        while (day > last)
            day -= 7;
        return first + day - 1;
    }
    }
}

// ---- TZif files ------------------------------------------------------------------

struct Transition {
    std::int64_t when = 0;              // UTC seconds
    std::int64_t before = 0, after = 0; // offsets east of UTC, in seconds
    bool dstAfter = false;
    bool fromFooter = false;
};

struct ZoneData {
    // Ascending by time. ExtendWithFooter adds only later ones, and RulesForZone depends on the
    // order when it takes the last change or stops early.
    std::vector<Transition> transitions;
    // In force before the first transition, and throughout for a zone that has none.
    std::int64_t initialOffset = 0;
    bool hasFooter = false;
    PosixTz footer;
};

// Each byte is widened to an unsigned 32-bit value before the shift; a plain int could overflow at
// 24 bits.
std::uint32_t Be32(const unsigned char* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The conversion to signed brings back times before 1970, stored in two's complement.
std::int64_t Be64(const unsigned char* p)
{
    return static_cast<std::int64_t>((std::uint64_t{Be32(p)} << 32) | Be32(p + 4));
}

bool ReadTzif(const std::string& path, ZoneData& zone, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Unsigned bytes, so that values from 128 up are not sign-extended when they are combined.
    const auto* data = reinterpret_cast<const unsigned char*>(raw.data());
    std::size_t size = raw.size();
    auto bad = [&] {
        error = path + " is not a TZif file";
        return false;
    };
    // 44 bytes is the length of a TZif header, the least a file can have.
    if (size < 44 || std::memcmp(data, "TZif", 4) != 0)
        return bad();
    char version = static_cast<char>(data[4]);
    std::size_t offset = 0;
    int timeSize = 4;
    // Version 2 and later repeat the data with 64-bit times after the first
    // block; that second block is the one to read.
    for (int pass = 0; pass < 2; ++pass) {
        if (offset + 44 > size || std::memcmp(data + offset, "TZif", 4) != 0)
            return bad();
        // The six counts begin at byte 20, after the magic, the version byte and 15 reserved
        // bytes.
        const unsigned char* h = data + offset + 20;
        std::uint32_t isutcnt = Be32(h), isstdcnt = Be32(h + 4), leapcnt = Be32(h + 8), timecnt = Be32(h + 12),
                      typecnt = Be32(h + 16), charcnt = Be32(h + 20);
        // Adds up the tables in the block: times, one index byte per time, 6 bytes per type, the
        // abbreviations, the leap seconds with a 4-byte correction each, and the two lists of
        // indicators.
        std::size_t block = timecnt * static_cast<std::size_t>(timeSize) + timecnt + typecnt * 6 + charcnt +
                            leapcnt * static_cast<std::size_t>(timeSize + 4) + isstdcnt + isutcnt;
        std::size_t body = offset + 44;
        // Done before any table is read. A block without types is refused because type 0 is read
        // below in every case.
        if (body + block > size || typecnt == 0)
            return bad();
        // A version 1 file has no second block, so its 32-bit data is read in this first pass.
        if (pass == 0 && version >= '2') {
            offset = body + block;
            timeSize = 8;
            continue;
        }
        const unsigned char* times = data + body;
        const unsigned char* indices = times + timecnt * timeSize;
        const unsigned char* types = indices + timecnt;
        // A type record is a signed 4-byte offset, the daylight flag at byte 4 and an abbreviation
        // index that is not used here.
        auto typeOffset = [&](unsigned index) { return static_cast<std::int32_t>(Be32(types + 6 * index)); };
        auto typeDst = [&](unsigned index) { return types[6 * index + 4] != 0; };
        // Type 0 describes the time before the first transition.
        zone.initialOffset = typeOffset(0);
        std::int64_t previous = zone.initialOffset;
        for (std::uint32_t i = 0; i < timecnt; ++i) {
            unsigned index = indices[i];
            // The index comes from the file, so it is checked before it selects a type record.
            if (index >= typecnt)
                return bad();
            Transition t;
            // The 32-bit form goes through a signed type, so that times before 1970 stay negative.
            t.when = timeSize == 8 ? Be64(times + 8 * i) : static_cast<std::int32_t>(Be32(times + 4 * i));
            // Each transition's before is its predecessor's after; the file itself stores only the
            // new type.
            t.before = previous;
            t.after = typeOffset(index);
            t.dstAfter = typeDst(index);
            previous = t.after;
            zone.transitions.push_back(t);
        }
        // The footer follows the 64-bit block only. It stands between two line breaks and may be
        // empty.
        if (timeSize == 8) {
            std::size_t footer = body + block;
            if (footer < size && data[footer] == '\n') {
                std::size_t end = raw.find('\n', footer + 1);
                if (end != std::string::npos && end > footer + 1) {
                    std::string text = raw.substr(footer + 1, end - footer - 1);
                    PosixParser parser(text);
                    // A footer that cannot be parsed is not an error: the zone is then used with
                    // its table alone.
                    zone.hasFooter = parser.Parse(zone.footer);
                }
            }
        }
        break;
    }
    return true;
}

// Appends the footer's transitions for the years up to LASTYEAR that come
// after the table's last transition.
void ExtendWithFooter(ZoneData& zone, std::int64_t lastYear)
{
    // Without daylight time there is nothing to add: the last offset of the table simply stays in
    // force.
    if (!zone.hasFooter || !zone.footer.hasDst || !zone.footer.hasRules)
        return;
    // With no table the lowest possible time lets every generated change pass the comparison
    // below.
    std::int64_t lastTable = zone.transitions.empty() ? INT64_MIN : zone.transitions.back().when;
    // Begins in the year of the table's last change, since the other change of that year may still
    // be to come. With no table it starts two years before the last, which is the year before the
    // one RulesForZone asks about.
    std::int64_t firstYear = zone.transitions.empty() ? lastYear - 2 : CivilFromSeconds(lastTable).year;
    const PosixTz& tz = zone.footer;
    std::vector<Transition> extra;
    for (std::int64_t year = firstYear; year <= lastYear; ++year) {
        Transition start, end;
        // The start is given in standard time, the end in daylight time.
        start.when = RuleDay(tz.start, year) * 86400 + tz.start.time - tz.stdOffset;
        start.before = tz.stdOffset;
        start.after = tz.dstOffset;
        start.dstAfter = true;
        // Local times become UTC by taking off the offset in force before the change. With
        // "CET-1CEST,M3.5.0,M10.5.0/3" the start is 7200 - 3600 and the end 10800 - 7200: both
        // 01:00 UTC.
        end.when = RuleDay(tz.end, year) * 86400 + tz.end.time - tz.dstOffset;
        end.before = tz.dstOffset;
        end.after = tz.stdOffset;
        end.dstAfter = false;
        start.fromFooter = end.fromFooter = true;
        for (const Transition& t : {start, end})
            if (t.when > lastTable)
                extra.push_back(t);
    }
    // South of the equator daylight time ends earlier in the year than it starts, so the pairs are
    // not in order as they are made.
    std::sort(extra.begin(), extra.end(), [](const Transition& a, const Transition& b) { return a.when < b.when; });
    zone.transitions.insert(zone.transitions.end(), extra.begin(), extra.end());
}

// The footer's week number for a change on this date, when its rule names
// the date (it says "4th Sunday" where the date alone could be the last).
int FooterWeek(const ZoneData& zone, const Civil& local, bool toDaylight)
{
    // 0 is no week number; it tells WindowsDate to work the week out from the date.
    if (!zone.hasFooter || !zone.footer.hasRules)
        return 0;
    const PosixDate& rule = toDaylight ? zone.footer.start : zone.footer.end;
    if (rule.kind != 'M' || rule.month != static_cast<int>(local.month) ||
        rule.weekday != static_cast<int>(local.weekday))
        return 0;
    // Month and weekday may agree while the day does not, so the rule is worked out for this year
    // and its week is used only if it falls on the same day.
    Civil ruleDate = CivilFromSeconds(RuleDay(rule, local.year) * 86400);
    return ruleDate.day == local.day ? rule.week : 0;
}

// Writes a change in the form of Windows' time zone rules: month, weekday and week of the month
// instead of a date, with the hour as the clock showed it just before the change.
SYSTEMTIME WindowsDate(const ZoneData& zone, const Transition& t, bool toDaylight)
{
    // The wall clock just before the change: standard time for the start of
    // daylight time, daylight time for its end.
    Civil local = CivilFromSeconds(t.when + t.before);
    SYSTEMTIME date{};
    // Year 0 marks a rule that recurs every year, in which wDay is the week 1..5 and not a day of
    // the month.
    date.wYear = 0;
    date.wMonth = static_cast<WORD>(local.month);
    date.wDayOfWeek = static_cast<WORD>(local.weekday);
    int week = FooterWeek(zone, local, toDaylight);
    // A day with no same weekday after it in its month is week 5, the last. March 31 gives 38 >
    // 31, so 5; March 10 gives 9 / 7 + 1 = 2.
    if (week == 0)
        week = local.day + 7 > DaysInMonth(local.year, local.month) ? 5 : static_cast<int>((local.day - 1) / 7 + 1);
    date.wDay = static_cast<WORD>(week);
    date.wHour = static_cast<WORD>(local.hour);
    date.wMinute = static_cast<WORD>(local.minute);
    date.wSecond = static_cast<WORD>(local.second);
    return date;
}

std::string Trim(const std::string& text)
{
    std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos)
        return std::string();
    // The last search cannot fail, since a character that is not blank has been found already.
    return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

std::string XmlText(std::string text)
{
    // &amp; must come last: replaced first, it would turn "&amp;lt;" into "&lt;" and then into
    // "<", undoing two levels instead of one.
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto& [entity, plain] : entities) {
        // Goes on behind the character just put in, so a new "&" is not taken for the start of
        // another entity.
        for (std::size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
            text.replace(at, std::strlen(entity), plain);
    }
    return text;
}

std::string Attribute(const std::string& element, const char* name)
{
    // The leading blank keeps a short name from matching the end of a longer attribute's name.
    std::string key = std::string(" ") + name + "=\"";
    std::size_t at = element.find(key);
    if (at == std::string::npos)
        return std::string();
    at += key.size();
    std::size_t end = element.find('"', at);
    // A value without its closing quote counts as absent, like a missing attribute; callers see an
    // empty string in both cases.
    return end == std::string::npos ? std::string() : XmlText(element.substr(at, end - at));
}

struct Mapping {
    // The Windows registry key, the zoneinfo file's name and the text shown to users.
    std::string keyName, ianaName, display;
};

// Each Windows zone's world ("001") mapping, with the display text of the
// comment above its group of entries.
bool ReadMappings(const std::string& path, std::vector<Mapping>& mappings, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Kept from one element to the next, so it serves all entries that follow until another
    // comment replaces it.
    std::string comment;
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t open = content.find('<', pos);
        if (open == std::string::npos)
            break;
        // Comments are taken out whole before elements are looked for, because a '>' inside one
        // would otherwise end an element.
        if (content.compare(open, 4, "<!--") == 0) {
            std::size_t close = content.find("-->", open);
            if (close == std::string::npos)
                break;
            comment = Trim(content.substr(open + 4, close - open - 4));
            pos = close + 3;
            continue;
        }
        std::size_t close = content.find('>', open);
        if (close == std::string::npos)
            break;
        std::string element = content.substr(open, close - open + 1);
        pos = close + 1;
        if (element.compare(0, 9, "<mapZone ") != 0 || Attribute(element, "territory") != "001")
            continue;
        Mapping mapping;
        mapping.keyName = Attribute(element, "other");
        std::string types = Attribute(element, "type");
        // The attribute can list several zones separated by blanks, and the first is used. With a
        // single zone find returns npos, and substr then takes the whole text.
        mapping.ianaName = types.substr(0, types.find(' '));
        // Only a comment that begins with "(UTC" is a display text; after any other comment the
        // key name is shown instead.
        mapping.display = comment.compare(0, 4, "(UTC") == 0 ? comment : mapping.keyName;
        if (!mapping.keyName.empty() && !mapping.ianaName.empty())
            mappings.push_back(mapping);
    }
    // Finding nothing is an error, so that ProvisionTimeZones stops before it clears the existing
    // key.
    if (mappings.empty()) {
        error = path + " holds no world zone mappings";
        return false;
    }
    return true;
}

// Windows names the standard and daylight forms after the key; the UTC
// zones have one name for both.
void Names(const std::string& key, std::string& standard, std::string& daylight)
{
    standard = key == "UTC" ? "Coordinated Universal Time" : key;
    daylight = standard;
    // "W. Europe Standard Time" gives "W. Europe Daylight Time"; a key without the word, such as
    // "UTC-11", keeps the same name for both.
    std::size_t at = daylight.find("Standard");
    if (at != std::string::npos)
        daylight.replace(at, 8, "Daylight");
}

LSTATUS SetString(HKEY key, const char* name, const std::string& text)
{
    // The size includes the terminating zero, which a REG_SZ value is expected to hold.
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
}

} // namespace

// Lays the rules out as the registry's TZI value holds them: three 32-bit biases and two dates of
// eight 16-bit fields, 12 + 32 = 44 bytes. Written byte by byte, lowest first, the result does not
// depend on the machine's byte order or on structure padding.
std::vector<BYTE> TziBytes(const Tzi& tzi)
{
    std::vector<BYTE> bytes;
    auto put32 = [&](std::int32_t v) {
        // Shifted as an unsigned value, so negative biases come out in two's complement: -60
        // becomes C4 FF FF FF.
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<BYTE>(static_cast<std::uint32_t>(v) >> (8 * i)));
    };
    auto put16 = [&](WORD v) {
        bytes.push_back(static_cast<BYTE>(v & 0xFF));
        bytes.push_back(static_cast<BYTE>(v >> 8));
    };
    auto putDate = [&](const SYSTEMTIME& d) {
        // The order of SYSTEMTIME's fields, in which the weekday comes before the day.
        for (WORD v : {d.wYear, d.wMonth, d.wDayOfWeek, d.wDay, d.wHour, d.wMinute, d.wSecond, d.wMilliseconds})
            put16(v);
    };
    put32(tzi.bias);
    put32(tzi.standardBias);
    put32(tzi.daylightBias);
    putDate(tzi.standardDate);
    putDate(tzi.daylightDate);
    return bytes;
}

// Reduces a zone's history to the one pair of rules Windows keeps for a year. It reads the file,
// extends it by the footer, then looks for the year's last change forward and last change back.
// With both it gives daylight time rules; otherwise a fixed offset.
bool RulesForZone(const std::string& zoneinfoDir, const std::string& name, int year, Tzi& tzi, std::string& error)
{
    // The name becomes part of a file path, so one that could climb out of zoneinfoDir is refused.
    if (name.find("..") != std::string::npos) {
        error = "bad zone name " + name;
        return false;
    }
    ZoneData zone;
    if (!ReadTzif(zoneinfoDir + "/" + name, zone, error))
        return false;
    // One year further than asked, since a change is assigned to its year by local time, not UTC.
    // The list must not grow after this: the pointers below point into it.
    ExtendWithFooter(zone, year + 1);

    // The changes whose wall-clock moment (before the change) lies in YEAR.
    const Transition* lastUp = nullptr;
    const Transition* lastDown = nullptr;
    for (const Transition& t : zone.transitions) {
        // Changes that leave the offset alone, such as a new abbreviation, are no change of the
        // clock.
        if (CivilFromSeconds(t.when + t.before).year != year || t.after == t.before)
            continue;
        (t.after > t.before ? lastUp : lastDown) = &t;
    }
    // Also sets standardBias and both dates to zero; the fixed-offset case leaves them so.
    tzi = Tzi{};
    // Both directions are needed for a pair of rules. A year with a single change, as when a zone
    // moves to another offset for good, is treated as one without daylight time.
    if (lastUp && lastDown) {
        // Daylight time is the larger offset, whatever tzdata calls it
        // (Ireland's winter time is "daylight" there; Windows, like most
        // of the world, has it the other way round).
        std::int64_t standard = lastDown->after;
        std::int64_t daylight = lastUp->after;
        // Windows counts the minutes to add to local time to get UTC, so the sign turns round: one
        // hour east is -60. The daylight bias is relative to this and is -60 for the usual hour.
        tzi.bias = static_cast<std::int32_t>(-standard / 60);
        tzi.daylightBias = static_cast<std::int32_t>(-(daylight - standard) / 60);
        tzi.standardDate = WindowsDate(zone, *lastDown, false);
        tzi.daylightDate = WindowsDate(zone, *lastUp, true);
        return true;
    }
    // No daylight time this year: the offset in force at its end.
    std::int64_t yearEnd = DaysFromCivil(year, 12, 31) * 86400 + 12 * 3600;
    std::int64_t offset = zone.initialOffset;
    // Stopping at the first later change is right only because the list is in ascending order.
    for (const Transition& t : zone.transitions) {
        if (t.when > yearEnd)
            break;
        offset = t.after;
    }
    tzi.bias = static_cast<std::int32_t>(-offset / 60);
    // Windows gives zones without daylight time a DaylightBias of -60, except
    // the plain UTC offsets (Etc/...), whose rules are all zero apart from Bias.
    tzi.daylightBias = name.compare(0, 4, "Etc/") == 0 ? 0 : -60;
    return true;
}

// Makes one zone for each mapping, in the order of the XML file, and stops at the first that
// fails; zones then holds only those before it.
bool BuildTimeZones(const Options& options, std::vector<WindowsZone>& zones, std::string& error)
{
    // 0 stands for the current year, taken in UTC so that the machine's own time zone does not
    // matter.
    int year = options.year;
    if (year == 0) {
        std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        year = utc.tm_year + 1900;
    }
    std::vector<Mapping> mappings;
    if (!ReadMappings(options.windowsZonesXml, mappings, error))
        return false;
    zones.clear();
    for (const auto& mapping : mappings) {
        WindowsZone zone;
        zone.keyName = mapping.keyName;
        zone.ianaName = mapping.ianaName;
        zone.display = mapping.display;
        Names(zone.keyName, zone.standardName, zone.daylightName);
        if (!RulesForZone(options.zoneinfoDir, zone.ianaName, year, zone.tzi, error))
            return false;
        zones.push_back(std::move(zone));
    }
    return true;
}

// Replaces the registry's whole set of zones. All of them are built before the old key is touched,
// so an unreadable source file leaves the registry as it was. A failure while writing does not
// restore the old zones.
bool ProvisionTimeZones(const Options& options, std::string& error, std::size_t* count)
{
    std::vector<WindowsZone> zones;
    if (!BuildTimeZones(options, zones, error))
        return false;
    // Removes zones the new data no longer has, which overwriting alone would leave behind. A
    // missing key is the normal state on a first run.
    LSTATUS status = RegDeleteTreeA(HKEY_LOCAL_MACHINE, kTimeZonesKey);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        error = "cannot clear the time zone key (error " + std::to_string(status) + ")";
        return false;
    }
    HKEY root = nullptr;
    status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kTimeZonesKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root, nullptr);
    if (status != ERROR_SUCCESS) {
        error = "cannot create the time zone key (error " + std::to_string(status) + ")";
        return false;
    }
    for (const auto& zone : zones) {
        HKEY key = nullptr;
        status = RegCreateKeyExA(root, zone.keyName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        if (status == ERROR_SUCCESS) {
            std::vector<BYTE> tzi = TziBytes(zone.tzi);
            // Each value is written only if the one before it succeeded, so status keeps the first
            // error; the key is closed in either case.
            status = SetString(key, "Display", zone.display);
            if (status == ERROR_SUCCESS)
                status = SetString(key, "Dlt", zone.daylightName);
            if (status == ERROR_SUCCESS)
                status = SetString(key, "Std", zone.standardName);
            if (status == ERROR_SUCCESS)
                status = RegSetValueExA(key, "TZI", 0, REG_BINARY, tzi.data(), static_cast<DWORD>(tzi.size()));
            RegCloseKey(key);
        }
        if (status != ERROR_SUCCESS) {
            RegCloseKey(root);
            error = "cannot write " + zone.keyName + " (error " + std::to_string(status) + ")";
            return false;
        }
    }
    RegCloseKey(root);
    // The count is optional and is set only when all zones were written.
    if (count)
        *count = zones.size();
    return true;
}

} // namespace vz::tzprov
