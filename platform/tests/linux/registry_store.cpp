// The registry database beneath the API: what is stored, who may read it,
// which root it belongs to, and how damaged or busy databases are reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "registry_sqlite.h"
#include "vyr_platform.h"
#include "vz/fault.h"
#include "vzt.h"

namespace {

namespace fs = std::filesystem;

// Uses EXPECT because a gtest ASSERT can't be used in a function that returns a value, so after a
// failure the caller gets whatever the call left in key, null at first. An existing key is simply
// opened, which lets a test call this again for the same path. The caller closes the handle.
HKEY CreateKey(const wchar_t* path)
{
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    return key;
}

// The size is in bytes and includes the terminator. With Linux's 4-byte wchar_t, L"ab" is passed
// as 12 bytes, though only 6 reach the database.
LSTATUS SetWide(HKEY key, const wchar_t* name, const std::wstring& text)
{
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

TEST(RegistryStore, StringsAreStoredAsUtf16LittleEndian)
{
    vzt::TempRoot root;
    HKEY key = CreateKey(L"SOFTWARE\\Store");
    ASSERT_EQ(ERROR_SUCCESS, SetWide(key, L"plain", L"ab"));
    // Two wchar_t that become three UTF-16 units. U+1F600 less 0x10000 is 0xF600, whose upper ten
    // bits give D83D and lower ten DE00, so the row holds 3D D8 00 DE, then E9 00 and the
    // terminator.
    ASSERT_EQ(ERROR_SUCCESS, SetWide(key, L"astral", L"\U0001F600\u00e9"));
    const char narrow[] = "\xc3\xa9t\xc3\xa9"; // "été" in UTF-8
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExA(key, "narrow", 0, REG_SZ, reinterpret_cast<const BYTE*>(narrow), sizeof(narrow)));
    RegCloseKey(key);

    regtest::Sqlite db;
    ASSERT_TRUE(db.Open(regtest::DatabasePath(root.Path())));
    auto stored = [&](const char* name) {
        auto rows = db.Column(std::string("SELECT data FROM vals WHERE name = '") + name + "'");
        return rows.empty() ? std::string("<none>") : rows[0];
    };
    // The explicit length matters: a std::string built from the bare literal would end at the
    // first zero byte and compare only "a".
    EXPECT_EQ(std::string("a\0b\0\0\0", 6), stored("plain"));
    // One wchar_t outside the BMP is a surrogate pair on disk.
    EXPECT_EQ(std::string("\x3d\xd8\x00\xde\xe9\x00\x00\x00", 8), stored("astral"));
    EXPECT_EQ(std::string("\xe9\x00t\x00\xe9\x00\x00\x00", 8), stored("narrow"));

    // And back: the surrogate pair is one wchar_t again, the size counts it once.
    key = CreateKey(L"SOFTWARE\\Store");
    wchar_t text[8] = {};
    DWORD size = sizeof(text);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"astral", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size));
    // Twelve bytes: two characters and the terminator at 4 bytes each, not the 8 bytes on disk.
    EXPECT_EQ(3 * sizeof(wchar_t), size);
    EXPECT_EQ(std::wstring(L"\U0001F600\u00e9"), std::wstring(text));
    char utf8[16] = {};
    size = sizeof(utf8);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "astral", nullptr, nullptr, reinterpret_cast<BYTE*>(utf8), &size));
    // Through the A call the same value is UTF-8: 4 bytes for the emoji, 2 for the accented letter
    // and 1 for the terminator.
    EXPECT_EQ(7u, size);
    EXPECT_STREQ("\xf0\x9f\x98\x80\xc3\xa9", utf8);
    RegCloseKey(key);
}

TEST(RegistryStore, DatabaseIsReadableByEveryoneWhateverTheUmask)
{
    vzt::TempRoot root;
    // The mask must be in force while the key is created, since that first write makes the
    // database. It applies to the whole process, so it is put back at once. Under 077, a file
    // merely requested as 0644 would come out as 0600.
    mode_t previous = umask(077);
    HKEY key = CreateKey(L"SOFTWARE\\Mode");
    umask(previous);
    RegCloseKey(key);
    std::string path = regtest::DatabasePath(root.Path());
    // In WAL mode a reader in another process needs the two side files as well as the main one.
    // They must still exist here, after the only key has been closed.
    for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
        struct stat st {};
        ASSERT_EQ(0, stat(file.c_str(), &st)) << file;
        EXPECT_EQ(0644u, st.st_mode & 0777) << file;
    }
}

TEST(RegistryStore, EachMachineRootHasItsOwnRegistry)
{
    vzt::TempRoot first;
    HKEY key = CreateKey(L"SOFTWARE\\Rooted");
    ASSERT_EQ(ERROR_SUCCESS, SetWide(key, L"where", L"first"));
    {
        // Making a second root redirects HKEY_LOCAL_MACHINE for new opens until this scope ends.
        // The open after the scope then has to find the first root's key again.
        vzt::TempRoot second;
        HKEY other = nullptr;
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Rooted", 0, KEY_READ, &other));
        // A handle opened in the first root still works in it.
        wchar_t text[16] = {};
        DWORD size = sizeof(text);
        ASSERT_EQ(ERROR_SUCCESS,
                  RegQueryValueExW(key, L"where", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size));
        EXPECT_EQ(std::wstring(L"first"), text);
    }
    RegCloseKey(key);
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Rooted", 0, KEY_READ, &key));
    RegCloseKey(key);
}

TEST(RegistryStore, ReadingAnUnprovisionedRootCreatesNothing)
{
    vzt::TempRoot root;
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &key));
    WCHAR name[64];
    DWORD chars = 64;
    // With no database the enumeration must end as for an empty key, not report an error. The file
    // check comes last so that it covers both reads.
    EXPECT_EQ(ERROR_NO_MORE_ITEMS,
              RegEnumKeyExW(HKEY_LOCAL_MACHINE, 0, name, &chars, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(fs::exists(regtest::DatabasePath(root.Path())));
}

TEST(RegistryStore, InjectedWriteFaultsFailWritesAndChangeNothing)
{
    vzt::TempRoot root;
    HKEY key = CreateKey(L"SOFTWARE\\Faults");
    ASSERT_EQ(ERROR_SUCCESS, SetWide(key, L"kept", L"before"));

    // The count of 2 is spent by the two failing writes below, the value and then the new key. The
    // reads between and after them must neither fail nor use it up.
    VzInjectFault(VZ_FAULT_REG_WRITE, ERROR_REGISTRY_IO_FAILED, 2, 0);
    EXPECT_EQ(ERROR_REGISTRY_IO_FAILED, SetWide(key, L"kept", L"after"));
    HKEY sub = nullptr;
    EXPECT_EQ(ERROR_REGISTRY_IO_FAILED,
              RegCreateKeyExW(key, L"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(key, L"New", 0, KEY_READ, &sub));

    wchar_t text[16] = {};
    DWORD size = sizeof(text);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"kept", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size));
    EXPECT_EQ(std::wstring(L"before"), text);

    // The count is used up: writes work again.
    EXPECT_EQ(ERROR_SUCCESS, SetWide(key, L"kept", L"after"));
    VzInjectFault(VZ_FAULT_REG_WRITE, 0, 0, 0);
    RegCloseKey(key);
}

TEST(RegistryStore, ReadersDoNotWaitForABusyWriter)
{
    vzt::TempRoot root;
    HKEY key = CreateKey(L"SOFTWARE\\Busy");
    ASSERT_EQ(ERROR_SUCCESS, SetWide(key, L"v", L"committed"));

    regtest::Sqlite other;
    ASSERT_TRUE(other.Open(regtest::DatabasePath(root.Path())));
    // BEGIN IMMEDIATE takes SQLite's write lock at once rather than at the first change. The
    // update assigns a column to itself, so committing it later alters no data.
    ASSERT_TRUE(other.Exec("BEGIN IMMEDIATE; UPDATE keys SET written = written WHERE id = 3;"));

    // Reading while another connection holds the write lock.
    wchar_t text[16] = {};
    DWORD size = sizeof(text);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"v", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size));
    EXPECT_EQ(std::wstring(L"committed"), text);

    // A writer waits for the lock rather than failing.
    LSTATUS written = ERROR_GEN_FAILURE;
    std::thread writer([&] { written = SetWide(key, L"v", L"waited"); });
    // Gives the thread time to run into the lock. If it starts later than this, the write finds no
    // lock and still succeeds, so a slow machine cannot make the test fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(other.Exec("COMMIT"));
    writer.join();
    EXPECT_EQ(ERROR_SUCCESS, written);
    RegCloseKey(key);
}

// Two processes making the registry at the same moment: while the other one
// still holds its new, empty file, a writer waits for it rather than failing.
TEST(RegistryStore, AWriterWaitsForAnotherProcessSettingUpANewRegistry)
{
    vzt::TempRoot root;
    std::string path = regtest::DatabasePath(root.Path());
    // SQLite creates a missing database file but not its directories.
    fs::create_directories(fs::path(path).parent_path());
    regtest::Sqlite other;
    ASSERT_TRUE(other.Open(path));
    ASSERT_TRUE(other.Exec("BEGIN IMMEDIATE"));

    LSTATUS created = ERROR_GEN_FAILURE;
    HKEY key = nullptr;
    std::thread writer([&] {
        created = RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // EXPECT rather than ASSERT, so that join is still reached: leaving the test with a joinable
    // std::thread would terminate the whole program.
    EXPECT_TRUE(other.Exec("COMMIT"));
    writer.join();
    ASSERT_EQ(ERROR_SUCCESS, created);
    ASSERT_EQ(ERROR_SUCCESS, SetWide(key, L"v", L"stored"));
    RegCloseKey(key);
    // Asked through the connection that held the empty file, so it must also see the tables and
    // the journal mode that the waiting writer set up.
    EXPECT_EQ(std::vector<std::string>{"ok"}, other.Column("PRAGMA integrity_check"));
    EXPECT_EQ(std::vector<std::string>{"wal"}, other.Column("PRAGMA journal_mode"));
    EXPECT_EQ(std::vector<std::string>{std::string("s\0t\0o\0r\0e\0d\0\0\0", 14)},
              other.Column("SELECT data FROM vals WHERE name = 'v'"));
}

// Damaged databases: each case builds the file, then the registry is used.
struct Damage {
    const char* label;
    // Called with the parent directory in place and nothing yet at dbPath.
    void (*make)(const std::string& dbPath);
    // Each of the three calls made on the damaged registry may return any one of these.
    std::vector<LSTATUS> accepted;
};

void WriteGarbage(const std::string& path)
{
    std::ofstream out(path, std::ios::binary);
    // The pattern is the same on every run. Its first byte is 0x5A, not the 'S' that opens an
    // SQLite header, so the file cannot pass for a database.
    for (int i = 0; i < 8192; ++i)
        out.put(static_cast<char>((i * 131) ^ 0x5A));
}

// A sound SQLite file that lacks the registry's tables, so the error has to come from checking the
// contents, not from SQLite failing to read it.
void MakeForeignDatabase(const std::string& path)
{
    regtest::Sqlite db;
    ASSERT_TRUE(db.Open(path));
    ASSERT_TRUE(db.Exec("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
}

// A real registry, written by a child so that no connection of this process
// has its pages cached, then checkpointed into the main file (a process
// leaves its last changes in the WAL when it ends).
void MakeRealRegistry(const std::string& path)
{
    vzt::Child child(vzt::ProgramPath("reg_child"), {});
    ASSERT_TRUE(child.Started());
    ASSERT_EQ("0", child.Ask("create SOFTWARE\\Damaged"));
    // Each value takes 402 bytes as UTF-16 with its terminator, about 16,000 in all, so the data
    // spreads over several pages for the damage to hit.
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ("0", child.Ask("set SOFTWARE\\Damaged value" + std::to_string(i) + " " + std::string(200, 'x')));
    ASSERT_EQ(0, child.Wait());
    regtest::Sqlite db;
    ASSERT_TRUE(db.Open(path));
    // Moves every committed page into the main file and empties the WAL, so deleting the side
    // files loses nothing. A WAL left behind could supply good copies of pages that the caller is
    // about to damage.
    ASSERT_TRUE(db.Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    db.Close();
    fs::remove(path + "-wal");
    fs::remove(path + "-shm");
}

void ScribbleOverPages(const std::string& path)
{
    MakeRealRegistry(path);
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Covers bytes 4096 to 16383. The first 4096 stay intact, so the file still has a valid SQLite
    // header and the damage shows only when later pages are read.
    std::string junk(3 * 4096, '\xA5');
    ASSERT_EQ(static_cast<ssize_t>(junk.size()), pwrite(fd, junk.data(), junk.size(), 4096));
    close(fd);
}

void Truncate(const std::string& path)
{
    MakeRealRegistry(path);
    // Keeps SQLite's 100-byte header but less than one 4096-byte page, so the header describes a
    // database that is no longer there.
    ASSERT_EQ(0, truncate(path.c_str(), 1500));
}

void PutDirectory(const std::string& path)
{
    fs::create_directories(path);
}

TEST(RegistryStore, DamagedDatabasesGiveRegistryErrors)
{
    const Damage cases[] = {
        {"garbage bytes", WriteGarbage, {ERROR_BADDB}},
        {"another program's SQLite file", MakeForeignDatabase, {ERROR_BADDB}},
        {"pages overwritten", ScribbleOverPages, {ERROR_REGISTRY_CORRUPT, ERROR_BADDB}},
        {"file cut short", Truncate, {ERROR_REGISTRY_CORRUPT, ERROR_BADDB}},
        {"a directory in its place", PutDirectory, {ERROR_CANTOPEN}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new root for each case, so no file or open connection from one kind of damage affects
        // the next.
        vzt::TempRoot root;
        std::string path = regtest::DatabasePath(root.Path());
        fs::create_directories(fs::path(path).parent_path());
        c.make(path);
        // A failed ASSERT inside a maker returns only from that function. Without this check the
        // calls below would run on a file that was never damaged as intended.
        if (testing::Test::HasFatalFailure())
            return;
        auto accepted = [&](LSTATUS status) {
            return std::find(c.accepted.begin(), c.accepted.end(), status) != c.accepted.end();
        };
        HKEY key = nullptr;
        LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Damaged", 0, KEY_READ, &key);
        EXPECT_TRUE(accepted(opened)) << opened;
        LSTATUS created = RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                          &key, nullptr);
        EXPECT_TRUE(accepted(created)) << created;
        DWORD value = 1;
        // Writes straight to the predefined root key, because no handle could be opened in a
        // damaged registry. That brings the value-writing path under test too.
        LSTATUS set = RegSetValueExW(HKEY_LOCAL_MACHINE, L"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
        EXPECT_TRUE(accepted(set)) << set;
    }
}

} // namespace
