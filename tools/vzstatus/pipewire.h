// The service's pipe records as they travel on the wire: little-endian,
// fixed offsets, no padding beyond what the offsets below state. The
// static_asserts keep the layout from drifting with a compiler or a build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vzstatus {

// Commands of the service's pipe.
enum PipeCommand : uint32_t {
    kCmdPing = 20,        // replies two words, 1 and 2
    kCmdHistory = 21,     // TIMESET_HISTORY
    kCmdCurrentTime = 22, // VYRSYNC_IPC_CURTIME
    kCmdStatistics = 23,  // ZIDI_STATISTICS
    kCmdEcho = 24,        // header only
    kCmdRecalibrate = 25, // header only, whether carried out or refused
    kCmdSetCardTime = 26, // request data VYRSYNC_IPC_SETTIME; header-only reply
    kCmdFirmware = 27,    // three words: major, minor, revision
    kCmdLockStatus = 28,  // the card's 10-byte lock status
};

// Header of every request and reply; length counts the data after it.
struct PIPE_CONTROL {
    uint32_t command;
    uint32_t length;
};

// The service's date-time record: nine 16-bit words.
struct WCATIME {
    uint16_t year;
    uint16_t month;
    uint16_t dayOfWeek; // 0 Sunday
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t milliseconds;
    uint16_t reserved;
};

// The platform's SYSTEMTIME as it is laid out on the wire.
struct WIRE_SYSTEMTIME {
    uint16_t year;
    uint16_t month;
    uint16_t dayOfWeek;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t milliseconds;
};

constexpr unsigned kHistoryEntries = 10;

// The last ten clock settings, entry 0 the newest.
struct TIMESET_HISTORY {
    uint32_t count;
    WCATIME sourceTime[kHistoryEntries]; // the time code as received
    WCATIME setTime[kHistoryEntries];    // UTC set; milliseconds = latency after the top of second
    WIRE_SYSTEMTIME systemTimeAfter[kHistoryEntries];
};

struct ZIDI_STATISTICS {
    WIRE_SYSTEMTIME serviceStart; // UTC
    uint32_t corrections;
    uint32_t reserved1;
    uint32_t watchdogAlarms;
    uint32_t reserved2;
    uint32_t timeCodeType; // 0x8000 after a lock change
    uint8_t digits[16];
    uint8_t reserved3[16];
};

// Answer to the current-time command.
struct VYRSYNC_IPC_CURTIME {
    uint8_t state;  // 0 synchronised, 1 fault, 2 clock not yet set
    uint8_t reason; // 0 none, 1 no time code or no lock, 2 watchdog alarm, 5 not set since start
    uint8_t reserved[2];
    uint32_t secondsSinceTimeCode;
    WCATIME lastTimeCode;
    WCATIME estimatedUtc;
    WIRE_SYSTEMTIME estimatedLocal; // all zero when the conversion failed
    uint8_t reserved2[8];
};

// Request data of the set-card-time command; the card reads the first 16 bytes.
struct VYRSYNC_IPC_SETTIME {
    uint16_t year;
    uint16_t month;
    uint16_t dayOfWeek; // not used
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t milliseconds;
    uint8_t unused[12];
};

struct FIRMWARE_VERSION {
    uint32_t major;
    uint32_t minor;
    uint32_t revision;
};

// The card's status bytes 0 to 9; byte 0 is the time code status.
struct API_LAST_LOCK_STATUS {
    uint8_t bytes[10];
};

constexpr uint8_t kStateSynchronised = 0;
constexpr uint8_t kStateFault = 1;
constexpr uint8_t kStateNotSet = 2;

static_assert(sizeof(PIPE_CONTROL) == 8, "header");
static_assert(sizeof(WCATIME) == 18, "nine words");
static_assert(sizeof(WIRE_SYSTEMTIME) == 16, "eight words");
static_assert(sizeof(TIMESET_HISTORY) == 524, "history");
static_assert(offsetof(TIMESET_HISTORY, sourceTime) == 4, "history source");
static_assert(offsetof(TIMESET_HISTORY, setTime) == 184, "history set");
static_assert(offsetof(TIMESET_HISTORY, systemTimeAfter) == 364, "history system");
static_assert(sizeof(ZIDI_STATISTICS) == 68, "statistics");
static_assert(offsetof(ZIDI_STATISTICS, corrections) == 16, "statistics corrections");
static_assert(offsetof(ZIDI_STATISTICS, watchdogAlarms) == 24, "statistics alarms");
static_assert(offsetof(ZIDI_STATISTICS, timeCodeType) == 32, "statistics type");
static_assert(offsetof(ZIDI_STATISTICS, digits) == 36, "statistics digits");
static_assert(offsetof(ZIDI_STATISTICS, reserved3) == 52, "statistics reserved");
static_assert(sizeof(VYRSYNC_IPC_CURTIME) == 68, "current time");
static_assert(offsetof(VYRSYNC_IPC_CURTIME, secondsSinceTimeCode) == 4, "current seconds");
static_assert(offsetof(VYRSYNC_IPC_CURTIME, lastTimeCode) == 8, "current received");
static_assert(offsetof(VYRSYNC_IPC_CURTIME, estimatedUtc) == 26, "current estimate");
static_assert(offsetof(VYRSYNC_IPC_CURTIME, estimatedLocal) == 44, "current local");
static_assert(offsetof(VYRSYNC_IPC_CURTIME, reserved2) == 60, "current reserved");
static_assert(sizeof(VYRSYNC_IPC_SETTIME) == 28, "set time");
static_assert(offsetof(VYRSYNC_IPC_SETTIME, milliseconds) == 14, "set time ms");
static_assert(sizeof(FIRMWARE_VERSION) == 12, "firmware");
static_assert(sizeof(API_LAST_LOCK_STATUS) == 10, "lock status");

// Every number on the pipe is little-endian; records are copied as they are.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a big-endian host must swap the pipe's words");

} // namespace vzstatus
