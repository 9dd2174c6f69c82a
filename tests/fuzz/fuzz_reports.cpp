// Fuzzes the card's report parsers with what anyone holding the card's port
// could send: the payload between '<' and '>' (at most 198 bytes, NUL-free,
// zero-filled behind as the framing hands it over). The first byte chooses
// the report. Stored values must only ever change to values that pass the
// checks.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "VyrMessages.h"
#include "VyrProcessState.h"

namespace {

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    char payload[200] = {};
    std::size_t n = 0;
    for (std::size_t i = 1; i < size && n < 198; ++i) {
        if (data[i] != 0 && data[i] != '>')
            payload[n++] = static_cast<char>(data[i]);
    }

    DWORD fields[VYR_STATUS_REPORT_FIELDS];
    ParseReportFields(payload, fields, VYR_STATUS_REPORT_FIELDS);

    g_vyrState.ports = nullptr;
    switch (data[0] % 3) {
    case 0: {
        SYSTEMTIME before = g_vyrState.cardTime;
        ParseTimeReport(payload);
        const SYSTEMTIME& t = g_vyrState.cardTime;
        if (std::memcmp(&before, &t, sizeof(t)) != 0) {
            Require(t.wMonth <= 12 && t.wDay <= 31 && t.wYear >= 1900 && t.wYear <= 2100 && t.wHour <= 24 &&
                    t.wMinute <= 60 && t.wSecond <= 60 && t.wMilliseconds <= 999 && t.wDayOfWeek == 0);
        }
        break;
    }
    case 1: {
        BYTE before[VYR_STATUS_REPORT_SIZE];
        for (int i = 0; i < VYR_STATUS_REPORT_SIZE; ++i)
            before[i] = g_vyrState.statusReport[i];
        ParseStatusReport(payload);
        bool changed = false;
        for (int i = 0; i < VYR_STATUS_REPORT_SIZE; ++i)
            changed = changed || before[i] != g_vyrState.statusReport[i];
        if (changed) {
            for (int i = 0; i <= 4; ++i)
                Require(g_vyrState.statusReport[i] <= 9);
            Require(fields[0] <= 9);
        }
        break;
    }
    default: {
        FRAME_SNAPSHOT before = g_vyrState.frameSnapshot;
        ParseFrameReport(payload);
        if (std::memcmp(&before, &g_vyrState.frameSnapshot, sizeof(before)) != 0) {
            DWORD frame[VYR_FRAME_REPORT_FIELDS];
            ParseReportFields(payload, frame, VYR_FRAME_REPORT_FIELDS);
            for (DWORD v : frame)
                Require(v <= 255);
        }
        break;
    }
    }
    return 0;
}
