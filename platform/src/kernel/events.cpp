// Events, and the completion of overlapped operations through them.
#include "internal.h"
#include "vz/fault.h"

namespace vz {
namespace {

class Event : public Waitable, public NamedHandles {
public:
    Event(bool manualReset, bool signalled) : manualReset_(manualReset), signalled_(signalled) {}
    ~Event() override
    {
        if (!name_.empty()) {
            auto lock = LockNamespace();
            RemoveNamedLocked(name_, this);
        }
    }
    const char* TypeName() const override { return "Event"; }
    void OnHandleClosed() override { HandleClosed(); }
    bool IsSignalledLocked() override { return signalled_; }
    bool ConsumeLocked() override
    {
        // An auto-reset event lets exactly one wait through.
        if (!manualReset_)
            signalled_ = false;
        return false;
    }

    void Set()
    {
        WaitLockGuard guard;
        signalled_ = true;
        NotifyWaiters(this);
    }
    void Reset()
    {
        WaitLockGuard guard;
        signalled_ = false;
    }
    void SetName(const std::string& name) { name_ = name; }

private:
    void LastHandleClosedLocked() override
    {
        if (!name_.empty())
            RemoveNamedLocked(name_, this);
    }

    const bool manualReset_;
    bool signalled_;
    std::string name_;
};

std::shared_ptr<Event> EventFromHandle(HANDLE handle)
{
    auto event = LookupHandleAs<Event>(handle);
    if (!event)
        SetLastError(ERROR_INVALID_HANDLE);
    return event;
}

} // namespace

} // namespace vz

extern "C" {

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName)
{
    // Events are shared by name within the process only; the descriptor has
    // nothing to protect here.
    (void)lpEventAttributes;
    if (VzFaultHit(VZ_FAULT_CREATE_EVENT))
        return nullptr;
    if (!lpName || !*lpName) {
        SetLastError(ERROR_SUCCESS);
        return vz::NewHandle(std::make_shared<vz::Event>(bManualReset != FALSE, bInitialState != FALSE));
    }
    std::string name;
    if (!vz::ObjectName(lpName, name))
        return nullptr;
    auto lock = vz::LockNamespace();
    if (auto existing = vz::FindNamedLocked(name)) {
        // An existing object of that name: the same event, whatever was asked.
        if (!std::dynamic_pointer_cast<vz::Event>(existing)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        HANDLE handle = vz::NewHandle(existing);
        SetLastError(ERROR_ALREADY_EXISTS);
        return handle;
    }
    auto event = std::make_shared<vz::Event>(bManualReset != FALSE, bInitialState != FALSE);
    event->SetName(name);
    vz::AddNamedLocked(name, event);
    HANDLE handle = vz::NewHandle(event);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName)
{
    (void)dwDesiredAccess;
    (void)bInheritHandle;
    if (!lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string name;
    if (!vz::ObjectName(lpName, name))
        return nullptr;
    auto lock = vz::LockNamespace();
    auto existing = vz::FindNamedLocked(name);
    if (!existing) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (!std::dynamic_pointer_cast<vz::Event>(existing)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return vz::NewHandle(existing);
}

BOOL WINAPI SetEvent(HANDLE hEvent)
{
    auto event = vz::EventFromHandle(hEvent);
    if (!event)
        return FALSE;
    event->Set();
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent)
{
    auto event = vz::EventFromHandle(hEvent);
    if (!event)
        return FALSE;
    event->Reset();
    return TRUE;
}

} // extern "C"
