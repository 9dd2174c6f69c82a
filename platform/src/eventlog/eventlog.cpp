// RegisterEventSourceW/A, ReportEventW/A and DeregisterEventSource for the
// Linux build: syslog plus the JSON-lines file of the machine root.
#include <cctype>
#include <mutex>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "eventlog/jsonl.h"
#include "kobject.h"
#include "vz/eventlog.h"
#include "win32/eventlog.h"
#include "win32/registry.h"

namespace vz {

namespace {

// Turns an event source handle into records kept in two places, syslog and a file of JSON lines.
// Registration checks the server name, looks up the source's log in the registry and stores both
// names in an EventSource behind a handle. Reporting finds that object again, checks the
// arguments, builds one JSON record plus a short text, sends the text to syslog and then appends
// the record to the file. The A and W entry points differ only in converting their strings to what
// Register and Report take. A handle has to come from registration first, and deregistering ends
// its use.
constexpr DWORD kRpcServerUnavailable = 1722; // RPC_S_SERVER_UNAVAILABLE

// A registered source; the log it writes to is found once, at registration,
// as the event log service does.
class EventSource : public KObject {
public:
    EventSource(std::string sourceName, std::string logName) : source(std::move(sourceName)), log(std::move(logName)) {}
    const char* TypeName() const override { return "EventSource"; }
    // Both names are fixed at construction, so Report reads them without a lock even when several
    // threads share one handle.
    const std::string source;
    const std::string log;
};

std::string Hostname()
{
    // The zeroed array and the size less one keep a terminator in place even when a long name is
    // cut off, which gethostname need not do itself.
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0)
        return "localhost";
    return name;
}

// NULL, "", "." or this computer's own name (with or without the leading
// backslashes, in any case) name the local computer.
bool IsLocalComputer(const wchar_t* server)
{
    if (!server || !*server)
        return true;
    std::string name = Narrow(server);
    // Any number of leading slashes of either kind goes, so "\\BOX" and "BOX" compare alike; a
    // name of slashes alone becomes empty and counts as local.
    while (!name.empty() && (name.front() == '\\' || name.front() == '/'))
        name.erase(0, 1);
    if (name.empty() || name == "." || name == "localhost")
        return true;
    std::string host = Hostname();
    if (name.size() != host.size())
        return false;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes of UTF-8 beyond ASCII can be.
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != std::tolower(static_cast<unsigned char>(host[i])))
            return false;
    return true;
}

// The log whose key holds SOURCE as a subkey; "Application" when none does.
std::string LogOfSource(const wchar_t* source)
{
    std::string found = "Application";
    HKEY logs = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\EventLog", 0, KEY_READ, &logs) !=
        ERROR_SUCCESS)
        return found;
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        // Set anew in each round, since RegEnumKeyExW takes the buffer's size here and overwrites
        // it with the length of the name.
        DWORD length = 256;
        // Any failure ends the search, the normal one being that no subkeys are left.
        if (RegEnumKeyExW(logs, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        HKEY log = nullptr;
        if (RegOpenKeyExW(logs, name, 0, KEY_READ, &log) != ERROR_SUCCESS)
            continue;
        HKEY entry = nullptr;
        bool has = RegOpenKeyExW(log, source, 0, KEY_READ, &entry) == ERROR_SUCCESS;
        if (has)
            RegCloseKey(entry);
        RegCloseKey(log);
        // The first log in enumeration order wins if several hold the source. Both keys of this
        // round are closed by now, so leaving the loop leaks neither.
        if (has) {
            found = Narrow(name);
            break;
        }
    }
    RegCloseKey(logs);
    return found;
}

// Also the validity check for event types: null makes Report refuse the call. Values are matched
// whole, so two types combined, such as error and warning, are refused.
const char* TypeWord(WORD type)
{
    switch (type) {
    case EVENTLOG_SUCCESS:
        return "success";
    case EVENTLOG_ERROR_TYPE:
        return "error";
    case EVENTLOG_WARNING_TYPE:
        return "warning";
    case EVENTLOG_INFORMATION_TYPE:
        return "information";
    case EVENTLOG_AUDIT_SUCCESS:
        return "audit success";
    case EVENTLOG_AUDIT_FAILURE:
        return "audit failure";
    default:
        return nullptr;
    }
}

// Success, information and audit success share the default; Report has turned unknown types away
// before it asks.
int SyslogPriority(WORD type)
{
    switch (type) {
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_AUDIT_FAILURE:
        return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
        return LOG_WARNING;
    default:
        return LOG_INFO;
    }
}

// syslog's ident is process-wide state: one report at a time sets it.
std::mutex syslogLock;

void ToSyslog(const std::string& ident, int priority, const std::string& message)
{
    std::lock_guard<std::mutex> hold(syslogLock);
    // openlog may keep the pointer rather than copy the text, so IDENT must live until closelog;
    // the caller's string does.
    openlog(ident.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
    // The message goes in as an argument of "%s", so a percent sign in an insertion string is not
    // taken as a format.
    syslog(LOG_DAEMON | priority, "%s", message.c_str());
    closelog();
}

HANDLE Register(const wchar_t* server, const wchar_t* source)
{
    // The source is checked before the server, which decides the error code when both are bad.
    if (!source || !*source)
        return Fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
    if (!IsLocalComputer(server))
        return Fail(kRpcServerUnavailable, static_cast<HANDLE>(nullptr));
    return InsertHandle(std::make_shared<EventSource>(Narrow(source), LogOfSource(source)));
}

BOOL Report(HANDLE handle, WORD type, WORD category, DWORD eventId, const std::vector<std::string>& strings,
            DWORD dataSize, const void* data)
{
    auto source = LookupHandleAs<EventSource>(handle);
    if (!source)
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    const char* typeWord = TypeWord(type);
    if (!typeWord || (dataSize && !data))
        return Fail(ERROR_INVALID_PARAMETER, FALSE);

    // The low 16 bits are the number people see, the high 16 bits go in separately. 0xC0000007
    // gives id 7 and qualifiers 49152; for plain 7 the qualifiers member is left out, and the
    // reader then takes it as 0.
    DWORD shown = eventId & 0xFFFF;
    json::Json record;
    record["time"] = json::FormatTime(json::NowMs());
    record["log"] = source->log;
    record["source"] = source->source;
    record["type"] = typeWord;
    record["id"] = shown;
    if (eventId >> 16)
        record["qualifiers"] = eventId >> 16;
    record["category"] = category;
    record["strings"] = json::Json::array();
    // Id 7 with the strings "disk" and "full" gives "7: disk full" for syslog; without strings it
    // is just "7:".
    std::string message = std::to_string(shown) + ":";
    for (const std::string& s : strings) {
        record["strings"].push_back(s);
        message += " " + s;
    }
    // Raw data is written as two lowercase hex digits a byte, high half first: the bytes 0x0A 0xFF
    // become "0aff".
    if (dataSize) {
        static const char hex[] = "0123456789abcdef";
        std::string bytes;
        for (DWORD i = 0; i < dataSize; ++i) {
            auto b = static_cast<const unsigned char*>(data)[i];
            bytes += hex[b >> 4];
            bytes += hex[b & 15];
        }
        record["data"] = bytes;
    }
    record["computer"] = Hostname();
    record["pid"] = getpid();
    // Dump escapes line breaks inside strings, so this newline is the only one in the record and
    // the reader can split on it.
    const std::string line = json::Dump(record) + "\n";

    // Syslog comes first, so the event reaches it even if the file cannot be written. The result
    // of the call reflects the file alone, as syslog reports no failure.
    ToSyslog(source->source, SyslogPriority(type), message);
    return BoolResult(static_cast<DWORD>(json::AppendLine(EventLogPath(), line)));
}

} // namespace

// The writer and the reader's default both come here, so they agree on the file. The root is
// looked up on each call, not remembered.
std::string EventLogPath()
{
    return RootPath("var/log/vyrzidi/events.jsonl");
}

} // namespace vz

using vz::Fail;

extern "C" HANDLE WINAPI RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName)
{
    return vz::Register(lpUNCServerName, lpSourceName);
}

extern "C" HANDLE WINAPI RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName)
{
    vz::WideArg server(lpUNCServerName);
    vz::WideArg source(lpSourceName);
    return vz::Register(server.Get(), source.Get());
}

extern "C" BOOL WINAPI DeregisterEventSource(HANDLE hEventLog)
{
    // The typed lookup keeps this call from closing a handle of another kind. RemoveHandle can
    // still fail if another thread removed the handle in between, and that too is an invalid
    // handle.
    if (!vz::LookupHandleAs<vz::EventSource>(hEventLog) || !vz::RemoveHandle(hEventLog))
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    return TRUE;
}

extern "C" BOOL WINAPI ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID,
                                    WORD wNumStrings, DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData)
{
    // A null array is fine as long as the count is 0. This check runs before the handle is looked
    // up, so with both bad the error is the invalid parameter.
    if (wNumStrings && !lpStrings)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    std::vector<std::string> strings;
    for (WORD i = 0; i < wNumStrings; ++i) {
        // A null string is an empty insertion string, as on Windows.
        strings.push_back(vz::Narrow(lpStrings[i]));
    }
    return vz::Report(hEventLog, wType, wCategory, dwEventID, strings, dwDataSize, lpRawData);
}

extern "C" BOOL WINAPI ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID,
                                    WORD wNumStrings, DWORD dwDataSize, LPCSTR* lpStrings, LPVOID lpRawData)
{
    if (wNumStrings && !lpStrings)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    std::vector<std::string> strings;
    for (WORD i = 0; i < wNumStrings; ++i) {
        // The A code page is UTF-8 here; broken sequences become U+FFFD.
        strings.push_back(lpStrings[i] ? vz::Narrow(vz::Widen(lpStrings[i]).c_str()) : std::string());
    }
    return vz::Report(hEventLog, wType, wCategory, dwEventID, strings, dwDataSize, lpRawData);
}
