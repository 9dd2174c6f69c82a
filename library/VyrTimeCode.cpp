// Time code decoding: the frame bytes of a frame report and the time record
// read from them, for SMPTE and IRIG-B.
#include "VyrLink.h"

namespace {

enum : unsigned { FRAME_HOLDS_TIME_CODE = 0x80u };

bool IsSmpteType(unsigned uType) { return uType >= 1 && uType <= 3; }
bool IsIrigType(unsigned uType) { return uType == 4 || uType == 5; }

// Frame bits FIRST to LAST of an IRIG-B frame as a number, FIRST least
// significant (bit j of data byte k is frame bit 8k + j).
unsigned FrameBits(const BYTE* pData, int nFirst, int nLast)
{
    unsigned uValue = 0;
    for (int nBit = nLast; nBit >= nFirst; --nBit)
        uValue = (uValue << 1) | ((pData[nBit / 8] >> (nBit % 8)) & 1u);
    return uValue;
}

// The Gregorian calendar: the decoded years run from 2000 to 2159, and 2100
// is a common year.
bool IsLeapYear(unsigned uYear) { return uYear % 4 == 0 && (uYear % 100 != 0 || uYear % 400 == 0); }

const WORD kDaysBeforeMonth[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

WORD Bcd(unsigned uByte, unsigned uTensMask) { return static_cast<WORD>((uByte >> 4 & uTensMask) * 10 + (uByte & 15)); }

} // namespace

void FormFrameBytes(const FRAME_SNAPSHOT& snapshot, BYTE abFrame[8])
{
    const unsigned uType = snapshot.frameStatus & 0x0Fu;
    const BYTE* d = snapshot.data;
    for (int k = 0; k < 8; ++k)
        abFrame[k] = 0;
    if (!(snapshot.frameStatus & FRAME_HOLDS_TIME_CODE))
        return;
    if (IsSmpteType(uType)) {
        // Each data byte holds a time digit low and a user bit group high.
        for (int k = 0; k < 4; ++k) {
            abFrame[k] = static_cast<BYTE>((d[2 * k + 1] & 0x0F) << 4 | (d[2 * k] & 0x0F));
            abFrame[4 + k] = static_cast<BYTE>((d[2 * k + 1] & 0xF0) | d[2 * k] >> 4);
        }
    } else if (IsIrigType(uType)) {
        // The day of year is summed in binary, so a digit above 9 carries.
        const unsigned uDay =
            (FrameBits(d, 40, 41) * 10 + FrameBits(d, 35, 38)) * 10 + FrameBits(d, 30, 33);
        abFrame[0] = static_cast<BYTE>(FrameBits(d, 6, 8) << 4 | FrameBits(d, 1, 4));
        abFrame[1] = static_cast<BYTE>(FrameBits(d, 15, 17) << 4 | FrameBits(d, 10, 13));
        abFrame[2] = static_cast<BYTE>(FrameBits(d, 25, 26) << 4 | FrameBits(d, 20, 23));
        abFrame[3] = static_cast<BYTE>((uDay % 100 / 10) << 4 | uDay % 10);
        abFrame[4] = static_cast<BYTE>(FrameBits(d, 52, 55) << 4 | uDay / 100);
        abFrame[5] = static_cast<BYTE>(FrameBits(d, 60, 63) << 4 | FrameBits(d, 48, 51));
        abFrame[6] = static_cast<BYTE>(FrameBits(d, 68, 71) << 4 | FrameBits(d, 56, 59));
        abFrame[7] = static_cast<BYTE>(FrameBits(d, 76, 79) << 4 | FrameBits(d, 64, 67));
    }
}

DWORD DecodeTimeFrame(BYTE bFrameStatus, const BYTE abFrame[8], LONGLONG llReferenceCount,
                      _VYR_TIME_REV_A* pRecord)
{
    const unsigned uType = bFrameStatus & 0x0Fu;
    _VYR_TIME_REV_A& r = *pRecord;
    const bool bSmpte = IsSmpteType(uType);
    if (bSmpte) {
        r.timeCodeType = 1;
        // The frame's nibbles in transmission order, low first, with the
        // flag bits masked off the tens digits.
        static const BYTE kLowMask[8] = {15, 3, 15, 7, 15, 7, 15, 3};
        for (int k = 0; k < 4; ++k) {
            r.digits[4 * k] = static_cast<BYTE>(abFrame[k] & kLowMask[2 * k]);
            r.digits[4 * k + 1] = static_cast<BYTE>(abFrame[4 + k] & 15);
            r.digits[4 * k + 2] = static_cast<BYTE>(abFrame[k] >> 4 & kLowMask[2 * k + 1]);
            r.digits[4 * k + 3] = static_cast<BYTE>(abFrame[4 + k] >> 4);
        }
        const unsigned uFrames = Bcd(abFrame[0], 3);
        r.seconds = Bcd(abFrame[1], 7);
        r.minutes = Bcd(abFrame[2], 7);
        r.hours = Bcd(abFrame[3], 3);
        const unsigned uRate = uType == 1 ? 30 : uType == 2 ? 25 : 24;
        r.milliseconds = static_cast<WORD>(uFrames * 1000 / uRate);
        // User bit groups 1 to 8, as nibbles of F4 to F7, low first.
        unsigned g[9];
        for (int k = 0; k < 4; ++k) {
            g[2 * k + 1] = abFrame[4 + k] & 15u;
            g[2 * k + 2] = abFrame[4 + k] >> 4u;
        }
        r.day = static_cast<WORD>((g[4] & 3) * 10 + g[2]);
        r.month = static_cast<WORD>((g[4] >> 2 & 1) * 10 + g[3]);
        r.year = static_cast<WORD>((200 + g[8]) * 10 + g[6]);
        // Read by other threads through VYR_ApiGetTimeCodeGpsStatus, and
        // decodes may run on several threads at once.
        InterlockedExchange(reinterpret_cast<LONG volatile*>(&g_vyrState.gpsStatus), static_cast<LONG>(g[1] & 1));
    } else if (IsIrigType(uType)) {
        r.timeCodeType = uType == 5 ? 2 : 3;
        for (int k = 0; k < 8; ++k) {
            r.digits[2 * k] = static_cast<BYTE>(abFrame[k] & 15);
            r.digits[2 * k + 1] = static_cast<BYTE>(abFrame[k] >> 4);
        }
        r.seconds = Bcd(abFrame[0], 15);
        r.minutes = Bcd(abFrame[1], 15);
        r.hours = Bcd(abFrame[2], 15);
        r.milliseconds = 0;
        // Year tens in frame bits 49 to 51 and 60, units in 52 to 55.
        const unsigned uTens = (abFrame[5] >> 4 & 1) * 8 + (abFrame[5] & 15) / 2;
        r.year = static_cast<WORD>((200 + uTens) * 10 + (abFrame[4] >> 4));
        const unsigned uDayOfYear = (abFrame[4] & 15u) * 100 + (abFrame[3] >> 4) * 10 + (abFrame[3] & 15u);
        const WORD* pBefore = kDaysBeforeMonth[IsLeapYear(r.year) ? 1 : 0];
        if (uDayOfYear > pBefore[12]) {
            // Past the year's end: the month stays as it was and the day
            // fails the check below.
            r.day = static_cast<WORD>(uDayOfYear);
        } else {
            unsigned uMonth = 1;
            while (pBefore[uMonth] < uDayOfYear)
                ++uMonth;
            r.month = static_cast<WORD>(uMonth);
            r.day = static_cast<WORD>(uDayOfYear - pBefore[uMonth - 1]);
        }
    } else {
        return 1;
    }
    r.referenceCount = llReferenceCount;

    // The bound of hours, minutes and seconds alike is 60.
    const bool bInvalid = r.month < 1 || r.month > 12 || r.day < 1 || r.day > 31 ||
                          static_cast<unsigned>(r.year - 1900) > 200 || r.hours > 60 || r.minutes > 60 ||
                          r.seconds > 60 || (bSmpte && r.milliseconds > 999);
    r.valid = bInvalid ? 0 : 1;
    return r.valid ? 0 : 1;
}
