// JSON lines through nlohmann/json, UTC stamps and the appending of one line
// shared by several processes.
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

// Writes compact JSON with non-ASCII text left as UTF-8, reads it back without exceptions,
// converts between UTC stamps and milliseconds, and appends lines to a shared file. The stamp
// functions work on one count, milliseconds since 1970, and ParseTime reads back what FormatTime
// writes. Its helpers Digits and Expect each eat a piece from the front of the text, so their
// calls must follow the order of the format. AppendLine stands apart from the JSON and takes any
// finished line.
std::string Dump(const Json& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json ParseText(std::string_view text)
{
    // The last argument turns exceptions off, so bad input comes back as a discarded value, which
    // is no object either; callers can test is_object() alone.
    return Json::parse(text.begin(), text.end(), nullptr, false);
}

std::string String(const Json& object, const char* key, const std::string& fallback)
{
    if (!object.is_object())
        return fallback;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

long long Integer(const Json& object, const char* key, long long fallback)
{
    if (!object.is_object())
        return fallback;
    const auto it = object.find(key);
    if (it == object.end())
        return fallback;
    // True for signed and unsigned numbers alike. A fraction is cut toward zero below, so 12.9
    // reads as 12; a number kept as a string gives the fallback.
    if (it->is_number_integer())
        return it->get<long long>();
    if (it->is_number_float())
        return static_cast<long long>(it->get<double>());
    return fallback;
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (civil calendar).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and
    // doe 135080; 4 * 146097 + 135080 - 719468 is 0, the epoch.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Takes exactly COUNT digits off the front of TEXT. On failure TEXT stays as it was, but VALUE may
// already have changed.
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

std::int64_t NowMs()
{
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // FILETIME counts 100 ns since 1601-01-01.
    constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;
    // 10000 ticks of 100 ns make one millisecond; a part of a millisecond is dropped.
    return static_cast<std::int64_t>((ticks - kUnixEpoch) / 10000);
}

std::string FormatTime(std::int64_t ms)
{
    // Rounds down, also before 1970, so that millis stays within 0 to 999. For -1 this gives
    // second -1 and millis 999, thus 23:59:59.999 on 1969-12-31; plain division would give a
    // negative millis.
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
    // A date alone is accepted and means midnight UTC. Once anything follows it, hours and minutes
    // are required, so a zone cannot come straight after the date.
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
                // Each digit weighs a tenth of the one before: ".5" is 500 and ".1234" is 123,
                // since scale reaches 0 after the third digit and later ones are read but add
                // nothing.
                while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
                    millis += (text.front() - '0') * scale;
                    scale /= 10;
                    text.remove_prefix(1);
                }
            }
        }
    }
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
            offsetMinutes = sign * (oh * 60 + om);
        }
    }
    // Text left over here is something no branch above recognised. Second 60 is let through for
    // leap seconds and counts as the first second of the next minute.
    if (!text.empty() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // The offset is subtracted to get to UTC: 20:27 at "+01:00" becomes 19:27. MS is set only
    // here, so a failed parse leaves it alone.
    ms = ((days * 24 + hour) * 60 + minute - offsetMinutes) * 60000 + second * 1000LL + millis;
    return true;
}

unsigned long AppendLine(const std::string& path, const std::string& line, unsigned mode)
{
    if (!CreateRootDirs(path))
        return ErrorFromErrno(errno);
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0)
        return ErrorFromErrno(errno);
    // O_APPEND puts each write at the end; the lock also keeps a line whole
    // should the kernel ever write it in parts.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    unsigned long error = ERROR_SUCCESS;
    std::size_t done = 0;
    // write may take only part of the line; the loop goes on with the rest while the lock is held,
    // and starts again after a signal.
    while (done < line.size()) {
        ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = ErrorFromErrno(errno);
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Unlocked by hand because a flock lock belongs to the open file, which a child forked
    // meanwhile would share; close alone might not release it.
    flock(fd, LOCK_UN);
    close(fd);
    return error;
}

} // namespace vz::json
