// Requests to the card and the matching of its answers; the second mark and
// the frame alarm as the serial event thread sees them.
#include "CSerial.h"
#include "VyrLink.h"

void SignalAnswer(char cLetter, bool bAccepted)
{
    (void)bAccepted;
    if (g_vyrState.frameAwait == cLetter) {
        g_vyrState.frameAwait = 0;
        if (g_vyrState.hFrameResponseEvent)
            SetEvent(g_vyrState.hFrameResponseEvent);
    }
    if (g_vyrState.secondAwait == cLetter) {
        g_vyrState.secondAwait = 0;
        if (g_vyrState.hTopOfSecondDataEvent)
            SetEvent(g_vyrState.hTopOfSecondDataEvent);
    }
    if (g_vyrState.responseAwait == cLetter) {
        g_vyrState.responseAwait = 0;
        if (g_vyrState.hResponseEvent)
            SetEvent(g_vyrState.hResponseEvent);
    }
}

void OnTopOfSecond()
{
    const DWORD dwPriority = GetPriorityClass(GetCurrentProcess());
    SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS);
    LARGE_INTEGER liFrequency, liNow;
    QueryPerformanceFrequency(&liFrequency);
    QueryPerformanceCounter(&liNow);
    const LONGLONG llLast = g_vyrState.topOfSecondCount;
    if (liNow.QuadPart > llLast && (liNow.QuadPart - llLast) / (liFrequency.QuadPart / 1000) < 300) {
        SetPriorityClass(GetCurrentProcess(), dwPriority);
        return;
    }
    CSerial* pPort = g_vyrState.ports ? &g_vyrState.ports->cardPort : nullptr;
    if (pPort && !EscapeCommFunction(pPort->GetHandle(), SETDTR))
        pPort->SetLastErrorCode(static_cast<LONG>(GetLastError()));
    g_vyrState.topOfSecondCount = liNow.QuadPart;
    if (g_vyrState.hTopOfSecondStartEvent)
        SetEvent(g_vyrState.hTopOfSecondStartEvent);
    SetPriorityClass(GetCurrentProcess(), dwPriority);
    Sleep(2);
    if (pPort && !EscapeCommFunction(pPort->GetHandle(), CLRDTR))
        pPort->SetLastErrorCode(static_cast<LONG>(GetLastError()));
}

void OnFrameAlarm()
{
    const DWORD dwPriority = GetPriorityClass(GetCurrentProcess());
    SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS);
    LARGE_INTEGER liNow;
    QueryPerformanceCounter(&liNow);
    g_vyrState.frameAlarmCount = liNow.QuadPart;
    SetPriorityClass(GetCurrentProcess(), dwPriority);
    if (g_vyrState.hFrameAlarmEvent)
        SetEvent(g_vyrState.hFrameAlarmEvent);
}
