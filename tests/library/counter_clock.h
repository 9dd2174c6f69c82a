// The performance counter as the poll's reference moment reads it, for the
// tests that make or check such moments.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include "vyr_platform.h"
#endif

namespace vzc {

inline LONGLONG Now()
{
    LARGE_INTEGER li;
    QueryPerformanceCounter(&li);
    return li.QuadPart;
}

inline LONGLONG CountsPerMs()
{
    LARGE_INTEGER li;
    QueryPerformanceFrequency(&li);
    return li.QuadPart / 1000;
}

} // namespace vzc
