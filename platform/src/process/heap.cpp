// The process heap. A Windows process allocates from one process heap
// whatever thread asks; glibc gives each thread that allocates its own arena
// (up to eight per core), each holding its freed memory apart. The
// programs here run a few mostly idle threads for months, so they keep to
// one arena, as the process heap is one.
#include <malloc.h>

#include "kobject.h"

namespace {

__attribute__((constructor)) void OneProcessHeap()
{
    mallopt(M_ARENA_MAX, 1);
}

// The process heap's handle: a value no handle of the table takes.
const HANDLE kProcessHeap = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-16));

} // namespace

extern "C" {

HANDLE WINAPI GetProcessHeap(void)
{
    return kProcessHeap;
}

SIZE_T WINAPI HeapCompact(HANDLE hHeap, DWORD dwFlags)
{
    (void)dwFlags;
    if (hHeap != kProcessHeap)
        return vz::Fail(ERROR_INVALID_HANDLE, SIZE_T{0});
    // Free pages go back to the system, inside the heap as at its top.
    malloc_trim(0);
    // Glibc does not tell its largest free block: the free total stands for
    // it (0 with no error when nothing is free, as documented).
    SetLastError(ERROR_SUCCESS);
    return mallinfo2().fordblks;
}

} // extern "C"
