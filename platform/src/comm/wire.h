// The virtual null-modem's frames: one type byte, a 16-bit little-endian
// payload length, the payload.
#pragma once

#include <cstddef>
#include <vector>

#include "win32/types.h"

namespace vz::comm {

constexpr BYTE kFrameData = 0x01;  // bytes put on the line
constexpr BYTE kFrameLines = 0x02; // sender's outputs: bit 0 DTR, bit 1 RTS
constexpr BYTE kFrameBreak = 0x03; // 1 break starts, 0 it ends
constexpr BYTE kFrameRing = 0x04;  // 1 ringing starts, 0 it stops

struct Frame {
    BYTE type = 0;
    const BYTE* payload = nullptr;
    std::size_t size = 0;
};

// The frame at the start of DATA, if it is complete; USED is its length.
inline bool ParseFrame(const BYTE* data, std::size_t size, Frame* frame, std::size_t* used)
{
    if (size < 3)
        return false;
    std::size_t length = static_cast<std::size_t>(data[1]) | (static_cast<std::size_t>(data[2]) << 8);
    if (size < 3 + length)
        return false;
    frame->type = data[0];
    frame->payload = data + 3;
    frame->size = length;
    *used = 3 + length;
    return true;
}

// SIZE is at most 0xFFFF.
inline void AppendFrame(std::vector<BYTE>& out, BYTE type, const BYTE* payload, std::size_t size)
{
    out.push_back(type);
    out.push_back(static_cast<BYTE>(size & 0xFF));
    out.push_back(static_cast<BYTE>((size >> 8) & 0xFF));
    out.insert(out.end(), payload, payload + size);
}

} // namespace vz::comm
