// Where the receive framing hands what it cuts out of the card's byte
// stream. The library's own table calls the message handlers and the answer
// matching; a test or a fuzz target points g_pFramingHandlers at a table of
// its own to see what reaches them, without a card. Serial event thread only.
#pragma once

#include "vyr_platform.h"

struct FRAMING_HANDLERS {
    void (*timeRequest)();                     // 'a'
    bool (*timeReport)(const char* pszPayload);   // 'b'; true when accepted
    bool (*statusReport)(const char* pszPayload); // 'e' and 'f'
    bool (*frameReport)(const char* pszPayload);  // 'k'
    void (*nmeaSentence)(const char* pszPayload); // 'h'
    void (*frameAlarm)();                      // 'g'
    void (*topOfSecond)();                     // 'i'
    void (*signalAnswer)(char cLetter, bool bAccepted);
};

// AnswerTimeRequest, ParseTimeReport, ParseStatusReport, ParseFrameReport,
// RelayNmeaSentence, OnFrameAlarm, OnTopOfSecond and SignalAnswer.
extern const FRAMING_HANDLERS g_libraryFramingHandlers;
// Never null; &g_libraryFramingHandlers unless a test replaced it.
extern const FRAMING_HANDLERS* g_pFramingHandlers;

// The longest payload the framing hands over; one byte more drops the message.
#define VYR_MAX_PAYLOAD 198
// What one pass reads at a time, and what it keeps at most.
#define VYR_READ_CHUNK 1016
