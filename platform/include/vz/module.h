// Module-level glue that has no common Win32 spelling on both builds: the
// load and unload hooks of a shared library, and a block of memory shared by
// the processes that load the same library (those of the service's account
// and administrators).
#pragma once

#ifdef _WIN32

// The loader calls DllMain itself.
#define VZ_DLL_ENTRY(fn)

#include <cstddef>
#include <cwchar>

namespace vz {
// A named section in the global namespace (seen across logon sessions, as
// the service runs in session 0 and its clients in the users'), whose access
// list lets in only the local system account and administrators. A shared
// data section of the image would take none, so that any user's program
// that loads the library could keep the block (and its magic) alive across
// a restart of the service, or hold its lock flags. Ordinary users can
// neither open it nor, lacking the right to create global objects, make it
// first. Zero when no process has it mapped.
struct SharedBlockView {
    HANDLE section = nullptr; // held, so that the name stays while mapped
    void* view = nullptr;     // null when the block cannot be had
};

inline SharedBlockView MapSharedBlock(const char* name, std::size_t size)
{
    SharedBlockView block;
    wchar_t wide[128] = L"Global\\";
    std::size_t used = std::wcslen(wide);
    for (const char* c = name; *c; ++c) {
        if (used + 1 >= 128)
            return block;
        wide[used++] = static_cast<unsigned char>(*c);
    }
    wide[used] = L'\0';
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1,
                                                              &descriptor, nullptr))
        return block;
    SECURITY_ATTRIBUTES sa = {sizeof(sa), descriptor, FALSE};
    block.section = CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, static_cast<DWORD>(size), wide);
    LocalFree(descriptor);
    if (!block.section)
        return block;
    block.view = MapViewOfFile(block.section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
    if (!block.view) {
        CloseHandle(block.section);
        block.section = nullptr;
    }
    return block;
}

// At unload, as the image's own section would go (the owner's image is
// pinned, so its block goes only at the process's end, after its threads);
// the process then has no block.
inline void ReleaseSharedBlock(SharedBlockView& block)
{
    if (block.view)
        UnmapViewOfFile(block.view);
    if (block.section)
        CloseHandle(block.section);
    block = SharedBlockView{};
}
} // namespace vz

#define VZ_SHARED_BLOCK(Type, accessor, name)                                                                          \
    static inline ::vz::SharedBlockView& accessor##_view()                                                             \
    {                                                                                                                  \
        static ::vz::SharedBlockView block = ::vz::MapSharedBlock(name, sizeof(Type));                                 \
        return block;                                                                                                  \
    }                                                                                                                  \
    static inline Type* accessor()                                                                                     \
    {                                                                                                                  \
        return static_cast<Type*>(accessor##_view().view);                                                             \
    }
#define VZ_RELEASE_SHARED_BLOCK(accessor) ::vz::ReleaseSharedBlock(accessor##_view())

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
    explicit DllEntryCaller(Entry entry)
        : entry_(entry), module_(VzModuleFromAddress(reinterpret_cast<const void*>(entry)))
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

#define VZ_SHARED_BLOCK(Type, accessor, name)                                                                          \
    static inline Type* accessor()                                                                                     \
    {                                                                                                                  \
        static Type* const block = static_cast<Type*>(VzMapSharedBlock(name, sizeof(Type)));                           \
        return block;                                                                                                  \
    }
#define VZ_RELEASE_SHARED_BLOCK(accessor) VzReleaseSharedBlock(accessor())

#endif
