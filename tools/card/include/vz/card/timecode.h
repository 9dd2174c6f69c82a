// Time code frames as the card reports them in its frame report 'k': the
// frame status byte and 13 data bytes holding the frame's bits, least
// significant bit first (byte k holds bits 8k to 8k+7).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "vz/card/clock.h"

namespace vz::card {

// The frame types of the frame status byte's low four bits.
enum class FrameType : uint8_t {
    Smpte30 = 1,
    Smpte25 = 2,
    Smpte24 = 3,
    IrigB4 = 4, // IRIG-B; the two IRIG-B types carry the same bits and
    IrigB5 = 5, // differ only in the type they report
};

// Where an SMPTE frame carries its date in the user bit groups.
enum class SmpteDate : uint8_t {
    None,         // user bits zero (apart from the GPS status bit)
    DayMonthYear, // day units in group 2, day tens in group 4 bits 0-1, month units in
                  // group 3, month tens in group 4 bit 2, year units in group 6, year tens
                  // (years since 2000) in group 8
};

// What an IRIG-B frame carries besides the time of day.
enum class IrigDate : uint8_t {
    None,             // no day of year, no year
    DayOfYear,        // day of year only
    DayOfYearAndYear, // day of year and the year in the control bits
};

struct FrameOptions {
    FrameType type = FrameType::Smpte30;
    SmpteDate smpteDate = SmpteDate::DayMonthYear;
    IrigDate irigDate = IrigDate::DayOfYearAndYear;
    bool holdsTimeCode = true; // bit 7 of the frame status byte
    bool gpsLocked = true;     // SMPTE user group 1 bit 0
    int statusOverride = -1;   // 0 to 255: sent as the frame status byte as is
};

struct FrameReport {
    uint8_t status = 0; // bit 7: holds time code; bits 0-3: FrameType
    uint8_t spare = 0;  // field 2, unused by the computer
    std::array<uint8_t, 13> data{};
};

bool IsSmpte(FrameType type);
int FramesPerSecond(FrameType type); // 1 for IRIG-B (one frame per second)

// The frame that labels the time `tc` (ns since the epoch, already in the
// time code's own zone): the frame whose period contains tc.
FrameReport EncodeFrame(int64_t tc, const FrameOptions& options);

// SMPTE frame of a given time of day, frame number and date.
FrameReport EncodeSmpte(const CivilTime& t, int frame, const FrameOptions& options);
// IRIG-B frame of a given time of day, day of year and year.
FrameReport EncodeIrigB(const CivilTime& t, const FrameOptions& options);

// "k<status,spare,d0,...,d12>"
std::string FormatFrameReport(const FrameReport& report);

// Bit helpers over a little-endian bit array (bit i of byte i/8, position i%8).
void PutBits(uint8_t* bytes, int firstBit, int width, unsigned value);
unsigned GetBits(const uint8_t* bytes, int firstBit, int width);

} // namespace vz::card
