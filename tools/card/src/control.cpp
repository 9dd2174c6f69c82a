/*
 * Turns text command lines into calls on a running card, and the card's state into JSON that fits
 * on one reply line. One table holds each setting's name, argument form, help text and parser, so
 * lookup, validation and help all work from the same entries. Execute tries the fixed commands
 * first and then the table; a setting is tested on a copy of the configuration before the live
 * card is touched. JSON values are built as ordered objects and all serialised by one helper,
 * while bytes received from the wire are first turned into valid UTF-8.
 */
#include "vz/card/control.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

namespace vz::card {

// ---- JSON

namespace {

// Members stay in the order they are set.
using Json = nlohmann::ordered_json;

// Bytes from the wire are not text: each one stands for the character of its
// value, so that JSON (escaped to ASCII) shows every byte as it came.
std::string BytesAsText(std::string_view bytes)
{
    std::string out;
    for (char ch : bytes) {
        // Plain char may be signed, and then a byte such as 0xE9 would be negative and pass the
        // test for ASCII below.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string Dump(const Json& j)
{
    // An indent of -1 keeps the whole value on one line, which the line-based replies depend on;
    // the last argument escapes everything outside ASCII.
    return j.dump(-1, ' ', true);
}

std::string IsoTime(int64_t ns)
{
    // ToCivil rounds down, so 1500000000 gives 1970-01-01T00:00:01.500Z and -1 gives
    // 1969-12-31T23:59:59.999Z. A four-digit year needs 24 characters and the terminator, well
    // within the buffer.
    const CivilTime t = ToCivil(ns);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, t.millisecond);
    return buf;
}

// Returns a Json value rather than text, so that a record can nest it as an object; nesting dumped
// text would give a quoted string instead.
Json Object(const TimeCodeConfig& c)
{
    return {{"smpte_source", c.smpteSource},
            {"irig_source", c.irigSource},
            {"is_utc", c.isUtc},
            {"bias_negative", c.biasNegative},
            {"bias_seconds", c.biasSeconds},
            {"daylight_bias_seconds", c.daylightBiasSeconds},
            {"reserved", c.reserved},
            {"daylight_date", c.daylightDate},
            {"standard_date", c.standardDate}};
}

Json Object(const NmeaOutput& n)
{
    // Starts as an explicit array so that an empty selection prints as [] and not as null. The
    // names run parallel to the codes, an unknown code giving an empty string at its place.
    Json names = Json::array();
    for (const auto code : n.codes)
        names.push_back(NmeaCodeName(code));
    return {{"configured", n.configured}, {"second_port", n.secondPort}, {"baud", n.baud}, {"enabled", n.enabled},
            {"codes", n.codes},           {"sentences", names}};
}

} // namespace

std::string JsonString(std::string_view text)
{
    // The result includes the surrounding quotes, ready to be placed in hand-built JSON.
    return Dump(BytesAsText(text));
}

std::string ToJson(const TimeCodeConfig& c)
{
    return Dump(Object(c));
}

std::string ToJson(const NmeaOutput& n)
{
    return Dump(Object(n));
}

std::string ToJson(const PcTime& pc)
{
    Json j = {{"fields", pc.fields}, {"valid", pc.valid}, {"mono_ns", pc.mono}, {"true_ns", pc.trueNs}};
    // Without a real date there is no time to compare, so both keys are left out rather than shown
    // as zero. The difference keeps its sign and fraction: -1500000 ns prints as -1.5, meaning the
    // computer is behind true time.
    if (pc.valid) {
        j["pc"] = IsoTime(pc.pcNs);
        j["difference_ms"] = static_cast<double>(pc.differenceNs) / 1e6;
    }
    return Dump(j);
}

std::string ToJson(const Record& r)
{
    // The letter is a single char with no terminator, so it is passed as a view of length 1.
    Json j = {{"seq", r.seq}, {"mono_ns", r.mono}, {"true_ns", r.trueNs}, {"letter", BytesAsText({&r.letter, 1})}};
    // A message without a payload has neither key, which sets it apart from one with an empty
    // payload, where "payload" is "".
    if (r.hasPayload) {
        j["payload"] = BytesAsText(r.payload);
        j["fields"] = r.fields;
    }
    // The decoded form is added beside the raw fields, and only when From accepts them; a
    // malformed 'm' or 'p' still shows its fields but has no decoded object.
    if (r.letter == 'm')
        if (auto c = TimeCodeConfig::From(r.fields))
            j["time_code_config"] = Object(*c);
    if (r.letter == 'p')
        if (auto n = NmeaOutput::From(r.fields))
            j["nmea"] = Object(*n);
    return Dump(j);
}

std::string ToJson(const Status& s)
{
    // The computer's lines are unpacked from bits: bit 0 is DTR and bit 1 is RTS, so a value of 2
    // prints pc_dtr false and pc_rts true.
    return Dump({{"running", s.running},
                 {"true", IsoTime(s.trueNs)},
                 {"true_ns", s.trueNs},
                 {"own", IsoTime(s.ownNs)},
                 {"command_connected", s.commandConnected},
                 {"command_served", s.commandServed},
                 {"command_refused", s.commandRefused},
                 {"nmea_connected", s.nmeaConnected},
                 {"nmea_served", s.nmeaServed},
                 {"nmea_refused", s.nmeaRefused},
                 {"marks", s.marks},
                 {"pulses", s.pulses},
                 {"records", s.records},
                 {"requests_a", s.requestsA},
                 {"requests_d", s.requestsD},
                 {"requests_j", s.requestsJ},
                 {"answers", s.answers},
                 {"answers_dropped", s.answersDropped},
                 {"answers_silenced", s.answersSilenced},
                 {"ignored_bytes", s.ignoredBytes},
                 {"frame_alarms", s.frameAlarms},
                 {"time_requests", s.timeRequests},
                 {"nmea_sets", s.nmeaSets},
                 {"nmea_skipped", s.nmeaSkipped},
                 {"pc_dtr", static_cast<bool>(s.pcLines & 1)},
                 {"pc_rts", static_cast<bool>(s.pcLines & 2)},
                 {"command_backlog", s.commandBacklog},
                 {"nmea_backlog", s.nmeaBacklog},
                 {"tc_status", s.tcStatus},
                 {"exchange_bytes", s.exchangeBytes}});
}

std::string ToJson(const Mark& m)
{
    // Lateness is cut to whole microseconds towards zero, so 1999 ns prints as 1; the time stamps
    // keep full nanoseconds.
    return Dump({{"index", m.index},
                 {"mono_ns", m.mono},
                 {"true_ns", m.trueNs},
                 {"true", IsoTime(m.trueNs)},
                 {"late_us", m.lateNs / 1000},
                 {"burst", m.burst}});
}

std::string ToJson(const DtrPulse& p)
{
    // A negative delay means there is no mark to measure from and must stay -1. Plain division
    // would turn -1 into 0, which reads as a pulse that rose exactly at its mark.
    return Dump({{"mark", p.markIndex},
                 {"rise_mono_ns", p.riseMono},
                 {"fall_mono_ns", p.fallMono},
                 {"width_us", p.widthNs / 1000},
                 {"delay_us", p.delayNs < 0 ? -1 : p.delayNs / 1000},
                 {"rise_true_ns", p.riseTrueNs}});
}

// ---- Settings

namespace {

// Accepts a decimal number that fills the whole string and lies in lo to hi, both included. `out`
// is written only on success, so callers can parse straight into a field.
bool ParseInt(const std::string& v, int64_t lo, int64_t hi, int64_t& out)
{
    // strtoll reads an empty string as 0 with `end` at the terminator, so the checks below would
    // let it pass as a valid zero.
    if (v.empty())
        return false;
    // strtoll sets errno on overflow but never clears it, so a leftover error from an earlier call
    // would make a good number fail.
    errno = 0;
    char* end = nullptr;
    const long long x = std::strtoll(v.c_str(), &end, 10);
    // The test of `end` refuses trailing text: "12x" stops at the x, and "0x10" stops after the 0
    // because the base is fixed at 10.
    if (errno != 0 || *end != '\0' || x < lo || x > hi)
        return false;
    out = x;
    return true;
}

// Same contract as ParseInt but without a range, which callers check themselves. Exponents such as
// "1e3" are accepted.
bool ParseDouble(const std::string& v, double& out)
{
    if (v.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    const double x = std::strtod(v.c_str(), &end);
    // strtod understands "inf" and "nan". They are refused here because a NaN would slip through
    // callers' range tests, every ordered comparison with it being false.
    if (errno != 0 || *end != '\0' || !std::isfinite(x))
        return false;
    out = x;
    return true;
}

bool ParseSwitch(const std::string& v, bool& out)
{
    // The match is case-sensitive, so "ON" is refused; `out` keeps its value then.
    if (v == "on" || v == "1" || v == "true" || v == "yes") {
        out = true;
        return true;
    }
    if (v == "off" || v == "0" || v == "false" || v == "no") {
        out = false;
        return true;
    }
    return false;
}

// Empty parts in the middle are kept, so "1,,2" gives three parts and the number parsers refuse
// the empty one. A separator at the very end adds no part, and an empty string gives none at all.
std::vector<std::string> Split(const std::string& s, char sep)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep))
        parts.push_back(part);
    return parts;
}

// One row of the settings table. An empty `arg` is what marks a switch: IsSwitch, the help text
// and the error message all test for it.
struct Setting {
    const char* name;
    const char* arg; // "" for a switch
    const char* help;
    // Returns false to refuse the value. It may already have changed the Config by then, as
    // "drift" does when it stores a number before checking its range, so it must be run on a copy
    // that is dropped on failure.
    std::function<bool(Config&, const std::string&)> apply;
};

// Builds the parser of a whole-number field that sits directly in Config. The range must fit T,
// since it is what keeps the cast from losing digits: "seed" stops at 0xFFFFFFFF, the largest
// value of its 32-bit field.
template <typename T>
std::function<bool(Config&, const std::string&)> IntSetting(T Config::*field, int64_t lo, int64_t hi)
{
    return [field, lo, hi](Config& c, const std::string& v) {
        int64_t x = 0;
        if (!ParseInt(v, lo, hi, x))
            return false;
        c.*field = static_cast<T>(x);
        return true;
    };
}

// Takes a function returning a reference, not a member pointer, because several switches lie
// inside nested structs such as `frame` and `misbehaviour`, which a pointer to a member of Config
// cannot reach.
std::function<bool(Config&, const std::string&)> SwitchSetting(std::function<bool&(Config&)> field)
{
    return [field](Config& c, const std::string& v) { return ParseSwitch(v, field(c)); };
}

std::function<bool(Config&, const std::string&)> MsSetting(int64_t Config::*field)
{
    return [field](Config& c, const std::string& v) {
        double ms = 0;
        // The limit keeps the conversion within 64 bits: 1e12 ms is 1e18 ns, while the type holds
        // about 9.2e18.
        if (!ParseDouble(v, ms) || std::fabs(ms) > 1e12)
            return false;
        // Rounds to the nearest nanosecond, so "1.5" stores 1500000 and negative offsets work
        // alike.
        c.*field = std::llround(ms * 1e6);
        return true;
    };
}

const std::vector<Setting>& Settings()
{
    // Built once, on first use, and constant afterwards, so the pointers FindSetting hands out
    // stay valid. The order of the rows is the order of the help text.
    static const std::vector<Setting> settings = {
        {"offset", "MS", "true time = host clock + MS (fractions allowed); drift counts from then",
         MsSetting(&Config::trueOffsetNs)},
        {"drift", "PPM", "true time runs PPM parts per million faster than the host clock",
         [](Config& c, const std::string& v) { return ParseDouble(v, c.driftPpm) && std::fabs(c.driftPpm) < 1e5; }},
        {"own-offset", "MS", "the card's own clock, reported in 'b', = true time + MS",
         MsSetting(&Config::ownClockOffsetNs)},
        {"set-time", "", "a 'c' from the computer sets the card's own clock (default on)",
         SwitchSetting([](Config& c) -> bool& { return c.applySetTime; })},
        {"timecode", "TYPE", "frame type of 'k': smpte30 (1), smpte25 (2), smpte24 (3), irig4 (4), irig5 (5)",
         [](Config& c, const std::string& v) {
             static const char* const names[] = {"smpte30", "smpte25", "smpte24", "irig4", "irig5"};
             // The position in `names` plus one is the FrameType value, so the names must keep the
             // order of the enum: "smpte24" and "3" both match at i = 2 and give type 3.
             for (int i = 0; i < 5; ++i)
                 if (v == names[i] || v == std::to_string(i + 1)) {
                     c.frame.type = static_cast<FrameType>(i + 1);
                     return true;
                 }
             return false;
         }},
        {"smpte-date", "ENC",
         "SMPTE date in the user bits: dmy (day, month, year in groups 2, 3, 4, 6, 8; default) or none",
         [](Config& c, const std::string& v) {
             if (v == "dmy")
                 c.frame.smpteDate = SmpteDate::DayMonthYear;
             else if (v == "none")
                 c.frame.smpteDate = SmpteDate::None;
             else
                 return false;
             return true;
         }},
        {"irig-date", "ENC", "IRIG-B date: doy+year (default), doy (day of year only) or none",
         [](Config& c, const std::string& v) {
             if (v == "doy+year")
                 c.frame.irigDate = IrigDate::DayOfYearAndYear;
             else if (v == "doy")
                 c.frame.irigDate = IrigDate::DayOfYear;
             else if (v == "none")
                 c.frame.irigDate = IrigDate::None;
             else
                 return false;
             return true;
         }},
        {"tc-zone", "SECONDS", "the time code runs at true UTC + SECONDS",
         IntSetting(&Config::timeCodeZoneSeconds, -86400, 86400)},
        {"frame-status", "N|auto", "send N (0-255) as the frame status byte; auto: bit 7 and the type",
         [](Config& c, const std::string& v) {
             int64_t x = 0;
             // The stored -1 means no override. It can be reached only through "auto", because the
             // number range starts at 0.
             if (v == "auto")
                 c.frame.statusOverride = -1;
             else if (ParseInt(v, 0, 255, x))
                 c.frame.statusOverride = static_cast<int>(x);
             else
                 return false;
             return true;
         }},
        {"frame-valid", "", "frame status bit 7: the frame holds time code (default on)",
         SwitchSetting([](Config& c) -> bool& { return c.frame.holdsTimeCode; })},
        {"frame-complete", "", "'k' holds the last complete frame instead of the one now running (default off)",
         SwitchSetting([](Config& c) -> bool& { return c.reportCompleteFrame; })},
        {"gps", "", "SMPTE user group 1 bit 0, the GPS status (default on)",
         SwitchSetting([](Config& c) -> bool& { return c.frame.gpsLocked; })},
        {"tc-status", "N", "status field 1, the time code status (default 3, locked)",
         [](Config& c, const std::string& v) {
             int64_t x = 0;
             if (!ParseInt(v, 0, 999999, x))
                 return false;
             // Report fields count from 1 and the array from 0, so field 1 is element 0; the rows
             // for firmware and device status shift by one in the same way.
             c.status[0] = x;
             return true;
         }},
        {"status-fields", "F1,...,F18", "all 18 status report fields (any numbers, out of range too)",
         [](Config& c, const std::string& v) {
             const auto parts = Split(v, ',');
             // The count must be exact: a shorter list is refused rather than filled up with zeros
             // or old values.
             if (parts.size() != 18)
                 return false;
             std::array<int64_t, 18> f{};
             for (size_t i = 0; i < 18; ++i)
                 if (!ParseInt(parts[i], 0, 999999999, f[i]))
                     return false;
             c.status = f;
             return true;
         }},
        {"status-letter", "e|f", "letter of the status report (default e)",
         [](Config& c, const std::string& v) {
             if (v != "e" && v != "f")
                 return false;
             c.statusLetter = v[0];
             return true;
         }},
        {"firmware", "MAJ.MIN.REV", "firmware version, status fields 12 to 14 (default 2.1.0)",
         [](Config& c, const std::string& v) {
             const auto parts = Split(v, '.');
             if (parts.size() != 3)
                 return false;
             std::array<int64_t, 3> f{};
             for (size_t i = 0; i < 3; ++i)
                 if (!ParseInt(parts[i], 0, 255, f[i]))
                     return false;
             // Fields 12 to 14 are elements 11 to 13: "2.1.0" puts 2, 1 and 0 there and leaves the
             // other fields alone.
             std::copy(f.begin(), f.end(), c.status.begin() + 11);
             return true;
         }},
        {"device-status", "N", "status field 11: 0 ready (default), else not ready",
         [](Config& c, const std::string& v) { return ParseInt(v, 0, 999999, c.status[10]); }},
        {"dsr-marks", "", "mark each true second by a change of DTR, the computer's DSR (default on)",
         SwitchSetting([](Config& c) -> bool& { return c.dsrMarks; })},
        {"i-marks", "", "also send 'i' at each true second (default off)",
         SwitchSetting([](Config& c) -> bool& { return c.iMarks; })},
        {"alarm-period", "MS", "send a frame alarm 'g' every MS of true time (0: only on demand; default 0)",
         IntSetting(&Config::frameAlarmPeriodMs, 0, 3600000)},
        {"alarm-phase", "MS", "where in each period the alarm falls (default 500)",
         IntSetting(&Config::frameAlarmPhaseMs, 0, 3600000)},
        {"nmea-line-ends", "", "NMEA sentences end in CR LF, in 'h' payloads too (default on)",
         SwitchSetting([](Config& c) -> bool& { return c.nmeaLineEnds; })},
        {"position", "LAT,LON,ALT", "the position in the NMEA sentences (degrees, degrees, metres)",
         [](Config& c, const std::string& v) {
             const auto parts = Split(v, ',');
             NmeaFix f;
             // The short-circuit order matters: the number of parts is checked before any part is
             // indexed, and the ranges only after all three have parsed. Altitude has no limit
             // beyond being finite.
             if (parts.size() != 3 || !ParseDouble(parts[0], f.latitude) || !ParseDouble(parts[1], f.longitude) ||
                 !ParseDouble(parts[2], f.altitude) || std::fabs(f.latitude) > 90 || std::fabs(f.longitude) > 180)
                 return false;
             c.fix = f;
             return true;
         }},
        {"silence", "", "answer nothing ('a', 'd', 'j' go unanswered)",
         SwitchSetting([](Config& c) -> bool& { return c.misbehaviour.silent; })},
        {"delay", "MS", "answers leave MS after the request",
         [](Config& c, const std::string& v) {
             int64_t x = 0;
             if (!ParseInt(v, 0, 600000, x))
                 return false;
             c.misbehaviour.delayMs = static_cast<int>(x);
             return true;
         }},
        {"drop-every", "N", "drop every Nth answer (0: none)",
         [](Config& c, const std::string& v) {
             int64_t x = 0;
             if (!ParseInt(v, 0, 1000000, x))
                 return false;
             c.misbehaviour.dropEvery = static_cast<int>(x);
             return true;
         }},
        {"drop-prob", "P", "drop each answer with probability P (0 to 1)",
         [](Config& c, const std::string& v) {
             double p = 0;
             if (!ParseDouble(v, p) || p < 0 || p > 1)
                 return false;
             c.misbehaviour.dropProbability = p;
             return true;
         }},
        {"garbage", "N", "send N bytes outside 'a' to 'k' before each answer",
         [](Config& c, const std::string& v) {
             int64_t x = 0;
             if (!ParseInt(v, 0, 1000, x))
                 return false;
             c.misbehaviour.garbageBytes = static_cast<int>(x);
             return true;
         }},
        {"corrupt", "LETTERS|none",
         "answers of these letters carry a field out of range: b (month 13), e (field 1 = 10), k (field 2 = 300)",
         [](Config& c, const std::string& v) {
             // "none" is the one way to clear the letters, since an empty value is refused below.
             if (v == "none") {
                 c.misbehaviour.corrupt.clear();
                 return true;
             }
             // Letters can be combined in any order, so "bk" names both the time and the frame
             // answers; a single letter outside the set refuses the whole value.
             if (v.empty() || v.find_first_not_of("bekf") != std::string::npos)
                 return false;
             c.misbehaviour.corrupt = v;
             return true;
         }},
        {"seed", "N", "seed of the random choices (drop-prob, garbage)", IntSetting(&Config::seed, 0, 0xFFFFFFFFLL)},
    };
    return settings;
}

// Finds by exact, case-sensitive name, without any leading dashes; null when the table has no such
// row.
const Setting* FindSetting(const std::string& name)
{
    for (const Setting& s : Settings())
        if (name == s.name)
            return &s;
    return nullptr;
}

} // namespace

bool IsSetting(const std::string& name)
{
    return FindSetting(name) != nullptr;
}

bool IsSwitch(const std::string& name)
{
    const Setting* s = FindSetting(name);
    return s && *s->arg == '\0';
}

bool ApplySetting(Config& config, const std::string& name, const std::string& value, std::string& error)
{
    const Setting* s = FindSetting(name);
    if (!s) {
        error = "unknown setting " + name;
        return false;
    }
    // Works on a copy so that a refused value leaves `config` exactly as it was, even if the
    // parser had stored part of it.
    Config next = config;
    if (!s->apply(next, value)) {
        // A switch has no argument text of its own, so its choices are filled in: gps with "x"
        // gives: bad value for gps: "x" (expected on|off).
        error = "bad value for " + name + ": \"" + value + "\" (expected " + (*s->arg ? s->arg : "on|off") + ")";
        return false;
    }
    config = std::move(next);
    return true;
}

std::string SettingsHelp(const char* prefix)
{
    std::string out;
    for (const Setting& s : Settings()) {
        // The help text starts at column 30. "  gps [on|off]" has 14 characters and gets 16
        // spaces; a head of 30 or more would touch the text, so the text moves to a line of its
        // own with the same indent.
        std::string head = std::string("  ") + prefix + s.name + " " + (*s.arg ? s.arg : "[on|off]");
        if (head.size() < 30)
            head.resize(30, ' ');
        else
            head += "\n" + std::string(30, ' ');
        out += head + s.help + "\n";
    }
    return out;
}

std::string CommandsHelp()
{
    return "  status                      the card's state and counters (one JSON object)\n"
           "  records [AFTER]             messages received after sequence number AFTER, one JSON object each\n"
           "  marks [N]                   the last N second marks (default 10)\n"
           "  pulses [N]                  the last N DTR pulses of the computer (default 10)\n"
           "  pc-time                     the computer's last 'b' answer to the card's 'a' (null if none)\n"
           "  config                      the last 'm' and 'p' received\n"
           "  send g|a                    send a frame alarm 'g' or a time request 'a' now\n"
           "  send raw TEXT               send TEXT on the command port (escapes \\r \\n \\t \\\\ \\xHH)\n"
           "  burst COUNT GAP_MS          COUNT extra second marks, GAP_MS apart, starting now\n"
           "  help                        this list\n"
           "  quit                        stop the card and end the program\n"
           "  NAME VALUE                  change a setting; each setting also works as the option --NAME VALUE\n";
}

// On failure `bytes` may hold the part converted so far, so callers must not use it when the
// result is false.
bool Unescape(const std::string& text, std::string& bytes)
{
    bytes.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes += text[i];
            continue;
        }
        // A lone backslash at the end has nothing to escape and fails.
        if (++i >= text.size())
            return false;
        switch (text[i]) {
        case 'r':
            bytes += '\r';
            break;
        case 'n':
            bytes += '\n';
            break;
        case 't':
            bytes += '\t';
            break;
        case '\\':
            bytes += '\\';
            break;
        case 'x': {
            // Near the end of the text substr returns fewer than two characters instead of
            // throwing, and the size test then refuses the escape. Exactly two digits are taken:
            // \x414 gives the byte 0x41 followed by the character 4.
            const std::string hex = text.substr(i + 1, 2);
            if (hex.size() != 2 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return false;
            bytes += static_cast<char>(std::strtol(hex.c_str(), nullptr, 16));
            // Moves to the second digit; the loop's own increment then steps past it.
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

// ---- Commands

bool ControlSession::Execute(const std::string& rawLine, std::vector<std::string>& out)
{
    // Trailing line ends and spaces are dropped, so raw text that must end in a space has to write
    // it as \x20.
    std::string line = rawLine;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) {
        // Every error path returns true, so a bad line never ends the session; only "quit" returns
        // false.
        out.push_back("error empty command");
        return true;
    }
    line = line.substr(start);
    const size_t space = line.find(' ');
    const std::string cmd = line.substr(0, space);
    std::string arg = space == std::string::npos ? std::string() : line.substr(space + 1);
    // When there is no argument the search finds nothing and erase gets the largest size, which it
    // limits to the string's length, so the empty string is left as it is.
    arg.erase(0, arg.find_first_not_of(' '));
    // Bad or out-of-range numbers quietly give the fallback, so "marks x" behaves like "marks";
    // "records" reports an error instead.
    auto count = [&arg](size_t fallback) {
        int64_t n = 0;
        return arg.empty() || !ParseInt(arg, 0, 1000000, n) ? fallback : static_cast<size_t>(n);
    };

    if (cmd == "status") {
        out.push_back(ToJson(card_.GetStatus()));
    } else if (cmd == "records") {
        int64_t after = 0;
        if (!arg.empty() && !ParseInt(arg, 0, INT64_MAX, after)) {
            out.push_back("error records AFTER: a sequence number");
            return true;
        }
        for (const Record& r : card_.Records(static_cast<uint64_t>(after)))
            out.push_back(ToJson(r));
    } else if (cmd == "marks" || cmd == "pulses") {
        const size_t n = count(10);
        if (cmd == "marks") {
            const auto all = card_.Marks();
            // The comparison comes first because the sizes are unsigned and would wrap if n were
            // larger. With 25 marks and n = 10 the loop starts at 15 and lists them oldest first.
            for (size_t i = all.size() > n ? all.size() - n : 0; i < all.size(); ++i)
                out.push_back(ToJson(all[i]));
        } else {
            const auto all = card_.Pulses();
            for (size_t i = all.size() > n ? all.size() - n : 0; i < all.size(); ++i)
                out.push_back(ToJson(all[i]));
        }
    } else if (cmd == "pc-time") {
        const auto pc = card_.LastPcTime();
        out.push_back(pc ? ToJson(*pc) : "null");
    } else if (cmd == "config") {
        const auto tc = card_.LastTimeCodeConfig();
        // Joined by hand because both parts are already dumped JSON; passing them through the
        // library again would quote them as strings. Before any 'm' the first part is null.
        out.push_back("{\"time_code_config\":" + (tc ? ToJson(*tc) : std::string("null")) +
                      ",\"nmea\":" + ToJson(card_.Nmea()) + "}");
    } else if (cmd == "send") {
        if (arg == "g") {
            card_.SendFrameAlarm();
        } else if (arg == "a") {
            card_.SendTimeRequest();
        } else if (arg.rfind("raw ", 0) == 0) {
            std::string bytes;
            // Everything after "raw " is taken as it stands, further leading spaces included. All
            // escapes are expanded before anything is sent, so a bad one sends nothing.
            if (!Unescape(arg.substr(4), bytes)) {
                out.push_back("error send raw: bad escape");
                return true;
            }
            card_.SendRaw(bytes);
        } else {
            out.push_back("error send g|a|raw TEXT");
            return true;
        }
    } else if (cmd == "burst") {
        const auto parts = Split(arg, ' ');
        int64_t n = 0, gap = 0;
        // The split is on single spaces, so two spaces between the numbers make a third, empty
        // part and are refused. The limits also keep both values within int for the cast below.
        if (parts.size() != 2 || !ParseInt(parts[0], 1, 1000, n) || !ParseInt(parts[1], 0, 60000, gap)) {
            out.push_back("error burst COUNT GAP_MS");
            return true;
        }
        card_.Burst(static_cast<int>(n), static_cast<int>(gap));
    } else if (cmd == "help") {
        // Cut into lines because each entry of `out` is one reply line. The prefix is empty since
        // settings are typed here without dashes.
        std::istringstream in(CommandsHelp() + SettingsHelp(""));
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
    } else if (cmd == "quit") {
        // Nothing is stopped here; the caller has to act on the false result.
        out.push_back("ok");
        return false;
    } else if (IsSetting(cmd)) {
        // A bare switch name turns it on, so "gps" means "gps on". Other settings pass the empty
        // text on, and their parsers refuse it.
        std::string value = arg.empty() && IsSwitch(cmd) ? "on" : arg;
        std::string error;
        bool ok = false;
        // A snapshot used to check the value and, for offset and drift, to carry the parsed
        // number. It is not written back whole, which could undo a change made by another session
        // in the meantime.
        Config probe = card_.GetConfig();
        if (!ApplySetting(probe, cmd, value, error)) {
            out.push_back("error " + error);
            return true;
        }
        // These two go through their own setters because Configure does not edit them.
        if (cmd == "offset") {
            card_.SetTrueOffsetNs(probe.trueOffsetNs);
            ok = true;
        } else if (cmd == "drift") {
            card_.SetDriftPpm(probe.driftPpm);
            ok = true;
        } else {
            // The value is parsed again on the live configuration, so that only this setting
            // changes there; `ok` and `error` are filled from inside the edit.
            card_.Configure([&](Config& c) { ok = ApplySetting(c, cmd, value, error); });
        }
        if (!ok) {
            out.push_back("error " + error);
            return true;
        }
    } else {
        out.push_back("error unknown command " + cmd + " (try help)");
        return true;
    }
    // Reached only on success, after any data lines, so a client can read up to this line to find
    // the end of the reply.
    out.push_back("ok");
    return true;
}

} // namespace vz::card
