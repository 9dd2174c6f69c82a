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
    std::shared_ptr<IoWatch> PendingIoLocked() override { return signalled_ ? nullptr : io_.lock(); }
    void SetIoWatch(std::shared_ptr<IoWatch> watch)
    {
        WaitLockGuard guard;
        io_ = std::move(watch);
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
    // The operation whose completion sets this event (under the wait lock).
    std::weak_ptr<IoWatch> io_;
};

// Creates or opens the event NAME; an existing one is taken as it is,
// whatever was asked for its reset mode and state.
HANDLE NamedEvent(LPCWSTR name, bool create, bool manualReset, bool signalled)
{
    auto make = [&](const std::string& key, DWORD& result) -> std::shared_ptr<Event> {
        if (!create) {
            result = ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
        auto event = std::make_shared<Event>(manualReset, signalled);
        event->SetName(key);
        return event;
    };
    return NamedObjectHandle<Event>(name, create, make, kAnyNamed);
}

// The event of a handle, or the error that refuses it.
DWORD WithEvent(HANDLE handle, void (Event::*action)())
{
    auto event = LookupHandleAs<Event>(handle);
    if (!event)
        return ERROR_INVALID_HANDLE;
    ((*event).*action)();
    return ERROR_SUCCESS;
}

} // namespace

void WatchEventIo(HANDLE event, std::shared_ptr<IoWatch> watch)
{
    if (auto object = LookupHandleAs<Event>(event))
        object->SetIoWatch(std::move(watch));
}

} // namespace vz

extern "C" {

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName)
{
    // Events are shared by name within the process only; the descriptor has
    // nothing to protect here.
    (void)lpEventAttributes;
    DWORD fault = ERROR_SUCCESS;
    if (vz::FaultHit(VZ_FAULT_CREATE_EVENT, &fault))
        return vz::Fail(fault, nullptr);
    if (!lpName || !*lpName) {
        SetLastError(ERROR_SUCCESS);
        return vz::NewHandle(std::make_shared<vz::Event>(bManualReset != FALSE, bInitialState != FALSE));
    }
    return vz::NamedEvent(lpName, true, bManualReset != FALSE, bInitialState != FALSE);
}

HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName)
{
    (void)dwDesiredAccess;
    (void)bInheritHandle;
    if (!lpName)
        return vz::Fail(ERROR_INVALID_PARAMETER, nullptr);
    return vz::NamedEvent(lpName, false, false, false);
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCSTR lpName)
{
    return CreateEventW(lpEventAttributes, bManualReset, bInitialState, vz::WideArg(lpName).Get());
}

HANDLE WINAPI OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName)
{
    return OpenEventW(dwDesiredAccess, bInheritHandle, vz::WideArg(lpName).Get());
}

BOOL WINAPI SetEvent(HANDLE hEvent)
{
    return vz::BoolResult(vz::WithEvent(hEvent, &vz::Event::Set));
}

BOOL WINAPI ResetEvent(HANDLE hEvent)
{
    return vz::BoolResult(vz::WithEvent(hEvent, &vz::Event::Reset));
}

} // extern "C"
