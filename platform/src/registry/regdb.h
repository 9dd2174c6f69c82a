// The registry database: one SQLite file per machine root, shared by every
// process of that root.
//
// Keys form a tree of rows (id, parent, name); values hang off a key. Each
// change is one transaction, so a process that dies in the middle of a write
// leaves the old state. The database runs in WAL mode, so readers never wait
// for a writer; the WAL files are kept between uses so that a process that
// may only read the database can still open it.
//
// Reads go through a per-process cache of key snapshots (a key's subkeys and
// values, read in one transaction). A shared change counter beside the
// database tells every process when any process has written: each writer
// marks the start of its write before committing and its end after, and a
// snapshot is used only while no write has started since it was taken.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "win32/types.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vz::reg {

// Rows of the predefined roots (fixed ids).
constexpr std::int64_t kRootClasses = 1;
constexpr std::int64_t kRootCurrentUser = 2;
constexpr std::int64_t kRootLocalMachine = 3;
constexpr std::int64_t kRootUsers = 4;

// Key names are at most this many characters (Windows' limit).
constexpr std::size_t kMaxKeyNameChars = 255;

struct ValueRow {
    std::string name;
    DWORD type = 0;
    std::string data;
};

struct ChildRow {
    std::string name;
    std::string fold;
    std::int64_t id = 0;
    std::int64_t lastWrite = 0;
};

// What one key holds, read in one transaction.
struct KeySnapshot {
    std::int64_t lastWrite = 0;
    std::vector<ChildRow> children; // by folded name
    std::vector<ValueRow> values;   // in creation order
    std::vector<std::string> valueFolds;
};

// The counter pair shared by the processes of one database (a small file
// mapped by each). Without it nothing is cached.
class ChangeCounter {
public:
    ~ChangeCounter();
    // Maps PATH; read-only when WRITABLE is false. A missing file is created
    // only by a writer.
    bool Open(const std::string& path, bool writable);
    bool Valid() const { return words_ != nullptr; }
    bool Writable() const { return writable_; }
    // The number of writes begun and the highest write finished.
    bool Read(std::uint64_t& begun, std::uint64_t& finished) const;
    std::uint64_t BeginWrite();
    void EndWrite(std::uint64_t write);

private:
    std::uint64_t* words_ = nullptr;
    bool writable_ = false;
};

class Database {
public:
    // The database of the current machine root. For reading, a missing file
    // is ERROR_FILE_NOT_FOUND (an empty registry); for writing it is created.
    // A database that the process may not write is opened for reading.
    static std::shared_ptr<Database> Current(bool forWrite, DWORD& error);

    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    bool Writable() const { return writable_; }

    // Key lookups. PATH is a list of name components below PARENT.
    DWORD FindKey(std::int64_t parent, const std::vector<std::string>& path, std::int64_t& id);
    // Creates the missing part of PATH in one transaction.
    DWORD CreateKey(std::int64_t parent, const std::vector<std::string>& path, std::int64_t& id, bool& created);

    DWORD GetValue(std::int64_t key, const std::string& name, ValueRow& row);
    DWORD SetValue(std::int64_t key, const std::string& name, DWORD type, const std::string& data);
    DWORD DeleteValue(std::int64_t key, const std::string& name);

    // Subkeys in name order (folded), values in creation order.
    DWORD EnumKey(std::int64_t key, DWORD index, std::string& name, std::int64_t& lastWrite);
    DWORD EnumValue(std::int64_t key, DWORD index, ValueRow& row);
    // A copy of everything the key holds.
    DWORD QueryInfo(std::int64_t key, KeySnapshot& info);

    // Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some,
    // as Windows answers).
    DWORD DeleteKey(std::int64_t id);
    // Deletes everything below KEY, and KEY itself when withSelf.
    DWORD DeleteTree(std::int64_t key, bool withSelf);

private:
    Database() = default;
    DWORD Open(const std::string& path, bool mayCreate);
    DWORD Initialise();
    sqlite3_stmt* Prepare(int slot, const char* sql, DWORD& error);
    DWORD Begin();
    DWORD Commit();
    void Rollback();
    void EndWrite();
    // The snapshot of KEY, from the cache when no write has begun since it
    // was taken; null with ERROR on failure (ERROR_KEY_DELETED for a key
    // that is gone). Valid until the next call; the lock must be held.
    const KeySnapshot* Snapshot(std::int64_t key, DWORD& error);
    // Also gives the snapshots of KEY's subkeys, read in the same transaction.
    DWORD LoadSnapshot(std::int64_t key, KeySnapshot& snapshot,
                       std::vector<std::pair<std::int64_t, KeySnapshot>>& below);
    DWORD FindChild(std::int64_t parent, const std::string& folded, std::int64_t& id);
    DWORD CheckKeyLocked(std::int64_t id);
    DWORD Touch(std::int64_t id);
    // Steps the statement of SLOT once with the key ID as its first
    // parameter (and the time now as its second, for the touch); SQLite's
    // result, or SQLITE_ERROR with ERROR set when it cannot be prepared.
    int StepOnKey(int slot, std::int64_t id, DWORD& error);
    // Runs BODY (returning an error code) in a write transaction: committed
    // when it succeeds, rolled back when it fails. The lock must be held.
    template <class Body>
    DWORD InWrite(Body body);
    DWORD Fail(int rc);

    std::mutex lock_;
    ChangeCounter counter_;
    bool writing_ = false;
    std::uint64_t write_ = 0;
    // Snapshots taken while the counter read cacheTag_ (begun == finished).
    std::unordered_map<std::int64_t, KeySnapshot> cache_;
    std::unordered_map<std::int64_t, std::int64_t> parentOf_;
    std::uint64_t cacheTag_ = ~std::uint64_t{0};
    KeySnapshot uncached_;
    sqlite3* db_ = nullptr;
    std::vector<sqlite3_stmt*> statements_;
    std::string path_;
    bool writable_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    pid_t pid_ = 0;
};

// Current time as a FILETIME count (100 ns since 1601).
std::int64_t FileTimeNow();

} // namespace vz::reg
