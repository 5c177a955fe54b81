/*
 * What the node benchmarks that hold a request against its own SQL share
 * (sale_node_bench, tillmind_node_bench, demo_node_bench): the run's
 * settings (rounds of QUENZO_BENCH_ROUNDS, the smoke run of
 * QUENZO_BENCH_SMOKE=1 with its exit status), the failure of a case, the
 * load and latency counters, the Raw case (the raw new-connection round
 * trip of a bus frame, the unit of their floors), the node's service
 * ports asked of its hypervisor once, the SQL
 * recorder's files (sql_recorder.cpp: the larder bundle's environment that
 * loads it, the statements it wrote) and the replay of recorded statements
 * through sqlite3 on the node's own files, on a connection made by the
 * cupboard call that makes the agent's (the larder bundle's databases,
 * temporary DDL and procedures; the decimal SQL functions registered on
 * it), the statements prepared once. The including program defines
 * DEPLOYMENT_DIR and SQL_RECORDER. Header only.
 */
#ifndef QUENZO_BENCH_STORE_NODE_CASES_H
#define QUENZO_BENCH_STORE_NODE_CASES_H

#include <apr_pools.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "almanac/almanac.h"
#include "bench_store_node.h"
#include "bus_clients.h"
#include "cupboard/cupboard.h"
#include "raw_exchange.h"
#include "support/bus_request.h"
#include "switchyard/tokens.h"

namespace quenzo_bench {

// ---- the run ----

inline bool smoke() {
  const char* value = std::getenv("QUENZO_BENCH_SMOKE");
  return value && std::string(value) == "1";
}

// How often the comparisons are registered, and the iterations of every
// case (0: by time).
struct RunSettings {
  int rounds = 2;
  int iterations = 0;
};

inline RunSettings run_settings() {
  const char* rounds = std::getenv("QUENZO_BENCH_ROUNDS");
  if (smoke()) return {1, 3};
  return {std::max(1, rounds ? std::atoi(rounds) : 2), 0};
}

// Each case timed alone (manual time, microseconds), for about `seconds`
// of timed work or the smoke run's iterations.
inline benchmark::internal::Benchmark* timed_alone(benchmark::internal::Benchmark* b, const RunSettings& run,
                                                   double seconds) {
  b->UseManualTime()->Unit(benchmark::kMicrosecond);
  if (run.iterations) b->Iterations(run.iterations);
  else b->MinTime(seconds);
  return b;
}

// Whether a case failed (the program's exit status in the smoke run).
inline std::atomic<bool>& case_failed() {
  static std::atomic<bool> failed{false};
  return failed;
}

inline void fail(benchmark::State& state, const std::string& why) {
  case_failed() = true;
  state.SkipWithError(why.c_str());
}

inline int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The 1-minute load average, for the counters.
inline double load_average() {
  double load[3] = {0, 0, 0};
  return getloadavg(load, 3) > 0 ? load[0] : -1;
}

// The latency counters, the load at the case's end and the items.
inline void finish_latencies(benchmark::State& state, std::vector<double>& micros) {
  latency_counters(state, micros);
  state.counters["load"] = load_average();
  state.SetItemsProcessed(state.iterations());
}

// The median of latencies (0 for none).
inline double p50_of(std::vector<double> micros) {
  if (micros.empty()) return 0;
  std::sort(micros.begin(), micros.end());
  return micros[micros.size() / 2];
}

// ---- the raw anchor ----

// A bus frame of 256 payload bytes and no name: header, name length,
// payload, trailer (the switchyard benchmark's frame).
inline constexpr size_t kRawFrameBytes = 16 + 4 + 256 + 8;

// The Raw case: one raw new-connection round trip of a frame each
// iteration (raw_exchange.h), timed alone; the latency, load and item
// counters. Its p50 goes to `p50` for the floors of the cases after it;
// a failed round trip fails the case and leaves `p50` as it was.
inline void raw_case(benchmark::State& state, std::atomic<double>& p50) {
  static RawServer server(kRawFrameBytes, 16);
  bool ok = true;
  std::vector<double> micros = raw_round_trips(state, server, kRawFrameBytes, &ok);
  if (!ok) return fail(state, "the raw round trip failed");
  p50 = p50_of(micros);
  finish_latencies(state, micros);
}

// ---- the node's services ----

// The ports of a node's services, each asked of its hypervisor
// (TK_WARDEN_FIND_SERVICE) the first time and kept; any thread.
class ServicePorts {
 public:
  // The service's port; 0 when the hypervisor does not know it (asked
  // again the next time).
  int port_of(const StoreNode& store, const std::string& service) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      const auto known = ports_.find(service);
      if (known != ports_.end()) return known->second;
    }
    const quenzo_test::Answer found = store.node().ask(TK_WARDEN_FIND_SERVICE, service, FM_STRING, 5'000'000);
    const std::vector<std::string> at = quenzo_test::split_params(found.data);
    if (found.token != TK_SYS_ACK || at.size() < 2) return 0;
    const int port = std::atoi(at[1].c_str());
    std::lock_guard<std::mutex> guard(lock_);
    ports_[service] = port;
    return port;
  }

 private:
  std::mutex lock_;
  std::map<std::string, int> ports_;
};

// ---- the SQL recorder ----

// The bundle text with the entries added to its process environment.
inline std::string with_environment(std::string text, const std::vector<std::string>& entries) {
  std::string key = R"(<key name="Enviroment"><array>)";
  for (const std::string& e : entries) key += "<string>" + e + "</string>";
  key += "</array></key>";
  const std::string process = R"(<group name="Process">)";
  const size_t at = text.find(process);
  if (at != std::string::npos) text.insert(at + process.size(), key);
  return text;
}

// The larder bundle text with the recorder loaded into its processes,
// writing into `folder` (a sanitized build's runtime accepts a library
// loaded before it).
inline std::string with_recorder(const std::string& larder, const std::string& folder) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return with_environment(larder, {"LD_PRELOAD=" + std::string(SQL_RECORDER), "QUENZO_SQL_RECORD=" + folder,
                                   "ASAN_OPTIONS=" + std::string(asan && *asan ? std::string(asan) + ":" : "") +
                                       "verify_asan_link_order=0"});
}

// The sample deployment's larder bundle added to the node with the
// recorder loaded into its processes, writing into the folder "sqlrecord"
// of the node's scratch folder (made here); that folder.
inline std::string add_recording_larder(StoreNode& store) {
  const std::string folder = store.node().scratch().path() + "/sqlrecord";
  std::filesystem::create_directories(folder);
  store.add_bundle("larder", with_recorder(quenzo_test::renamed_bundle(quenzo_test::deployment_bundle("larder"),
                                                                       store.larder_name()),
                                           folder));
  return folder;
}

// One statement the recorder saw.
struct Recorded {
  int64_t at = 0;
  std::string connection;  // "<pid file> <handle>"
  std::string sql;
};

// Every statement of the recorder's files in the folder, by time.
inline std::vector<Recorded> read_recording(const std::string& folder) {
  std::vector<Recorded> out;
  for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().extension() != ".sql") continue;
    const std::string text = quenzo_test::read_text(e.path().string());
    size_t at = 0;
    while (at < text.size()) {
      const size_t eol = text.find('\n', at);
      if (eol == std::string::npos) break;
      std::istringstream head(text.substr(at, eol - at));
      Recorded r;
      std::string handle;
      size_t length = 0;
      head >> r.at >> handle >> length;
      if (!head || eol + 1 + length > text.size()) break;
      r.connection = e.path().stem().string() + " " + handle;
      r.sql = text.substr(eol + 1, length);
      out.push_back(std::move(r));
      at = eol + 1 + length + 1;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Recorded& a, const Recorded& b) { return a.at < b.at; });
  return out;
}

// ---- the replay ----

class SqlReplay {
 public:
  SqlReplay(StoreNode& store, const std::vector<std::string>& statements) {
    apr_pool_create(&pool_, nullptr);
    const std::string datadir = store.node().datadir();
    // Relative paths of the bundle (larder.zip's files) are the node's
    // working folder's.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(store.workdir());
    setenv("WARDENDATADIR", datadir.c_str(), 1);
    int status = 0;
    almanac_config* config =
        almanac_Read((std::string(DEPLOYMENT_DIR) + "/bundles/larder/loader.cfg").c_str(), &status);
    if (config) {
      DBDef* databases = nullptr;
      SqlDBProcedure* procedures = nullptr;
      loadConfiguredDatabaseList(pool_, &databases, config, 2, 0);
      getPersistenceProcedures(pool_, config, &procedures);
      status = sqlDBNewSystemConnection(&conn_, pool_, (datadir + "/stowagedb").c_str(), "salectrltempdb.ddl",
                                        databases, procedures, 0, 0, 0, 0);
      almanac_Release(config);
    }
    std::filesystem::current_path(previous);
    if (!conn_ || !conn_->sqlite) {
      error_ = "cannot make the connection (" + std::to_string(status) + ")";
      return;
    }
    db_ = conn_->sqlite;
    sqlite3_busy_timeout(db_, 10'000);
    for (const std::string& s : statements) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db_, s.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        error_ = std::string("prepare: ") + sqlite3_errmsg(db_) + ": " + s.substr(0, 300);
        return;
      }
      statements_.push_back(stmt);
    }
  }
  ~SqlReplay() {
    for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
    if (conn_) sqlDBConnClose(conn_);
    apr_pool_destroy(pool_);
  }
  SqlReplay(const SqlReplay&) = delete;
  SqlReplay& operator=(const SqlReplay&) = delete;

  const std::string& error() const { return error_; }

  // Each statement on its own, as the agent runs them; false when one fails.
  bool steps() {
    for (sqlite3_stmt* s : statements_) {
      int rc = SQLITE_ROW;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(s, 0));
      sqlite3_reset(s);
      if (rc != SQLITE_DONE) {
        error_ = sqlite3_errmsg(db_);
        return false;
      }
    }
    return true;
  }
  // One statement by text; false (with the error kept) when it fails.
  bool exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
    error_ = std::string(message ? message : "?") + ": " + sql.substr(0, 300);
    sqlite3_free(message);
    return false;
  }

 private:
  apr_pool_t* pool_ = nullptr;
  SqlDBConn* conn_ = nullptr;
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
  std::string error_;
};

}  // namespace quenzo_bench

#endif
