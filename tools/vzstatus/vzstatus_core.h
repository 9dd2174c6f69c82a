// vzstatus's work apart from its process: talking to the service's pipe and
// turning its records into text or JSON. The program adds the output and
// the --watch loop; tests drive this directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pipewire.h"
#include "vyr_platform.h"

namespace vzstatus {

constexpr int kExitOk = 0;
// The service cannot be asked, its reply is malformed, or (status) the
// clock is not synchronised.
constexpr int kExitProblem = 1;
constexpr int kExitUsage = 2;

constexpr DWORD kDefaultTimeoutMs = 5000;

enum class Failure { None, NotRunning, Busy, AccessDenied, Closed, NoAnswer, Malformed, Other };

struct PipeError {
    Failure kind = Failure::None;
    DWORD code = 0; // the platform's error code, when one caused it
    std::string detail;
};

// One connection to the service's pipe, in message read mode.
class PipeClient {
public:
    PipeClient() = default;
    ~PipeClient();
    PipeClient(const PipeClient&) = delete;
    PipeClient& operator=(const PipeClient&) = delete;

    // Opens \\.\pipe\NAME; while every instance is busy, waits up to
    // TIMEOUTMS for one. Each later transfer is given as long again.
    bool Connect(const std::string& name, DWORD timeoutMs);
    // Sends COMMAND with DATA (a data message after the header when LEN is
    // nonzero) and reads the reply; REPLY gets the data after the reply's
    // header, which must name COMMAND and announce exactly what follows.
    bool Transact(uint32_t command, const void* data, uint32_t len, std::vector<uint8_t>& reply);
    const PipeError& Error() const { return error_; }

private:
    bool Fail(Failure kind, DWORD code, std::string detail);
    // One overlapped transfer, ended after timeoutMs_ so that a service that
    // accepted but does not answer cannot hold the tool.
    bool Transfer(bool write, void* buffer, DWORD size, DWORD& done, DWORD& error);
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE event_ = nullptr;
    DWORD timeoutMs_ = kDefaultTimeoutMs;
    // The pipe is read as bytes: a handle with no right to change its mode.
    bool byteMode_ = false;
    PipeError error_;
};

// A sentence for a person about ERROR on the pipe NAME.
std::string DescribeError(const PipeError& error, const std::string& name);

struct Options {
    std::string pipe = "VYRSYNC_PIPE";
    DWORD timeoutMs = kDefaultTimeoutMs;
    bool json = false;
    bool watch = false;
    std::string command = "status";
    std::string output;            // metrics: the file to replace, else standard output
    std::vector<std::string> args; // the command's own arguments
};

// Reads the arguments after the program's name. Returns -1 to go on, or the
// exit code to end with (0 after help, kExitUsage), with the text for
// standard output or standard error in OUT and ERR.
int ParseArgs(const std::vector<std::string>& args, Options& options, std::string& out, std::string& err);

// Runs the command once; its output goes to OUT, complaints to ERR.
int Execute(const Options& options, std::string& out, std::string& err);

// The records in words (text) or as one JSON line.
std::string FormatCurrentTime(const VYRSYNC_IPC_CURTIME& t, bool json);
std::string FormatHistory(const TIMESET_HISTORY& h, bool json);
std::string FormatStatistics(const ZIDI_STATISTICS& s, bool json);
std::string FormatFirmware(const FIRMWARE_VERSION& f, bool json);
std::string FormatLockStatus(const API_LAST_LOCK_STATUS& l, bool json);
const char* StateText(uint8_t state);

// Everything the metrics show, asked of the service in one connection.
struct Snapshot {
    VYRSYNC_IPC_CURTIME now{};
    ZIDI_STATISTICS stats{};
    TIMESET_HISTORY history{};
    API_LAST_LOCK_STATUS lock{};
};

// The Prometheus text exposition of SNAPSHOT; null when the service did not
// answer, which the metrics say by vyrzidi_up 0 and nothing else.
std::string FormatMetrics(const Snapshot* snapshot);

// Replaces PATH by TEXT as one step (a file beside it, then renamed over it),
// so that a reader sees the old file or the new one, never a part. Returns
// false with a sentence in ERR.
bool ReplaceFile(const std::string& path, const std::string& text, std::string& err);
const char* ReasonText(uint8_t reason);

// "YYYY-MM-DDTHH:MM:SS[.mmm]" as the card's date and time; false when the
// text is not such a time or a field is out of range.
bool ParseCardTime(const std::string& text, VYRSYNC_IPC_SETTIME& out);

} // namespace vzstatus
