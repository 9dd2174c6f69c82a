// The card access library as its clients among the tools load it: by name
// from beside the program, as the service does, owning the card.
#pragma once

#include <cstdio>

#include "VyrZidi.h"

namespace vztool {

struct CardLibrary {
    PFN_VYR_ApiEnableCallback enable = nullptr;
    PFN_VYR_ApiGetLockStatus lockStatus = nullptr;
};

// Loads VyrZidi_x64 and binds its exports. False, after saying why on
// standard error as TOOL, when it cannot be loaded, lacks an export, or did
// not start in this process (another one owns the card).
inline bool LoadCardLibrary(const char* tool, CardLibrary& library)
{
    HMODULE hLibrary = LoadLibraryW(L"VyrZidi_x64.dll");
    if (!hLibrary) {
        std::fprintf(stderr, "%s: cannot load VyrZidi_x64.dll (error %u)\n", tool,
                     static_cast<unsigned>(GetLastError()));
        return false;
    }
    const auto bind = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(hLibrary, name)); };
    auto status = reinterpret_cast<PFN_VYR_ApiGetDLLInitStatus>(bind("VYR_ApiGetDLLInitStatus"));
    library.enable = reinterpret_cast<PFN_VYR_ApiEnableCallback>(bind("VYR_ApiEnableCallback"));
    library.lockStatus = reinterpret_cast<PFN_VYR_ApiGetLockStatus>(bind("VYR_ApiGetLockStatus"));
    if (!status || !library.enable || !library.lockStatus) {
        std::fprintf(stderr, "%s: the library lacks its exports\n", tool);
        return false;
    }
    if (const DWORD started = status(); started != 0) {
        std::fprintf(stderr, "%s: the library did not start here (status %u): another process owns the card\n", tool,
                     static_cast<unsigned>(started));
        return false;
    }
    return true;
}

} // namespace vztool
