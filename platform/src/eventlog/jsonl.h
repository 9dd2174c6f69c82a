// JSON lines for the files the layer keeps for people and tools (the event
// log, message box records): writing and reading them with nlohmann/json,
// and UTC time stamps. Internal to the layer; the readers' public face is
// vz/eventlog.h and vz/operator.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vz::json {

// JSON documents, nlohmann/json's, with members in the order they were
// set (the files keep the order they always had).
using Json = nlohmann::ordered_json;

// VALUE as JSON text on one line. Broken UTF-8 in a string becomes U+FFFD,
// so a line is always valid UTF-8; control characters are escaped.
std::string Dump(const Json& value);

// TEXT as one JSON document (surrounding blanks allowed), or a discarded
// value (is_discarded()) when it is not exactly one valid value.
Json ParseText(std::string_view text);

// The member KEY of OBJECT as a string or an integer; FALLBACK when OBJECT
// is no object, or the member is missing or of another type.
std::string String(const Json& object, const char* key, const std::string& fallback = "");
long long Integer(const Json& object, const char* key, long long fallback = 0);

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
