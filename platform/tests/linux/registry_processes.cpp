// The registry shared by several processes: writers at the same time, a
// writer killed in the middle of its writes, and a process that may only
// read the database.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "registry_sqlite.h"
#include "vyr_platform.h"
#include "vzt.h"

namespace {

std::string ReadString(HKEY key, const char* name, LSTATUS* status = nullptr)
{
    char text[512] = {};
    DWORD size = sizeof(text) - 1;
    LSTATUS result = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    if (status)
        *status = result;
    return result == ERROR_SUCCESS ? std::string(text) : std::string();
}

// Several writers start on a registry that does not exist yet, so that they
// also race to make it; each round is a new registry. Every write that was
// answered with success must be there.
TEST(RegistryProcesses, WritersAtOnceLoseNothing)
{
    const int rounds = 6;
    const int writers = 4;
    const int count = 40;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        vzt::TempRoot root;
        std::vector<std::unique_ptr<vzt::Child>> children;
        for (int w = 0; w < writers; ++w) {
            children.push_back(std::make_unique<vzt::Child>(vzt::ProgramPath("reg_child"), std::vector<std::string>{}));
            // Running and reading its commands before any of them starts.
            ASSERT_EQ("ready", children.back()->Ask("ready"));
        }
        std::vector<std::string> tags;
        for (int w = 0; w < writers; ++w) {
            tags.push_back("w" + std::to_string(w));
            ASSERT_TRUE(children[w]->Send("hammer SOFTWARE\\Shared " + tags[w] + " " + std::to_string(count)));
        }
        for (int w = 0; w < writers; ++w) {
            std::string result;
            ASSERT_TRUE(children[w]->ReadLine(result, 120000));
            EXPECT_EQ("0", result) << tags[w];
        }

        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, KEY_READ, &key));
        std::set<std::string> lastWrites;
        for (const std::string& tag : tags) {
            int missing = 0;
            for (int i = 0; i < count; ++i) {
                std::string name = tag + "_" + std::to_string(i);
                missing += ReadString(key, name.c_str()) == name ? 0 : 1;
            }
            EXPECT_EQ(0, missing) << tag;
            lastWrites.insert(tag + "_" + std::to_string(count - 1));
        }
        EXPECT_EQ(1u, lastWrites.count(ReadString(key, "shared")));
        // Every race_i was deleted after its last write: none is left.
        DWORD subKeys = 0, values = 0;
        ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values,
                                                  nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(7u, subKeys);
        EXPECT_EQ(static_cast<DWORD>(writers * count + 1), values);
        for (int n = 0; n < 7; ++n) {
            for (const std::string& tag : tags) {
                std::string sub = "sub" + std::to_string(n) + "\\" + tag;
                HKEY leaf = nullptr;
                EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(key, sub.c_str(), 0, KEY_READ, &leaf)) << sub;
                RegCloseKey(leaf);
            }
        }
        RegCloseKey(key);
        for (auto& child : children)
            EXPECT_EQ(0, child->Wait());
    }
}

TEST(RegistryProcesses, AWriterKilledMidWriteLeavesWholeValues)
{
    vzt::TempRoot root;
    const std::size_t size = 256 * 1024;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        vzt::Child child(vzt::ProgramPath("reg_child"), {});
        ASSERT_TRUE(child.Started());
        ASSERT_EQ("running", child.Ask("churn SOFTWARE\\Churn " + std::to_string(size)));

        // Read while it writes: every read succeeds and sees one whole value.
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Churn", 0, KEY_READ, &key));
        std::vector<BYTE> data(size + 16);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(40 + 30 * round);
        do {
            DWORD got = static_cast<DWORD>(data.size());
            ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "blob", nullptr, nullptr, data.data(), &got));
            ASSERT_EQ(size, got);
            ASSERT_TRUE(data[0] == 'A' || data[0] == 'B');
            ASSERT_EQ(std::string(size, static_cast<char>(data[0])), std::string(data.begin(), data.begin() + got));
        } while (std::chrono::steady_clock::now() < deadline);

        child.Kill();
        child.Wait();

        DWORD got = static_cast<DWORD>(data.size());
        ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "blob", nullptr, nullptr, data.data(), &got));
        ASSERT_EQ(size, got);
        EXPECT_EQ(std::string(size, static_cast<char>(data[0])), std::string(data.begin(), data.begin() + got));
        RegCloseKey(key);
    }
    regtest::Sqlite db;
    ASSERT_TRUE(db.Open(regtest::DatabasePath(root.Path())));
    EXPECT_EQ(std::vector<std::string>{"ok"}, db.Column("PRAGMA integrity_check"));

    // And the registry takes writes again.
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Churn\\after", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &key, nullptr));
    RegCloseKey(key);
}

// A process that may not write the database (as an unprivileged user may
// not write HKEY_LOCAL_MACHINE): it reads, and every change is refused.
TEST(RegistryProcesses, AReadOnlyProcessReadsAndIsDeniedWrites)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start a child as another user";
    vzt::TempRoot root;
    ASSERT_EQ(0, chmod(root.Path().c_str(), 0755));

    // Written by a process that has ended: no connection of ours is open
    // when the unprivileged child first reads.
    {
        vzt::Child writer(vzt::ProgramPath("reg_child"), {});
        ASSERT_EQ("0", writer.Ask("create SOFTWARE\\Vantrel\\Parameters"));
        ASSERT_EQ("0", writer.Ask("set SOFTWARE\\Vantrel\\Parameters Zone Pacific"));
        ASSERT_EQ(0, writer.Wait());
    }

    vzt::Child reader(vzt::ProgramPath("reg_child"), {});
    ASSERT_TRUE(reader.Started());
    ASSERT_EQ("0", reader.Ask("drop"));
    EXPECT_EQ("0 Pacific", reader.Ask("get SOFTWARE\\Vantrel\\Parameters Zone"));
    EXPECT_EQ("0", reader.Ask("open SOFTWARE\\Vantrel\\Parameters read"));
    const std::string denied = std::to_string(ERROR_ACCESS_DENIED);
    EXPECT_EQ(denied, reader.Ask("open SOFTWARE\\Vantrel\\Parameters write"));
    EXPECT_EQ(denied, reader.Ask("create SOFTWARE\\Vantrel\\Parameters"));
    EXPECT_EQ(denied, reader.Ask("create SOFTWARE\\Vantrel\\Other"));
    EXPECT_EQ(denied, reader.Ask("set SOFTWARE\\Vantrel\\Parameters Zone Eastern"));
    EXPECT_EQ(denied, reader.Ask("setread SOFTWARE\\Vantrel\\Parameters Zone Eastern"));
    EXPECT_EQ(std::to_string(ERROR_FILE_NOT_FOUND), reader.Ask("get SOFTWARE\\Vantrel\\Missing Zone"));

    // While this process writes, the reader sees each committed change.
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vantrel\\Parameters", 0, KEY_SET_VALUE, &key));
    const char text[] = "Mountain";
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Zone", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text)));
    RegCloseKey(key);
    EXPECT_EQ("0 Mountain", reader.Ask("get SOFTWARE\\Vantrel\\Parameters Zone"));
    EXPECT_EQ(0, reader.Wait());

    // Nothing the reader tried got through.
    ASSERT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vantrel\\Other", 0, KEY_READ, &key));
}

// Creates the key PATH and sets its value "v" to TEXT, which reads back.
void CreateWithValue(const char* path, const std::string& text, HKEY* key)
{
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(*key, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                            static_cast<DWORD>(text.size() + 1)));
    EXPECT_EQ(text, ReadString(*key, "v"));
}

// Reads are served from a per-process cache; another process's writes must
// still show at once.
TEST(RegistryProcesses, ReadsSeeAnotherProcessesWritesAtOnce)
{
    vzt::TempRoot root;
    HKEY key = nullptr;
    ASSERT_NO_FATAL_FAILURE(CreateWithValue("SOFTWARE\\Seen", "first", &key));
    EXPECT_EQ("first", ReadString(key, "v")); // now from the cache

    vzt::Child writer(vzt::ProgramPath("reg_child"), {});
    ASSERT_EQ("0", writer.Ask("set SOFTWARE\\Seen v second"));
    EXPECT_EQ("second", ReadString(key, "v"));
    ASSERT_EQ("0", writer.Ask("create SOFTWARE\\Seen\\Child"));
    char name[32];
    DWORD chars = sizeof(name);
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExA(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr));
    EXPECT_STREQ("Child", name);
    EXPECT_EQ(0, writer.Wait());
    RegCloseKey(key);
}

// A writer that died after committing but before saying so must not leave
// other processes reading what they had cached before its write.
TEST(RegistryProcesses, AWriterThatDiedMidWriteLeavesNoStaleReads)
{
    vzt::TempRoot root;
    HKEY key = nullptr;
    ASSERT_NO_FATAL_FAILURE(CreateWithValue("SOFTWARE\\Crash", "before", &key));

    // The dead writer: its write begun in the change counter, its commit
    // done straight in the database, its end never marked.
    std::string counterPath = regtest::DatabasePath(root.Path()) + "-changes";
    std::uint64_t words[2] = {};
    {
        std::ifstream in(counterPath, std::ios::binary);
        in.read(reinterpret_cast<char*>(words), sizeof(words));
    }
    ++words[0];
    {
        std::fstream out(counterPath, std::ios::binary | std::ios::in | std::ios::out);
        out.write(reinterpret_cast<const char*>(words), sizeof(words));
    }
    // Read between its start and its commit...
    EXPECT_EQ("before", ReadString(key, "v"));
    regtest::Sqlite db;
    ASSERT_TRUE(db.Open(regtest::DatabasePath(root.Path())));
    ASSERT_TRUE(db.Exec("PRAGMA busy_timeout=5000; UPDATE vals SET data = CAST(X'610066007400650072000000' AS BLOB) "
                        "WHERE name = 'v'"));
    db.Close();
    // ...and after it: not from what was read while it was under way.
    EXPECT_EQ("after", ReadString(key, "v"));
    EXPECT_EQ("after", ReadString(key, "v"));

    // The next write finishes the dead one's too; reads stay right.
    vzt::Child writer(vzt::ProgramPath("reg_child"), {});
    ASSERT_EQ("0", writer.Ask("set SOFTWARE\\Crash v again"));
    EXPECT_EQ("again", ReadString(key, "v"));
    EXPECT_EQ(0, writer.Wait());
    {
        std::ifstream in(counterPath, std::ios::binary);
        in.read(reinterpret_cast<char*>(words), sizeof(words));
    }
    EXPECT_EQ(words[0], words[1]);
    RegCloseKey(key);
}

} // namespace
