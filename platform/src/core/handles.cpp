// The process's handle table.
#include <unordered_map>

#include "kobject.h"
#include "locks.h"

namespace vz {
namespace {

struct HandleTable {
    Mutex tableLock;
    std::unordered_map<std::uintptr_t, std::shared_ptr<KObject>> objects VZ_GUARDED_BY(tableLock);
    // Values are never reused, so a stale handle is always rejected rather
    // than silently naming a newer object.
    std::uintptr_t next VZ_GUARDED_BY(tableLock) = 4;
};

HandleTable& Table()
{
    // Never destroyed: handles may still be closed from static destructors.
    static HandleTable* table = new HandleTable;
    return *table;
}

bool IsPseudoHandle(HANDLE handle)
{
    auto value = reinterpret_cast<std::intptr_t>(handle);
    return value == -1 || value == -2;
}

} // namespace

HANDLE InsertHandle(std::shared_ptr<KObject> object)
{
    if (!object)
        return nullptr;
    auto& table = Table();
    MutexLock guard(table.tableLock);
    std::uintptr_t value = table.next;
    table.next += 4;
    table.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KObject> LookupHandle(HANDLE handle)
{
    auto& table = Table();
    MutexLock guard(table.tableLock);
    auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == table.objects.end() ? nullptr : it->second;
}

bool RemoveHandle(HANDLE handle)
{
    std::shared_ptr<KObject> object;
    {
        auto& table = Table();
        MutexLock guard(table.tableLock);
        auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == table.objects.end())
            return false;
        object = std::move(it->second);
        table.objects.erase(it);
    }
    // Outside the table lock: closing may wake waiters or end I/O threads.
    object->OnHandleClosed();
    return true;
}

} // namespace vz

extern "C" BOOL WINAPI CloseHandle(HANDLE hObject)
{
    if (vz::IsPseudoHandle(hObject))
        return TRUE;
    if (!vz::RemoveHandle(hObject)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
