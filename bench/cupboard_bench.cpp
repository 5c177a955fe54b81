// Calls per second of a two-statement stored procedure (insert a row, select
// it by key) through sqlDBExecPrepared, against the same two statements
// prepared once and run through sqlite3 directly. One thread, and four
// threads each on its own connection and database file (WAL journal,
// synchronous NORMAL, so lock waits and disk syncs stay out of the figure).
#include <apr_general.h>
#include <apr_pools.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "cupboard/cupboard.h"

namespace {

// Both benchmarks run this on a new file. The journal mode is stored in the file, but synchronous
// holds only for the connection that sets it.
constexpr const char* kSetup =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT);";
constexpr const char* kInsert = "INSERT INTO t(k, v) VALUES(:k, :v)";
constexpr const char* kSelect = "SELECT v FROM t WHERE k = :k";

// Set by main before the benchmarks run and only read afterwards, so the threads share it without
// a lock.
std::string base_dir;

std::string db_path(const char* kind, int thread) {
  return base_dir + "/" + kind + std::to_string(thread) + ".db";
}

struct Params {
  char key[24];
};

// The first letter is enough to tell the two parameters k and v apart. The returned key points
// into the caller's Params.
const char* lookup(void* user, const char* name) {
  auto* p = static_cast<Params*>(user);
  return name[0] == 'k' ? p->key : "value of the row";
}

void consume(void* user, SqlDBRow* row) { *static_cast<int*>(user) += row->cols[0].length; }

void BM_Cupboard(benchmark::State& state) {
  const std::string file = db_path("cupboard", state.thread_index());
  // Each call needs a new file: the setup creates the table without IF NOT EXISTS, and the keys
  // start again from 1.
  std::filesystem::remove(file);
  apr_pool_t* pool = nullptr;
  apr_pool_create(&pool, nullptr);
  // The connection struct is zeroed and lives in the pool, so it is closed before the pool is
  // destroyed.
  auto* conn = static_cast<SqlDBConn*>(apr_pcalloc(pool, sizeof(SqlDBConn)));
  if (sqlDBConnOpen(pool, conn, file.c_str(), 0) != 0 || sqlDBExecScrt(pool, conn, kSetup, nullptr) != 0 ||
      sqlDBPrepareStatement(pool, conn, "add", (std::string(kInsert) + "; " + kSelect).c_str()) != 0) {
    state.SkipWithError("no connection");
    apr_pool_destroy(pool);
    return;
  }
  Params params{};
  int64_t key = 0;
  int bytes = 0;
  for (auto _ : state) {
    // The key is passed as text, and the INTEGER PRIMARY KEY column turns "17" into 17. Counting
    // up keeps the keys unique, and 24 bytes hold the longest 64-bit number.
    std::snprintf(params.key, sizeof(params.key), "%lld", static_cast<long long>(++key));
    int changes = 0;
    if (sqlDBExecPrepared(pool, conn, "add", lookup, consume, &params, &changes) != 0 || changes != 2) {
      state.SkipWithError("procedure failed");
      break;
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
  sqlDBConnClose(conn);
  apr_pool_destroy(pool);
}

void BM_Sqlite(benchmark::State& state) {
  const std::string file = db_path("sqlite", state.thread_index());
  std::filesystem::remove(file);
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  // The order matters: SQLite can compile the two statements only once the setup has created table
  // t.
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK || sqlite3_exec(db, kSetup, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, kSelect, -1, &select, nullptr) != SQLITE_OK) {
    state.SkipWithError("no connection");
    sqlite3_close(db);
    return;
  }
  int64_t key = 0;
  int bytes = 0;
  char text[24];
  for (auto _ : state) {
    std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(++key));
    // Index 1 is :k and index 2 is :v, in order of first appearance. SQLITE_TRANSIENT makes SQLite
    // copy the text.
    sqlite3_bind_text(insert, 1, text, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, "value of the row", -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(insert);
    sqlite3_reset(insert);
    // A reset alone keeps the bound values, so they are cleared separately.
    sqlite3_clear_bindings(insert);
    sqlite3_bind_text(select, 1, text, -1, SQLITE_TRANSIENT);
    while (sqlite3_step(select) == SQLITE_ROW) {
      sqlite3_column_name(select, 0);
      // The row's value is 16 bytes long, so each iteration adds 16.
      bytes += sqlite3_column_bytes(select, 0) + (sqlite3_column_text(select, 0) ? 0 : 1);
    }
    sqlite3_reset(select);
    sqlite3_clear_bindings(select);
    // The insert's result is checked only here, after both statements have been reset.
    if (rc != SQLITE_DONE) {
      state.SkipWithError("insert failed");
      break;
    }
  }
  // Keeps the compiler from dropping the reads that feed the sum.
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
  sqlite3_finalize(insert);
  sqlite3_finalize(select);
  sqlite3_close(db);
}

BENCHMARK(BM_Cupboard)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Sqlite)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

// A main of its own is needed because the library setup and the folder must be ready before the
// first benchmark thread starts.
int main(int argc, char** argv) {
  apr_initialize();
  apr_pool_t* pool = nullptr;
  apr_pool_create(&pool, nullptr);
  sqlDBConnInitialize(pool);
  // mkdtemp overwrites the X characters in place, so this must be a writable array.
  char pattern[] = "/tmp/cupboardbenchXXXXXX";
  if (!mkdtemp(pattern)) return 1;
  base_dir = pattern;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(base_dir);
  return 0;
}
