/*
 * Packs a moment into the bit layout of an SMPTE or IRIG-B time code frame and prints the result
 * as a text message. EncodeFrame splits a nanosecond time into a civil second and a remainder,
 * then hands over to EncodeSmpte or EncodeIrigB according to the type. Both write their fields
 * through PutBits, which numbers bits from the lowest bit of byte 0 upwards. FormatFrameReport
 * turns the finished report into the k message.
 */
#include "vz/card/timecode.h"

namespace vz::card {

// Writes ones and zeros alike, so a field can be overwritten without clearing it first. Bits of
// value above width are dropped. Bit 10, for example, is bit 2 of byte 1.
void PutBits(uint8_t* bytes, int firstBit, int width, unsigned value)
{
    for (int i = 0; i < width; ++i) {
        const int bit = firstBit + i;
        const auto mask = static_cast<uint8_t>(1u << (bit % 8));
        if ((value >> i) & 1u)
            bytes[bit / 8] |= mask;
        else
            bytes[bit / 8] &= static_cast<uint8_t>(~mask);
    }
}

// Inverse of PutBits: the bit at firstBit becomes the lowest bit of the result.
unsigned GetBits(const uint8_t* bytes, int firstBit, int width)
{
    unsigned value = 0;
    for (int i = 0; i < width; ++i) {
        const int bit = firstBit + i;
        value |= static_cast<unsigned>((bytes[bit / 8] >> (bit % 8)) & 1u) << i;
    }
    return value;
}

bool IsSmpte(FrameType type)
{
    return type == FrameType::Smpte30 || type == FrameType::Smpte25 || type == FrameType::Smpte24;
}

int FramesPerSecond(FrameType type)
{
    switch (type) {
    case FrameType::Smpte30:
        return 30;
    case FrameType::Smpte25:
        return 25;
    case FrameType::Smpte24:
        return 24;
    // Types outside SMPTE count as one frame per second, so the result can always serve as a
    // divisor.
    default:
        return 1;
    }
}

namespace {

uint8_t StatusByte(const FrameOptions& options)
{
    // A negative override means none is set; zero is a valid forced status.
    if (options.statusOverride >= 0)
        return static_cast<uint8_t>(options.statusOverride);
    return static_cast<uint8_t>((options.holdsTimeCode ? 0x80 : 0) | (static_cast<uint8_t>(options.type) & 0x0F));
}

// The date fields hold years 2000 to 2159; a time code carries only the
// last two digits of other years.
unsigned YearsSince2000(int year)
{
    if (year >= 2000 && year <= 2159)
        return static_cast<unsigned>(year - 2000);
    // Adding 100 before the second remainder keeps negative years in 0 to 99: -5 gives 95.
    return static_cast<unsigned>(((year % 100) + 100) % 100);
}

// A value below 100 in binary coded decimal: the units in the four bits at
// UNITS, the tens in TENSWIDTH bits at TENS.
void PutBcd(uint8_t* d, int units, int tens, int tensWidth, int value)
{
    PutBits(d, units, 4, static_cast<unsigned>(value % 10));
    PutBits(d, tens, tensWidth, static_cast<unsigned>(value / 10));
}

} // namespace

FrameReport EncodeSmpte(const CivilTime& t, int frame, const FrameOptions& options)
{
    FrameReport r;
    r.status = StatusByte(options);
    uint8_t* d = r.data.data();
    // Time address of the 80-bit linear time code frame.
    PutBcd(d, 0, 8, 2, frame);
    PutBcd(d, 16, 24, 3, t.second);
    PutBcd(d, 32, 40, 3, t.minute);
    PutBcd(d, 48, 56, 2, t.hour);
    // User bit group g (1 to 8) sits in the high nibble of byte g-1.
    auto group = [d](int g, unsigned value) { PutBits(d, 8 * (g - 1) + 4, 4, value); };
    unsigned g1 = options.gpsLocked ? 1u : 0u;
    group(1, g1);
    if (options.smpteDate == SmpteDate::DayMonthYear) {
        const unsigned years = YearsSince2000(t.year);
        group(2, static_cast<unsigned>(t.day % 10));
        group(3, static_cast<unsigned>(t.month % 10));
        // Group 4 shares the tens: day in its low two bits, month in the third. 25 December gives
        // 2 | 1 << 2 = 6.
        group(4, static_cast<unsigned>((t.day / 10) & 3) | static_cast<unsigned>((t.month / 10) & 1) << 2);
        group(6, years % 10);
        group(8, years / 10);
    }
    // Sync word, bits 64 to 79.
    PutBits(d, 64, 16, 0xBFFC);
    return r;
}

FrameReport EncodeIrigB(const CivilTime& t, const FrameOptions& options)
{
    FrameReport r;
    r.status = StatusByte(options);
    uint8_t* d = r.data.data();
    PutBcd(d, 1, 6, 3, t.second);
    PutBcd(d, 10, 15, 3, t.minute);
    PutBcd(d, 20, 25, 2, t.hour);
    if (options.irigDate != IrigDate::None) {
        const auto doy = static_cast<unsigned>(t.dayOfYear);
        PutBits(d, 30, 4, doy % 10);
        PutBits(d, 35, 4, doy / 10 % 10);
        PutBits(d, 40, 2, doy / 100);
    }
    if (options.irigDate == IrigDate::DayOfYearAndYear) {
        const unsigned years = YearsSince2000(t.year);
        PutBits(d, 52, 4, years % 10);
        // Tens of years reach 15, so the fourth bit goes to bit 60: 2159 gives 15, split into 7
        // here and 1 there.
        PutBits(d, 49, 3, years / 10 & 7);
        PutBits(d, 60, 1, years / 10 >> 3);
    }
    // Straight binary seconds of the day, bits 80 to 88 and 90 to 97.
    const auto sbs = static_cast<unsigned>(t.hour * 3600 + t.minute * 60 + t.second);
    // 23:59:59 is 86399, sent as 383 in the low nine bits and 168 in the upper eight.
    PutBits(d, 80, 9, sbs & 0x1FF);
    PutBits(d, 90, 8, sbs >> 9);
    return r;
}

FrameReport EncodeFrame(int64_t tc, const FrameOptions& options)
{
    // Rounding down, not towards zero, keeps the remainder non-negative for times before the
    // epoch, so the frame number lies in 0 to fps - 1. Half a second at 25 frames gives 12.
    const int64_t second = FloorDiv(tc, kNsPerSecond);
    const CivilTime t = ToCivil(second * kNsPerSecond);
    if (!IsSmpte(options.type))
        return EncodeIrigB(t, options);
    const int fps = FramesPerSecond(options.type);
    const int64_t within = tc - second * kNsPerSecond;
    const int frame = static_cast<int>(within * fps / kNsPerSecond);
    return EncodeSmpte(t, frame, options);
}

std::string FormatFrameReport(const FrameReport& report)
{
    // std::to_string promotes the bytes to int, so they appear as decimal numbers, not characters.
    std::string s = "k<" + std::to_string(report.status) + "," + std::to_string(report.spare);
    for (uint8_t b : report.data)
        s += "," + std::to_string(b);
    s += ">";
    return s;
}

} // namespace vz::card
