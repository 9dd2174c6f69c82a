// The serial event thread: the library's link to the card.
#include <cstring>

#include "VyrProcessState.h"

namespace {

// The card state the thread starts from: nothing received yet, not ready,
// no exchange awaited.
void ResetCardState()
{
    for (auto& b : g_vyrState.statusReport)
        b = 0;
    // Not ready until the card's first accepted status report says otherwise.
    g_vyrState.statusReport[10] = 1;
    g_vyrState.frameAwait = 0;
    g_vyrState.secondAwait = 0;
    g_vyrState.responseAwait = 0;
    g_vyrState.lastTimeCodeStatus = 0;
    g_vyrState.topOfSecondCount = 0;
    std::memset(g_vyrState.rxBuffer, 0, sizeof(g_vyrState.rxBuffer));
    std::memset(g_vyrState.payload, 0, sizeof(g_vyrState.payload));
    g_vyrState.payloadCount = 0;
    g_vyrState.pendingLetter = 0;
    g_vyrState.rxState = 1;
}

} // namespace

DWORD WINAPI SerialEventThread(LPVOID lpParameter)
{
    (void)lpParameter;
    Sleep(1000);
    ResetCardState();
    // Card port selection, the port set-up and the comm event loop join here
    // with the card link; until then the thread ends as it does when no card
    // port is found, and linkState stays 0.
    return 0;
}
