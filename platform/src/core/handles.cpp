// The process's handle table.
#include <atomic>
#include <unordered_map>

#include "kobject.h"
#include "locks.h"

namespace vz {
namespace {

// Split in shards by handle value, each with its own lock: every call that
// takes a handle looks it up, and the threads of a busy process (a pipe
// server and its clients, say) would otherwise all queue on one lock.
constexpr std::size_t kShards = 16;

struct alignas(64) Shard {
    Mutex lock;
    std::unordered_map<std::uintptr_t, std::shared_ptr<KObject>> objects VZ_GUARDED_BY(lock);
};

struct HandleTable {
    Shard shards[kShards];
    // Values are never reused, so a stale handle is always rejected rather
    // than silently naming a newer object.
    std::atomic<std::uintptr_t> next{4};
};

HandleTable& Table()
{
    // Never destroyed: handles may still be closed from static destructors.
    static HandleTable* table = new HandleTable;
    return *table;
}

Shard& ShardOf(std::uintptr_t value)
{
    return Table().shards[(value >> 2) % kShards];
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
    const std::uintptr_t value = Table().next.fetch_add(4, std::memory_order_relaxed);
    Shard& shard = ShardOf(value);
    MutexLock guard(shard.lock);
    shard.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KObject> LookupHandle(HANDLE handle)
{
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    Shard& shard = ShardOf(value);
    MutexLock guard(shard.lock);
    auto it = shard.objects.find(value);
    return it == shard.objects.end() ? nullptr : it->second;
}

bool RemoveHandle(HANDLE handle)
{
    std::shared_ptr<KObject> object;
    {
        const auto value = reinterpret_cast<std::uintptr_t>(handle);
        Shard& shard = ShardOf(value);
        MutexLock guard(shard.lock);
        auto it = shard.objects.find(value);
        if (it == shard.objects.end())
            return false;
        object = std::move(it->second);
        shard.objects.erase(it);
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
