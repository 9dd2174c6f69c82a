// How the parts of the card link meet: the receive framing, the report
// stores, the time code decoding, the requests to the card and the callback
// delivery. Each function names the thread it runs on.
#pragma once

#include "VyrProcessState.h"
#include "VyrZidi.h"

// ---- Receive framing (serial event thread) --------------------------------

// Reads everything that has arrived on the card port and feeds it to the
// framing state machine.
void ProcessReceivedBytes();
// The framing state machine alone: feeds CBDATA received bytes, in order.
void FeedReceivedBytes(const char* pData, DWORD cbData);
// Back to idle: no letter pending, empty payload.
void ResetFraming();

// ---- Report stores (written by the serial event thread, read anywhere) ----

// Whole-record copies: a reader gets one whole report, the previous or the
// new, never a mix of two.
SYSTEMTIME LoadCardTime();
FRAME_SNAPSHOT LoadFrameSnapshot();
void LoadStatusReport(BYTE abStatus[VYR_STATUS_REPORT_SIZE]);

// ---- Time code decoding ----------------------------------------------------

// Forms the frame bytes F0 to F7 from the snapshot's data bytes by its frame
// type (all zero when the frame holds no time code or the type is unknown).
void FormFrameBytes(const FRAME_SNAPSHOT& snapshot, BYTE abFrame[8]);
// Fills PRECORD from the frame status byte and F0 to F7; 0 when the record
// is valid, 1 otherwise (also for an unknown frame type, which writes nothing).
DWORD DecodeTimeFrame(BYTE bFrameStatus, const BYTE abFrame[8], LONGLONG llReferenceCount,
                      _VYR_TIME_REV_A* pRecord);

// ---- Requests and answers (the card link) ---------------------------------

// The framing hands over each completed report: LETTER is the letter the
// answer is signalled for ('b', 'e' or 'k'); BACCEPTED is false when the
// report failed its checks and was rejected.
void SignalAnswer(char cLetter, bool bAccepted);
// The card's second mark (a DSR change, or the letter 'i').
void OnTopOfSecond();
// The card's frame alarm (the letter 'g').
void OnFrameAlarm();
// Asks the card for its current frame and decodes it into PRECORD; 0 when
// the card answered within 5000 ms, 3 when it did not (PRECORD untouched).
DWORD PollTimeFrame(LONGLONG llReferenceCount, _VYR_TIME_REV_A* pRecord);

// ---- Callback delivery (delivery threads) ---------------------------------

// Calls each registration's function for the event bits it enabled.
void DeliverCallbacks(DWORD dwEventBits, _VYR_TIME_REV_A* pRecord);
// At process detach: takes every registration of this process off the list.
void RemoveAllRegistrations();
