// The library's cross-process block and its lock flags.
#pragma once

#include <cstddef>

#include "vyr_platform.h"

#define VYR_SHARED_MAGIC 0x1155AACCu

// Seen at the same contents by every process that loads the library. A
// memory format between copies of this library: the layout is fixed.
struct VYR_SHARED_STATE {
    volatile LONG magic;
    DWORD padding0;
    ULONGLONG reserved0;
    volatile LONG apiLock;
    volatile LONG portLock;
    volatile LONG attachCount;
    DWORD padding1;
    BYTE reserved1[40];
    BYTE reserved2[8];
    // Registrations per event bit: 0x20, 0x10, 0x08, 0x01, 0x02, 0x04.
    volatile LONG callbackCount[6];
    BYTE reserved3[8];
    BYTE reserved4[8];
};

static_assert(sizeof(VYR_SHARED_STATE) == 120);
static_assert(offsetof(VYR_SHARED_STATE, magic) == 0);
static_assert(offsetof(VYR_SHARED_STATE, reserved0) == 8);
static_assert(offsetof(VYR_SHARED_STATE, apiLock) == 16);
static_assert(offsetof(VYR_SHARED_STATE, portLock) == 20);
static_assert(offsetof(VYR_SHARED_STATE, attachCount) == 24);
static_assert(offsetof(VYR_SHARED_STATE, reserved1) == 32);
static_assert(offsetof(VYR_SHARED_STATE, reserved2) == 72);
static_assert(offsetof(VYR_SHARED_STATE, callbackCount) == 80);
static_assert(offsetof(VYR_SHARED_STATE, reserved3) == 104);
static_assert(offsetof(VYR_SHARED_STATE, reserved4) == 112);

// The block of this process; never null. When the shared block cannot be
// mapped (Linux: the machine root refuses it), a private block stands in so
// that the exports still answer, and VyrSharedStateJoined is FALSE.
VYR_SHARED_STATE* VyrSharedState();
// TRUE when this process sees the block that every process shares. A process
// that does not must never become the owner: it cannot know whether another
// process already holds the card port.
BOOL VyrSharedStateJoined();
// At process detach: this process no longer takes part in the block.
void ReleaseSharedState();

// Lock flags (apiLock, portLock): up to 30 tries of an atomic exchange with
// 10 ms sleeps; after the last failed try the caller goes on without the
// flag, so a stalled holder cannot block it for long.
BOOL TakeLockFlag(volatile LONG* pFlag);
// Releases only a flag that TakeLockFlag returned TRUE for.
void ReleaseLockFlag(volatile LONG* pFlag, BOOL bTaken);

// Holds a lock flag for a scope, releasing it on every path out.
class CLockFlag {
public:
    explicit CLockFlag(volatile LONG* pFlag) : m_pFlag(pFlag), m_bTaken(TakeLockFlag(pFlag)) {}
    ~CLockFlag() { ReleaseLockFlag(m_pFlag, m_bTaken); }
    CLockFlag(const CLockFlag&) = delete;
    CLockFlag& operator=(const CLockFlag&) = delete;
    BOOL Taken() const { return m_bTaken; }

private:
    volatile LONG* m_pFlag;
    BOOL m_bTaken;
};

#define VYR_API_LOCK() CLockFlag vyrApiLock_(&VyrSharedState()->apiLock)
#define VYR_PORT_LOCK() CLockFlag vyrPortLock_(&VyrSharedState()->portLock)
