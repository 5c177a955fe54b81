// Commit latency with and without the capture extension, for transactions
// that change 1 and 1,000 rows (WAL journal, synchronous NORMAL). The time
// measured is the COMMIT statement alone, which includes the capture's
// re-reading and document building; "txn_us" is the whole transaction;
// "commit_cpu_us" the processor time of the COMMIT, which a loaded machine
// does not inflate as it does the elapsed time.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "twinhook/twinhook.h"

namespace {

// Running total for one run of the benchmark: BM_Commit sets it to zero before its loop and
// divides it by the iterations afterwards.
size_t captured_bytes = 0;

void count(sqlite3*, uint64_t, const char*, const char* xml, void*) { captured_bytes += std::char_traits<char>::length(xml); }

// Counts the calling thread alone, so work done on another thread would not appear in
// commit_cpu_us.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

void BM_Commit(benchmark::State& state) {
  const bool capture = state.range(0) != 0;
  const int rows = static_cast<int>(state.range(1));
  // A writable array, because mkdtemp replaces the X's in place; each run thus gets a new
  // database.
  char dir[] = "/tmp/twbenchXXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string path = std::string(dir) + "/b.db";
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // The table is filled before the extension is loaded, so these inserts stay out of the capture.
  // Ids run from 1 to 1000, which is the upper limit for the rows argument.
  exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
           "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER, s TEXT);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)"
           " INSERT INTO t SELECT i, i, 'row number ' || i FROM n;");
  if (capture) {
    setReplicationCallback(count, nullptr, 1);
    // SQLite refuses sqlite3_load_extension on a connection until this has been switched on.
    sqlite3_enable_load_extension(db, 1);
    if (sqlite3_load_extension(db, "libtwinhook.so", nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError("extension not loaded");
      return;
    }
  }
  // Ids have no gaps, so 1000 matches 1,000 rows, and adding 1 gives every matched row a new value
  // in each iteration.
  const std::string update = "UPDATE t SET v = v + 1 WHERE id <= " + std::to_string(rows);
  double txn_seconds = 0;
  double commit_cpu_seconds = 0;
  captured_bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    exec(db, "BEGIN");
    exec(db, update.c_str());
    const auto commit_start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    if (!exec(db, "COMMIT")) {
      state.SkipWithError("commit failed");
      break;
    }
    commit_cpu_seconds += thread_cpu_seconds() - cpu_start;
    const auto end = std::chrono::steady_clock::now();
    // With UseManualTime this is the reported time: if BEGIN and UPDATE take 300 us and COMMIT 50
    // us, 50 is reported and 350 goes into txn_us.
    state.SetIterationTime(std::chrono::duration<double>(end - commit_start).count());
    txn_seconds += std::chrono::duration<double>(end - start).count();
  }
  state.counters["txn_us"] = benchmark::Counter(txn_seconds * 1e6 / static_cast<double>(state.iterations()));
  state.counters["commit_cpu_us"] =
      benchmark::Counter(commit_cpu_seconds * 1e6 / static_cast<double>(state.iterations()));
  if (capture)
    state.counters["xml_bytes"] =
        benchmark::Counter(static_cast<double>(captured_bytes) / static_cast<double>(state.iterations()));
  // Closed before the folder is removed, since closing the last connection still works on the WAL
  // file.
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
}
// Each pair is capture, then rows, in the order range(0) and range(1) read them.
BENCHMARK(BM_Commit)
    ->ArgNames({"capture", "rows"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 1000})
    ->Args({1, 1000})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
