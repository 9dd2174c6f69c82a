// The messages spoken with the card: formatting and sending, and the
// checks, acknowledgements and stores of the card's reports.
#pragma once

#include <cstddef>

#include "RegistryKeys.h"
#include "vyr_platform.h"

// The five formats of the messages to the card; the first argument is
// always the message letter.
#define VYR_FMT_LETTER "%c"
#define VYR_FMT_DATE_TIME "%c<%d,%d,%d,%d,%d,%d,%d>"
#define VYR_FMT_REJECT "%c<%c,%d>"
#define VYR_FMT_NMEA_CONFIG "%c<%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d>"
#define VYR_FMT_TIME_CODE_CONFIG "%c<%u,%u,%u,%u,%lu,%lu,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u>"

// Field counts of the card's reports.
#define VYR_TIME_REPORT_FIELDS 7
#define VYR_STATUS_REPORT_FIELDS 18
#define VYR_FRAME_REPORT_FIELDS 15

// A field without digits reads as this value, which every range check rejects.
#define VYR_NO_DIGITS 0xFFFFFFFFu

// Writes one formatted message to the card port, under portLock, with one
// WriteString and an INFINITE time-out. Nothing is sent in a process without
// the card link (no port set). The write's outcome stays in the port.
void SendCardMessage(const char* pszMessage);
// Sends a letter alone ("%c").
void SendLetter(char cLetter);
void SendAcknowledge();
// Z<b,2> for a time or frame report, Z<f,2> for a status report.
void SendReject(char cKind);
// Answers the card's 'a' with the computer's UTC time.
void AnswerTimeRequest();
// Sends LETTER with the date and time fields of ST (the day of the week is not carried).
void SendDateTime(char cLetter, const SYSTEMTIME& st);

// The 'm' and 'p' messages, formatted into PSZBUFFER; the formatted length.
int FormatTimeCodeConfiguration(char* pszBuffer, std::size_t cbBuffer, const REGISTRY_KEYS& keys);
int FormatNmeaConfiguration(char* pszBuffer, std::size_t cbBuffer, BOOL bCardPortOutput, DWORD dwBaudRate,
                            DWORD dwBitMap);
void SendTimeCodeConfiguration(const REGISTRY_KEYS& keys);
// Sends one 'p' message and gives the card 100 ms for it.
void SendNmeaConfiguration(BOOL bCardPortOutput, DWORD dwBaudRate, DWORD dwBitMap);

// Reads COUNT fields from a report's payload (NUL-terminated text): each a
// run of at most 31 digits, VYR_NO_DIGITS when it has none; the character
// after a run is skipped whatever it is. A value past 2^32 - 1 saturates.
void ParseReportFields(const char* pszPayload, DWORD* pdwFields, int nCount);

// The report handlers, on the serial event thread: check, acknowledge or
// reject, and store (whole, see LoadCardTime and its kin in VyrLink.h).
// True when the report passed its checks and was stored, false when it was
// rejected and the stored value stayed as it was.
bool ParseTimeReport(const char* pszPayload);
bool ParseStatusReport(const char* pszPayload);
bool ParseFrameReport(const char* pszPayload);
// Writes an 'h' payload shorter than 100 characters to an open NMEA output
// port (opened with overlapped I/O) without waiting for the write; dropped
// while the previous sentence is still being written.
void RelayNmeaSentence(const char* pszPayload);
