// Direct access to the registry database for tests that look beneath the
// API: the stored bytes, an integrity check, another connection holding the
// write lock. SQLite is reached through dlopen, as the test links only the
// platform layer.
#pragma once

#include <dlfcn.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace regtest {

// Opens the registry database directly through SQLite functions looked up at run time. The
// constructor loads the library and fills the function pointers, and Open refuses to go on unless
// Loaded finds them all. Exec and Column then work on the single connection held in db_, reporting
// failure or no rows when there is none. Copying is barred because two objects would close the
// same connection and library.
class Sqlite {
public:
    Sqlite()
    {
        lib_ = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!lib_)
            return;
        // The types come from sqlite3.h through decltype, which needs the header but links
        // nothing.
        open_ = reinterpret_cast<decltype(open_)>(dlsym(lib_, "sqlite3_open_v2"));
        close_ = reinterpret_cast<decltype(close_)>(dlsym(lib_, "sqlite3_close"));
        exec_ = reinterpret_cast<decltype(exec_)>(dlsym(lib_, "sqlite3_exec"));
        prepare_ = reinterpret_cast<decltype(prepare_)>(dlsym(lib_, "sqlite3_prepare_v2"));
        step_ = reinterpret_cast<decltype(step_)>(dlsym(lib_, "sqlite3_step"));
        finalize_ = reinterpret_cast<decltype(finalize_)>(dlsym(lib_, "sqlite3_finalize"));
        blob_ = reinterpret_cast<decltype(blob_)>(dlsym(lib_, "sqlite3_column_blob"));
        bytes_ = reinterpret_cast<decltype(bytes_)>(dlsym(lib_, "sqlite3_column_bytes"));
    }
    ~Sqlite()
    {
        // The connection goes first, as close_ points into the library unloaded next.
        Close();
        if (lib_)
            dlclose(lib_);
    }
    Sqlite(const Sqlite&) = delete;
    Sqlite& operator=(const Sqlite&) = delete;

    bool Loaded() const { return open_ && close_ && exec_ && prepare_ && step_ && finalize_ && blob_ && bytes_; }

    bool Open(const std::string& path)
    {
        Close();
        return Loaded() && open_(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == 0;
    }
    void Close()
    {
        // SQLite can hand back a handle even when opening fails, so this is also what releases it.
        // Clearing db_ makes a second call harmless.
        if (db_)
            close_(db_);
        db_ = nullptr;
    }
    bool Exec(const std::string& sql) { return db_ && exec_(db_, sql.c_str(), nullptr, nullptr, nullptr) == 0; }

    // First column of each row, as bytes; empty on error.
    std::vector<std::string> Column(const std::string& sql)
    {
        std::vector<std::string> rows;
        sqlite3_stmt* stmt = nullptr;
        if (!db_ || prepare_(db_, sql.c_str(), -1, &stmt, nullptr) != 0)
            return rows;
        while (step_(stmt) == SQLITE_ROW) {
            // The pointer is valid only until the next step, so the bytes are copied. NULL and
            // empty blobs give a null pointer and become an empty string; zero bytes inside a
            // value are kept.
            const void* data = blob_(stmt, 0);
            int size = bytes_(stmt, 0);
            rows.emplace_back(static_cast<const char*>(data), data ? static_cast<std::size_t>(size) : 0);
        }
        finalize_(stmt);
        return rows;
    }

private:
    void* lib_ = nullptr;
    sqlite3* db_ = nullptr;
    decltype(&sqlite3_open_v2) open_ = nullptr;
    decltype(&sqlite3_close) close_ = nullptr;
    decltype(&sqlite3_exec) exec_ = nullptr;
    decltype(&sqlite3_prepare_v2) prepare_ = nullptr;
    decltype(&sqlite3_step) step_ = nullptr;
    decltype(&sqlite3_finalize) finalize_ = nullptr;
    decltype(&sqlite3_column_blob) blob_ = nullptr;
    decltype(&sqlite3_column_bytes) bytes_ = nullptr;
};

// Tests also append "-changes" to this path to reach the change counter.
inline std::string DatabasePath(const std::string& root)
{
    return root + "/var/lib/vyrzidi/registry.db";
}

} // namespace regtest
