// Building a CSoftwareConfig (defaults, verify, load, time zone catalogue)
// against the floor: reading the same rows straight from SQLite, in the same
// run. Prints the ratios of the medians, for a construction with the
// registry unchanged since the last one (reads served from the process's
// cache) and for one right after a write (every row read again).
//
//   config_bench [--benchmark_repetitions=N] [other Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "SoftwareConfig.h"
#include "tzprov.h"

namespace {

std::string g_root;

// The floor: the rows a construction reads, with prepared statements, in
// one read transaction.
class RawReader {
public:
    bool Open(const std::string& path)
    {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            return false;
        return Prepare(&params_, "SELECT v.name, v.type, v.data FROM keys k JOIN vals v ON v.key = k.id "
                                 "WHERE k.parent = (SELECT id FROM keys WHERE parent = (SELECT id FROM keys WHERE "
                                 "parent = (SELECT id FROM keys WHERE parent = (SELECT id FROM keys WHERE parent = 3 "
                                 "AND fold = 'SOFTWARE') AND fold = 'VANTREL') AND fold = 'VYRZIDICONFIGURATION') "
                                 "AND fold = 'PARAMETERS') ORDER BY v.id") &&
               Prepare(&zonesKey_, "SELECT id FROM keys WHERE parent = (SELECT id FROM keys WHERE parent = (SELECT "
                                   "id FROM keys WHERE parent = (SELECT id FROM keys WHERE parent = (SELECT id FROM "
                                   "keys WHERE parent = 3 AND fold = 'SOFTWARE') AND fold = 'MICROSOFT') AND fold = "
                                   "'WINDOWS NT') AND fold = 'CURRENTVERSION') AND fold = 'TIME ZONES'") &&
               Prepare(&zones_, "SELECT k.name, v.fold, v.data FROM keys k JOIN vals v ON v.key = k.id "
                                "WHERE k.parent = ?1 AND v.fold IN ('DISPLAY', 'TZI') ORDER BY k.fold") &&
               Prepare(&begin_, "BEGIN") && Prepare(&commit_, "COMMIT");
    }
    ~RawReader()
    {
        for (auto* stmt : {params_, zonesKey_, zones_, begin_, commit_})
            sqlite3_finalize(stmt);
        sqlite3_close(db_);
    }
    // Returns the number of rows read; copies what a construction keeps.
    int Read()
    {
        int rows = 0;
        Step(begin_);
        while (sqlite3_step(params_) == SQLITE_ROW) {
            std::memcpy(scratch_, sqlite3_column_blob(params_, 2),
                        std::min<std::size_t>(sizeof(scratch_), sqlite3_column_bytes(params_, 2)));
            ++rows;
        }
        sqlite3_reset(params_);
        sqlite3_int64 zonesKey = 0;
        if (sqlite3_step(zonesKey_) == SQLITE_ROW)
            zonesKey = sqlite3_column_int64(zonesKey_, 0);
        sqlite3_reset(zonesKey_);
        sqlite3_bind_int64(zones_, 1, zonesKey);
        while (sqlite3_step(zones_) == SQLITE_ROW) {
            const unsigned char* name = sqlite3_column_text(zones_, 0);
            std::strncpy(reinterpret_cast<char*>(scratch_), reinterpret_cast<const char*>(name), 63);
            std::memcpy(scratch_ + 64, sqlite3_column_blob(zones_, 2),
                        std::min<std::size_t>(sizeof(scratch_) - 64, sqlite3_column_bytes(zones_, 2)));
            ++rows;
        }
        sqlite3_reset(zones_);
        Step(commit_);
        return rows;
    }

private:
    bool Prepare(sqlite3_stmt** stmt, const char* sql)
    {
        return sqlite3_prepare_v2(db_, sql, -1, stmt, nullptr) == SQLITE_OK;
    }
    static void Step(sqlite3_stmt* stmt)
    {
        sqlite3_step(stmt);
        sqlite3_reset(stmt);
    }
    sqlite3* db_ = nullptr;
    sqlite3_stmt* params_ = nullptr;
    sqlite3_stmt* zonesKey_ = nullptr;
    sqlite3_stmt* zones_ = nullptr;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    unsigned char scratch_[2048] = {};
};

void BM_Construct(benchmark::State& state)
{
    WORD zones = 0;
    for (auto _ : state) {
        auto* config = new CSoftwareConfig(nullptr);
        zones = config->wTimeZoneCount;
        benchmark::DoNotOptimize(config);
        delete config;
    }
    state.counters["zones"] = zones;
}
BENCHMARK(BM_Construct)->Unit(benchmark::kMicrosecond);

// The first construction after a write anywhere in the registry: every
// process's cached reads are void and the rows come from SQLite again.
void BM_ConstructAfterWrite(benchmark::State& state)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\BenchScratch", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        state.SkipWithError("cannot create a scratch key");
        return;
    }
    DWORD round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        RegSetValueExW(key, L"round", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&round), sizeof(round));
        state.ResumeTiming();
        auto* config = new CSoftwareConfig(nullptr);
        benchmark::DoNotOptimize(config);
        delete config;
    }
    RegCloseKey(key);
}
BENCHMARK(BM_ConstructAfterWrite)->Unit(benchmark::kMicrosecond);

void BM_SqliteFloor(benchmark::State& state)
{
    RawReader reader;
    if (!reader.Open(g_root + "/var/lib/vyrzidi/registry.db")) {
        state.SkipWithError("cannot open the registry database");
        return;
    }
    int rows = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(rows = reader.Read());
    state.counters["rows"] = rows;
}
BENCHMARK(BM_SqliteFloor)->Unit(benchmark::kMicrosecond);

// Keeps the medians (or the single runs) to print their ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Iteration || median)
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        auto floor = times_.find("BM_SqliteFloor");
        if (floor == times_.end() || floor->second <= 0)
            return;
        for (const char* name : {"BM_Construct", "BM_ConstructAfterWrite"}) {
            auto construct = times_.find(name);
            if (construct != times_.end())
                std::printf("%s / SQLite floor: %.2f (%.1f us against %.1f us)\n", name,
                            construct->second / floor->second, construct->second, floor->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char** argv)
{
    // A machine root of our own with the time zone database and the key.
    char dir[] = "/tmp/vzbench.XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    g_root = dir;
    setenv("VYRZIDI_ROOT", dir, 1);
    vz::tzprov::Options options;
    options.year = 2024;
    std::string error;
    if (!vz::tzprov::ProvisionTimeZones(options, error)) {
        std::fprintf(stderr, "config_bench: %s\n", error.c_str());
        return 1;
    }
    delete new CSoftwareConfig(nullptr);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
