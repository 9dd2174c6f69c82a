// The registry database (see regdb.h).
#include "registry/regdb.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kobject.h"
#include "registry/regtext.h"

namespace vz::reg {
namespace {

// "VZRG": marks a file as this registry, so that any other SQLite file in its
// place is reported as a bad database rather than written into.
constexpr int kApplicationId = 0x565A5247;
constexpr int kSchemaVersion = 1;
// A writer waits this long for another writer; readers do not wait in WAL
// mode except while a crashed writer's WAL is recovered.
constexpr int kBusyTimeoutMs = 10000;
// How often a new file's set-up is tried again while another process does it.
constexpr int kSetUpRetryMs = 5;

// Ids 1 to 4 are the fixed root keys, under a parent 0 that has no row of its own. AUTOINCREMENT
// never hands out an id again, so an id a caller still holds after a delete cannot come to mean
// another key. The unique indexes allow one row per folded name in a key; the one on vals is also
// the conflict target of the upsert.
const char* const kSchema = R"sql(
CREATE TABLE keys(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    parent INTEGER NOT NULL,
    name TEXT NOT NULL,
    fold TEXT NOT NULL,
    written INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX keys_by_name ON keys(parent, fold);
CREATE TABLE vals(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    key INTEGER NOT NULL,
    name TEXT NOT NULL,
    fold TEXT NOT NULL,
    type INTEGER NOT NULL,
    data BLOB NOT NULL);
CREATE UNIQUE INDEX vals_by_name ON vals(key, fold);
INSERT INTO keys(id, parent, name, fold) VALUES
    (1, 0, 'HKEY_CLASSES_ROOT', 'HKEY_CLASSES_ROOT'),
    (2, 0, 'HKEY_CURRENT_USER', 'HKEY_CURRENT_USER'),
    (3, 0, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE'),
    (4, 0, 'HKEY_USERS', 'HKEY_USERS');
INSERT INTO keys(parent, name, fold) VALUES
    (3, 'SOFTWARE', 'SOFTWARE'),
    (3, 'SYSTEM', 'SYSTEM');
)sql";

// Statement slots, prepared once per connection.
enum Slot {
    kFindChild,
    kInsertKey,
    kKeyExists,
    kKeyParent,
    kKeyWritten,
    kTouch,
    // On a conflict only type and data change: the row keeps its id, and so its place in the
    // enumeration, and the name keeps the spelling it was first stored with.
    kUpsertValue,
    kDeleteValue,
    kHasChild,
    kDeleteKeyRow,
    kDeleteKeyValues,
    kTreeValues,
    kTreeKeys,
    // Sorted by fold because FindKey does a binary search over the result.
    kSnapshotChildren,
    kSnapshotValues,
    // Column 0 is the owning subkey, so the row proper starts at column 1 here and in
    // kNextChildren.
    kNextValues,
    kNextChildren,
    kBeginRead,
    // BEGIN IMMEDIATE takes the write lock at once, so what a write checks first stays true until
    // it commits. The plain BEGIN of kBeginRead does not ask for that lock.
    kBegin,
    kCommit,
    kRollback,
    kSlotCount
};

// Indexed by Slot: the strings must stand in the order of the enumerators. A string too few still
// compiles and leaves a null pointer at the end.
const char* const kSql[kSlotCount] = {
    "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2",
    "INSERT INTO keys(parent, name, fold, written) VALUES (?1, ?2, ?3, ?4)",
    "SELECT 1 FROM keys WHERE id = ?1",
    "SELECT parent FROM keys WHERE id = ?1",
    "SELECT written FROM keys WHERE id = ?1",
    "UPDATE keys SET written = ?2 WHERE id = ?1",
    "INSERT INTO vals(key, name, fold, type, data) VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data",
    "DELETE FROM vals WHERE key = ?1 AND fold = ?2",
    "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1",
    "DELETE FROM keys WHERE id = ?1",
    "DELETE FROM vals WHERE key = ?1",
    "WITH RECURSIVE below(id) AS (SELECT id FROM keys WHERE parent = ?1 "
    "UNION ALL SELECT keys.id FROM keys JOIN below ON keys.parent = below.id) "
    "DELETE FROM vals WHERE key IN below",
    "WITH RECURSIVE below(id) AS (SELECT id FROM keys WHERE parent = ?1 "
    "UNION ALL SELECT keys.id FROM keys JOIN below ON keys.parent = below.id) "
    "DELETE FROM keys WHERE id IN below",
    "SELECT name, fold, id, written FROM keys WHERE parent = ?1 ORDER BY fold",
    "SELECT name, fold, type, data FROM vals WHERE key = ?1 ORDER BY id",
    "SELECT vals.key, vals.name, vals.fold, vals.type, vals.data FROM vals JOIN keys ON vals.key = keys.id "
    "WHERE keys.parent = ?1 ORDER BY vals.key, vals.id",
    "SELECT below.parent, below.name, below.fold, below.id, below.written FROM keys AS below "
    "JOIN keys ON below.parent = keys.id WHERE keys.parent = ?1 ORDER BY below.parent, below.fold",
    "BEGIN",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
};

// Only the low byte, the primary code, decides, so extended codes fall in with their family:
// SQLITE_BUSY_SNAPSHOT is 517, 517 & 0xFF is 5, SQLITE_BUSY, and the result is ERROR_BUSY.
DWORD ErrorFromSqlite(int rc)
{
    switch (rc & 0xFF) {
    case SQLITE_OK:
        return ERROR_SUCCESS;
    case SQLITE_CORRUPT:
        return ERROR_REGISTRY_CORRUPT;
    case SQLITE_NOTADB:
        return ERROR_BADDB;
    case SQLITE_CANTOPEN:
        return ERROR_CANTOPEN;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return ERROR_ACCESS_DENIED;
    case SQLITE_NOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_FULL:
        return ERROR_CANTWRITE;
    case SQLITE_IOERR:
        return ERROR_REGISTRY_IO_FAILED;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return ERROR_BUSY;
    case SQLITE_TOOBIG:
        return ERROR_INVALID_PARAMETER;
    case SQLITE_ERROR:
        // A statement that does not fit the file: not our schema.
        return ERROR_BADDB;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// Resets a statement when it goes out of scope, so that no read snapshot
// stays open between calls.
class Use {
public:
    explicit Use(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~Use()
    {
        // The bindings go too, because text and blobs are bound by pointer and the caller's
        // strings do not outlive the call.
        if (stmt_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

private:
    sqlite3_stmt* stmt_;
};

// SQLite gets the pointer and no copy, so the text must stay alive and unchanged until the
// statement has been stepped. Temporaries must not be passed.
void BindText(sqlite3_stmt* stmt, int index, const std::string& text)
{
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// The text is fetched before its size, since the fetch may convert the column and the size must be
// that of the converted text. NULL becomes an empty string.
std::string ColumnText(sqlite3_stmt* stmt, int column)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))) : std::string();
}

// SQLite returns a null pointer for a zero-length blob, so an empty value comes back as an empty
// string here.
std::string ColumnBlob(sqlite3_stmt* stmt, int column)
{
    const void* blob = sqlite3_column_blob(stmt, column);
    int size = sqlite3_column_bytes(stmt, column);
    return blob ? std::string(static_cast<const char*>(blob), static_cast<std::size_t>(size)) : std::string();
}

} // namespace

// Counts 100-nanosecond steps since 1601, the unit of a Windows FILETIME; 11644473600 is the
// number of seconds from 1601 to 1970. The Unix time 0 s and 1500 ns gives 116444736000000000 +
// 15.
std::int64_t FileTimeNow()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<std::int64_t>(ts.tv_sec) + 11644473600LL) * 10000000LL + ts.tv_nsec / 100;
}

// ---- the change counter ------------------------------------------------------

namespace {
// The size of the mapping. Only two 64-bit words of it are used: word 0 is the number of the last
// write begun, word 1 the highest write finished.
constexpr std::size_t kCounterBytes = 4096;
}

ChangeCounter::~ChangeCounter()
{
    if (words_)
        munmap(words_, kCounterBytes);
}

// Maps the counter file shared by all processes that use the registry. A failure leaves the object
// unmapped, so Database::Open can try again read-only. A writer creates or enlarges the file; a
// reader needs it at full size already, because touching a mapped page beyond the end of a file
// raises SIGBUS.
bool ChangeCounter::Open(const std::string& path, bool writable)
{
    int fd = open(path.c_str(), (writable ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (ok && writable && st.st_size < static_cast<off_t>(kCounterBytes)) {
        // Undoes the umask, so that processes of other users can map the file for reading.
        fchmod(fd, 0644);
        // The added bytes read as zero, so a new counter starts with begun equal to finished,
        // which means no write is under way.
        ok = ftruncate(fd, kCounterBytes) == 0;
    } else if (ok && st.st_size < static_cast<off_t>(kCounterBytes)) {
        ok = false;
    }
    void* map = ok ? mmap(nullptr, kCounterBytes, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0)
                   : MAP_FAILED;
    // The mapping stays valid without the descriptor.
    close(fd);
    if (map == MAP_FAILED)
        return false;
    words_ = static_cast<std::uint64_t*>(map);
    writable_ = writable;
    return true;
}

// Equal numbers mean that no counted write is under way. If begun reads 5 and write 6 starts and
// ends before the second load, finished reads 6 and the pair is unequal, so the caller takes it as
// unsettled. False means there is no counter at all.
bool ChangeCounter::Read(std::uint64_t& begun, std::uint64_t& finished) const
{
    if (!words_)
        return false;
    begun = __atomic_load_n(&words_[0], __ATOMIC_SEQ_CST);
    finished = __atomic_load_n(&words_[1], __ATOMIC_SEQ_CST);
    return true;
}

// Returns the number of this write, to be handed to EndWrite. The first write on a new counter
// gets 1, so 0 is free to mean that nothing was counted.
std::uint64_t ChangeCounter::BeginWrite()
{
    return words_ && writable_ ? __atomic_add_fetch(&words_[0], 1, __ATOMIC_SEQ_CST) : 0;
}

void ChangeCounter::EndWrite(std::uint64_t write)
{
    if (!words_ || !writable_ || write == 0)
        return;
    // The highest write finished: a writer that finishes late cannot move it
    // back, and one that died before finishing is covered by the next.
    std::uint64_t seen = __atomic_load_n(&words_[1], __ATOMIC_SEQ_CST);
    // A failed exchange reloads seen, so the loop ends either with our number stored or when
    // another process has stored one at least as high. With 7 already there, finishing write 6
    // changes nothing.
    while (seen < write &&
           !__atomic_compare_exchange_n(&words_[1], &seen, write, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
}

// ---- the database ---------------------------------------------------------------

std::shared_ptr<Database> Database::Current(bool forWrite, DWORD& error)
{
    // Guards the cached connection of this process; it is held during Open as well, so two threads
    // cannot both open the file.
    static std::mutex cacheLock;
    // Never destroyed: a connection may be in use from static destructors.
    static auto* cached = new std::shared_ptr<Database>;

    error = ERROR_SUCCESS;
    std::string path = RootPath("var/lib/vyrzidi/registry.db");
    std::lock_guard<std::mutex> guard(cacheLock);
    struct stat st {};
    // Device and inode are compared as well as the path: if the file was deleted or replaced, the
    // cached connection would go on serving the old one.
    bool exists = stat(path.c_str(), &st) == 0;
    auto& current = *cached;
    if (current && current->pid_ == getpid() && current->path_ == path && exists && st.st_dev == current->dev_ &&
        st.st_ino == current->ino_) {
        // A read-only connection serves writers too while the file stays
        // read-only for us: the write then fails with ERROR_ACCESS_DENIED.
        if (!forWrite || current->writable_ || access(path.c_str(), W_OK) != 0)
            return current;
    }
    // On failure the cached connection stays as it was; it is replaced only after Open has
    // succeeded.
    std::shared_ptr<Database> db(new Database);
    error = db->Open(path, forWrite);
    if (error != ERROR_SUCCESS)
        return nullptr;
    // The shared_ptr moved to the heap is never deleted, which keeps the count above zero and so
    // keeps the destructor from running in the child.
    if (current && current->pid_ != getpid()) {
        // Inherited across fork: SQLite must not touch the parent's
        // connection (closing it could release the parent's locks).
        new std::shared_ptr<Database>(std::move(current));
    }
    // An older connection lives on until the last caller drops its shared_ptr.
    current = db;
    return db;
}

// Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
// ones. Slots never prepared are null, which sqlite3_finalize accepts.
Database::~Database()
{
    for (auto* stmt : statements_)
        sqlite3_finalize(stmt);
    if (db_)
        sqlite3_close(db_);
}

// Makes sure the file exists (creating it only with mayCreate), notes its identity, opens the
// connection and the change counter, and then has Initialise check or create the contents. After
// an error the object is only fit to be destroyed; the destructor frees whatever was opened.
DWORD Database::Open(const std::string& path, bool mayCreate)
{
    path_ = path;
    pid_ = getpid();
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
        if (!mayCreate)
            return ERROR_FILE_NOT_FOUND;
        if (!CreateRootDirs(path))
            return errno == EACCES || errno == EROFS ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
        // Readable by every process of the machine, whatever the umask: a
        // process without write access still reads the configuration.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        // EEXIST is no failure: another process created the file between the stat and this open,
        // and its file is used.
        if (fd >= 0) {
            fchmod(fd, 0644);
            close(fd);
        } else if (errno != EEXIST) {
            return errno == EACCES || errno == EROFS ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
        }
        // Fills st for the new file; its type, device and inode are needed below.
        if (stat(path.c_str(), &st) != 0)
            return ERROR_CANTOPEN;
    }
    if (!S_ISREG(st.st_mode))
        return ERROR_CANTOPEN;
    if (access(path.c_str(), R_OK) != 0)
        return ERROR_CANTOPEN;
    // The identity that Current compares on each later call.
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    // NOMUTEX leaves locking to this class: the public operations hold lock_ while they use the
    // connection. SQLite falls back to read-only when the file cannot be written, which is why
    // writable_ is asked for afterwards and not assumed. An empty file opens as an empty database.
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK)
        return ErrorFromSqlite(rc);
    statements_.assign(kSlotCount, nullptr);
    writable_ = sqlite3_db_readonly(db_, "main") == 0;
    // Every writer must tell the others through the counter; a process that
    // cannot is given read access only.
    bool counted = counter_.Open(path + "-changes", writable_);
    if (writable_ && !counted)
        writable_ = false;
    // The result may be ignored: without a counter Read returns false, and Snapshot then loads
    // from the file each time and caches nothing.
    if (!counted)
        counter_.Open(path + "-changes", false);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    int persist = 1;
    // Keeps the WAL files in place when the last connection closes. A process that may not create
    // files in the folder needs them there to read the database.
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    return Initialise();
}

DWORD Database::Initialise()
{
    auto scalar = [this](const char* sql, sqlite3_int64& value) -> int {
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(stmt);
            if (rc == SQLITE_ROW) {
                value = sqlite3_column_int64(stmt, 0);
                rc = SQLITE_OK;
            }
        }
        sqlite3_finalize(stmt);
        return rc;
    };
    // Another process may be setting up a new file at this very moment: the
    // schema and the mark are committed together, so a file is ours once
    // the mark is there, and a file without tables is still new.
    sqlite3_int64 appId = 0, tables = 0;
    int rc = scalar("PRAGMA application_id", appId);
    if (rc == SQLITE_OK && appId != kApplicationId)
        rc = scalar("SELECT count(*) FROM sqlite_master", tables);
    if (rc == SQLITE_OK && appId != kApplicationId && tables > 0)
        rc = scalar("PRAGMA application_id", appId);
    if (rc != SQLITE_OK)
        return ErrorFromSqlite(rc);
    if (appId != kApplicationId) {
        if (tables > 0)
            return ERROR_BADDB;
        // A new registry. A process that may not write sees an empty one.
        if (!writable_)
            return ERROR_FILE_NOT_FOUND;
        // Switching to WAL writes the file's header under a read lock taken
        // first, so SQLite fails it at once, without its busy handler, while
        // another process sets up the same new file: wait for that one.
        sqlite3_int64 ignored = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
        while (((rc = scalar("PRAGMA journal_mode=WAL", ignored)) & 0xFF) == SQLITE_BUSY &&
               std::chrono::steady_clock::now() < deadline)
            sqlite3_sleep(kSetUpRetryMs);
        if (rc != SQLITE_OK)
            return ErrorFromSqlite(rc);
        rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            return ErrorFromSqlite(rc);
        std::uint64_t write = counter_.BeginWrite();
        rc = scalar("PRAGMA application_id", appId);
        if (rc == SQLITE_OK && appId != kApplicationId)
            rc = scalar("SELECT count(*) FROM sqlite_master", tables);
        bool foreign = rc == SQLITE_OK && appId != kApplicationId && tables > 0;
        if (rc == SQLITE_OK && appId != kApplicationId && !foreign) {
            rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) {
                std::string pragmas = "PRAGMA application_id=" + std::to_string(kApplicationId) +
                                      "; PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
                rc = sqlite3_exec(db_, pragmas.c_str(), nullptr, nullptr, nullptr);
            }
        }
        if (rc == SQLITE_OK && !foreign)
            rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK || foreign)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        counter_.EndWrite(write);
        if (rc != SQLITE_OK || foreign)
            return foreign ? ERROR_BADDB : ErrorFromSqlite(rc);
    }
    if (writable_)
        sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    return ERROR_SUCCESS;
}

// Compiles a slot's statement on first use and keeps it for the life of the connection. error is
// set on success as well, so an earlier code in the caller's variable is overwritten.
sqlite3_stmt* Database::Prepare(int slot, const char* sql, DWORD& error)
{
    // A reference into the vector, so that the prepare call below fills the slot itself.
    sqlite3_stmt*& stmt = statements_[static_cast<std::size_t>(slot)];
    if (!stmt) {
        int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        if (rc != SQLITE_OK) {
            stmt = nullptr;
            error = ErrorFromSqlite(rc);
            return nullptr;
        }
    }
    error = ERROR_SUCCESS;
    return stmt;
}

DWORD Database::Fail(int rc)
{
    return ErrorFromSqlite(rc);
}

// Opens a write transaction; the caller holds lock_. When another process keeps the write lock
// longer than kBusyTimeoutMs, the step fails and the result is ERROR_BUSY. A connection without
// write access is turned away before SQLite is asked.
DWORD Database::Begin()
{
    if (!writable_)
        return ERROR_ACCESS_DENIED;
    DWORD error = 0;
    sqlite3_stmt* stmt = Prepare(kBegin, kSql[kBegin], error);
    if (!stmt)
        return error;
    Use use(stmt);
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE)
        return Fail(rc);
    // Holding the write lock: mark the write as begun before it can commit.
    writing_ = true;
    write_ = counter_.BeginWrite();
    return ERROR_SUCCESS;
}

// Reports the write as finished, whether it was committed or undone. writing_ makes it harmless
// when no write is open.
void Database::EndWrite()
{
    if (writing_)
        counter_.EndWrite(write_);
    writing_ = false;
}

// Ends the write in either case: if COMMIT cannot be prepared or fails, the transaction is rolled
// back, so the next Begin does not find one still open.
DWORD Database::Commit()
{
    DWORD error = 0;
    sqlite3_stmt* stmt = Prepare(kCommit, kSql[kCommit], error);
    if (!stmt) {
        Rollback();
        return error;
    }
    int rc = 0;
    {
        // The inner scope resets the statement before a possible Rollback runs.
        Use use(stmt);
        rc = sqlite3_step(stmt);
    }
    if (rc != SQLITE_DONE) {
        Rollback();
        return Fail(rc);
    }
    EndWrite();
    return ERROR_SUCCESS;
}

void Database::Rollback()
{
    // After some errors, such as a full disk, SQLite has already rolled back by itself; autocommit
    // is then on again and a ROLLBACK would only fail.
    if (!sqlite3_get_autocommit(db_)) {
        DWORD error = 0;
        sqlite3_stmt* stmt = Prepare(kRollback, kSql[kRollback], error);
        if (stmt) {
            Use use(stmt);
            sqlite3_step(stmt);
        } else {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    EndWrite();
}

// Runs a statement whose first parameter is a key id and returns the raw step result. error speaks
// only of the preparation, so callers test it first and the result after that. The statement is
// reset on return: a row can be detected but its columns can no longer be read.
int Database::StepOnKey(int slot, std::int64_t id, DWORD& error)
{
    sqlite3_stmt* stmt = Prepare(slot, kSql[slot], error);
    if (!stmt)
        return SQLITE_ERROR;
    Use use(stmt);
    sqlite3_bind_int64(stmt, 1, id);
    if (slot == kTouch)
        sqlite3_bind_int64(stmt, 2, FileTimeNow());
    return sqlite3_step(stmt);
}

// Runs body inside one write transaction: ERROR_SUCCESS commits, any other code rolls everything
// back and is passed on. The caller holds lock_, and body must not begin or end a transaction
// itself.
template <class Body>
DWORD Database::InWrite(Body body)
{
    DWORD error = Begin();
    if (error != ERROR_SUCCESS)
        return error;
    error = body();
    if (error != ERROR_SUCCESS) {
        Rollback();
        return error;
    }
    return Commit();
}

// Reads a key and, in below, each of its direct subkeys with their own values and child lists, so
// two levels for one transaction. Each step runs only while rc is SQLITE_DONE and error is clear;
// a missing key gives ERROR_KEY_DELETED.
DWORD Database::LoadSnapshot(std::int64_t key, KeySnapshot& snapshot,
                             std::vector<std::pair<std::int64_t, KeySnapshot>>& below)
{
    DWORD error = 0;
    // All statements are prepared before BEGIN, so a failure here can return without a transaction
    // to close. The chain stops at the first failure, and error keeps its code.
    sqlite3_stmt* begin = Prepare(kBeginRead, kSql[kBeginRead], error);
    sqlite3_stmt* written = begin ? Prepare(kKeyWritten, kSql[kKeyWritten], error) : nullptr;
    sqlite3_stmt* children = written ? Prepare(kSnapshotChildren, kSql[kSnapshotChildren], error) : nullptr;
    sqlite3_stmt* values = children ? Prepare(kSnapshotValues, kSql[kSnapshotValues], error) : nullptr;
    sqlite3_stmt* nextValues = values ? Prepare(kNextValues, kSql[kNextValues], error) : nullptr;
    sqlite3_stmt* nextChildren = nextValues ? Prepare(kNextChildren, kSql[kNextChildren], error) : nullptr;
    if (!nextChildren)
        return error;
    int rc = 0;
    {
        Use use(begin);
        rc = sqlite3_step(begin);
    }
    if (rc != SQLITE_DONE)
        return Fail(rc);
    // One read transaction: the key, its subkeys and its values agree.
    {
        Use use(written);
        sqlite3_bind_int64(written, 1, key);
        rc = sqlite3_step(written);
        if (rc == SQLITE_ROW) {
            snapshot.lastWrite = sqlite3_column_int64(written, 0);
            // Brings the found case to the same rc as a finished query, so that the steps below
            // share one test.
            rc = SQLITE_DONE;
        } else if (rc == SQLITE_DONE) {
            error = ERROR_KEY_DELETED;
        }
    }
    // first is the column where the row begins: 0 for kSnapshotChildren, 1 for kNextChildren,
    // which puts the parent id in front.
    auto readChild = [](sqlite3_stmt* stmt, int first) {
        ChildRow child;
        child.name = ColumnText(stmt, first);
        child.fold = ColumnText(stmt, first + 1);
        child.id = sqlite3_column_int64(stmt, first + 2);
        child.lastWrite = sqlite3_column_int64(stmt, first + 3);
        return child;
    };
    // values and valueFolds grow together: the same index means the same value in both, and
    // GetValue relies on that.
    auto readValue = [](sqlite3_stmt* stmt, int first, KeySnapshot& into) {
        ValueRow row;
        row.name = ColumnText(stmt, first);
        row.type = static_cast<DWORD>(sqlite3_column_int64(stmt, first + 2));
        row.data = ColumnBlob(stmt, first + 3);
        into.values.push_back(std::move(row));
        into.valueFolds.push_back(ColumnText(stmt, first + 1));
    };
    if (rc == SQLITE_DONE && error == ERROR_SUCCESS) {
        Use use(children);
        sqlite3_bind_int64(children, 1, key);
        while ((rc = sqlite3_step(children)) == SQLITE_ROW)
            snapshot.children.push_back(readChild(children, 0));
    }
    if (rc == SQLITE_DONE && error == ERROR_SUCCESS) {
        Use use(values);
        sqlite3_bind_int64(values, 1, key);
        while ((rc = sqlite3_step(values)) == SQLITE_ROW)
            readValue(values, 0, snapshot);
    }
    // The subkeys come along in the same transaction: whoever reads a key
    // usually goes on to its subkeys (the time zone catalogue reads them all).
    below.clear();
    if (rc == SQLITE_DONE && error == ERROR_SUCCESS && !snapshot.children.empty()) {
        below.reserve(snapshot.children.size());
        // From a subkey's id to its position in below, because the rows of all subkeys arrive in
        // one result.
        std::unordered_map<std::int64_t, std::size_t> at;
        for (const ChildRow& child : snapshot.children) {
            at.emplace(child.id, below.size());
            below.emplace_back(child.id, KeySnapshot{});
            // The two queries below do not return a subkey's own write time, so it is taken from
            // the parent's list. A subkey without values or children is complete with this alone.
            below.back().second.lastWrite = child.lastWrite;
        }
        {
            Use use(nextValues);
            sqlite3_bind_int64(nextValues, 1, key);
            while ((rc = sqlite3_step(nextValues)) == SQLITE_ROW) {
                auto it = at.find(sqlite3_column_int64(nextValues, 0));
                if (it != at.end())
                    readValue(nextValues, 1, below[it->second].second);
            }
        }
        if (rc == SQLITE_DONE) {
            Use use(nextChildren);
            sqlite3_bind_int64(nextChildren, 1, key);
            while ((rc = sqlite3_step(nextChildren)) == SQLITE_ROW) {
                auto it = at.find(sqlite3_column_int64(nextChildren, 0));
                if (it != at.end())
                    below[it->second].second.children.push_back(readChild(nextChildren, 1));
            }
        }
    }
    if (rc != SQLITE_DONE && error == ERROR_SUCCESS)
        error = Fail(rc);
    // Also runs after an error: a read transaction left open would make the next BEGIN fail and
    // hold on to an old state of the file.
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    return error;
}

// Returns the key's contents from the cache or the file. The pointer is good only until the next
// call, which may clear the cache or overwrite uncached_; the caller holds lock_ and copies what
// it needs. Null means that error holds the reason.
const KeySnapshot* Database::Snapshot(std::int64_t key, DWORD& error)
{
    std::uint64_t begun = 0, finished = 0;
    // With begun 7 and finished 6, write 7 is under way or its writer died; nothing is then taken
    // from the cache or put into it.
    bool settled = counter_.Read(begun, finished) && begun == finished;
    if (!settled || begun != cacheTag_) {
        cache_.clear();
        parentOf_.clear();
        // The all-ones tag stands for an empty cache that belongs to no write count.
        cacheTag_ = settled ? begun : ~std::uint64_t{0};
    }
    if (settled) {
        auto it = cache_.find(key);
        if (it != cache_.end()) {
            error = ERROR_SUCCESS;
            return &it->second;
        }
    }
    // A key whose parent was read comes with all its siblings: a reader of
    // one subkey usually reads the others (the time zone catalogue reads
    // every zone).
    KeySnapshot snapshot;
    std::vector<std::pair<std::int64_t, KeySnapshot>> below;
    std::int64_t loaded = key;
    // If key 10 with subkey 11 was read, and 11 has the subkeys 20 and 21, then 10 and 11 are
    // cached and parentOf_ leads from 20 and 21 to 11. A request for 20 loads 11 once more, and
    // that brings 20 and 21 along together.
    auto parent = settled ? parentOf_.find(key) : parentOf_.end();
    if (parent != parentOf_.end()) {
        loaded = parent->second;
        error = LoadSnapshot(loaded, snapshot, below);
        // The parent is gone, so the key is looked up by its own id, and that lookup gives the
        // final answer.
        if (error == ERROR_KEY_DELETED)
            loaded = key;
        else if (error != ERROR_SUCCESS)
            return nullptr;
    }
    if (loaded == key) {
        error = LoadSnapshot(key, snapshot, below);
        if (error != ERROR_SUCCESS)
            return nullptr;
    }
    // Kept only when no write began while it was read.
    std::uint64_t begunAfter = 0, finishedAfter = 0;
    // If begun went from 7 to 8 during the load, the result is still a consistent state and is
    // returned, but under tag 7 it must not be cached.
    bool keep = settled && counter_.Read(begunAfter, finishedAfter) && begunAfter == begun && finishedAfter == finished;
    const KeySnapshot* result = nullptr;
    // Files a snapshot under its id and notes the parent of each child it lists. When nothing may
    // be kept, the snapshot goes to uncached_, which has room for one only, so the loops below
    // call this for other keys only when keep is set.
    auto store = [&](std::int64_t id, KeySnapshot&& taken) -> const KeySnapshot* {
        if (!keep) {
            uncached_ = std::move(taken);
            return &uncached_;
        }
        for (const ChildRow& child : taken.children)
            parentOf_[child.id] = id;
        return &cache_.insert_or_assign(id, std::move(taken)).first->second;
    };
    if (loaded == key) {
        for (auto& [id, child] : below) {
            if (keep)
                store(id, std::move(child));
        }
        result = store(key, std::move(snapshot));
    } else {
        KeySnapshot* wanted = nullptr;
        for (auto& [id, child] : below) {
            // Only remembered here, and stored after the loop, so that the wanted key is the last
            // one stored and its pointer is what gets returned.
            if (id == key)
                wanted = &child;
            else if (keep)
                store(id, std::move(child));
        }
        if (keep)
            store(loaded, std::move(snapshot));
        if (!wanted) {
            // Gone since the parent listed it.
            error = ERROR_KEY_DELETED;
            return nullptr;
        }
        result = store(key, std::move(*wanted));
    }
    error = ERROR_SUCCESS;
    return result;
}

// Asks the table and not the cache, because CreateKey must see the rows its own open transaction
// has just added. ERROR_FILE_NOT_FOUND is an ordinary answer here, not a failure.
DWORD Database::FindChild(std::int64_t parent, const std::string& folded, std::int64_t& id)
{
    DWORD error = 0;
    sqlite3_stmt* stmt = Prepare(kFindChild, kSql[kFindChild], error);
    if (!stmt)
        return error;
    Use use(stmt);
    sqlite3_bind_int64(stmt, 1, parent);
    BindText(stmt, 2, folded);
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        id = sqlite3_column_int64(stmt, 0);
        return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : Fail(rc);
}

// Must run inside a write transaction: the write lock then keeps other processes from deleting the
// key before the commit.
DWORD Database::CheckKeyLocked(std::int64_t id)
{
    DWORD error = ERROR_SUCCESS;
    int rc = StepOnKey(kKeyExists, id, error);
    if (error != ERROR_SUCCESS)
        return error;
    if (rc == SQLITE_ROW)
        return ERROR_SUCCESS;
    return rc == SQLITE_DONE ? ERROR_KEY_DELETED : Fail(rc);
}

// Updating a key that does not exist also ends in SQLITE_DONE and counts as success, so callers
// make sure of the key first.
DWORD Database::Touch(std::int64_t id)
{
    DWORD error = ERROR_SUCCESS;
    int rc = StepOnKey(kTouch, id, error);
    if (error != ERROR_SUCCESS)
        return error;
    return rc == SQLITE_DONE ? ERROR_SUCCESS : Fail(rc);
}

// Walks the path through snapshots, one per level. For the path A, B it loads parent and A and
// finds B in A's child list, so B itself is not loaded. An empty path yields parent if that key
// still exists. id is written only on success.
DWORD Database::FindKey(std::int64_t parent, const std::vector<std::string>& path, std::int64_t& id)
{
    std::lock_guard<std::mutex> guard(lock_);
    std::int64_t current = parent;
    DWORD error = ERROR_SUCCESS;
    const KeySnapshot* snapshot = Snapshot(current, error);
    for (std::size_t i = 0; snapshot && i < path.size(); ++i) {
        std::string folded = FoldName(path[i]);
        // Relies on the ORDER BY fold of the query: SQLite's default text order and std::string
        // both compare byte by byte.
        auto it = std::lower_bound(snapshot->children.begin(), snapshot->children.end(), folded,
                                   [](const ChildRow& child, const std::string& name) { return child.fold < name; });
        if (it == snapshot->children.end() || it->fold != folded)
            return ERROR_FILE_NOT_FOUND;
        // Taken before the next Snapshot call, after which the iterator may no longer be valid.
        current = it->id;
        if (i + 1 < path.size())
            snapshot = Snapshot(current, error);
    }
    if (!snapshot)
        return error;
    id = current;
    return ERROR_SUCCESS;
}

// Finds or adds each part of the path in one transaction, so a failure halfway leaves none of the
// new keys behind. Even a path that exists in full goes through Begin and so needs write access.
DWORD Database::CreateKey(std::int64_t parent, const std::vector<std::string>& path, std::int64_t& id, bool& created)
{
    std::lock_guard<std::mutex> guard(lock_);
    created = false;
    std::int64_t current = parent;
    DWORD result = InWrite([&]() -> DWORD {
        DWORD error = CheckKeyLocked(parent);
        // One time for all keys added by this call.
        std::int64_t now = FileTimeNow();
        for (std::size_t i = 0; error == ERROR_SUCCESS && i < path.size(); ++i) {
            std::string folded = FoldName(path[i]);
            std::int64_t child = 0;
            error = FindChild(current, folded, child);
            if (error == ERROR_FILE_NOT_FOUND) {
                sqlite3_stmt* stmt = Prepare(kInsertKey, kSql[kInsertKey], error);
                if (!stmt)
                    break;
                Use use(stmt);
                sqlite3_bind_int64(stmt, 1, current);
                BindText(stmt, 2, path[i]);
                BindText(stmt, 3, folded);
                sqlite3_bind_int64(stmt, 4, now);
                int rc = sqlite3_step(stmt);
                if (rc != SQLITE_DONE) {
                    error = Fail(rc);
                    break;
                }
                child = sqlite3_last_insert_rowid(db_);
                // A new subkey counts as a change of the key that holds it.
                error = Touch(current);
                // True only if the last part was added. For A, B with both new, the first round
                // gives 1 == 2, false, and the second 2 == 2, true; if B exists already, it stays
                // false.
                created = i + 1 == path.size();
            }
            current = child;
        }
        return error;
    });
    if (result != ERROR_SUCCESS) {
        // The body may have set this before the commit failed.
        created = false;
        return result;
    }
    id = current;
    return ERROR_SUCCESS;
}

DWORD Database::GetValue(std::int64_t key, const std::string& name, ValueRow& row)
{
    std::lock_guard<std::mutex> guard(lock_);
    DWORD error = 0;
    const KeySnapshot* snapshot = Snapshot(key, error);
    if (!snapshot)
        return error;
    std::string folded = FoldName(name);
    // A linear search, since values are kept in the order they were added and not sorted by fold.
    for (std::size_t i = 0; i < snapshot->values.size(); ++i) {
        if (snapshot->valueFolds[i] == folded) {
            row = snapshot->values[i];
            return ERROR_SUCCESS;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

// Adds the value or replaces its type and data; the key's write time changes in the same
// transaction. The check comes first because the schema does not tie vals to keys, and a row for a
// deleted key would be accepted.
DWORD Database::SetValue(std::int64_t key, const std::string& name, DWORD type, const std::string& data)
{
    std::lock_guard<std::mutex> guard(lock_);
    return InWrite([&]() -> DWORD {
        DWORD error = CheckKeyLocked(key);
        if (error != ERROR_SUCCESS)
            return error;
        sqlite3_stmt* stmt = Prepare(kUpsertValue, kSql[kUpsertValue], error);
        if (stmt) {
            Use use(stmt);
            std::string folded = FoldName(name);
            sqlite3_bind_int64(stmt, 1, key);
            BindText(stmt, 2, name);
            BindText(stmt, 3, folded);
            sqlite3_bind_int64(stmt, 4, type);
            // A zero-length blob, not NULL, for empty data.
            sqlite3_bind_blob(stmt, 5, data.empty() ? "" : data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
            int rc = sqlite3_step(stmt);
            error = rc == SQLITE_DONE ? ERROR_SUCCESS : Fail(rc);
        }
        return error == ERROR_SUCCESS ? Touch(key) : error;
    });
}

DWORD Database::DeleteValue(std::int64_t key, const std::string& name)
{
    std::lock_guard<std::mutex> guard(lock_);
    return InWrite([&]() -> DWORD {
        DWORD error = CheckKeyLocked(key);
        if (error != ERROR_SUCCESS)
            return error;
        sqlite3_stmt* stmt = Prepare(kDeleteValue, kSql[kDeleteValue], error);
        if (stmt) {
            Use use(stmt);
            std::string folded = FoldName(name);
            sqlite3_bind_int64(stmt, 1, key);
            BindText(stmt, 2, folded);
            int rc = sqlite3_step(stmt);
            error = rc == SQLITE_DONE ? ERROR_SUCCESS : Fail(rc);
            // Deleting nothing is no error for SQLite. The code returned here makes InWrite roll
            // back, and the key's write time stays as it was.
            if (error == ERROR_SUCCESS && sqlite3_changes(db_) == 0)
                error = ERROR_FILE_NOT_FOUND;
        }
        return error == ERROR_SUCCESS ? Touch(key) : error;
    });
}

// index counts subkeys in the order of their folded names. Each call looks at the current state,
// so positions shift when keys come or go between calls: after the first subkey is deleted, the
// former index 1 is index 0.
DWORD Database::EnumKey(std::int64_t key, DWORD index, std::string& name, std::int64_t& lastWrite)
{
    std::lock_guard<std::mutex> guard(lock_);
    DWORD error = 0;
    const KeySnapshot* snapshot = Snapshot(key, error);
    if (!snapshot)
        return error;
    if (index >= snapshot->children.size())
        return ERROR_NO_MORE_ITEMS;
    name = snapshot->children[index].name;
    lastWrite = snapshot->children[index].lastWrite;
    return ERROR_SUCCESS;
}

// Values are counted in the order they were first added; replacing a value's data does not move
// it.
DWORD Database::EnumValue(std::int64_t key, DWORD index, ValueRow& row)
{
    std::lock_guard<std::mutex> guard(lock_);
    DWORD error = 0;
    const KeySnapshot* snapshot = Snapshot(key, error);
    if (!snapshot)
        return error;
    if (index >= snapshot->values.size())
        return ERROR_NO_MORE_ITEMS;
    row = snapshot->values[index];
    return ERROR_SUCCESS;
}

DWORD Database::QueryInfo(std::int64_t key, KeySnapshot& info)
{
    std::lock_guard<std::mutex> guard(lock_);
    DWORD error = 0;
    const KeySnapshot* snapshot = Snapshot(key, error);
    if (!snapshot)
        return error;
    // Copied while lock_ is held, because the snapshot may change with the next call on this
    // connection.
    info = *snapshot;
    return ERROR_SUCCESS;
}

// Deletes a single key with its values. A key that still has subkeys is refused with
// ERROR_ACCESS_DENIED, and so are ids up to kRootUsers, before a transaction is begun.
DWORD Database::DeleteKey(std::int64_t id)
{
    if (id <= kRootUsers)
        return ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> guard(lock_);
    return InWrite([&]() -> DWORD {
        DWORD error = ERROR_SUCCESS;
        // Read first: once the row is gone, nothing tells which key to touch.
        std::int64_t parent = 0;
        {
            sqlite3_stmt* stmt = Prepare(kKeyParent, kSql[kKeyParent], error);
            if (!stmt)
                return error;
            Use use(stmt);
            sqlite3_bind_int64(stmt, 1, id);
            int rc = sqlite3_step(stmt);
            if (rc != SQLITE_ROW)
                return rc == SQLITE_DONE ? ERROR_KEY_DELETED : Fail(rc);
            parent = sqlite3_column_int64(stmt, 0);
        }
        int rc = StepOnKey(kHasChild, id, error);
        if (error != ERROR_SUCCESS)
            return error;
        if (rc == SQLITE_ROW)
            return ERROR_ACCESS_DENIED;
        if (rc != SQLITE_DONE)
            return Fail(rc);
        // The schema has no foreign keys, so the values must be deleted explicitly or they would
        // be left without a key.
        for (Slot slot : {kDeleteKeyValues, kDeleteKeyRow}) {
            rc = StepOnKey(slot, id, error);
            if (error != ERROR_SUCCESS)
                return error;
            if (rc != SQLITE_DONE)
                return Fail(rc);
        }
        return Touch(parent);
    });
}

// Deletes everything below the key and, with withSelf, the key too. Without it the key stays along
// with its own values, since the recursive query starts at the children and does not include the
// key.
DWORD Database::DeleteTree(std::int64_t key, bool withSelf)
{
    if (withSelf && key <= kRootUsers)
        return ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> guard(lock_);
    return InWrite([&]() -> DWORD {
        DWORD error = CheckKeyLocked(key);
        // Values before keys: the first statement finds the values by walking the key rows that
        // the second one deletes.
        std::vector<Slot> slots = {kTreeValues, kTreeKeys};
        if (withSelf) {
            slots.push_back(kDeleteKeyValues);
            slots.push_back(kDeleteKeyRow);
        } else {
            // The key remains but has lost its subkeys, so its write time moves.
            slots.push_back(kTouch);
        }
        for (Slot slot : slots) {
            if (error != ERROR_SUCCESS)
                break;
            int rc = StepOnKey(slot, key, error);
            if (error == ERROR_SUCCESS && rc != SQLITE_DONE)
                error = Fail(rc);
        }
        return error;
    });
}

} // namespace vz::reg
