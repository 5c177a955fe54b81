// Audit records stored per second, with the p50 and p99 time of one
// record, as the audit component stores them (per record: open the file,
// read the header, one transaction, close), encoding on and off; against
// the same transaction on one SQLite file kept open with the same journal
// and synchronous settings (the driver's defaults: rollback journal,
// synchronous FULL). The files live under $TMPDIR (default /tmp), so the
// figures include that disk's syncs.
#include <apr_dbd.h>
#include <apr_general.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "chronicler/audit_file.h"

namespace {

// An order picture of a few lines, the size of a typical order event.
std::string order_text(int64_t n) {
  // The number goes into orderId, so the text differs from one iteration to the next, while the
  // eight sale lines stay the same, with part codes 6000 to 6007.
  std::string text = "<Order posId=\"3\" orderId=\"" + std::to_string(n) +
                     "\" stateId=\"1\" businessPeriod=\"20240305\" createdAtGMT=\"2024-03-05T12:00:00\" "
                     "sessionId=\"pos=3,user=17,count=2,period=20240305\">";
  for (int line = 0; line < 8; ++line)
    text += "<SaleLine lineNumber=\"" + std::to_string(line) + "\" itemId=\"1." + std::to_string(6000 + line) +
            "\" partCode=\"" + std::to_string(6000 + line) + "\" qty=\"1\" unitPrice=\"4.95\" itemPrice=\"4.95\"/>";
  return text + "</Order>";
}

// An empty TMPDIR counts as unset, so "kept-open" then gives /tmp/audit-bench-kept-open. Whatever
// an earlier call left under that name is deleted first, so the caller starts with an empty
// folder.
std::string scratch(const char* name) {
  const char* tmp = getenv("TMPDIR");
  const std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/audit-bench-" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// APR and the driver layer once for the process: the layer keeps its
// drivers in the pool of its first initialisation.
apr_pool_t* process_pool() {
  // The static local runs its initialiser once, on the first call. The pool is never destroyed, so
  // the drivers outlive the child pools that the benchmarks create and destroy.
  static apr_pool_t* pool = [] {
    apr_initialize();
    apr_pool_t* p = nullptr;
    apr_pool_create(&p, nullptr);
    apr_dbd_init(p);
    return p;
  }();
  return pool;
}

// Sorts the caller's vector in place, so the order of the samples is lost. With no samples it
// returns early, because the index lookups below need at least one element.
void report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  // The percentiles are plain picks from the sorted samples: with 1000 of them, p50 is index 500
  // and p99 is index 990.
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  // kIsRate divides the count by the measured time of the whole loop, which includes building the
  // order text. The percentiles cover only the span between the two clock reads.
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
}

// The library may call this function several times while it settles the iteration count, so each
// call makes its own pool and begins with an empty folder.
void BM_StorePerEvent(benchmark::State& state) {
  apr_pool_t* pool = nullptr;
  apr_pool_create(&pool, process_pool());
  AuditStore store;
  store.pool = pool;
  store.output_folder = scratch("per-event");
  // The benchmark argument is 0 or 1 and switches encoding off or on.
  store.encode = state.range(0) != 0;
  if (apr_dbd_get_driver(pool, "sqlite3", &store.sqlite3) != APR_SUCCESS) {
    state.SkipWithError("no sqlite3 driver");
    return;
  }
  std::vector<double> micros;
  int64_t n = 0;
  for (auto _ : state) {
    const std::string text = order_text(++n);
    AuditRecord record;
    record.pos_id = "3";
    record.period = "20240305";
    record.type = "DOSALE";
    record.order_id = "1000";
    record.created_at = "2024-03-05T12:00:00";
    record.session_id = "pos=3,user=17,count=2,period=20240305";
    record.fragment = text;
    // The clock starts once the record is filled, so a sample holds only the store call.
    const auto start = std::chrono::steady_clock::now();
    if (store_audit_record(store, nullptr, record, {}) != 0) {
      state.SkipWithError("store failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  report(state, micros);
  std::filesystem::remove_all(store.output_folder);
  apr_pool_destroy(pool);
}

// Does by hand, on one open connection, encoding, checksum chain, header update and insert, so the
// difference from BM_StorePerEvent shows what the work per file costs.
void BM_KeptOpen(benchmark::State& state) {
  apr_pool_t* pool = nullptr;
  apr_pool_create(&pool, process_pool());
  const std::string dir = scratch("kept-open");
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/kept.log").c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE AuditLog (POSId INTEGER NOT NULL, BusinessPeriod VARCHAR NOT NULL, EvtType VARCHAR NOT "
               "NULL, EvtTime DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, OrderId INTEGER, CreatedAt VARCHAR, "
               "SessionId VARCHAR, Encoded INTEGER NOT NULL DEFAULT 0, EvtData VARCHAR)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO AuditLog(POSId,BusinessPeriod,EvtType,OrderId,CreatedAt,SessionId,Encoded,EvtData) "
                     "VALUES (?,?,?,?,?,?,?,?)",
                     -1, &insert, nullptr);
  const bool encode = state.range(0) != 0;
  std::vector<double> micros;
  // The chain value is carried in memory from record to record, so the header is written but never
  // read back.
  int32_t checksum = -1;
  int64_t n = 0;
  for (auto _ : state) {
    const std::string text = order_text(++n);
    const auto start = std::chrono::steady_clock::now();
    // A pool for each record keeps memory from growing with the iteration count.
    apr_pool_t* scratch_pool = nullptr;
    apr_pool_create(&scratch_pool, pool);
    std::string_view stored = text;
    size_t length = 0;
    // A null result means the plain text is stored, and the same test later sets the Encoded
    // column to 0.
    const char* packed = encode ? encode_evtdata(scratch_pool, text, &length) : nullptr;
    if (packed) stored = std::string_view(packed, length);
    // The checksum covers the bytes as they are stored, hence the encoded form when encoding is
    // on.
    checksum = audit_checksum_next(checksum, stored);
    sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
    sqlite3_exec(db, ("PRAGMA user_version=" + std::to_string(checksum) + ";").c_str(), nullptr, nullptr, nullptr);
    sqlite3_bind_text(insert, 1, "3", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, "20240305", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, "DOSALE", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, "1000", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, "2024-03-05T12:00:00", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 6, "pos=3,user=17,count=2,period=20240305", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 7, packed ? "1" : "0", -1, SQLITE_STATIC);
    // SQLITE_STATIC makes no copy, so text and the encoded buffer must stay alive until the step
    // is done. That is why the pool is destroyed only after it.
    sqlite3_bind_text(insert, 8, stored.data(), static_cast<int>(stored.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(insert);
    sqlite3_reset(insert);
    sqlite3_exec(db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr);
    apr_pool_destroy(scratch_pool);
    // The result is tested only after the commit and the pool's destruction, so both also happen
    // when the insert fails.
    if (rc != SQLITE_DONE) {
      state.SkipWithError("insert failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  report(state, micros);
  // The statement is finalized first, because sqlite3_close refuses to close a connection that
  // still has statements.
  sqlite3_finalize(insert);
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
  apr_pool_destroy(pool);
}

// Wall time is used because waiting for disk syncs takes hardly any CPU time.
BENCHMARK(BM_StorePerEvent)->ArgName("encode")->Arg(0)->Arg(1)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeptOpen)->ArgName("encode")->Arg(0)->Arg(1)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
