// The computer's reading of a frame report, transcribed on its own from the
// decoding rules (frame bytes F0 to F7, then the time record), so that the
// card's encoder is checked against the reader and not against itself.
#pragma once

#include <array>
#include <cstdint>

namespace cardtest {

// The defaults are also the answer for an unknown type: not valid, result 1, GPS status unchanged.
struct DecodedFrame {
    uint32_t timeCodeType = 0;
    // Two entries for each byte, low nibble first: 0x19 gives 9, 1.
    std::array<uint8_t, 16> digits{};
    uint16_t hours = 0, minutes = 0, seconds = 0, milliseconds = 0, month = 0, day = 0, year = 0;
    uint8_t valid = 0;
    int result = 1;     // 0 valid, 1 otherwise
    int gpsStatus = -1; // -1: left unchanged (IRIG-B, unknown type)
};

// The low nibble of S is the frame type and bit 7 says that the frame holds time code. D must have
// 8 readable bytes for types 1 to 3 and 10 for types 4 and 5.
inline DecodedFrame ReferenceDecode(uint8_t S, const uint8_t* D)
{
    const unsigned T = S & 0x0F;
    unsigned F[8] = {};
    if ((S & 0x80) && T >= 1 && T <= 3) {
        for (int k = 0; k < 4; ++k) {
            // Low nibbles carry the time and high nibbles the date. Bytes 0x19, 0x02 give F[0] =
            // 0x29, which is frame 29, and F[4] = 0x01.
            F[k] = (D[2 * k + 1] & 0x0Fu) * 16 + (D[2 * k] & 0x0Fu);
            F[4 + k] = (D[2 * k + 1] & 0xF0u) + D[2 * k] / 16u;
        }
    } else if ((S & 0x80) && (T == 4 || T == 5)) {
        // b(i..j): frame bits i to j, bit i least significant; bit j of Dk
        // is frame bit 8k + j.
        auto b = [D](int i, int j) {
            unsigned v = 0;
            // Going from the highest bit down leaves bit i least significant, also across a byte
            // boundary: b(6, 8) takes bits 6 and 7 of D0 and bit 0 of D1.
            for (int k = j; k >= i; --k)
                v = v * 2 + ((D[k / 8] >> (k % 8)) & 1u);
            return v;
        };
        F[0] = b(6, 8) * 16 + b(1, 4);
        F[1] = b(15, 17) * 16 + b(10, 13);
        F[2] = b(25, 26) * 16 + b(20, 23);
        // N is the day of the year from three decimal digits. Day 327 is then split into F[3] =
        // 0x27 and a low nibble of 3 in F[4].
        const unsigned N = (b(40, 41) * 10 + b(35, 38)) * 10 + b(30, 33);
        F[3] = (N % 100 / 10) * 16 + N % 10;
        F[4] = b(52, 55) * 16 + N / 100;
        F[5] = b(60, 63) * 16 + b(48, 51);
        F[6] = b(68, 71) * 16 + b(56, 59);
        F[7] = b(76, 79) * 16 + b(64, 67);
    }
    for (unsigned& f : F)
        f &= 0xFF;

    DecodedFrame r;
    bool smpte = false;
    if (T >= 1 && T <= 3) {
        smpte = true;
        r.timeCodeType = 1;
        // The masks drop the flag bits that share a nibble with a tens digit. The digits come from
        // D and not from F, so they are filled even when bit 7 is clear and the time reads zero.
        const uint8_t masks[8] = {15, 3, 15, 7, 15, 7, 15, 3};
        for (int k = 0; k < 8; ++k) {
            r.digits[2 * k] = static_cast<uint8_t>(D[k] & 15 & masks[k]);
            r.digits[2 * k + 1] = static_cast<uint8_t>(D[k] / 16);
        }
        const unsigned frames = (F[0] / 16 & 3) * 10 + (F[0] & 15);
        r.seconds = static_cast<uint16_t>((F[1] / 16 & 7) * 10 + (F[1] & 15));
        r.minutes = static_cast<uint16_t>((F[2] / 16 & 7) * 10 + (F[2] & 15));
        r.hours = static_cast<uint16_t>((F[3] / 16 & 3) * 10 + (F[3] & 15));
        const unsigned rate = T == 1 ? 30 : T == 2 ? 25 : 24;
        // Frame 29 gives 966 ms at 30 frames a second, but 1160 ms at 25, which the range check
        // below rejects.
        r.milliseconds = static_cast<uint16_t>(frames * 1000 / rate);
        // g[1] to g[8] are the high nibbles of D[0] to D[7]; index 0 is unused.
        const unsigned g[9] = {0,         F[4] & 15, F[4] >> 4, F[5] & 15, F[5] >> 4,
                               F[6] & 15, F[6] >> 4, F[7] & 15, F[7] >> 4};
        // g[4] is shared: bits 0 and 1 are the tens of the day, bit 2 the tens of the month. With
        // g[4] = 3, g[2] = 0 and g[3] = 3 the date is 30 March.
        r.day = static_cast<uint16_t>((g[4] & 3) * 10 + g[2]);
        r.month = static_cast<uint16_t>((g[4] / 4 & 1) * 10 + g[3]);
        // g[8] counts decades from 2000 and may reach 15, so the years run up to 2159.
        r.year = static_cast<uint16_t>((200 + g[8]) * 10 + g[6]);
        r.gpsStatus = static_cast<int>(g[1] & 1);
    } else if (T == 4 || T == 5) {
        r.timeCodeType = T == 5 ? 2 : 3;
        for (int k = 0; k < 8; ++k) {
            r.digits[2 * k] = static_cast<uint8_t>(F[k] & 15);
            r.digits[2 * k + 1] = static_cast<uint8_t>(F[k] / 16);
        }
        r.seconds = static_cast<uint16_t>((F[0] / 16) * 10 + (F[0] & 15));
        r.minutes = static_cast<uint16_t>((F[1] / 16) * 10 + (F[1] & 15));
        r.hours = static_cast<uint16_t>((F[2] / 16) * 10 + (F[2] & 15));
        r.milliseconds = 0;
        // Halving drops frame bit 48; bits 49 to 51 count 1, 2 and 4 decades and bit 60 counts 8.
        // Bit 50 with bit 54 gives 2024.
        const unsigned Y = (F[5] / 16 & 1) * 8 + (F[5] & 15) / 2;
        r.year = static_cast<uint16_t>((200 + Y) * 10 + F[4] / 16);
        const unsigned n = (F[4] & 15) * 100 + (F[3] / 16) * 10 + (F[3] & 15);
        static const unsigned common[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
        static const unsigned leap[13] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366};
        // Gregorian: 2000 is a leap year, 2100 is not.
        const bool isLeap = r.year % 4 == 0 && (r.year % 100 != 0 || r.year % 400 == 0);
        const unsigned* cum = isLeap ? leap : common;
        // Day 366 of a common year is kept as the day with month 0, so the check below finds it
        // invalid.
        if (n > cum[12]) {
            r.day = static_cast<uint16_t>(n);
        } else {
            // The first month whose running total reaches n is the one: day 60 is 29 February in a
            // leap year and 1 March otherwise. Day 0 stops at January with day 0, which is
            // invalid.
            for (unsigned m = 1; m <= 12; ++m)
                if (cum[m] >= n) {
                    r.month = static_cast<uint16_t>(m);
                    r.day = static_cast<uint16_t>(n - cum[m - 1]);
                    break;
                }
        }
    } else {
        return r; // nothing written
    }
    r.valid = 1;
    // Years after 2100 fail here. An hour, minute or second of 60 still passes.
    if (r.month < 1 || r.month > 12 || r.day < 1 || r.day > 31 || static_cast<unsigned>(r.year - 1900) > 200 ||
        r.hours > 60 || r.minutes > 60 || r.seconds > 60 || (smpte && r.milliseconds > 999))
        r.valid = 0;
    r.result = r.valid ? 0 : 1;
    return r;
}

} // namespace cardtest
