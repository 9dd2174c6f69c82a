/*
 * Turns a command line into requests to the time synchronization service over its named pipe, and
 * the replies into text, JSON or Prometheus metrics. ParseArgs checks the arguments first and
 * Execute then opens one PipeClient per call, sends the command's request or requests on it and
 * hands the checked record to a formatter. PipeClient layers its work: Connect opens the pipe,
 * Transfer does one read or write with a time limit, and Transact makes a request and a verified
 * reply out of them. A failure is stored in the client and turned into words later by
 * DescribeError. Results are appended to the strings out and err that the caller passes, and the
 * return value is the exit status.
 */
#include "vzstatus_core.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace vzstatus {

namespace {

// A reply longer than this is not one of the service's (its buffer is 2048
// bytes); reading stops there rather than following a runaway peer.
constexpr size_t kMaxReply = 64 * 1024;

// The result is cut at 511 characters, since vsnprintf keeps one byte of the buffer for the
// terminator. Exposition::Family puts a metric's help and type lines through here together, so the
// name twice, the type and the help text must fit in that.
std::string Format(const char* format, ...)
{
    char buffer[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buffer, sizeof buffer, format, ap);
    va_end(ap);
    return buffer;
}

std::wstring PipePath(const std::string& name)
{
    // Pipe names are ASCII in practice; each byte becomes one character.
    std::wstring path = L"\\\\.\\pipe\\";
    // The unsigned type keeps a byte above 127 positive: 0xE9 becomes the character 0x00E9, where
    // a signed char would be extended into a large, different value.
    for (unsigned char c : name)
        path += static_cast<wchar_t>(c);
    return path;
}

// Members stay in the order they are set.
using Json = nlohmann::ordered_json;

// One answer: a JSON object on its own line.
std::string Line(const Json& j)
{
    // Indent -1 keeps the object on one line. The replace handler puts U+FFFD where a string is
    // not valid UTF-8; the default handler would throw, and a pipe name from the command line can
    // hold arbitrary bytes.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// An all-zero record is how a time that was never filled in is recognised. The day of week is left
// out of the test, so a record with nothing but a weekday still counts as empty.
bool IsZero(const WCATIME& t)
{
    return !t.year && !t.month && !t.day && !t.hour && !t.minute && !t.second && !t.milliseconds;
}

// The same test for the platform's layout, used to tell whether the local time could be worked
// out.
bool IsZero(const WIRE_SYSTEMTIME& t)
{
    return !t.year && !t.month && !t.day && !t.hour && !t.minute && !t.second && !t.milliseconds;
}

// Works for both WCATIME and WIRE_SYSTEMTIME because their fields have the same names. With sep
// "T" and withMs set, 2 January 2027 13:00:00 and 25 ms gives 2027-01-02T13:00:00.025.
template <class T> std::string DateTime(const T& t, bool withMs, const char* sep = " ")
{
    std::string s = Format("%04u-%02u-%02u%s%02u:%02u:%02u", t.year, t.month, t.day, sep, t.hour, t.minute, t.second);
    if (withMs)
        s += Format(".%03u", t.milliseconds);
    return s;
}

// ISO 8601 for JSON; Z marks UTC.
template <class T> std::string JsonTime(const T& t, bool withMs, bool utc)
{
    return DateTime(t, withMs, "T") + (utc ? "Z" : "");
}

// From the date itself: within the first second after a time code the
// record's day-of-week word is the time code's, which carries none (0).
const char* WeekdayName(const WCATIME& t)
{
    static const char* const kNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    // The month indexes kMonthOffset below, so a value outside 1 to 12 has to leave here.
    if (t.month < 1 || t.month > 12 || t.day < 1)
        return "?";
    // Sakamoto's method: January and February count with the year before.
    static const int kMonthOffset[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // For 2027-01-02 the year counted is 2026, and the sum is 2026 + 506 - 20 + 5 + 0 + 2 = 2519.
    // The remainder by 7 is 6, Saturday.
    const int y = t.year - (t.month < 3 ? 1 : 0);
    return kNames[(y + y / 4 - y / 100 + y / 400 + kMonthOffset[t.month - 1] + t.day) % 7];
}

// The service's type numbers are not the IRIG frame types: 2 stands for frame type 5 and 3 for
// frame type 4. An unknown number is shown in the text, so that nothing is lost.
std::string TimeCodeTypeText(uint32_t type)
{
    switch (type) {
    case 0:
        return "none";
    case 1:
        return "SMPTE";
    case 2:
        return "IRIG-B (frame type 5)";
    case 3:
        return "IRIG-B (frame type 4)";
    case 0x8000:
        return "none since the last lock change";
    default:
        return Format("unknown (%u)", static_cast<unsigned>(type));
    }
}

// The frame's own time of day from its digits (units first), as the card sent it.
std::string FrameText(uint32_t type, const uint8_t* d)
{
    // SMPTE digits sit at the even positions, from the frame's units at 0 to the tens of hours at
    // 14; the odd positions are passed over.
    if (type == 1)
        return Format("%u%u:%u%u:%u%u frame %u%u", d[14], d[12], d[10], d[8], d[6], d[4], d[2], d[0]);
    // IRIG-B digits follow each other without gaps, seconds first and the day of the year last.
    // The bytes 5 4 0 0 3 1 2 0 0 read as 13:00:45 day 002.
    if (type == 2 || type == 3)
        return Format("%u%u:%u%u:%u%u day %u%u%u", d[5], d[4], d[3], d[2], d[1], d[0], d[8], d[7], d[6]);
    // Without a frame there is no time of day to show; FormatStatistics drops its line when it
    // gets an empty string.
    return "";
}

// Also serves as the list of known commands: ParseArgs refuses a name for which this returns null.
// A new command needs a text here and a branch in Execute, whose last branch treats whatever is
// left as set-card-time.
const char* CommandUsage(const std::string& command)
{
    if (command == "status")
        return "Usage: vzstatus [status] [--json] [--watch] [--pipe NAME] [--timeout MS]\n"
               "\n"
               "The service's view of the time now: the estimated current time (UTC and\n"
               "local), whether the clock is synchronised and why not, the seconds since\n"
               "the last time code and that time code. Exit status 1 when the clock is\n"
               "not synchronised.\n";
    if (command == "history")
        return "Usage: vzstatus history [--json] [--watch] [--pipe NAME] [--timeout MS]\n"
               "\n"
               "The service's last ten clock settings, newest first: the time code as\n"
               "received, the UTC time the clock was set to, the latency of the setting\n"
               "after the top of second (ms), and the system time read right after it.\n";
    if (command == "stats")
        return "Usage: vzstatus stats [--json] [--watch] [--pipe NAME] [--timeout MS]\n"
               "\n"
               "The service's statistics: when it started (UTC), the clock corrections\n"
               "attempted, the watchdog alarms raised (three minutes without a time code),\n"
               "and the type and digits of the last time code.\n";
    if (command == "firmware")
        return "Usage: vzstatus firmware [--json] [--pipe NAME] [--timeout MS]\n"
               "\n"
               "The card's firmware version as the service read it at its start\n"
               "(0.0.0 when it found no card then).\n";
    if (command == "lock")
        return "Usage: vzstatus lock [--json] [--watch] [--pipe NAME] [--timeout MS]\n"
               "\n"
               "The card's time code lock: its time code status (3 or 4: locked) and the\n"
               "other nine bytes of its lock status, read from the card by the service.\n";
    if (command == "ping")
        return "Usage: vzstatus ping [--json] [--watch] [--pipe NAME] [--timeout MS]\n"
               "\n"
               "Whether the service answers on its pipe (commands 20 and 24), and the\n"
               "round trip of one exchange.\n";
    if (command == "metrics")
        return "Usage: vzstatus metrics [--output FILE] [--pipe NAME] [--timeout MS]\n"
               "\n"
               "The service's state in Prometheus' text format, for the textfile collector\n"
               "of node_exporter or windows_exporter: synchronised or not and why, seconds\n"
               "since the last time code, the last correction's latency and offset, the\n"
               "corrections and watchdog alarms so far, the card's lock and link, and the\n"
               "service's start. A service that does not answer gives vyrzidi_up 0 and\n"
               "nothing else. --output FILE replaces FILE in one step (written beside it,\n"
               "then renamed), so that the collector never reads half a file. Exit status 0\n"
               "whenever the metrics were written, the service's state included.\n";
    if (command == "recalibrate")
        return "Usage: vzstatus recalibrate [--json] [--pipe NAME] [--timeout MS]\n"
               "\n"
               "Asks the service to have the card recalibrate. The service decides whether\n"
               "this client may; it answers alike when it carried the request out and when\n"
               "it refused it, and writes a refusal to its event log.\n";
    if (command == "set-card-time")
        return "Usage: vzstatus set-card-time YYYY-MM-DDTHH:MM:SS[.mmm] [--json] [--pipe NAME]\n"
               "                [--timeout MS]\n"
               "\n"
               "Asks the service to set the card's own clock to the date and time given\n"
               "(year 1900 to 2100). The service decides whether this client may; it\n"
               "answers alike when it carried the request out and when it refused it, and\n"
               "writes a refusal to its event log.\n";
    return nullptr;
}

const char kMainUsage[] = "Usage: vzstatus [COMMAND] [--json] [--watch] [--pipe NAME] [--timeout MS] [--help]\n"
                          "\n"
                          "Asks the time synchronization service over its named pipe how it keeps the\n"
                          "clock, as chronyc tracking or w32tm /query /status do for theirs.\n"
                          "\n"
                          "Commands:\n"
                          "  status          (default) estimated time now, state and reason, last time code\n"
                          "  history         the last ten clock settings, newest first\n"
                          "  stats           service start, corrections, watchdog alarms, last time code\n"
                          "  firmware        the card's firmware version\n"
                          "  lock            the card's time code lock status\n"
                          "  ping            whether the service answers, and the round trip\n"
                          "  metrics         the state for Prometheus (text format; --output FILE)\n"
                          "  recalibrate     asks the card to recalibrate (the service decides who may)\n"
                          "  set-card-time YYYY-MM-DDTHH:MM:SS[.mmm]\n"
                          "                  asks the card to take that date and time (likewise)\n"
                          "\n"
                          "Options:\n"
                          "  --json          one JSON object per answer\n"
                          "  --watch         ask again once a second until Ctrl-C\n"
                          "  --pipe NAME     the pipe \\\\.\\pipe\\NAME (default VYRSYNC_PIPE)\n"
                          "  --timeout MS    how long to wait while every pipe instance is busy, and for each answer\n"
                          "                  (default 5000)\n"
                          "  --help          this text; COMMAND --help for the command's own\n"
                          "\n"
                          "Exit status: 0 done; 1 the service is not running, busy, refuses this user or\n"
                          "answers malformed, or (status) the clock is not synchronised; 2 bad usage.\n"
                          "On Linux the machine root comes from VYRZIDI_ROOT (default /).\n";

// The commands that --watch may repeat. The two that ask the card to change something are absent,
// so that a watch cannot send them once a second; metrics are turned away earlier with a message
// of their own.
bool IsQuery(const std::string& command)
{
    return command == "status" || command == "history" || command == "stats" || command == "firmware" ||
           command == "lock" || command == "ping";
}

// Reply data length that each command must come with.
long ExpectedLength(uint32_t command)
{
    // The sizes come from the wire records, such as 524 for the history and 68 for the current
    // time. The default of 0 covers the echo and the two requests to the card, whose replies are a
    // bare header. A new command with reply data must be added here, or Transact rejects its
    // answer as malformed.
    switch (command) {
    case kCmdPing:
        return 8;
    case kCmdHistory:
        return sizeof(TIMESET_HISTORY);
    case kCmdCurrentTime:
        return sizeof(VYRSYNC_IPC_CURTIME);
    case kCmdStatistics:
        return sizeof(ZIDI_STATISTICS);
    case kCmdFirmware:
        return sizeof(FIRMWARE_VERSION);
    case kCmdLockStatus:
        return sizeof(API_LAST_LOCK_STATUS);
    default:
        return 0;
    }
}

// T has to be the record whose size ExpectedLength gives for this command, because the copy below
// takes sizeof record bytes. On failure the record is left as it was and the cause stays in the
// client.
template <class T> bool Ask(PipeClient& client, uint32_t command, T& record)
{
    std::vector<uint8_t> reply;
    if (!client.Transact(command, nullptr, 0, reply))
        return false;
    // Transact has already compared the data's length with ExpectedLength, so no length test is
    // repeated here. Copying avoids reading the record through a byte buffer of another type.
    std::memcpy(&record, reply.data(), sizeof record);
    return true;
}

// The complaint on standard error, and as JSON on standard output when the
// answer was asked for as JSON, so that a script reads one object either way.
int Complain(const PipeError& error, const Options& options, std::string& out, std::string& err)
{
    // The system's error code goes into the JSON beside the text; it is 0 where the failure was
    // found in the reply itself, as for a malformed one.
    const std::string text = DescribeError(error, options.pipe);
    if (options.json)
        out += Line({{"error", text}, {"code", error.code}});
    err += "vzstatus: " + text + "\n";
    return kExitProblem;
}

// To be called straight after a Connect, Ask or Transact that returned false, since it reports the
// error that call stored in the client.
int Failed(const PipeClient& client, const Options& options, std::string& out, std::string& err)
{
    return Complain(client.Error(), options, out, err);
}

const char kHeaderOnlyNote[] = "The service answers alike when it carried a request out and when it refused it;\n"
                               "a refusal is in its event log.\n";

} // namespace

// Connect can stop halfway, with an event but no open pipe, so each handle is tested by itself. No
// transfer is still pending at this point, because Transfer waits for the end of a cancelled one
// before it returns.
PipeClient::~PipeClient()
{
    if (pipe_ != INVALID_HANDLE_VALUE)
        CloseHandle(pipe_);
    if (event_)
        CloseHandle(event_);
}

// Runs one overlapped read or write and waits for it at most timeoutMs_. It returns true only for
// a completed operation. With ERROR_MORE_DATA it returns false although done holds a valid byte
// count, so a reader has to look at error before it throws the bytes away.
bool PipeClient::Transfer(bool write, void* buffer, DWORD size, DWORD& done, DWORD& error)
{
    OVERLAPPED o{};
    o.hEvent = event_;
    // The event is manual-reset and still signalled from the transfer before; without the reset
    // the wait below could end before this operation does.
    ResetEvent(event_);
    done = 0;
    // The operation may finish at once, go pending, or fail. A read that finishes at once with
    // part of a message reports ERROR_MORE_DATA, which is not a failure here and goes on to the
    // result below.
    if (!(write ? WriteFile(pipe_, buffer, size, nullptr, &o) : ReadFile(pipe_, buffer, size, nullptr, &o))) {
        error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            // The limit starts afresh with each transfer. An exchange of several reads and writes
            // can therefore take longer in total than the timeout given.
            if (WaitForSingleObject(event_, timeoutMs_) != WAIT_OBJECT_0) {
                // Cancelling only asks for the end of the operation. The OVERLAPPED and the buffer
                // live on the stack of this call and its caller, and the system may write to them
                // until the operation has really ended, so the next line waits for that with TRUE.
                CancelIo(pipe_);
                GetOverlappedResult(pipe_, &o, &done, TRUE);
                // Set after the wait, so a transfer that still completed during the cancelling is
                // reported as timed out all the same.
                error = WAIT_TIMEOUT;
                return false;
            }
        } else if (error != ERROR_MORE_DATA) {
            return false;
        }
    }
    // The completed operation's own result, ERROR_MORE_DATA included.
    const BOOL ok = GetOverlappedResult(pipe_, &o, &done, FALSE);
    // A read that fills the buffer with only part of a message ends here with ERROR_MORE_DATA and
    // done set to the part's size.
    error = ok ? ERROR_SUCCESS : GetLastError();
    return ok;
}

// Returns false whatever the kind, so that a caller can record the cause and leave in one
// statement.
bool PipeClient::Fail(Failure kind, DWORD code, std::string detail)
{
    error_ = PipeError{kind, code, std::move(detail)};
    return false;
}

// Comes once, before the first Transact. It keeps the timeout for the later transfers and uses the
// same number as the limit for getting a pipe instance.
bool PipeClient::Connect(const std::string& name, DWORD timeoutMs)
{
    const std::wstring path = PipePath(name);
    timeoutMs_ = timeoutMs;
    // Manual reset and not signalled at first. Transfer uses this one event again and again, which
    // works because a client has one operation under way at a time.
    event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event_)
        return Fail(Failure::Other, GetLastError(), "cannot create an event");
    // One deadline for the whole loop, however often the race for an instance is lost. The steady
    // clock matters here: the service on the other end sets the system clock, and a step of that
    // clock would stretch or cut the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Read, FILE_WRITE_DATA and FILE_WRITE_ATTRIBUTES are all the
        // service grants its users; generic write asks for more and would
        // be refused.
        pipe_ = CreateFileW(path.c_str(), GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES, 0, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (pipe_ != INVALID_HANDLE_VALUE)
            break;
        // Read at once, before another call can replace it. Only ERROR_PIPE_BUSY leads to another
        // attempt; the other codes end the connection with their own kind of failure.
        const DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
            return Fail(Failure::NotRunning, e, "");
        if (e == ERROR_ACCESS_DENIED)
            return Fail(Failure::AccessDenied, e, "");
        if (e != ERROR_PIPE_BUSY)
            return Fail(Failure::Other, e, "cannot open the pipe");
        // Every instance is serving another client: wait for one to be
        // offered, then race the other waiters for it.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Zero must not reach WaitNamedPipeW, which takes it as a request for the pipe's default
        // wait. With --timeout 0 the pipe is thus tried once and reported busy if it is taken.
        if (left.count() <= 0)
            return Fail(Failure::Busy, ERROR_PIPE_BUSY, "");
        // Success only says that an instance was free a moment ago; the loop goes back to
        // CreateFileW, which may find it taken again.
        if (!WaitNamedPipeW(path.c_str(), static_cast<DWORD>(left.count()))) {
            const DWORD w = GetLastError();
            // The last instance disappeared during the wait, as happens when the service stops, so
            // this is reported as not running and not as busy.
            if (w == ERROR_FILE_NOT_FOUND)
                return Fail(Failure::NotRunning, w, "");
            return Fail(Failure::Busy, w, "");
        }
    }
    // Changing the mode takes FILE_WRITE_ATTRIBUTES; a service that does not
    // grant it gets each reply read by its header's length.
    DWORD mode = PIPE_READMODE_MESSAGE;
    // A client's handle starts in byte mode. In message mode a read ends at the message's end,
    // which lets Transact find the end of a reply without trusting the length in it.
    if (!SetNamedPipeHandleState(pipe_, &mode, nullptr, nullptr)) {
        if (GetLastError() != ERROR_ACCESS_DENIED)
            return Fail(Failure::Other, GetLastError(), "cannot read the pipe by messages");
        // From here on Transact ends a reply by the length its header announces.
        byteMode_ = true;
    }
    return true;
}

// Sends the header and then the data, reads one reply and checks it. The caller's vector is
// assigned only when all checks have passed, and then holds the data without the header. After a
// failure part of an answer may still be in the pipe, so the callers here give the client up and
// do not send again.
bool PipeClient::Transact(uint32_t command, const void* data, uint32_t len, std::vector<uint8_t>& reply)
{
    PIPE_CONTROL header{command, len};
    DWORD n = 0;
    DWORD e = ERROR_SUCCESS;
    // Shared by the three transfers below; it stores the error and yields false, as Fail does.
    const auto unanswered = [&] {
        return Fail(Failure::NoAnswer, 0, Format("no answer within %u ms", unsigned(timeoutMs_)));
    };
    // A write that succeeds but takes fewer bytes than asked counts as a closed connection too;
    // its error code is then 0.
    if (!Transfer(true, &header, sizeof header, n, e) || n != sizeof header)
        return e == WAIT_TIMEOUT ? unanswered() : Fail(Failure::Closed, e, "the request could not be sent");
    // Transfer takes a writable buffer, as it also reads, so the caller's constant data is copied.
    // With null and a length of 0 the body is empty and the second write is left out.
    std::vector<uint8_t> body(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + len);
    if (len && (!Transfer(true, body.data(), len, n, e) || n != len))
        return e == WAIT_TIMEOUT ? unanswered() : Fail(Failure::Closed, e, "the request's data could not be sent");

    // One message; a longer one than the buffer comes in parts, each read
    // reporting ERROR_MORE_DATA until the last.
    std::vector<uint8_t> message;
    for (;;) {
        // The history is longer than this and comes in parts.
        uint8_t chunk[512];
        // A history reply is 8 + 524 = 532 bytes. In message mode the first read returns 512 of
        // them with ERROR_MORE_DATA and the second the remaining 20 with success.
        const bool ok = Transfer(false, chunk, sizeof chunk, n, e);
        if (!ok && e == WAIT_TIMEOUT)
            return unanswered();
        // Any other error means that the other end has gone or broken off.
        if (!ok && e != ERROR_MORE_DATA)
            return Fail(Failure::Closed, e, "");
        // n is valid for a partial read as well, so the part is kept before it is decided whether
        // to go on.
        message.insert(message.end(), chunk, chunk + n);
        // In message mode a successful read is the end of the message; a wrong length in its
        // header is left to the checks after the loop.
        if (ok && !byteMode_)
            break;
        // In byte mode a successful read may stop anywhere, even inside the header, so the header
        // is looked at only once it is complete. For the history 512 bytes hold 504 of 524 data
        // bytes and the loop goes on; at 532 bytes it ends.
        if (ok && message.size() >= sizeof(PIPE_CONTROL)) {
            PIPE_CONTROL announced{};
            std::memcpy(&announced, message.data(), sizeof announced);
            if (message.size() - sizeof announced >= announced.length)
                break;
        }
        // In byte mode a read of nothing before the announced length would otherwise repeat
        // without progress.
        if (ok && n == 0)
            return Fail(Failure::Closed, ERROR_BROKEN_PIPE, "");
        // Tested after each part, so the message held exceeds the limit by less than one chunk.
        if (message.size() > kMaxReply)
            return Fail(Failure::Malformed, 0, Format("a reply of more than %u bytes", unsigned(kMaxReply)));
    }
    // Has to come before the header is copied out, since a short message would be read past its
    // end.
    if (message.size() < sizeof(PIPE_CONTROL))
        return Fail(Failure::Malformed, 0,
                    Format("a reply of %u bytes, shorter than its header", unsigned(message.size())));
    PIPE_CONTROL got{};
    std::memcpy(&got, message.data(), sizeof got);
    // The service repeats the request's command in its reply; a different one means that this
    // answer belongs to another request.
    if (got.command != command)
        return Fail(Failure::Malformed, 0,
                    Format("a reply to command %u instead of %u", unsigned(got.command), unsigned(command)));
    const size_t dataLength = message.size() - sizeof got;
    // Also catches a byte-mode reply that brought more bytes than it announced, because the loop
    // above stops at or beyond the announced length.
    if (got.length != dataLength)
        return Fail(Failure::Malformed, 0,
                    Format("a reply announcing %u bytes with %u", unsigned(got.length), unsigned(dataLength)));
    // The announced and the received length may agree and still not fit the record. Ask and the
    // ping copy a fixed number of bytes out of the reply and rely on this test.
    const long expected = ExpectedLength(command);
    if (static_cast<long>(dataLength) != expected)
        return Fail(Failure::Malformed, 0,
                    Format("a reply to command %u of %u bytes instead of %ld", unsigned(command), unsigned(dataLength),
                           expected));
    reply.assign(message.begin() + sizeof got, message.end());
    return true;
}

// The name is the plain pipe name as given in the options; the prefix is added here for display.
// Each kind uses only the parts of the error that say something: NoAnswer and Malformed show the
// detail, AccessDenied neither detail nor code.
std::string DescribeError(const PipeError& error, const std::string& name)
{
    const std::string pipe = "\\\\.\\pipe\\" + name;
    switch (error.kind) {
    case Failure::None:
        return "no error";
    case Failure::NotRunning:
        return "the time synchronization service is not running (no pipe " + pipe + ")";
    case Failure::Busy:
        // The two codes left out are the ordinary endings of a wait for a busy pipe and would add
        // nothing; another code is shown with its number.
        return "the service is busy: every instance of " + pipe + " stayed taken by other clients" +
               (error.code == ERROR_SEM_TIMEOUT || error.code == ERROR_PIPE_BUSY
                    ? ""
                    : Format(" (error %u)", unsigned(error.code)));
    case Failure::AccessDenied:
        return "access to " + pipe + " is denied to this user (the service's pipe admits authenticated users)";
    // The detail is empty when the reply could not be read and names the part that was not sent
    // when a write failed, so its brackets appear only in the second case.
    case Failure::Closed:
        return "the service closed the connection without answering" +
               (error.detail.empty() ? "" : " (" + error.detail + ")") + Format(" (error %u)", unsigned(error.code));
    case Failure::NoAnswer:
        return "the service took the request on " + pipe + " but did not answer (" + error.detail + ")";
    case Failure::Malformed:
        return "the service's reply is malformed: " + error.detail;
    case Failure::Other:
        break;
    }
    // Only Failure::Other arrives here. Its detail names the step that failed and the code says
    // why.
    return error.detail + Format(" (error %u)", unsigned(error.code));
}

// The state comes off the wire and can be any byte; one beyond the table gives a text and is not
// used as an index.
const char* StateText(uint8_t state)
{
    static const char* const kStates[] = {"synchronised", "fault", "clock not yet set"};
    return state < std::size(kStates) ? kStates[state] : "unknown state";
}

const char* ReasonText(uint8_t reason)
{
    // 3 and 4 are the service's to give; it gives neither.
    static const char* const kReasons[] = {"none",
                                           "no valid time code or no lock",
                                           "watchdog alarm: no time code for more than three minutes",
                                           nullptr,
                                           nullptr,
                                           "clock not set since the service started"};
    // Two tests, for the end of the table and for the holes in it: 5 finds the last entry, 3 finds
    // a null and 6 is out of range, and the latter two both give "unknown reason".
    return reason < std::size(kReasons) && kReasons[reason] ? kReasons[reason] : "unknown reason";
}

std::string FormatCurrentTime(const VYRSYNC_IPC_CURTIME& t, bool json)
{
    // Until a time code has come in, the age and the estimates have nothing to stand on, so both
    // forms of output leave them out.
    const bool received = !IsZero(t.lastTimeCode);
    const bool local = !IsZero(t.estimatedLocal);
    if (json) {
        // All members are set from the start, with null for what is not known, so that a reader
        // finds the same names in the same order in each answer.
        Json j = {{"state", t.state},
                  {"state_text", StateText(t.state)},
                  {"reason", t.reason},
                  {"reason_text", ReasonText(t.reason)},
                  {"seconds_since_time_code", nullptr},
                  {"last_time_code", nullptr},
                  {"estimated_utc", nullptr},
                  {"estimated_local", nullptr}};
        if (received) {
            j["seconds_since_time_code"] = t.secondsSinceTimeCode;
            j["last_time_code"] = JsonTime(t.lastTimeCode, false, true);
            j["estimated_utc"] = JsonTime(t.estimatedUtc, true, true);
            // The conversion to local time can fail by itself; the member then stays null while
            // the UTC estimate is given.
            if (local)
                j["estimated_local"] = JsonTime(t.estimatedLocal, true, false);
        }
        return Line(j);
    }
    std::string s;
    s += Format("State:              %s", StateText(t.state));
    // The number is added only where the text cannot identify the state.
    s += t.state > kStateNotSet ? Format(" (%u)\n", t.state) : "\n";
    s += Format("Reason:             %s", ReasonText(t.reason));
    // Has to agree with the entries that are not null in ReasonText; a reason added there belongs
    // here as well, or its number is printed beside its text.
    const bool knownReason = t.reason <= 2 || t.reason == 5;
    s += knownReason ? "\n" : Format(" (%u)\n", t.reason);
    if (!received) {
        s += "Last time code:     none received since service started\n";
        return s;
    }
    // The weekday is taken from the estimate, which is the date meant for the reader's clock now,
    // and not from the last time code.
    s += "Estimated time:     " + DateTime(t.estimatedUtc, true) + " UTC (" + WeekdayName(t.estimatedUtc) + ")\n";
    s += "Local time:         " + (local ? DateTime(t.estimatedLocal, true) : std::string("unavailable")) + "\n";
    s += Format("Since time code:    %u s\n", unsigned(t.secondsSinceTimeCode));
    s += "Last time code:     " + DateTime(t.lastTimeCode, false) + " UTC\n";
    return s;
}

// Both loops stop at the ten entries of the record whatever count says, though Execute already
// refuses a larger count.
std::string FormatHistory(const TIMESET_HISTORY& h, bool json)
{
    const unsigned count = h.count;
    if (json) {
        // The milliseconds of a set time are the latency, not a fraction of that time, so set_time
        // is written without them and latency_ms carries them. The source time goes out without
        // the Z that the other two have.
        Json entries = Json::array();
        for (unsigned i = 0; i < count && i < kHistoryEntries; ++i)
            entries.push_back({{"source_time", JsonTime(h.sourceTime[i], false, false)},
                               {"set_time", JsonTime(h.setTime[i], false, true)},
                               {"latency_ms", h.setTime[i].milliseconds},
                               {"system_time_after", JsonTime(h.systemTimeAfter[i], true, true)}});
        return Line({{"count", count}, {"entries", entries}});
    }
    if (count == 0)
        return "No clock settings since the service started.\n";
    std::string s = Format("Clock settings, newest first (%u of %u kept):\n", count, kHistoryEntries);
    s += "   #  time code            set to (UTC)         latency ms  system time after (UTC)\n";
    // Entry 0 is the newest and is printed as number 1. The set time's milliseconds again fill the
    // latency column.
    for (unsigned i = 0; i < count && i < kHistoryEntries; ++i)
        s += Format("  %2u  %s  %s  %10u  %s\n", i + 1, DateTime(h.sourceTime[i], false).c_str(),
                    DateTime(h.setTime[i], false).c_str(), h.setTime[i].milliseconds,
                    DateTime(h.systemTimeAfter[i], true).c_str());
    return s;
}

std::string FormatStatistics(const ZIDI_STATISTICS& st, bool json)
{
    // Hexadecimal keeps a value from 0 to 15 to one character, so the list stays aligned even when
    // a byte is not a decimal digit.
    std::string digits;
    for (unsigned i = 0; i < 16; ++i)
        digits += Format("%s%X", i ? " " : "", st.digits[i] & 0xFFu);
    // Used for the text form only; JSON gives the sixteen values in any case, as numbers.
    const bool anyDigit = std::any_of(st.digits, st.digits + 16, [](uint8_t d) { return d != 0; });
    if (json)
        return Line({{"service_start", JsonTime(st.serviceStart, true, true)},
                     {"corrections", st.corrections},
                     {"watchdog_alarms", st.watchdogAlarms},
                     {"time_code_type", st.timeCodeType},
                     {"time_code_type_text", TimeCodeTypeText(st.timeCodeType)},
                     {"digits", std::vector<unsigned>(st.digits, st.digits + 16)}});
    std::string s;
    s += "Service started:    " + DateTime(st.serviceStart, true) + " UTC\n";
    s += Format("Clock corrections:  %u\n", unsigned(st.corrections));
    s += Format("Watchdog alarms:    %u\n", unsigned(st.watchdogAlarms));
    s += "Last time code:     " + TimeCodeTypeText(st.timeCodeType) + "\n";
    // A frame of midnight may consist of zeros alone, so a type that stands for a frame is enough
    // to show the digits. With type 0 or 0x8000 they are shown only if one of them is not zero.
    if (anyDigit || (st.timeCodeType != 0 && st.timeCodeType != 0x8000)) {
        s += "  digits:           " + digits + "\n";
        const std::string frame = FrameText(st.timeCodeType, st.digits);
        if (!frame.empty())
            s += "  frame time:       " + frame + "\n";
    }
    return s;
}

std::string FormatFirmware(const FIRMWARE_VERSION& f, bool json)
{
    // Version 0.0.0 stands for a card that was not read. JSON says so in "read", so that a script
    // need not know the convention.
    const bool none = !f.major && !f.minor && !f.revision;
    if (json)
        return Line({{"major", f.major}, {"minor", f.minor}, {"revision", f.revision}, {"read", !none}});
    return Format("Card firmware:      %u.%u.%u%s\n", unsigned(f.major), unsigned(f.minor), unsigned(f.revision),
                  none ? " (not read: no card answered when the service started)" : "");
}

std::string FormatLockStatus(const API_LAST_LOCK_STATUS& l, bool json)
{
    // Byte 0 decides the lock, and the values 3 and 4 both mean locked. FormatMetrics applies the
    // same rule on its own, so a change has to be made in both places.
    const uint8_t status = l.bytes[0];
    const bool locked = status == 3 || status == 4;
    if (json)
        return Line({{"locked", locked},
                     {"time_code_status", status},
                     {"bytes", std::vector<unsigned>(l.bytes, l.bytes + 10)}});
    // The first number printed is the status byte again, so that the list shows the ten bytes in
    // their order on the wire.
    std::string bytes;
    for (unsigned i = 0; i < 10; ++i)
        bytes += Format("%s%u", i ? " " : "", l.bytes[i]);
    return Format("Time code lock:     %s (time code status %u)\nLock status bytes:  %s\n",
                  locked ? "locked" : "not locked", status, bytes.c_str());
}

namespace {

// Seconds since 1970 of a UTC date and time; -1 when it is none.
template <class T> long long UnixSeconds(const T& t)
{
    // Years before 1970 are refused, which keeps -1 free as the answer for no date. An all-zero
    // record ends here too.
    if (t.year < 1970 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31)
        return -1;
    // The year is counted from March, which puts the leap day at its end; January and February
    // belong to the year before.
    long long y = t.year - (t.month <= 2 ? 1 : 0);
    // An era is 400 years and has a fixed 146097 days. For 2027-01-02 the year counted is 2026, so
    // era is 5 and the year within it 26.
    const long long era = y / 400;
    const long long yoe = y - era * 400;
    const unsigned m = t.month;
    // Day of the year from 1 March. January becomes month 10: (153 * 10 + 2) / 5 is 306, and with
    // day 2 the result is 307. The -3 is added to an unsigned value and wraps round to the right
    // month.
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + t.day - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Takes off the days from the start of the count to 1970-01-01. In the example doe is 9490 + 6
    // - 0 + 307 = 9803, and 730485 + 9803 - 719468 gives 20820 days.
    const long long days = era * 146097 + doe - 719468;
    // 20820 days and 13:00:00 give 1798894800.
    return ((days * 24 + t.hour) * 60 + t.minute) * 60 + t.second;
}

// Collects text in the Prometheus exposition format. Family has to come before its Sample calls,
// because a sample takes its name from the family opened last; both return the object so that they
// can be chained.
class Exposition {
public:
    // One metric family: its help and type lines, then its samples.
    Exposition& Family(const char* name, const char* type, const char* help)
    {
        name_ = name;
        // Both lines go through one Format call and share its limit of 511 characters.
        text_ += Format("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
        return *this;
    }
    Exposition& Sample(double value, const std::string& labels = "")
    {
        // Labels arrive already written as name="value" and joined with commas, as Label makes
        // them; without labels the braces are left out.
        text_ += name_ + (labels.empty() ? "" : "{" + labels + "}") + " " + Number(value) + "\n";
        return *this;
    }
    const std::string& Text() const { return text_; }

private:
    static std::string Number(double v)
    {
        // Whole numbers are written without a fraction, so a time stamp reads 1798894800; 0.025 is
        // written as 0.025000.
        if (v == static_cast<double>(static_cast<long long>(v)) && v < 1e15 && v > -1e15)
            return Format("%lld", static_cast<long long>(v));
        return Format("%.6f", v);
    }
    std::string name_;
    std::string text_;
};

// A label value: the exposition format escapes backslash, quote and newline.
std::string Label(const char* name, const std::string& value)
{
    // A value such as a"b becomes a\"b. A newline is replaced by a backslash and the letter n,
    // since a real one would end the sample's line.
    std::string v;
    for (char c : value) {
        if (c == '\\' || c == '"')
            v += '\\';
        if (c == '\n') {
            v += "\\n";
            continue;
        }
        v += c;
    }
    return std::string(name) + "=\"" + v + "\"";
}

// The card's link as the pipe shows it: a time code within the last few
// seconds whose record carried a frame (a frame request the card left
// unanswered gives a record without one).
constexpr uint32_t kLinkSeconds = 5;

} // namespace

// A null snapshot means that the service did not answer. Only vyrzidi_up is then written, so that
// no value from before or from an empty record passes for a present one.
std::string FormatMetrics(const Snapshot* snapshot)
{
    Exposition e;
    e.Family("vyrzidi_up", "gauge", "Whether the time synchronization service answered on its pipe (1) or not (0).")
        .Sample(snapshot ? 1 : 0);
    if (!snapshot)
        return e.Text();
    const Snapshot& s = *snapshot;
    const bool received = !IsZero(s.now.lastTimeCode);
    e.Family("vyrzidi_synchronised", "gauge", "Whether the service keeps the clock synchronised (1) or not (0).")
        .Sample(s.now.state == kStateSynchronised ? 1 : 0);
    e.Family("vyrzidi_sync_state", "gauge",
             "The service's synchronization state: 0 synchronised, 1 fault, 2 clock not yet set.")
        .Sample(s.now.state);
    e.Family("vyrzidi_sync_reason", "gauge",
             "Why the clock is not synchronised: 0 none, 1 no valid time code or no lock, 2 watchdog alarm, "
             "5 clock not set since the service started.")
        .Sample(s.now.reason);
    // The sample's value is a constant 1; the information is in the labels, whose words come from
    // the same functions as the status command's.
    e.Family("vyrzidi_sync_info", "gauge", "The synchronization state and its reason in words.")
        .Sample(1, Label("state", StateText(s.now.state)) + "," + Label("reason", ReasonText(s.now.reason)));
    // Left out before the first time code, when an age of 0 would look like a fresh one.
    if (received)
        e.Family("vyrzidi_time_code_age_seconds", "gauge", "Seconds since the top of second of the last time code.")
            .Sample(s.now.secondsSinceTimeCode);
    // This path does not pass through Execute's test of the count. Entry 0, the newest, is the
    // only one used, and with no entry the last_correction metrics are absent.
    const unsigned entries = std::min<unsigned>(s.history.count, kHistoryEntries);
    if (entries) {
        const WCATIME& set = s.history.setTime[0];
        const WIRE_SYSTEMTIME& after = s.history.systemTimeAfter[0];
        e.Family("vyrzidi_last_correction_latency_seconds", "gauge",
                 "Time from the card's top of second to the service's last clock correction.")
            .Sample(set.milliseconds / 1000.0);
        // With a set time of 13:00:00 and 25 ms latency, a system time of 12:59:59.990 gives -1 +
        // (990 - 25) / 1000 = -0.035: the clock read 35 ms behind the card. Seconds and
        // milliseconds are subtracted separately, so a borrow across the second needs no special
        // case.
        const long long setSeconds = UnixSeconds(set), afterSeconds = UnixSeconds(after);
        // If either record holds no usable date, offset and time stamp are left out, while the
        // latency above stays.
        if (setSeconds >= 0 && afterSeconds >= 0) {
            // The set time's milliseconds are the latency: the card's time then.
            const double offset =
                static_cast<double>(afterSeconds - setSeconds) + (after.milliseconds - set.milliseconds) / 1000.0;
            e.Family("vyrzidi_last_correction_offset_seconds", "gauge",
                     "At the last correction, the system time read right after it minus the card's time: the "
                     "offset a slew works off (about 0 after a step).")
                .Sample(offset);
            e.Family("vyrzidi_last_correction_timestamp_seconds", "gauge",
                     "System time (seconds since 1970) of the last clock correction.")
                .Sample(static_cast<double>(afterSeconds) + after.milliseconds / 1000.0);
        }
    }
    // Counted by the service since its start, so the value falls back when the service restarts; a
    // Prometheus counter allows for that.
    e.Family("vyrzidi_corrections_total", "counter", "Clock corrections the service attempted since it started.")
        .Sample(s.stats.corrections);
    e.Family("vyrzidi_watchdog_alarms_total", "counter",
             "Watchdog alarms (three minutes without a time code) since the service started.")
        .Sample(s.stats.watchdogAlarms);
    const uint8_t status = s.lock.bytes[0];
    e.Family("vyrzidi_card_locked", "gauge", "Whether the card is locked to its time code (status 3 or 4).")
        .Sample(status == 3 || status == 4 ? 1 : 0);
    e.Family("vyrzidi_card_time_code_status", "gauge", "The card's time code status byte (3 or 4: locked).")
        .Sample(status);
    // All three conditions are needed: the age has no meaning without a time code, and a recent
    // record of type 0 carried no frame. Type 0x8000, set after a lock change, is not 0 and so
    // does not bring the link down.
    const bool link = received && s.now.secondsSinceTimeCode <= kLinkSeconds && s.stats.timeCodeType != 0;
    e.Family("vyrzidi_card_link_up", "gauge",
             "Whether the card answers: a time code frame within the last 5 seconds (1) or not (0).")
        .Sample(link ? 1 : 0);
    // Without a valid start date the metric is left out and no -1 is published.
    const long long start = UnixSeconds(s.stats.serviceStart);
    if (start >= 0)
        e.Family("vyrzidi_service_start_time_seconds", "gauge", "When the service started, in seconds since 1970.")
            .Sample(static_cast<double>(start) + s.stats.serviceStart.milliseconds / 1000.0);
    return e.Text();
}

// A reader of path sees either the old file or the whole new one. On failure the message goes to
// err and path keeps its old content.
bool ReplaceFile(const std::string& path, const std::string& text, std::string& err)
{
    // Beside the target, so that both names are on the same file system and the rename need not
    // copy.
    const std::string temporary = path + ".tmp";
    {
        // Binary mode keeps the line ends as plain newlines on Windows. The block closes the file
        // before the rename, which Windows refuses for a file held open by this stream.
        std::ofstream f(temporary, std::ios::binary | std::ios::trunc);
        f << text;
        // Written out before the test, so that an error such as a full disk shows in the stream's
        // state while the old file is still in place.
        f.flush();
        if (!f) {
            err += "vzstatus: cannot write " + temporary + "\n";
            return false;
        }
    }
    std::error_code e;
    // Over an existing file in one step on both systems (MoveFileEx with
    // replacement on Windows).
    std::filesystem::rename(temporary, path, e);
    if (e) {
        // Takes away the temporary file, so that a failed replacement does not leave it lying
        // beside the target.
        std::filesystem::remove(temporary, e);
        err += "vzstatus: cannot replace " + path + "\n";
        return false;
    }
    return true;
}

namespace {

// Asks four questions over one connection. A service that does not answer is a result here and not
// a failure: the exit status stays 0 as long as the text could be delivered.
int ExecuteMetrics(const Options& options, std::string& out, std::string& err)
{
    Snapshot snapshot;
    PipeClient client;
    // The chain stops at the first step that fails, which leaves that step's error in the client
    // for the message below.
    const bool answered = client.Connect(options.pipe, options.timeoutMs) &&
                          Ask(client, kCmdCurrentTime, snapshot.now) && Ask(client, kCmdStatistics, snapshot.stats) &&
                          Ask(client, kCmdHistory, snapshot.history) && Ask(client, kCmdLockStatus, snapshot.lock);
    // Answers that came before a failed one are dropped with it, so the metrics are either
    // complete or just vyrzidi_up 0.
    const std::string text = FormatMetrics(answered ? &snapshot : nullptr);
    // The reason goes to standard error only; mixed into the text it would spoil the format for
    // the collector.
    if (!answered)
        err += "vzstatus: " + DescribeError(client.Error(), options.pipe) + "\n";
    if (options.output.empty()) {
        out += text;
        return kExitOk;
    }
    return ReplaceFile(options.output, text, err) ? kExitOk : kExitProblem;
}

} // namespace

// Accepts a date and time in exactly one form and writes to out only once the whole text has
// passed. ParseArgs uses it to check the argument and Execute to build the request.
bool ParseCardTime(const std::string& text, VYRSYNC_IPC_SETTIME& out)
{
    // Fixed positions: digits where the pattern has a digit, the separators
    // where it has them.
    static const char kPattern[] = "dddd-dd-ddTdd:dd:dd";
    // The pattern has 19 characters, so a text has 19, or 23 with a point and three digits. A
    // shorter fraction such as .5 is refused, which leaves no doubt about how many milliseconds it
    // means.
    const size_t base = sizeof kPattern - 1;
    if (text.size() != base && text.size() != base + 4)
        return false;
    for (size_t i = 0; i < base; ++i) {
        const char c = text[i];
        // The letter d in the pattern stands for a digit; any other character, the capital T
        // included, must match itself.
        if (kPattern[i] == 'd' ? (c < '0' || c > '9') : c != kPattern[i])
            return false;
    }
    unsigned ms = 0;
    if (text.size() == base + 4) {
        if (text[base] != '.')
            return false;
        for (size_t i = base + 1; i < text.size(); ++i) {
            if (text[i] < '0' || text[i] > '9')
                return false;
            ms = ms * 10 + unsigned(text[i] - '0');
        }
    }
    // Reads n digits from a fixed position. It checks nothing itself, so it may be used only after
    // the loop above has found digits there.
    auto num = [&](size_t at, size_t n) {
        unsigned v = 0;
        for (size_t i = 0; i < n; ++i)
            v = v * 10 + unsigned(text[at + i] - '0');
        return v;
    };
    // In 2027-01-02T13:00:00 the year starts at 0, the month at 5, the day at 8, the hour at 11,
    // the minute at 14 and the second at 17.
    const unsigned year = num(0, 4), month = num(5, 2), day = num(8, 2);
    const unsigned hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Both century cases occur within the years allowed: 2000 has a 29 February, 1900 and 2100
    // have none.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The card takes years 1900 to 2100.
    if (year < 1900 || year > 2100 || month < 1 || month > 12 || day < 1 ||
        day > kDays[month - 1] + (month == 2 && leap ? 1u : 0u) || hour > 23 || minute > 59 || second > 59)
        return false;
    // Clearing the record first makes the day of week and the unused bytes go over the pipe as
    // zeros.
    out = VYRSYNC_IPC_SETTIME{};
    out.year = uint16_t(year);
    out.month = uint16_t(month);
    out.day = uint16_t(day);
    out.hour = uint16_t(hour);
    out.minute = uint16_t(minute);
    out.second = uint16_t(second);
    out.milliseconds = uint16_t(ms);
    return true;
}

// Returns -1 when the command is to be carried out, otherwise the exit status to end with, the
// text being in out or err. Options may already be partly filled in when it returns an error.
int ParseArgs(const std::vector<std::string>& args, Options& options, std::string& out, std::string& err)
{
    bool help = false;
    bool commandSeen = false;
    // Options and command may come in any order, and a repeated option replaces its earlier value.
    // Rules that concern both are therefore tested after the loop.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            help = true;
        } else if (a == "--json") {
            options.json = true;
        } else if (a == "--watch") {
            options.watch = true;
        } else if (a == "--pipe" || a == "--timeout" || a == "--output") {
            if (i + 1 >= args.size()) {
                err += "vzstatus: " + a + " needs a value\n\n" + kMainUsage;
                return kExitUsage;
            }
            const std::string& v = args[++i];
            if (a == "--output") {
                if (v.empty()) {
                    err += "vzstatus: --output needs a file name\n";
                    return kExitUsage;
                }
                options.output = v;
            } else if (a == "--pipe") {
                // A separator would let the name lead out of the local pipe prefix that PipePath
                // and the messages put before it.
                if (v.empty() || v.find_first_of("\\/") != std::string::npos) {
                    err += "vzstatus: a pipe name is a plain name, as VYRSYNC_PIPE\n";
                    return kExitUsage;
                }
                options.pipe = v;
            } else {
                char* end = nullptr;
                const unsigned long ms = std::strtoul(v.c_str(), &end, 10);
                // strtoul accepts a minus sign and wraps the value, hence the test of the first
                // character. The upper limit keeps out 0xFFFFFFFF, which the wait functions take
                // as no limit at all; a number too large for strtoul comes back as its maximum and
                // is refused by the same test.
                if (v.empty() || *end || v[0] == '-' || ms > 0xFFFFFFFEul) {
                    err += "vzstatus: --timeout takes milliseconds, as 5000\n";
                    return kExitUsage;
                }
                options.timeoutMs = static_cast<DWORD>(ms);
            }
        } else if (!a.empty() && a[0] == '-') {
            err += "vzstatus: unknown option '" + a + "'\n\n" + kMainUsage;
            return kExitUsage;
        } else if (!commandSeen) {
            // The first plain word is the command. It is checked at once, so a misspelt command is
            // reported before anything that follows it.
            if (!CommandUsage(a)) {
                err += "vzstatus: unknown command '" + a + "'\n\n" + kMainUsage;
                return kExitUsage;
            }
            options.command = a;
            commandSeen = true;
        } else {
            // Only gathered here, since how many arguments are allowed depends on the command; the
            // count is tested below.
            options.args.push_back(a);
        }
    }
    // After the loop, so that --help works on either side of the command, and before the argument
    // count, so that set-card-time --help needs no date.
    if (help) {
        out += commandSeen ? CommandUsage(options.command) : kMainUsage;
        return kExitOk;
    }
    const size_t wanted = options.command == "set-card-time" ? 1 : 0;
    // For a command that takes no argument the list cannot be empty here, so front() has an
    // element to name.
    if (options.args.size() != wanted) {
        err += std::string("vzstatus: ") +
               (wanted ? "set-card-time needs one date and time\n\n"
                       : "'" + options.args.front() + "' is not an argument of " + options.command + "\n\n") +
               CommandUsage(options.command);
        return kExitUsage;
    }
    // Comes before the general --watch test, which would also refuse metrics but with a less
    // fitting message.
    if (options.command == "metrics" && (options.json || options.watch)) {
        err += "vzstatus: metrics are text for Prometheus, without --json or --watch\n";
        return kExitUsage;
    }
    if (!options.output.empty() && options.command != "metrics") {
        err += "vzstatus: --output is for metrics\n";
        return kExitUsage;
    }
    if (options.watch && !IsQuery(options.command)) {
        err += "vzstatus: --watch is for queries, not for " + options.command + "\n";
        return kExitUsage;
    }
    // Checked before a pipe is opened, so that a bad date ends with the usage status and sends
    // nothing. The record itself is thrown away; Execute reads the text again.
    if (wanted) {
        VYRSYNC_IPC_SETTIME t{};
        if (!ParseCardTime(options.args[0], t)) {
            err += "vzstatus: '" + options.args[0] +
                   "' is not a date and time YYYY-MM-DDTHH:MM:SS[.mmm] (year 1900 to 2100)\n";
            return kExitUsage;
        }
    }
    return -1;
}

// Expects options that ParseArgs has accepted. Text is appended to out and err and nothing is
// printed, so the caller decides when each appears. A watch calls this once per round, and each
// call makes its own connection.
int Execute(const Options& options, std::string& out, std::string& err)
{
    // Taken before the connection is made, because an unreachable service is written there as a
    // metric and not reported as a failed command.
    if (options.command == "metrics")
        return ExecuteMetrics(options, out, err);
    PipeClient client;
    if (!client.Connect(options.pipe, options.timeoutMs))
        return Failed(client, options, out, err);
    const bool json = options.json;
    const std::string& c = options.command;

    if (c == "status") {
        VYRSYNC_IPC_CURTIME t{};
        if (!Ask(client, kCmdCurrentTime, t))
            return Failed(client, options, out, err);
        out += FormatCurrentTime(t, json);
        // The one query whose exit status depends on the content of the answer: a clock that is
        // not synchronised gives 1 even though the exchange went well, so a script can test the
        // status alone.
        return t.state == kStateSynchronised ? kExitOk : kExitProblem;
    }
    if (c == "history") {
        TIMESET_HISTORY h{};
        if (!Ask(client, kCmdHistory, h))
            return Failed(client, options, out, err);
        // The reply's length is fixed, so Transact cannot notice a count that goes beyond the
        // entries it carries.
        if (h.count > kHistoryEntries) {
            const PipeError e{Failure::Malformed, 0, Format("a history of %u entries (at most 10)", unsigned(h.count))};
            return Complain(e, options, out, err);
        }
        out += FormatHistory(h, json);
        return kExitOk;
    }
    if (c == "stats") {
        ZIDI_STATISTICS s{};
        if (!Ask(client, kCmdStatistics, s))
            return Failed(client, options, out, err);
        out += FormatStatistics(s, json);
        return kExitOk;
    }
    if (c == "firmware") {
        FIRMWARE_VERSION f{};
        if (!Ask(client, kCmdFirmware, f))
            return Failed(client, options, out, err);
        out += FormatFirmware(f, json);
        return kExitOk;
    }
    if (c == "lock") {
        API_LAST_LOCK_STATUS l{};
        if (!Ask(client, kCmdLockStatus, l))
            return Failed(client, options, out, err);
        out += FormatLockStatus(l, json);
        return kExitOk;
    }
    std::vector<uint8_t> reply;
    if (c == "ping") {
        // Only the first exchange is timed; opening the pipe and the echo below are not part of
        // the round trip.
        const auto start = std::chrono::steady_clock::now();
        if (!client.Transact(kCmdPing, nullptr, 0, reply))
            return Failed(client, options, out, err);
        const auto end = std::chrono::steady_clock::now();
        uint32_t words[2];
        // Transact has made sure that a ping's reply holds exactly these 8 bytes.
        std::memcpy(words, reply.data(), sizeof words);
        if (words[0] != 1 || words[1] != 2) {
            const PipeError e{Failure::Malformed, 0,
                              Format("a ping answered %u, %u instead of 1, 2", unsigned(words[0]), unsigned(words[1]))};
            return Complain(e, options, out, err);
        }
        // A second exchange on the same connection, with a reply of a bare header. The ping
        // succeeds only if both are answered.
        if (!client.Transact(kCmdEcho, nullptr, 0, reply))
            return Failed(client, options, out, err);
        // The JSON value is rounded to three decimals, as the text form prints it: 0.12345 ms
        // becomes 123.45, then 123, then 0.123.
        const double ms = std::chrono::duration<double, std::milli>(end - start).count();
        if (json)
            out += Line({{"pipe", "\\\\.\\pipe\\" + options.pipe},
                         {"answers", true},
                         {"round_trip_ms", std::round(ms * 1000) / 1000}});
        else
            out += Format("The service answers on \\\\.\\pipe\\%s (round trip %.3f ms).\n", options.pipe.c_str(), ms);
        return kExitOk;
    }
    const char* what = nullptr;
    if (c == "recalibrate") {
        if (!client.Transact(kCmdRecalibrate, nullptr, 0, reply))
            return Failed(client, options, out, err);
        what = "recalibration";
    } else {
        VYRSYNC_IPC_SETTIME t{};
        // The result is not looked at because ParseArgs has accepted this same text; at(0) throws
        // if the argument is absent.
        ParseCardTime(options.args.at(0), t);
        if (!client.Transact(kCmdSetCardTime, &t, sizeof t, reply))
            return Failed(client, options, out, err);
        what = "card time";
    }
    // A reply proves delivery only. The header looks the same for a request that was refused, so
    // carried_out is null, neither true nor false, and the text form adds the note.
    if (json)
        out += Line({{"request", what}, {"delivered", true}, {"carried_out", nullptr}});
    else
        out += Format("The service took the %s request.\n", what) + kHeaderOnlyNote;
    return kExitOk;
}

} // namespace vzstatus
