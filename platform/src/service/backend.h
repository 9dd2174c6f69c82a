// Inside the layer: the control manager's backends. The API edge
// (manager.cpp) checks handles, access and arguments; a backend keeps the
// services: systemd's units where systemd runs the machine, else the records
// of the machine root. Every operation answers a Win32 error code.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "win32/service.h"

namespace vz {

struct ServiceConfig {
    std::string name;
    std::string displayName;
    DWORD type = SERVICE_WIN32_OWN_PROCESS;
    DWORD startType = SERVICE_DEMAND_START;
    DWORD errorControl = SERVICE_ERROR_NORMAL;
    std::string binaryPathName;
};

class ServiceBackend {
public:
    virtual ~ServiceBackend() = default;
    // The service's own spelling of NAME (names are case-insensitive), or
    // ERROR_SERVICE_DOES_NOT_EXIST.
    virtual DWORD Find(const std::string& name, std::string& canonical) = 0;
    // May the calling process start, stop, control or delete the service?
    virtual DWORD CheckControlAccess(const std::string& name) = 0;
    virtual DWORD Create(const ServiceConfig& config) = 0;
    virtual DWORD Delete(const std::string& name) = 0;
    virtual DWORD Query(const std::string& name, SERVICE_STATUS_PROCESS& status) = 0;
    virtual DWORD Start(const std::string& name, const std::vector<std::string>& args) = 0;
    // CONTROL sent; STATUS as it stands once sent.
    virtual DWORD Control(const std::string& name, DWORD control, SERVICE_STATUS_PROCESS& status) = 0;
};

std::shared_ptr<ServiceBackend> MakeRecordBackend();
std::shared_ptr<ServiceBackend> MakeSystemdBackend();

// How long a start may take before the manager gives up on it.
constexpr DWORD kServiceStartTimeoutMs = 30000;

} // namespace vz
