// The card's line command interface: settings by name (shared by the
// program's options and its control commands), commands, and JSON output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vz/card/simcard.h"

namespace vz::card {

std::string JsonString(std::string_view text);
std::string ToJson(const Record& record);
std::string ToJson(const Status& status);
std::string ToJson(const Mark& mark);
std::string ToJson(const DtrPulse& pulse);
std::string ToJson(const PcTime& pc);
std::string ToJson(const NmeaOutput& nmea);
std::string ToJson(const TimeCodeConfig& config);

// Applies the setting `name` (without "--") to `config`. Switches take
// "on"/"off" (also 1/0, true/false). False with `error` set when the name or
// the value is not understood.
bool ApplySetting(Config& config, const std::string& name, const std::string& value, std::string& error);
bool IsSetting(const std::string& name);
bool IsSwitch(const std::string& name);
// One line per setting: "  name VALUE   what it does".
std::string SettingsHelp(const char* prefix);
std::string CommandsHelp();

// One client's conversation with a running card.
class ControlSession {
public:
    explicit ControlSession(SimCard& card) : card_(card) {}
    // Runs one command line. The reply lines go to `out`; the last one is
    // "ok" (maybe followed by a value) or "error <why>". False after "quit".
    bool Execute(const std::string& line, std::vector<std::string>& out);

private:
    SimCard& card_;
};

// Expands C-style escapes (\r \n \t \\ \xHH) of a "send raw" text.
bool Unescape(const std::string& text, std::string& bytes);

} // namespace vz::card
