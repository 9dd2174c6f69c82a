// Fuzzes the pipe server's request handling with what any local user could
// send: a series of messages, each as one read of an instance would take it,
// driven through the instance's state machine and the building of the reply
// (the service object is bound to a stand-in library; no pipe is opened).
// Every reply must fit the buffer, carry the request's command and the data
// length its command calls for, and the instance must stay in step.
//
// Input: a series of [u16 length][bytes] messages; a length above 2048 is a
// message too long for the buffer (the read fails as with ERROR_MORE_DATA).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdlib.h>
#include <unistd.h>

#include "VyrService.h"

namespace {

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

CVyrService* service = nullptr;

// The reply's data length for COMMAND, as the table of commands gives it.
DWORD ReplyLength(DWORD command)
{
    switch (command) {
    case 20:
        return 8;
    case 21:
        return sizeof(TIMESET_HISTORY);
    case 22:
        return sizeof(VYRSYNC_IPC_CURTIME);
    case 23:
        return sizeof(ZIDI_STATISTICS);
    case 27:
        return 12;
    case 28:
        return 10;
    default:
        return 0;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    // A machine root of its own: the refusals' event log entries stay in it.
    static char root[] = "/tmp/vz-fuzz-pipe-XXXXXX";
    if (!mkdtemp(root))
        std::abort();
    setenv("VYRZIDI_ROOT", root, 1);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    });
    service = new CVyrService(nullptr);
    pCVyrService = service;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const DWORD i = size ? data[0] % VYR_PIPE_INSTANCES : 0;
    PIPEINST& inst = service->pipeInstances[i];
    // A fresh connection: reading the first header.
    inst.state = 1;
    inst.currentCommand = 0;
    inst.bytesToWrite = 0;
    std::memset(inst.buffer, 0xEE, sizeof inst.buffer);

    std::size_t pos = size ? 1 : 0;
    while (pos + 2 <= size) {
        const DWORD declared = static_cast<DWORD>(data[pos] | (data[pos + 1] << 8));
        pos += 2;
        const DWORD avail = static_cast<DWORD>(size - pos);
        const DWORD len = declared < avail ? declared : avail;
        const bool bTooLong = len > VYR_PIPE_BUFFER_BYTES;
        if (!bTooLong)
            std::memcpy(inst.buffer, data + pos, len);
        pos += len;

        Require(inst.state == 1 || inst.state == 2);
        const DWORD stateBefore = inst.state;
        if (!service->PipeTransferDone(i, bTooLong ? FALSE : TRUE, bTooLong ? VYR_PIPE_BUFFER_BYTES : len)) {
            // Dropped: only a malformed message may cost the connection.
            Require(bTooLong || (stateBefore == 1 && len != sizeof(PIPE_CONTROL)) || (stateBefore == 2 && len == 0));
            inst.state = 1;
            continue;
        }
        if (inst.state != 3)
            continue;
        const DWORD command = inst.currentCommand;
        service->GetDataToWriteToClient(&inst);
        Require(inst.bytesToWrite >= sizeof(PIPE_CONTROL) && inst.bytesToWrite <= VYR_PIPE_BUFFER_BYTES);
        PIPE_CONTROL reply;
        std::memcpy(&reply, inst.buffer, sizeof reply);
        Require(reply.command == command);
        Require(reply.length == ReplyLength(command));
        Require(inst.bytesToWrite == sizeof(PIPE_CONTROL) + reply.length);
        // The whole reply went: the next header follows.
        Require(service->PipeTransferDone(i, TRUE, inst.bytesToWrite));
        Require(inst.state == 1);
    }
    return 0;
}
