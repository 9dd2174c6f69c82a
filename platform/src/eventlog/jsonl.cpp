// JSON lines: quoting, a small parser for what the layer writes, UTC stamps
// and the appending of one line shared by several processes.
#include "eventlog/jsonl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "kobject.h"
#include "win32/systime.h"

namespace vz::json {

// Writes and reads JSON text, converts between UTC stamps and milliseconds since 1970, and appends
// lines to a file shared by processes. Writers build a line with Quote and FormatTime and pass it
// to AppendLine. Readers call Parse, which runs a recursive-descent Parser over the text and fills
// a tree of Value objects, then query that tree with Get, String and Integer. Quote and the string
// parser both rely on the UTF-8 coder, so escapes and broken input come out as valid characters or
// U+FFFD.
std::string Quote(std::string_view text)
{
    std::string out = "\"";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        char32_t c = DecodeUtf8(p, end);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char escape[8];
                std::snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned>(c));
                out += escape;
            } else {
                EncodeUtf8(c, out);
            }
        }
    }
    return out + "\"";
}

// Entry i of names belongs to entry i of items. With duplicate names the first wins. The pointer
// leads into this value's own items, so it is good only while they are unchanged.
const Value* Value::Get(std::string_view key) const
{
    if (kind != Kind::Object)
        return nullptr;
    for (std::size_t i = 0; i < names.size() && i < items.size(); ++i)
        if (names[i] == key)
            return &items[i];
    return nullptr;
}

std::string Value::String(std::string_view key, const std::string& fallback) const
{
    const Value* v = Get(key);
    // A member of another kind gives the fallback just as a missing one does; nothing is
    // converted.
    return v && v->kind == Kind::String ? v->text : fallback;
}

long long Value::Integer(std::string_view key, long long fallback) const
{
    const Value* v = Get(key);
    if (!v || v->kind != Kind::Number)
        return fallback;
    char* end = nullptr;
    // The original digits are read first, because a double cannot hold every integer above 2^53.
    // For "1e3" strtoll stops at the 'e', so the parsed double supplies 1000.
    long long n = std::strtoll(v->text.c_str(), &end, 10);
    return end && *end == '\0' ? n : static_cast<long long>(v->number);
}

namespace {

// One cursor, p_, moves through text that is not copied, so the text must outlive the parser. On
// failure neither the cursor nor the partly filled output is rolled back.
class Parser {
public:
    explicit Parser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool Document(Value& out)
    {
        if (!ParseValue(out, 0))
            return false;
        Blanks();
        // Anything but blanks after the value is an error, so "1 2" is refused.
        return p_ == end_;
    }

private:
    // Deep nesting is not ours to write; refusing it keeps the stack bounded.
    static constexpr int kMaxDepth = 32;

    void Blanks()
    {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
            ++p_;
    }

    // The cursor moves only on a match, so the next word can be tried from the same place.
    bool Literal(std::string_view word)
    {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    // Reads the highest digit first, so "00e9" gives 0xE9. Digits read before a bad one stay
    // consumed; the caller must give up or restore the cursor.
    bool Hex4(unsigned& v)
    {
        if (end_ - p_ < 4)
            return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = *p_++;
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<unsigned>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    bool ParseString(std::string& out)
    {
        if (p_ == end_ || *p_ != '"')
            return false;
        ++p_;
        while (p_ < end_) {
            char c = *p_++;
            if (c == '"')
                return true;
            // Raw control characters are refused inside strings; Quote writes them as escapes.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (p_ == end_)
                return false;
            char e = *p_++;
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                unsigned u = 0;
                if (!Hex4(u))
                    return false;
                char32_t c32 = u;
                // A surrogate pair spelled as two escapes is one code point.
                if (u >= 0xD800 && u <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                    // Remembered so that a second escape that is no low surrogate is read again as
                    // a character of its own.
                    const char* save = p_;
                    p_ += 2;
                    unsigned low = 0;
                    if (Hex4(low) && low >= 0xDC00 && low <= 0xDFFF)
                        c32 = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                    else
                        p_ = save;
                }
                // A surrogate left without its partner becomes U+FFFD in EncodeUtf8.
                EncodeUtf8(c32, out);
                break;
            }
            default:
                return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }

    bool ParseValue(Value& out, int depth)
    {
        // The outermost value has depth 0, so values down to depth 32 are read and one level more
        // fails the whole document.
        if (depth > kMaxDepth)
            return false;
        Blanks();
        if (p_ == end_)
            return false;
        char c = *p_;
        if (c == '{') {
            ++p_;
            out.kind = Value::Kind::Object;
            Blanks();
            // The empty object is handled here because the loop demands a member each time round,
            // which also makes a trailing comma an error.
            if (p_ < end_ && *p_ == '}') {
                ++p_;
                return true;
            }
            for (;;) {
                Blanks();
                std::string name;
                if (!ParseString(name))
                    return false;
                Blanks();
                if (p_ == end_ || *p_++ != ':')
                    return false;
                Value member;
                if (!ParseValue(member, depth + 1))
                    return false;
                // Name and value are added together, and only once the value has parsed, which
                // keeps the two lists in step for Get.
                out.names.push_back(std::move(name));
                out.items.push_back(std::move(member));
                Blanks();
                if (p_ == end_)
                    return false;
                if (*p_ == ',') {
                    ++p_;
                    continue;
                }
                if (*p_++ != '}')
                    return false;
                return true;
            }
        }
        if (c == '[') {
            ++p_;
            out.kind = Value::Kind::Array;
            Blanks();
            if (p_ < end_ && *p_ == ']') {
                ++p_;
                return true;
            }
            for (;;) {
                Value item;
                if (!ParseValue(item, depth + 1))
                    return false;
                out.items.push_back(std::move(item));
                Blanks();
                if (p_ == end_)
                    return false;
                if (*p_ == ',') {
                    ++p_;
                    continue;
                }
                if (*p_++ != ']')
                    return false;
                return true;
            }
        }
        if (c == '"') {
            out.kind = Value::Kind::String;
            return ParseString(out.text);
        }
        if (Literal("true")) {
            out.kind = Value::Kind::Bool;
            out.boolean = true;
            return true;
        }
        if (Literal("false")) {
            // The boolean field is left at its initial value, so the output must be a fresh Value;
            // Parse and both loops provide one.
            out.kind = Value::Kind::Bool;
            return true;
        }
        // Null leaves the output exactly as it was initialized.
        if (Literal("null"))
            return true;
        const char* start = p_;
        // This scan only finds where the number may end; strtod judges its form. "1-2" is
        // collected whole, but strtod stops at the second '-', so it is refused.
        if (p_ < end_ && *p_ == '-')
            ++p_;
        while (p_ < end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '.' || *p_ == 'e' || *p_ == 'E' || *p_ == '+' ||
                             *p_ == '-'))
            ++p_;
        if (p_ == start)
            return false;
        out.kind = Value::Kind::Number;
        // The copy gives strtod a terminated string, which the input need not be, and keeps the
        // exact digits for Value::Integer.
        out.text.assign(start, p_);
        char* endp = nullptr;
        out.number = std::strtod(out.text.c_str(), &endp);
        return endp && *endp == '\0';
    }

    const char* p_;
    const char* end_;
};

// Days since 1970-01-01 of a proleptic Gregorian date (civil calendar).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // January and February count as the end of the previous year, which puts the leap day last.
    y -= m <= 2;
    // Shifting negative years by 399 makes the division round down, so yoe stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
    // 135080 - 719468 is 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Digits are removed from the text only when all of them are there; on failure the value may hold
// a partial number.
bool Digits(std::string_view& text, std::size_t count, int& value)
{
    if (text.size() < count)
        return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    text.remove_prefix(count);
    return true;
}

bool Expect(std::string_view& text, char c)
{
    if (text.empty() || text.front() != c)
        return false;
    text.remove_prefix(1);
    return true;
}

} // namespace

bool Parse(std::string_view text, Value& out)
{
    // Clears whatever the caller's value held, so no members of an earlier parse remain.
    out = Value{};
    return Parser(text).Document(out);
}

std::int64_t NowMs()
{
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // FILETIME counts 100 ns since 1601-01-01.
    constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;
    // 10000 ticks of 100 ns make one millisecond; the remainder is dropped.
    return static_cast<std::int64_t>((ticks - kUnixEpoch) / 10000);
}

std::string FormatTime(std::int64_t ms)
{
    // Rounds down for times before 1970 too, so the milliseconds stay within 0 to 999: -1 gives
    // second -1 and 999, printed as 1969-12-31T23:59:59.999Z.
    std::int64_t seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    auto millis = static_cast<int>(ms - seconds * 1000);
    time_t t = static_cast<time_t>(seconds);
    tm utc{};
    gmtime_r(&t, &utc);
    char text[80];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
    return text;
}

bool ParseTime(std::string_view text, std::int64_t& ms)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
    if (!Digits(text, 4, year) || !Expect(text, '-') || !Digits(text, 2, month) || !Expect(text, '-') ||
        !Digits(text, 2, day))
        return false;
    // A date alone means midnight UTC. Seconds and their fraction are optional, but an offset is
    // accepted only after a time.
    if (!text.empty()) {
        if (text.front() != 'T' && text.front() != 't' && text.front() != ' ')
            return false;
        text.remove_prefix(1);
        if (!Digits(text, 2, hour) || !Expect(text, ':') || !Digits(text, 2, minute))
            return false;
        if (!text.empty() && text.front() == ':') {
            text.remove_prefix(1);
            if (!Digits(text, 2, second))
                return false;
            if (!text.empty() && text.front() == '.') {
                text.remove_prefix(1);
                int scale = 100;
                if (text.empty() || text.front() < '0' || text.front() > '9')
                    return false;
                while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
                    // The first digit counts hundreds: ".5" gives 500. After three digits the
                    // scale is 0, so ".1239" gives 123.
                    millis += (text.front() - '0') * scale;
                    scale /= 10;
                    text.remove_prefix(1);
                }
            }
        }
    }
    // A stamp with neither Z nor an offset is read as UTC.
    int offsetMinutes = 0;
    if (!text.empty()) {
        if (text == "Z" || text == "z") {
            text.remove_prefix(1);
        } else if (text.front() == '+' || text.front() == '-') {
            int sign = text.front() == '-' ? -1 : 1;
            text.remove_prefix(1);
            int oh = 0, om = 0;
            if (!Digits(text, 2, oh) || !Expect(text, ':') || !Digits(text, 2, om))
                return false;
            // The offset is subtracted further down, as local time runs ahead of UTC when it is
            // positive: 1970-01-01T01:00+01:00 comes out as 0.
            offsetMinutes = sign * (oh * 60 + om);
        }
    }
    // Leftover text is an error. Second 60 is allowed for leap seconds and comes out as the first
    // second of the next minute.
    if (!text.empty() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // Written only on success, so the caller's value survives a failed parse.
    ms = ((days * 24 + hour) * 60 + minute - offsetMinutes) * 60000 + second * 1000LL + millis;
    return true;
}

// Returns a Win32 error code, ERROR_SUCCESS when the whole line was written. The line must bring
// its own line break, and mode matters only when the file is created.
unsigned long AppendLine(const std::string& path, const std::string& line, unsigned mode)
{
    if (!CreateRootDirs(path))
        return ErrorFromErrno(errno);
    // O_CLOEXEC keeps the descriptor, and with it the lock, from passing to a program started
    // meanwhile by another thread.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0)
        return ErrorFromErrno(errno);
    // O_APPEND puts each write at the end; the lock also keeps a line whole
    // should the kernel ever write it in parts.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    unsigned long error = ERROR_SUCCESS;
    std::size_t done = 0;
    // write may take only part of the line, so the loop goes on from the first byte not yet
    // written; a signal just repeats the call.
    while (done < line.size()) {
        ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // What was already written stays in the file; the code breaks out rather than
            // returning so that the lock and descriptor are still released.
            error = ErrorFromErrno(errno);
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    flock(fd, LOCK_UN);
    close(fd);
    return error;
}

} // namespace vz::json
