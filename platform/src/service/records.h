// Inside the layer: the service records of a machine root, shared by the
// service program's side (which writes its status) and the control
// manager's record backend (which reads it).
//
// <root>/var/lib/vyrzidi/services/<name>/
//   config     the service as created: "Key=value" lines (DisplayName, Type,
//              StartType, ErrorControl, BinaryPathName) and one "Arg=" line
//              per element of the program's argument vector
//   launch     written by StartServiceW: Pid and StartTime of the process it
//              started, and one "Arg=" line per start argument
//   status     written by the service process at every SetServiceStatus:
//              State, ControlsAccepted, Win32ExitCode, SpecificExitCode,
//              CheckPoint, WaitHint, Pid, StartTime
//   deleted    present once DeleteService marked a running service
//   output.log the process's standard output and error
//   lock       flock'd while a start is under way
// Values are escaped: "\\" for a backslash, "\n" for a line end.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "win32/service.h"

namespace vz {

// "Key=value" lines; repeated keys (Arg) keep their order.
struct RecordFile {
    std::multimap<std::string, std::string> values;
    std::vector<std::string> args;

    std::string Get(const std::string& key, const std::string& fallback = "") const;
    DWORD GetNumber(const std::string& key, DWORD fallback = 0) const;
    void Set(const std::string& key, const std::string& value);
    void SetNumber(const std::string& key, unsigned long long value);
};

bool ReadRecordFile(const std::string& path, RecordFile& file);
// Written whole or not at all (a temporary file renamed over the old one).
bool WriteRecordFile(const std::string& path, const RecordFile& file);

std::string ServicesDir();

// The signal that carries a control other than stop to a service process:
// its value (sigqueue) is the control code. Stop is SIGTERM, as systemd and
// kill send it.
int ServiceControlSignal();

// The kernel's start time of process PID (clock ticks after boot), 0 when
// there is no such process.
unsigned long long ProcessStartTime(pid_t pid);
// True while PID runs and (when STARTTIME is not 0) is the process that
// started at STARTTIME; a zombie has ended.
bool ProcessAlive(pid_t pid, unsigned long long startTime);

} // namespace vz
