// The process heap. A Windows process allocates from one process heap
// whatever thread asks; glibc gives each thread that allocates its own arena
// (up to eight per core), each holding its freed memory apart. The
// programs here run a few mostly idle threads for months, so they keep to
// one arena, as the process heap is one.
#include <malloc.h>

namespace {

__attribute__((constructor)) void OneProcessHeap()
{
    mallopt(M_ARENA_MAX, 1);
}

} // namespace
