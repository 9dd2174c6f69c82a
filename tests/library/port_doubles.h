// Stand-ins for a few port calls, defined in the test executable so that the
// library core linked into it calls them instead of the platform's (Linux):
// each forwards to the platform's own function unless a test switches its
// misbehaviour on for a scope.
#pragma once

#include "vyr_platform.h"

namespace vzt {

// While alive, WriteFile hands each byte to the platform separately and
// yields between bytes, so that concurrent writes interleave on the line
// unless their callers exclude each other.
class ByteWiseWrites {
public:
    ByteWiseWrites();
    ~ByteWiseWrites();
    ByteWiseWrites(const ByteWiseWrites&) = delete;
    ByteWiseWrites& operator=(const ByteWiseWrites&) = delete;
};

// While alive, CancelIo and CancelIoEx return at once and the cancel takes
// effect about DELAYMS later on another thread, as on Windows, where a
// cancelled operation completes after the cancel call has returned.
class LateCancels {
public:
    explicit LateCancels(unsigned delayMs);
    ~LateCancels();
    LateCancels(const LateCancels&) = delete;
    LateCancels& operator=(const LateCancels&) = delete;
    // Cancels asked for so far, and how many of them have begun to take
    // effect (an operation they cancel can be over only after that).
    int Asked() const;
    int Applied() const;
};

// While alive, every ReadFile returns at once with as many bytes as it was
// asked for, all 'x': a port that streams without end.
class EndlessReads {
public:
    EndlessReads();
    ~EndlessReads();
    EndlessReads(const EndlessReads&) = delete;
    EndlessReads& operator=(const EndlessReads&) = delete;
};

// While alive, SetCommState fails with ERROR_INVALID_PARAMETER, as for a
// line setting the driver does not support.
class RefusedCommStates {
public:
    RefusedCommStates();
    ~RefusedCommStates();
    RefusedCommStates(const RefusedCommStates&) = delete;
    RefusedCommStates& operator=(const RefusedCommStates&) = delete;
};

} // namespace vzt
