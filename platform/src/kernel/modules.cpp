// Dynamic libraries. A module handle is the loader's record of a loaded
// object (its link map), so that every way of naming a module — LoadLibrary,
// GetModuleHandle, an address inside it — gives the same handle.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal.h"
#include "vz/module.h"

namespace {

struct Loaded {
    void* handle;
    unsigned count;
};

struct Modules {
    std::mutex lock;
    // What LoadLibrary loaded, with the references it holds.
    std::unordered_map<link_map*, Loaded> loaded;
};

Modules& TheModules()
{
    static auto* modules = new Modules;
    return *modules;
}

std::string ExePath()
{
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string ExeDir()
{
    std::string path = ExePath();
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

link_map* MapOf(void* handle)
{
    link_map* map = nullptr;
    if (!handle || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0)
        return nullptr;
    return map;
}

link_map* MainMap()
{
    static link_map* main = MapOf(dlopen(nullptr, RTLD_LAZY));
    return main;
}

bool IsLoaded(const link_map* target)
{
    for (link_map* map = MainMap(); map; map = map->l_next) {
        if (map == target)
            return true;
    }
    return false;
}

std::string PathOf(const link_map* map)
{
    if (map == MainMap() || !map->l_name || !*map->l_name)
        return ExePath();
    std::string name = map->l_name;
    if (name[0] != '/') {
        if (char* resolved = realpath(name.c_str(), nullptr)) {
            name = resolved;
            std::free(resolved);
        }
    }
    return name;
}

bool EndsWithNoCase(const std::string& text, const char* suffix)
{
    std::size_t n = std::strlen(suffix);
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

// The file a Windows module name stands for: '\' is '/', a name without an
// extension means ".dll", and "X.dll" is built here as "X.so".
std::string ModuleFileName(std::string name)
{
    for (char& c : name) {
        if (c == '\\')
            c = '/';
    }
    std::size_t slash = name.find_last_of('/');
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (!base.empty() && base.back() == '.')
        name.pop_back(); // a trailing dot: no extension at all
    else if (base.find('.') == std::string::npos)
        name += ".dll";
    if (EndsWithNoCase(name, ".dll"))
        name.replace(name.size() - 4, 4, ".so");
    return name;
}

bool IsBadImage(const char* error)
{
    if (!error)
        return false;
    for (const char* text : {"invalid ELF header", "file too short", "wrong ELF class", "ELF file", "not an ELF"}) {
        if (std::strstr(error, text))
            return true;
    }
    return false;
}

HMODULE Load(const std::string& request)
{
    if (request.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string file = ModuleFileName(request);
    // A bare name is looked for beside the executable first.
    std::string candidates[2];
    int count = 0;
    if (file.find('/') == std::string::npos)
        candidates[count++] = ExeDir() + "/" + file;
    candidates[count++] = file;

    DWORD error = ERROR_MOD_NOT_FOUND;
    for (int i = 0; i < count; ++i) {
        const std::string& candidate = candidates[i];
        bool isPath = candidate.find('/') != std::string::npos;
        if (isPath && access(candidate.c_str(), F_OK) != 0)
            continue;
        void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            // A file that is there but does not load: a bad image, or (as
            // Windows says too) a module it needs is missing.
            if (isPath) {
                error = IsBadImage(why) ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND;
                break;
            }
            continue;
        }
        link_map* map = MapOf(handle);
        auto& modules = TheModules();
        std::lock_guard<std::mutex> guard(modules.lock);
        // Each load holds one loader reference, given back by one FreeLibrary.
        auto& entry = modules.loaded[map];
        entry.handle = handle;
        ++entry.count;
        return reinterpret_cast<HMODULE>(map);
    }
    SetLastError(error);
    return nullptr;
}

// Too small a buffer: as much as fits, terminated, and the buffer size
// returned with ERROR_INSUFFICIENT_BUFFER.
template <class Char> DWORD CopyOut(const std::basic_string<Char>& path, Char* buffer, DWORD size)
{
    if (size == 0 || !buffer) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    bool truncated = path.size() >= size;
    std::size_t n = truncated ? size - 1 : path.size();
    path.copy(buffer, n);
    buffer[n] = 0;
    if (truncated) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    return static_cast<DWORD>(n);
}

DWORD ModuleFileName(HMODULE module, wchar_t* wideBuffer, char* buffer, DWORD size)
{
    std::string path;
    if (!module) {
        path = ExePath();
    } else {
        auto* map = reinterpret_cast<link_map*>(module);
        if (!IsLoaded(map)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        path = PathOf(map);
    }
    if (wideBuffer)
        return CopyOut(vz::Widen(path.c_str()), wideBuffer, size);
    return CopyOut(path, buffer, size);
}

} // namespace

extern "C" {

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName)
{
    if (!lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return Load(lpLibFileName);
}

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName)
{
    if (!lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return Load(vz::Narrow(lpLibFileName));
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule)
{
    auto* map = reinterpret_cast<link_map*>(hLibModule);
    auto& modules = TheModules();
    std::lock_guard<std::mutex> guard(modules.lock);
    auto it = modules.loaded.find(map);
    if (it == modules.loaded.end()) {
        // Loaded by other means (the program and what it links): stays.
        if (map && IsLoaded(map))
            return TRUE;
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    void* handle = it->second.handle;
    if (--it->second.count == 0)
        modules.loaded.erase(it);
    dlclose(handle);
    return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    auto* map = reinterpret_cast<link_map*>(hModule);
    if (!map || !IsLoaded(map)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Export ordinals have no counterpart here.
    if (reinterpret_cast<std::uintptr_t>(lpProcName) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* handle = map == MainMap() ? dlopen(nullptr, RTLD_LAZY) : dlopen(map->l_name, RTLD_LAZY | RTLD_NOLOAD);
    void* symbol = handle ? dlsym(handle, lpProcName) : nullptr;
    if (handle)
        dlclose(handle);
    // dlsym also searches what the module depends on; Windows looks at the
    // module's own exports only.
    if (symbol) {
        Dl_info info;
        link_map* owner = nullptr;
        if (!dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) || owner != map)
            symbol = nullptr;
    }
    if (!symbol) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize)
{
    return ModuleFileName(hModule, lpFilename, nullptr, nSize);
}

DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    return ModuleFileName(hModule, nullptr, lpFilename, nSize);
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName)
{
    if (!lpModuleName)
        return reinterpret_cast<HMODULE>(MainMap());
    std::string file = ModuleFileName(vz::Narrow(lpModuleName));
    bool byPath = file.find('/') != std::string::npos;
    for (link_map* map = MainMap(); map; map = map->l_next) {
        std::string path = PathOf(map);
        std::string base = path.substr(path.find_last_of('/') + 1);
        if (byPath ? path == file : strcasecmp(base.c_str(), file.c_str()) == 0)
            return reinterpret_cast<HMODULE>(map);
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName)
{
    return GetModuleHandleW(vz::WideArg(lpModuleName).Get());
}

// A module by name or by an address inside it. Unless told otherwise the
// caller gets a reference that FreeLibrary gives back; a pinned module stays
// loaded until the process ends, whatever FreeLibrary is called.
BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule)
{
    const DWORD known = GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
    const bool pin = (dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) != 0;
    const bool unchanged = (dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) != 0;
    if (phModule)
        *phModule = nullptr;
    if (!phModule || (dwFlags & ~known) || (pin && unchanged)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HMODULE module = nullptr;
    if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
        module = VzModuleFromAddress(lpModuleName);
        if (!module) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
    } else {
        module = GetModuleHandleW(lpModuleName);
        if (!module)
            return FALSE;
    }
    auto* map = reinterpret_cast<link_map*>(module);
    if (map != MainMap() && !unchanged) {
        // Pinned: the loader keeps the object to the end. Otherwise one more
        // reference, held as LoadLibrary's are.
        const int mode = RTLD_LAZY | RTLD_NOLOAD | (pin ? RTLD_NODELETE : 0);
        void* handle = dlopen(map->l_name, mode);
        if (!handle) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        if (pin) {
            dlclose(handle);
        } else {
            auto& modules = TheModules();
            std::lock_guard<std::mutex> guard(modules.lock);
            // Each reference holds one loader reference, as a load does.
            auto& entry = modules.loaded[map];
            entry.handle = handle;
            ++entry.count;
        }
    }
    *phModule = module;
    return TRUE;
}

HMODULE VzModuleFromAddress(const void* address)
{
    Dl_info info;
    link_map* map = nullptr;
    if (!dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP))
        return nullptr;
    return reinterpret_cast<HMODULE>(map);
}

} // extern "C"
