#include "DebugOutput.h"

#include <cstdio>

HANDLE hDebugFile = nullptr;
HANDLE hDebugFileMutex = nullptr;
DWORD _opflags = 0;
WCHAR _tcSoftware[256] = {};

void CDebugOutput::DebugMsg(const WCHAR* msg)
{
    if (hDebugFile == nullptr || msg == nullptr)
        return;
    char line[1024];
    int used = 0;
    if (!(_opflags & VYR_DBG_NO_PREFIX)) {
        char tag[256];
        int i = 0;
        for (; i < 255 && _tcSoftware[i]; ++i)
            tag[i] = static_cast<char>(_tcSoftware[i] & 0xFF);
        tag[i] = '\0';
        used = std::snprintf(line, sizeof line, "%s (%lx): ", tag, static_cast<unsigned long>(GetCurrentThreadId()));
        if (used < 0)
            used = 0;
    }
    // The message's wide characters cut to their low byte, room kept for
    // the line end.
    for (int i = 0; i < 1023 && msg[i] && used < static_cast<int>(sizeof line) - 2; ++i)
        line[used++] = static_cast<char>(msg[i] & 0xFF);
    line[used++] = '\r';
    line[used++] = '\n';
    if (!(_opflags & VYR_DBG_WRITE))
        return;
    // Whoever opens the trace file opens it for appending (FILE_APPEND_DATA),
    // so each line lands at its end without a seek.
    WaitForSingleObject(hDebugFileMutex, INFINITE);
    DWORD written = 0;
    WriteFile(hDebugFile, line, static_cast<DWORD>(used), &written, nullptr);
    FlushFileBuffers(hDebugFile);
    ReleaseMutex(hDebugFileMutex);
}
