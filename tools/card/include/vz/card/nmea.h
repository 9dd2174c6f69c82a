// NMEA 0183 sentences of the card's GPS-style output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vz/card/clock.h"

namespace vz::card {

// Sentence codes of the NMEA output configuration message 'p'.
enum NmeaCode : int {
    kNmeaZda = 1,
    kNmeaGga = 2,
    kNmeaGll = 3,
    kNmeaVtg = 4,
    kNmeaGsa = 5,
    kNmeaGsv = 6,
    kNmeaGst = 7,
    kNmeaRmc = 8,
};

const char* NmeaCodeName(int code); // "ZDA" ... or "" for an unknown code

// The fixed position the card reports.
struct NmeaFix {
    double latitude = 48.1173;  // degrees, north positive
    double longitude = 11.5167; // degrees, east positive
    double altitude = 545.4;    // metres above mean sea level
};

// Two upper-case hex digits: the XOR of every character of `body` (the text
// between '$' and '*').
std::string NmeaChecksum(std::string_view body);
// "$" body "*" checksum, then CR LF when `lineEnd` is set.
std::string NmeaSentence(std::string_view body, bool lineEnd = true);

// The sentences of one second for the selected codes, in code order (each
// code once; GSV gives several sentences). `utc` is the second they report.
std::vector<std::string> BuildNmeaSentences(const std::vector<int>& codes, const CivilTime& utc, const NmeaFix& fix,
                                            bool lineEnd = true);

} // namespace vz::card
