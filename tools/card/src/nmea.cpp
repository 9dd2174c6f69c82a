/*
 * Builds the NMEA 0183 sentences the simulated receiver sends. BuildNmeaSentences formats a body
 * for each requested code from the time, the position and a fixed satellite table, and
 * NmeaSentence frames it with the dollar sign, checksum and optional line end. Speed, course and
 * accuracy are constants, so the receiver appears to stand still.
 */
#include "vz/card/nmea.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vz::card {

const char* NmeaCodeName(int code)
{
    static const char* const names[] = {"", "ZDA", "GGA", "GLL", "VTG", "GSA", "GSV", "GST", "RMC"};
    // Index 0 is only a filler so that codes index the table directly; anything outside 1 to 8
    // gives an empty string, not null.
    return code >= 1 && code <= 8 ? names[code] : "";
}

// XOR of all characters between the dollar sign and the asterisk, as two capital hex digits: "AB"
// gives 0x41 ^ 0x42 = "03". Pass the body without either delimiter.
std::string NmeaChecksum(std::string_view body)
{
    unsigned sum = 0;
    for (char c : body)
        sum ^= static_cast<unsigned char>(c);
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", sum & 0xFF);
    return hex;
}

std::string NmeaSentence(std::string_view body, bool lineEnd)
{
    std::string s = "$";
    s += body;
    s += "*";
    s += NmeaChecksum(body);
    if (lineEnd)
        s += "\r\n";
    return s;
}

namespace {

// ddmm.mmmm,N / dddmm.mmmm,E
std::string Coordinate(double degrees, bool latitude)
{
    // The letter carries the sign, so the number is printed from the absolute value: 47.5 becomes
    // 4730.0000,N and longitude -8.25 becomes 00815.0000,W.
    const char hemisphere = latitude ? (degrees < 0 ? 'S' : 'N') : (degrees < 0 ? 'W' : 'E');
    const double a = std::fabs(degrees);
    int whole = static_cast<int>(a);
    double minutes = (a - whole) * 60.0;
    // The carry goes into the degrees: 11.9999999 has 59.999994 minutes and prints as 1200.0000.
    if (minutes >= 59.99995) { // would print as 60.0000
        minutes = 0;
        ++whole;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, latitude ? "%02d%07.4f,%c" : "%03d%07.4f,%c", whole, minutes, hemisphere);
    return buf;
}

// The members stand in the order in which a GSV sentence prints them.
struct Satellite {
    int prn, elevation, azimuth, snr;
};
constexpr Satellite kSatellites[] = {{4, 45, 120, 42}, {5, 30, 60, 40},   {9, 62, 287, 45},  {12, 17, 308, 38},
                                     {24, 71, 31, 47}, {25, 12, 205, 36}, {29, 38, 164, 43}, {31, 22, 95, 39}};
constexpr int kSatelliteCount = sizeof kSatellites / sizeof kSatellites[0];

} // namespace

std::vector<std::string> BuildNmeaSentences(const std::vector<int>& codes, const CivilTime& utc, const NmeaFix& fix,
                                            bool lineEnd)
{
    char time[16];
    // The hundredths are fixed at 00; the milliseconds of the given time are ignored.
    std::snprintf(time, sizeof time, "%02d%02d%02d.00", utc.hour, utc.minute, utc.second);
    const std::string lat = Coordinate(fix.latitude, true);
    const std::string lon = Coordinate(fix.longitude, false);
    char buf[160];
    std::vector<std::string> out;
    // Walking the codes in numeric order fixes the output order and sends a code listed twice only
    // once. It needs the constants from kNmeaZda to kNmeaRmc to be consecutive.
    for (int code = kNmeaZda; code <= kNmeaRmc; ++code) {
        if (std::find(codes.begin(), codes.end(), code) == codes.end())
            continue;
        switch (code) {
        case kNmeaZda:
            std::snprintf(buf, sizeof buf, "GPZDA,%s,%02d,%02d,%04d,00,00", time, utc.day, utc.month, utc.year);
            out.push_back(NmeaSentence(buf, lineEnd));
            break;
        case kNmeaGga:
            // The satellite count comes from the table, so GGA stays in step with GSA and GSV when
            // the table changes.
            std::snprintf(buf, sizeof buf, "GPGGA,%s,%s,%s,1,%02d,0.9,%.1f,M,46.9,M,,", time, lat.c_str(), lon.c_str(),
                          kSatelliteCount, fix.altitude);
            out.push_back(NmeaSentence(buf, lineEnd));
            break;
        case kNmeaGll:
            std::snprintf(buf, sizeof buf, "GPGLL,%s,%s,%s,A,A", lat.c_str(), lon.c_str(), time);
            out.push_back(NmeaSentence(buf, lineEnd));
            break;
        case kNmeaVtg:
            out.push_back(NmeaSentence("GPVTG,0.0,T,,M,0.0,N,0.0,K,A", lineEnd));
            break;
        case kNmeaGsa: {
            std::string body = "GPGSA,A,3";
            // GSA has twelve satellite slots; unused ones stay empty but keep their commas, here
            // the last four.
            for (int i = 0; i < 12; ++i) {
                body += ",";
                if (i < kSatelliteCount) {
                    std::snprintf(buf, sizeof buf, "%02d", kSatellites[i].prn);
                    body += buf;
                }
            }
            body += ",1.8,0.9,1.5";
            out.push_back(NmeaSentence(body, lineEnd));
            break;
        }
        case kNmeaGsv: {
            // Rounds up to four satellites per sentence: 8 give (8 + 3) / 4 = 2, and 9 would give
            // 3.
            const int total = (kSatelliteCount + 3) / 4;
            for (int m = 0; m < total; ++m) {
                std::snprintf(buf, sizeof buf, "GPGSV,%d,%d,%02d", total, m + 1, kSatelliteCount);
                std::string body = buf;
                // The minimum stops the last sentence at the end of the table when it holds fewer
                // than four satellites.
                for (int i = m * 4; i < std::min(kSatelliteCount, m * 4 + 4); ++i) {
                    const Satellite& s = kSatellites[i];
                    std::snprintf(buf, sizeof buf, ",%02d,%02d,%03d,%02d", s.prn, s.elevation, s.azimuth, s.snr);
                    body += buf;
                }
                out.push_back(NmeaSentence(body, lineEnd));
            }
            break;
        }
        case kNmeaGst:
            std::snprintf(buf, sizeof buf, "GPGST,%s,1.2,0.8,0.6,35.0,0.7,0.6,1.1", time);
            out.push_back(NmeaSentence(buf, lineEnd));
            break;
        case kNmeaRmc:
            // RMC carries a two-digit year, unlike ZDA above, so 2024 prints as 24.
            std::snprintf(buf, sizeof buf, "GPRMC,%s,A,%s,%s,0.0,0.0,%02d%02d%02d,2.5,E,A", time, lat.c_str(),
                          lon.c_str(), utc.day, utc.month, utc.year % 100);
            out.push_back(NmeaSentence(buf, lineEnd));
            break;
        default:
            break;
        }
    }
    return out;
}

} // namespace vz::card
