// Fuzzes the receive framing with arbitrary byte streams cut into passes at
// arbitrary points. Input: four bytes that give the pass lengths (1 to 256,
// in turn), then the stream. Only complete, well-formed messages (a letter,
// '<', at most 198 payload bytes without '>', '>') may reach the handlers,
// and how the stream is cut into passes must not change what is handed
// over, up to the first over-long payload (whose drop ends its pass).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VyrFraming.h"
#include "VyrLink.h"
#include "VyrProcessState.h"

namespace {

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

std::vector<std::string> g_events;

// The payload as the framing holds it, NUL bytes included; the handler's
// text must be that buffer.
bool Report(char kind, const char* payload)
{
    Require(payload == g_vyrState.payload);
    Require(g_vyrState.payloadCount <= 198);
    Require(g_vyrState.payload[g_vyrState.payloadCount] == 0);
    g_events.push_back(std::string("P") + kind + std::string(g_vyrState.payload, g_vyrState.payloadCount));
    return payload[0] != '!';
}

const FRAMING_HANDLERS kHandlers = {
    [] { g_events.push_back("Ta"); },
    [](const char* p) { return Report('b', p); },
    [](const char* p) { return Report('e', p); },
    [](const char* p) { return Report('k', p); },
    [](const char* p) { Report('h', p); },
    [] { g_events.push_back("Tg"); },
    [] { g_events.push_back("Ti"); },
    [](char letter, bool accepted) { g_events.push_back(std::string("=") + letter + (accepted ? "1" : "0")); },
};

void Feed(const std::uint8_t* data, std::size_t size)
{
    FeedReceivedBytes(reinterpret_cast<const char*>(data), static_cast<DWORD>(size));
}

bool Contains(const std::string& stream, const std::string& message)
{
    return stream.find(message) != std::string::npos;
}

// Events: "T" and a letter alone, "P", the handler's kind and the payload,
// "=", a letter and the verdict for an answer.
// Each handed payload appeared in the stream as a whole message, and each
// report is followed by its answer for the right letter.
void CheckWellFormed(const std::vector<std::string>& events, const std::string& stream)
{
    for (std::size_t i = 0; i < events.size(); ++i) {
        const std::string& e = events[i];
        if (e[0] == 'T') {
            Require(e == "Ta" || e == "Tg" || e == "Ti");
            continue;
        }
        if (e[0] == '=') {
            Require(i > 0 && events[i - 1][0] == 'P'); // never an answer without its report
            continue;
        }
        Require(e[0] == 'P');
        const std::string payload = e.substr(2);
        Require(payload.size() <= 198 && payload.find('>') == std::string::npos);
        const char kind = e[1];
        Require(Contains(stream, std::string(1, kind) + "<" + payload + ">") ||
                (kind == 'e' && Contains(stream, "f<" + payload + ">")));
        if (kind != 'h') {
            Require(i + 1 < events.size());
            Require(events[i + 1] == std::string("=") + kind + (payload[0] != '!' ? "1" : "0"));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    const std::uint8_t* cuts = data;
    const std::uint8_t* stream = data + 4;
    const std::size_t length = size - 4;
    const std::string text(reinterpret_cast<const char*>(stream), length);
    g_pFramingHandlers = &kHandlers;

    // One byte a pass, noting where the first over-long payload drops and
    // how much had been handed over before it.
    ResetFraming();
    g_events.clear();
    bool dropped = false;
    std::size_t beforeDrop = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (!dropped && g_vyrState.rxState == 3 && g_vyrState.payloadCount == 198 && stream[i] != '>') {
            dropped = true;
            beforeDrop = g_events.size();
        }
        Feed(stream + i, 1);
    }
    const std::vector<std::string> byteByByte = g_events;
    CheckWellFormed(byteByByte, text);

    // The whole stream in one pass: the drop ends it.
    ResetFraming();
    g_events.clear();
    Feed(stream, length);
    const std::vector<std::string> whole = g_events;
    CheckWellFormed(whole, text);
    if (!dropped) {
        Require(whole == byteByByte);
    } else {
        Require(whole.size() == beforeDrop);
        Require(std::equal(whole.begin(), whole.end(), byteByByte.begin()));
    }

    // Passes of the lengths the input gives.
    ResetFraming();
    g_events.clear();
    for (std::size_t at = 0, n = 0; at < length; ++n) {
        const std::size_t pass = std::min<std::size_t>(length - at, std::size_t{cuts[n % 4]} + 1);
        Feed(stream + at, pass);
        at += pass;
    }
    const std::vector<std::string> passes = g_events;
    CheckWellFormed(passes, text);
    if (!dropped) {
        Require(passes == byteByByte);
    } else {
        Require(passes.size() >= beforeDrop);
        Require(std::equal(byteByByte.begin(), byteByByte.begin() + static_cast<std::ptrdiff_t>(beforeDrop),
                           passes.begin()));
    }

    // Whatever came before, a reset makes a clean start.
    ResetFraming();
    g_events.clear();
    static const char kProbe[] = "b<1>";
    FeedReceivedBytes(kProbe, 4);
    Require(g_events.size() == 2 && g_events[0] == "Pb1" && g_events[1] == "=b1");
    return 0;
}
