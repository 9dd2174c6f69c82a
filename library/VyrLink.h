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
// The serial event thread's own store of the status (its starting state).
void StoreStatusReport(const BYTE abStatus[VYR_STATUS_REPORT_SIZE]);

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
// The same, and the time code status that came with the decoded frame.
DWORD PollTimeFrame(LONGLONG llReferenceCount, _VYR_TIME_REV_A* pRecord, BYTE* pbTimeCodeStatus);

// ---- The card link: port set-up, requests, delivery threads -------------

class CSoftwareConfig;

// A configuration object as the link uses one: defaults and the stored
// values (missing ones created); the time zone catalogue, a few hundred
// registry reads, only when asked for, as only the zone lookup of a
// client's configuration needs it. Null when it cannot be allocated.
CSoftwareConfig* NewLinkConfiguration(bool bWithZones = false);
// Chooses the card's command port: the configured one when the card answers
// there, else discovery and probing; true when a card port is known, its
// number then in the configuration's "PCI COM Port Number".
// BRESTORE: the card is being found again after it was lost; the stored
// port is probed and, when it does not answer, the candidates, but the
// card's NMEA port is not searched (that would close the relay port and
// turn the card's NMEA output off) and nothing is written back.
bool SelectCardPort(CSoftwareConfig* pConfig, bool bRestore = false);
// Does the card answer on COMn? Gives up after 500 empty reads, and after
// VYR_CARD_PROBE_BYTES bytes without the answer (a port that streams).
bool ProbeCardPort(int nPort);
bool ProbeNmeaPort(int nPort);
bool OpenNmeaPort(int nPort, DWORD dwBaudRate, DWORD dwDataBits, DWORD dwParity, DWORD dwStopBits);
// Sends the stored configuration to the card ('m', then 'p').
void PushConfiguration();

// A write to the card port gives up after this long (a message of 128 bytes
// takes about 11 ms at 115200 baud), is cancelled and counts as failed, so
// that a card end that stops draining holds no writer for good.
#define VYR_CARD_WRITE_TIMEOUT_MS 1000u
#define VYR_CARD_PROBE_BYTES 4096

// True while the card port is open and set up and the named events exist.
bool HasCardLink();
// Writes one message to the card port under portLock. Only the serial event
// thread writes while the link is being set up or restored; a message from
// another thread then goes nowhere. The write's outcome stays in the port.
// Nothing is sent in a process without the card link (no port set).
void WriteCardMessage(const char* pszMessage);
// Marks the calling thread as the serial event thread.
void EnterLinkThread();
// The serial event thread's side: the link is up (port set up, events
// made) or down; the card port closed without racing a writer; the awaited
// letters cleared.
void SetCardLinkReady(bool bReady);
void SetCardLinkBusy(bool bBusy);
// Opens and sets up the card port on COMn (fnSerialComPortInit) and closes
// it, under the guard that the writers take.
bool OpenCardPortOn(int nPort);
void CloseCardPort();
// The serial event thread's word on linkState: the port is up (128), or the
// link dropped (64, and one more drop counted). Reports to clients go by
// the state and the drop count, read together.
void SetLinkUp();
void SetLinkLost();
unsigned long LinkDrops();
void ReadLinkReport(DWORD* pdwState, unsigned long* pulDrops);
void ResetAwaitedLetters();
// The card was lost: the delivery thread tells the client without waiting
// for a second that will not come. The event is made before the delivery
// threads start.
void CreateLinkChangeEvent();
void SignalLinkChange();

// The serial event thread's handling of one completed comm event wait: the
// second mark first, as its time stamp comes before any other work, then
// the received bytes.
void HandleCommEvents(DWORD dwEvents);
// The card was lost, or its port did not open: closes the port, tells the
// clients, and tries again with back-off (0.5 s doubling to 8 s) until the
// card answers; then the link is up and the NMEA relay port open again.
void RestoreCardLink(bool bEventsExist);

DWORD WINAPI TopOfSecondThread(LPVOID lpParameter);
DWORD WINAPI FrameAlarmThread(LPVOID lpParameter);

// ---- Callback delivery (delivery threads) ---------------------------------

// Calls each registration's function for the event bits it enabled. With
// no event bits and no record it reports only a change of the link state,
// to the registration that gets those reports (the card was lost while no
// second is delivered).
void DeliverCallbacks(DWORD dwEventBits, _VYR_TIME_REV_A* pRecord);
// At process detach: takes every registration of this process off the list.
void RemoveAllRegistrations();

// ---- The configuration exports (client threads, under apiLock) ------------

// Checks the 29 words of PDWRECORD: 0 when every word passes, else the OR
// of the result bits of the words that fail. Changes nothing.
DWORD CheckApiConfiguration(const DWORD* pdwRecord);
// Checks the record and, when it passes, makes it PCONFIG's record: defaults,
// the record's words, the zone's names from the catalogue when its rules
// match an entry. The check bits when it fails (PCONFIG unchanged), else 0.
DWORD ApplyApiConfiguration(CSoftwareConfig* pConfig, const DWORD* pdwRecord);
// The 29 words of PCONFIG's record.
void FillApiConfiguration(const CSoftwareConfig& config, DWORD* pdwRecord);

// The steps of the two configuration exports, replaceable so that a test
// can make the object's creation or the save fail.
struct API_CONFIGURATION_STEPS {
    CSoftwareConfig* (*pfnNew)();           // a loaded configuration object, or null
    int (*pfnSave)(CSoftwareConfig* pConfig); // nonzero when saved
    void (*pfnPush)();                       // sends the stored configuration to the card
};
// The library's own steps: NewLinkConfiguration, SaveConfigToRegistry,
// PushConfiguration.
const API_CONFIGURATION_STEPS& DefaultApiConfigurationSteps();
// The bodies of VYR_ApiSetConfiguration and VYR_ApiGetConfiguration
// (without apiLock, which the exports take).
DWORD SetApiConfiguration(const DWORD* pdwRecord, const API_CONFIGURATION_STEPS& steps);
void GetApiConfiguration(DWORD* pdwRecord, const API_CONFIGURATION_STEPS& steps);
