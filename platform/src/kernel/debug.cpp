// Debug output: to standard error when VYRZIDI_DEBUG_OUTPUT is set, else
// nowhere (on Windows it goes to a debugger, if one listens).
#include <cstdio>
#include <cstdlib>

#include "internal.h"

extern "C" {

void WINAPI OutputDebugStringA(LPCSTR lpOutputString)
{
    if (!lpOutputString || !std::getenv("VYRZIDI_DEBUG_OUTPUT"))
        return;
    std::fputs(lpOutputString, stderr);
    std::fflush(stderr);
}

void WINAPI OutputDebugStringW(LPCWSTR lpOutputString)
{
    if (!lpOutputString || !std::getenv("VYRZIDI_DEBUG_OUTPUT"))
        return;
    OutputDebugStringA(vz::Narrow(lpOutputString).c_str());
}

} // extern "C"
