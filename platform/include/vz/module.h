// Module-level glue that has no common Win32 spelling on both builds: the
// load and unload hooks of a shared library, and a block of memory shared by
// every process that loads the same library.
#pragma once

#ifdef _WIN32

// The loader calls DllMain itself.
#define VZ_DLL_ENTRY(fn)

// A shared data section of the library image: every process that maps the
// image sees the same bytes, across logon sessions too, for as long as any
// process has the image mapped; the loader gives a fresh zeroed copy after
// the last one unmaps it.
#define VZ_SHARED_BLOCK(Type, accessor, name)                                      \
    static Type accessor##_storage __attribute__((section(".vyrshr"), shared)) = {}; \
    static inline Type* accessor() { return &accessor##_storage; }
#define VZ_RELEASE_SHARED_BLOCK(accessor) ((void)0)

#else

#include <cstddef>

#include "win32/types.h"

extern "C" {
// Maps the block NAME of SIZE bytes, shared by the processes of this machine
// root. It is zero when no other process has it mapped. Returns null on failure.
void* VzMapSharedBlock(const char* name, std::size_t size);
// This process no longer takes part in the block (the mapping itself stays
// valid for threads that still run); the next process to map it after the
// last one let go gets a fresh zeroed block.
void VzReleaseSharedBlock(void* block);
// The module (shared object) that contains ADDRESS, as LoadLibrary names it.
HMODULE VzModuleFromAddress(const void* address);
// True once ExitProcess has begun: the unload hooks then run with every other
// thread stopped, and a DllMain is told so (a non-null lpReserved).
BOOL VzProcessIsTerminating(void);
}

namespace vz {
// Calls a DllMain-style entry at load and unload of the shared object, from
// a static object, so it runs after the statics defined above it in the same
// file are constructed.
class DllEntryCaller {
public:
    using Entry = BOOL (*)(HINSTANCE, DWORD, LPVOID);
    explicit DllEntryCaller(Entry entry) : entry_(entry), module_(VzModuleFromAddress(reinterpret_cast<const void*>(entry)))
    {
        entry_(module_, 1 /* DLL_PROCESS_ATTACH */, nullptr);
    }
    ~DllEntryCaller()
    {
        entry_(module_, 0 /* DLL_PROCESS_DETACH */, VzProcessIsTerminating() ? reinterpret_cast<LPVOID>(1) : nullptr);
    }
    DllEntryCaller(const DllEntryCaller&) = delete;
    DllEntryCaller& operator=(const DllEntryCaller&) = delete;

private:
    Entry entry_;
    HMODULE module_;
};
} // namespace vz

#define VZ_DLL_ENTRY(fn) static ::vz::DllEntryCaller vz_dll_entry_caller_(fn);

#define VZ_SHARED_BLOCK(Type, accessor, name)                                                   \
    static inline Type* accessor()                                                              \
    {                                                                                           \
        static Type* const block = static_cast<Type*>(VzMapSharedBlock(name, sizeof(Type)));    \
        return block;                                                                           \
    }
#define VZ_RELEASE_SHARED_BLOCK(accessor) VzReleaseSharedBlock(accessor())

#endif
