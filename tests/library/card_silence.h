// Silencing the simulated card so that a test sees the silence itself.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "vz/card/simcard.h"

namespace vzlib {

// Makes CARD leave the requests REQUESTS ("a", "d", "j"; empty: all)
// unanswered, and returns once one of them has gone unanswered (false when
// none did within 20 s). An answer already on its way when the silence
// began could still meet a request sent after it. The top-of-second thread
// sends one request at a time, the next only once the last was answered:
// when it alone asks the card, every earlier answer has arrived once a
// request has gone unanswered. (A client's own polls add requests of their
// own, and answers to them.)
inline bool SilenceCard(vz::card::SimCard& card, const std::string& requests = "")
{
    using namespace std::chrono_literals;
    const uint64_t before = card.GetStatus().answersSilenced;
    card.Configure([&](vz::card::Config& c) {
        c.misbehaviour.silent = true;
        c.misbehaviour.requests = requests;
    });
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (card.GetStatus().answersSilenced == before) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

} // namespace vzlib
