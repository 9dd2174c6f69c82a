// JSON lines for the files the layer keeps for people and tools (the event
// log, message box records): quoting, a small reader for what we write, and
// UTC time stamps. Internal to the layer; the readers' public face is
// vz/eventlog.h and vz/operator.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vz::json {

// TEXT (UTF-8) as a JSON string with its quotes. Broken UTF-8 becomes U+FFFD,
// so a line is always valid UTF-8; control characters are escaped.
std::string Quote(std::string_view text);

// One parsed JSON value. Numbers keep their text as well, so that 64-bit
// integers come back exactly.
struct Value {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string text; // a string's contents, or a number's spelling
    std::vector<Value> items;       // an array's items, or an object's member values
    std::vector<std::string> names; // an object's member names, one per item

    // The member named KEY of an object, or null.
    const Value* Get(std::string_view key) const;
    // Convenience accessors with a fallback for a missing or mistyped member.
    std::string String(std::string_view key, const std::string& fallback = "") const;
    long long Integer(std::string_view key, long long fallback = 0) const;
};

// Parses one JSON document (surrounding blanks allowed); false when TEXT is
// not exactly one valid value.
bool Parse(std::string_view text, Value& out);

// UTC time stamps: milliseconds since 1970-01-01, as ISO 8601 with
// milliseconds and "Z" ("2026-12-14T19:27:15.123Z").
std::int64_t NowMs(); // the system time, as GetSystemTimeAsFileTime gives it
std::string FormatTime(std::int64_t ms);
// Accepts "YYYY-MM-DDTHH:MM[:SS[.fff]]" with "Z", "+hh:mm" or nothing (UTC);
// a blank may stand for the "T".
bool ParseTime(std::string_view text, std::int64_t& ms);

// Appends LINE (its newline included) to PATH with one write on an O_APPEND
// descriptor, so that lines of several processes never tear; the folder is
// made on demand. Returns a Win32 error code.
unsigned long AppendLine(const std::string& path, const std::string& line, unsigned mode = 0644);

} // namespace vz::json
