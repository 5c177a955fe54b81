// The persistence component on a real node: warden with larder and its
// scullery agents, the "stowage" driver in this process.
// - A trivial query and a two-statement procedure through
//   stowage -> bus -> larder -> scullery -> SQLite, with 1 and 8 client
//   threads (one driver connection each; the query also with 4) and 1 and
//   2 agents; the same SQL on sqlite3 directly, and a bare bus request to
//   an echo service in this process, for the ratios.
// - Answers of 1 KiB, 1 MiB and 16 MiB through the component.
// - Recovery: the time from killing an agent (SIGKILL) to the first
//   successful query on its instance.
// - Commits per second (one INSERT each) with replication off and on (the
//   test Replicator acknowledging every transaction at once), and with 8
//   writers contending (refused commits counted).
// - The latency of the trivial query alone and while a purge of 100,000
//   rows runs (the purge holds the component's request loop).
// Starts a node on 127.0.0.1:14000 and multicasts: run the program through
// tests/netns/run-in-netns.sh. Built with the tests (-DQUENZO_TESTS=ON).
#include <apr_dbd.h>
#include <apr_general.h>
#include <apr_pools.h>
#include <apr_strings.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_store_node.h"
#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/params.h"
#include "switchyard/context.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDdl = "CREATE TABLE item(k INTEGER PRIMARY KEY, v TEXT);";
constexpr const char* kRows = "INSERT INTO item VALUES (1,'one'),(2,'two'),(3,'three');";
constexpr const char* kQuery = "SELECT k, v FROM bench.item WHERE k = 2";
// Two statements: a write that changes nothing and the select.
constexpr const char* kProcedures = R"(<?xml version="1.0"?>
<Procedures>
  <Procedure name="touch_item">UPDATE bench.item SET v = v WHERE k = $k; SELECT k, v FROM bench.item WHERE k = $k</Procedure>
</Procedures>
)";

// One node with a larder of the given number of agents on the database
// "bench" (a plain database every agent attaches); with `replicated` the
// database replicates to the test Replicator, which acknowledges at once.
class BenchNode {
 public:
  explicit BenchNode(int agents, bool replicated = false) : agents_(agents), replicated_(replicated) {
    quenzo_test::LarderBundle bundle;
    bundle.instances = agents;
    bundle.procedures = kProcedures;
    bundle.databases = {quenzo_test::store_database("bench", kDdl, kRows)};
    bundle.minconn = 8;
    bundle.nothrds = 8;
    if (replicated) {
      bundle.databases[0].replication = true;
      bundle.replication = "true";
      bundle.locate_replica_timeout = "5";
      // A service name of its own: the driver keeps where it found a
      // service by its name for the life of the process.
      bundle.service = service_ = "ReplicatedPersistence";
      store_.add_bundle("replicator", quenzo_test::bundle_text("replicator", quenzo_test::program("test_replicator"),
                                                               {"--exit-after", "3600"}));
    }
    store_.add_bundle("larder", quenzo_test::larder_bundle_config(bundle, store_.larder_name(), store_.workdir()));
    store_.start(service_);
  }

  int agents() const { return agents_; }
  bool replicated() const { return replicated_; }
  bool ready() const { return store_.ready(); }
  const std::string& scratch() const { return store_.node().scratch().path(); }
  const std::string& service() const { return service_; }

  quenzo_test::Answer ask(int32_t token, const std::string& data, int32_t format, int64_t timeout_usec) const {
    return store_.ask_service(service_, token, data, format, timeout_usec);
  }

  // The agent process of the instance (0 when none runs).
  pid_t agent_of(int instance) const {
    const std::string queue = "RSPQueue=QZRSPQueue" + store_.larder_name();
    const std::string own = "Instance=" + std::to_string(instance);
    std::error_code ec;
    for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string pid = dir.path().filename().string();
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      bool mine = false;
      bool instance_of = false;
      for (const std::string& e : quenzo_test::process_environment(static_cast<pid_t>(std::stoi(pid)))) {
        mine = mine || e == queue;
        instance_of = instance_of || e == own;
      }
      if (mine && instance_of) return static_cast<pid_t>(std::stoi(pid));
    }
    return 0;
  }

 private:
  int agents_;
  bool replicated_;
  std::string service_ = "Persistence";
  quenzo_bench::StoreNode store_;
};

// The node of the current benchmark; a benchmark with another agent count
// replaces it (one node at a time owns the port).
BenchNode* node_with(int agents, bool replicated = false) {
  static std::mutex lock;
  static std::unique_ptr<BenchNode> node;
  std::lock_guard<std::mutex> guard(lock);
  if (!node || node->agents() != agents || node->replicated() != replicated) {
    node.reset();
    node = std::make_unique<BenchNode>(agents, replicated);
  }
  return node->ready() ? node.get() : nullptr;
}

void process_setup() {
  static const bool done = [] {
    setenv("LD_LIBRARY_PATH", quenzo_test::libraries_folder().c_str(), 1);
    setenv("WARDENIP", "127.0.0.1", 1);
    setenv("WARDENPORT", "14000", 1);
    setenv("WARDENCOMPNAME", "Bench", 1);
    apr_initialize();
    return true;
  }();
  (void)done;
}

// One driver connection: its own bus context and pool.
class Client {
 public:
  explicit Client(const std::string& service = "Persistence") {
    apr_pool_create(&pool_, nullptr);
    apr_dbd_init(pool_);
    apr_pool_userdata_set(apr_pstrdup(pool_, service.c_str()), "PERSISTENCE_SERVICE", nullptr, pool_);
    MB_Service* own = MB_CreateService("127.0.0.1", 0, nullptr, __FILE__, __LINE__);
    int status = 0;
    bus_ = MB_Initialize(own, "Bench", &status, __FILE__, __LINE__);
    MB_ReleaseService(own);
    apr_status_t opened = -1;
    if (bus_ && apr_dbd_get_driver(pool_, "stowage", &driver_) == APR_SUCCESS &&
        (opened = apr_dbd_open(driver_, pool_, reinterpret_cast<const char*>(bus_), &handle_)) == APR_SUCCESS &&
        handle_) {
      apr_dbd_prepare(driver_, pool_, handle_, "", "touch_item", &procedure_);
    }
    apr_pool_create(&scratch_, pool_);
    if (!handle_) std::fprintf(stderr, "client: bus %d, driver open status %d\n", bus_ != nullptr, opened);
  }
  ~Client() {
    if (handle_) apr_dbd_close(driver_, handle_);
    if (bus_) MB_Finalize(bus_);
    apr_pool_destroy(pool_);
  }
  bool open() const { return handle_ && procedure_; }
  bool has_handle() const { return handle_ != nullptr; }
  bool has_procedure() const { return procedure_ != nullptr; }

  // Rows of the query, -1 on failure.
  int query(const char* sql) {
    apr_dbd_results_t* res = nullptr;
    const int rc = apr_dbd_select(driver_, scratch_, handle_, &res, sql, 0);
    const int rows = rc == 0 ? fetched_rows(res) : -1;
    apr_pool_clear(scratch_);
    return rows;
  }
  int procedure() {
    apr_dbd_results_t* res = nullptr;
    const int rc = apr_dbd_pvselect(driver_, scratch_, handle_, &res, procedure_, 0, "k=2", nullptr);
    // The answer's count adds the update's changed rows to the select's
    // rows (apr_dbd_num_tuples says 2 here): count the rows themselves.
    const int rows = rc == 0 ? fetched_rows(res) : -1;
    if (rows != 1) std::fprintf(stderr, "procedure: rc %d rows %d: %s\n", rc, rows, apr_dbd_error(driver_, handle_, rc));
    apr_pool_clear(scratch_);
    return rows;
  }
  // Runs one statement through apr_dbd_query (its own transaction); 1 on
  // success, -1 on failure.
  int exec(const std::string& sql) {
    const std::string list = sql + std::string(2, '\0');
    int changed = 0;
    const int rc = apr_dbd_query(driver_, handle_, &changed, list.c_str());
    if (rc != 0) std::fprintf(stderr, "statement: rc %d: %s\n", rc, apr_dbd_error(driver_, handle_, rc));
    return rc == 0 ? 1 : -1;
  }
  // The text of the first column of the first row (large answers).
  size_t first_value_size(const char* sql) {
    apr_dbd_results_t* res = nullptr;
    size_t size = 0;
    if (apr_dbd_select(driver_, scratch_, handle_, &res, sql, 0) == 0) {
      apr_dbd_row_t* row = nullptr;
      if (apr_dbd_get_row(driver_, scratch_, res, &row, -1) == 0) {
        const char* v = apr_dbd_get_entry(driver_, row, 0);
        size = v ? std::strlen(v) : 0;
      }
    }
    apr_pool_clear(scratch_);
    return size;
  }
  // Chooses the instance as a POS of the map would (here: its number).
  bool on_instance(int instance) {
    return apr_dbd_set_dbname(driver_, pool_, handle_, std::to_string(instance).c_str()) == 0;
  }

 private:
  // The rows the answer holds, read one by one as a caller would.
  int fetched_rows(apr_dbd_results_t* res) {
    int rows = 0;
    apr_dbd_row_t* row = nullptr;
    while (rows < 1000 && apr_dbd_get_row(driver_, scratch_, res, &row, -1) == 0) {
      benchmark::DoNotOptimize(apr_dbd_get_entry(driver_, row, 1));
      ++rows;
    }
    return rows;
  }

  apr_pool_t* pool_ = nullptr;
  apr_pool_t* scratch_ = nullptr;
  MB_Context* bus_ = nullptr;
  const apr_dbd_driver_t* driver_ = nullptr;
  apr_dbd_t* handle_ = nullptr;
  apr_dbd_prepared_t* procedure_ = nullptr;
};

// One client per benchmark thread, kept across the benchmark's runs.
Client* client_of(int thread) {
  static std::mutex lock;
  static std::vector<std::unique_ptr<Client>> clients(64);
  std::lock_guard<std::mutex> guard(lock);
  if (!clients[static_cast<size_t>(thread)]) clients[static_cast<size_t>(thread)] = std::make_unique<Client>();
  return clients[static_cast<size_t>(thread)].get();
}

// One benchmark thread's loop of calls through its own client; the node
// has range(0) agents. `call` answers the rows it got (-1 on failure).
template <typename Call>
void client_loop(benchmark::State& state, Call call) {
  process_setup();
  if (!node_with(static_cast<int>(state.range(0)))) {
    state.SkipWithError("the node did not become ready");
    return;
  }
  Client* client = client_of(state.thread_index());
  for (auto _ : state) {
    if (!client->open()) {
      std::fprintf(stderr, "client: handle %d procedure %d\n", client->has_handle(), client->has_procedure());
      state.SkipWithError("the driver connection did not open");
      break;
    }
    if (call(*client) != 1) {
      state.SkipWithError("the call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Arguments: agents. Threads: ->Threads().
void BM_LarderQuery(benchmark::State& state) {
  client_loop(state, [](Client& c) { return c.query(kQuery); });
}
void BM_LarderProcedure(benchmark::State& state) {
  client_loop(state, [](Client& c) { return c.procedure(); });
}

// Argument: the answer's size in bytes (2 agents).
void BM_LarderAnswerSize(benchmark::State& state) {
  process_setup();
  if (!node_with(2)) {
    state.SkipWithError("the node did not become ready");
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string sql = "SELECT substr(replace(hex(zeroblob(" + std::to_string(size / 2 + 1) + ")), '0', 'x'), 1, " +
                          std::to_string(size) + ")";
  Client* client = client_of(0);
  for (auto _ : state) {
    if (!client->open() || client->first_value_size(sql.c_str()) != size) {
      state.SkipWithError("large answer failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// Kills instance 0's agent and times the first successful query on that
// instance (2 agents). Manual time: one kill per iteration.
void BM_LarderAgentRecovery(benchmark::State& state) {
  process_setup();
  BenchNode* node = node_with(2);
  if (!node) {
    state.SkipWithError("the node did not become ready");
    return;
  }
  Client* client = client_of(0);
  if (!client->open() || !client->on_instance(0)) {
    state.SkipWithError("driver not opened on instance 0");
    return;
  }
  for (auto _ : state) {
    const pid_t agent = node->agent_of(0);
    if (agent <= 0) {
      state.SkipWithError("no agent on instance 0");
      break;
    }
    const Clock::time_point killed = Clock::now();
    kill(agent, SIGKILL);
    bool served = false;
    // Bounded: the agent is reaped, reset and started within a few cycles.
    while (Clock::now() - killed < std::chrono::seconds(60)) {
      if (client->query(kQuery) == 1 && node->agent_of(0) != agent) {
        served = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!served) {
      state.SkipWithError("instance 0 not served again within 60 s");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - killed).count());
  }
}

// The same query on sqlite3 directly.
void BM_SqliteQuery(benchmark::State& state) {
  const std::string dir = std::filesystem::temp_directory_path() / ("larder_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/main.db").c_str(), &db);
  const std::string setup = "ATTACH '" + dir + "/bench.db' AS bench; CREATE TABLE bench.item(k INTEGER PRIMARY KEY, v TEXT);" +
                            " INSERT INTO bench.item VALUES (1,'one'),(2,'two'),(3,'three');";
  sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, kQuery, -1, &stmt, nullptr);
  for (auto _ : state) {
    int rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, 1));
      ++rows;
    }
    sqlite3_reset(stmt);
    if (rows != 1) {
      state.SkipWithError("sqlite query failed");
      break;
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
}

// A bare bus request to an echo service in this process.
class Echo : public quenzo_test::FakeService {
 public:
  Echo() : FakeService("Echo") {
    otherwise([](const quenzo_test::Request& r) { return quenzo_test::Reply{TK_SYS_ACK, r.format, r.payload}; });
    start();
  }
  ~Echo() override { stop(); }
};

void BM_BusEcho(benchmark::State& state) {
  process_setup();
  static Echo echo;
  MB_Service* own = MB_CreateService("127.0.0.1", 0, nullptr, __FILE__, __LINE__);
  int status = 0;
  MB_Context* bus = MB_Initialize(own, "BenchEcho", &status, __FILE__, __LINE__);
  MB_ReleaseService(own);
  MB_Service* target = MB_CreateService("127.0.0.1", echo.port(), "Echo", __FILE__, __LINE__);
  const std::string data = kQuery;
  for (auto _ : state) {
    MB_Message* reply = MB_SendMessage(bus, target, static_cast<int32_t>(data.size()), TK_PERSIST_QUERYEXEC, FM_XML,
                                       data.data(), 10'000'000, &status, __FILE__, __LINE__);
    const bool ok = reply && reply->token == TK_SYS_ACK;
    MB_ReleaseMessage(reply);
    if (!ok) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  MB_ReleaseService(target);
  if (bus) MB_Finalize(bus);
}

// One INSERT (one committed transaction) per iteration; argument: 1 with
// replication on, 0 off (one agent).
void BM_LarderCommit(benchmark::State& state) {
  process_setup();
  BenchNode* node = node_with(1, state.range(0) != 0);
  if (!node) {
    state.SkipWithError("the node did not become ready");
    return;
  }
  Client client(node->service());
  static int64_t key = 1000;
  for (auto _ : state) {
    const std::string sql = "INSERT INTO bench.item VALUES (" + std::to_string(++key) + ", 'order')";
    if (!client.has_handle() || client.exec(sql) != 1) {
      state.SkipWithError("the insert failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Writers that contend: every thread commits one INSERT per iteration into
// the one table, each on its own driver connection (argument: agents, so
// with 2 the writers also contend across processes). A refused commit
// ("database is locked" and the like) is counted, not the case's end:
// counter "refused", over all threads.
void BM_LarderContendedCommit(benchmark::State& state) {
  process_setup();
  if (!node_with(static_cast<int>(state.range(0)))) {
    state.SkipWithError("the node did not become ready");
    return;
  }
  static std::atomic<int64_t> key{1'000'000};
  Client* client = client_of(state.thread_index());
  double refused = 0;
  for (auto _ : state) {
    if (!client->has_handle()) {
      state.SkipWithError("the driver connection did not open");
      break;
    }
    if (client->exec("INSERT INTO bench.item VALUES (" + std::to_string(++key) + ", 'contended')") != 1) ++refused;
  }
  state.counters["refused"] = refused;
  state.SetItemsProcessed(state.iterations());
}

// The trivial query's latency, alone (argument 0) or while a purge of
// 100,000 rows runs (argument 1): the rows are put back before every
// iteration; the purge is sent 20 ms before the query. Manual time.
void BM_LarderQueryBesidePurge(benchmark::State& state) {
  process_setup();
  BenchNode* node = node_with(1);
  if (!node) {
    state.SkipWithError("the node did not become ready");
    return;
  }
  Client owned(node->service());
  Client* client = &owned;
  const bool purge = state.range(0) != 0;
  const std::string fill =
      "WITH RECURSIVE c(k) AS (SELECT 10 UNION ALL SELECT k + 1 FROM c WHERE k < 100009) "
      "INSERT OR REPLACE INTO bench.item SELECT k, 'purged row ' || k FROM c";
  const std::string script =
      "INSERT INTO backupdb.item SELECT * FROM onlinedb.item WHERE k >= 10; DELETE FROM onlinedb.item WHERE k >= 10;";
  const std::string folder = node->scratch() + "/purged";
  const std::string request = std::string("bench") + '\0' + "0" + '\0' + script + '\0' + folder + '\0' + "1";
  for (auto _ : state) {
    if (purge && client->exec(fill) != 1) {
      state.SkipWithError("the rows could not be put back");
      break;
    }
    std::thread purger;
    bool purged = true;
    if (purge) {
      purger = std::thread([&] {
        const quenzo_test::Answer a = node->ask(TK_PURGE_DB, request, FM_PARAM, 300'000'000);
        purged = a.token == TK_PURGE_DB && a.data.rfind("0", 0) == 0;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const Clock::time_point start = Clock::now();
    const int rows = client->query(kQuery);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (purger.joinable()) purger.join();
    if (rows != 1 || !purged) {
      state.SkipWithError("the query or the purge failed");
      break;
    }
  }
}

BENCHMARK(BM_SqliteQuery);
BENCHMARK(BM_BusEcho)->UseRealTime();
BENCHMARK(BM_LarderQuery)->Arg(1)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_LarderProcedure)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LarderQuery)->Arg(2)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_LarderProcedure)->Arg(2)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LarderAnswerSize)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();
BENCHMARK(BM_LarderAgentRecovery)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LarderCommit)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LarderContendedCommit)->Arg(1)->Arg(2)->Threads(8)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_LarderQueryBesidePurge)->Arg(0)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LarderQueryBesidePurge)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
