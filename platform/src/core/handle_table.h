// Handles of their own kind (registry keys, device information sets): not
// kernel handles, but values that name entries of a table of their area.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace vz {

// Values start at FIRST and step by four, never reused, so that a closed or
// foreign value is always rejected; each area takes a range of its own, far
// from the kernel handle values.
template <class Handle, class Object>
class HandleTable {
public:
    explicit HandleTable(std::uintptr_t first) : next_(first) {}

    Handle Insert(std::shared_ptr<Object> object)
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::uintptr_t value = next_;
        next_ += 4;
        entries_.emplace(value, std::move(object));
        return reinterpret_cast<Handle>(value);
    }

    std::shared_ptr<Object> Lookup(Handle handle)
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = entries_.find(reinterpret_cast<std::uintptr_t>(handle));
        return it == entries_.end() ? nullptr : it->second;
    }

    // The entry taken out, or null for an unknown value; the caller lets it
    // go outside the table's lock.
    std::shared_ptr<Object> Remove(Handle handle)
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = entries_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == entries_.end())
            return nullptr;
        auto object = std::move(it->second);
        entries_.erase(it);
        return object;
    }

private:
    std::mutex lock_;
    std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> entries_;
    std::uintptr_t next_;
};

} // namespace vz
