// The store configuration service `outletboard` as a process on 127.0.0.1,
// its SQL through the "stowage" driver to the test persistence service
// (which runs it on SQLite connections over the sample deployment's
// databases), the fake hypervisor in process:
//  - BareRoundTrip: a request answered at once by an echo service, the
//    bus's own cost;
//  - Get: TK_OUTLETBOARD_GET of "Store.Id";
//  - Set: TK_OUTLETBOARD_SET of "Store.Id" (the table row through the
//    persistence service, the file written and flushed, the event sent);
//  - Start/1000: a start with 1,000 published keys, from the start request
//    until GET answers (the group published), against PublishScript/1000:
//    the same script run on the database file with SQLite directly.
// Each round trip is timed alone; p50 and p99 are counters in microseconds.
#include <apr_general.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "almanac/almanac.h"
#include "cupboard/cupboard.h"
#include "persistence/fake_persistence.h"
#include "support/bus_request.h"
#include "support/child.h"
#include "support/config_text.h"
#include "support/eventually.h"
#include "support/fake_hypervisor.h"
#include "support/fake_peer.h"
#include "support/params.h"
#include "support/scratch_dir.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A published group of `n` keys in groups of 50, plus Store.Id.
std::vector<quenzo_test::Group> groups_of(int n) {
  quenzo_test::Group published{"PublishedConfiguration", {}, {{"Store", {{"Id", {"1"}}}, {}}}};
  // With n = 120 the groups start at keys 0, 50 and 100, and std::min ends the last one at Key119;
  // n = 4 gives a single Group0 with four keys. Key numbers run on across groups, so a key's group
  // is its number divided by 50.
  for (int g = 0; g * 50 < n; ++g) {
    quenzo_test::Group group{"Group" + std::to_string(g), {}, {}};
    for (int k = g * 50; k < std::min(n, (g + 1) * 50); ++k)
      group.keys.push_back({"Key" + std::to_string(k), {"value of key " + std::to_string(k)}});
    published.groups.push_back(group);
  }
  return {{"StoreWideConfig", {{"PersistenceService", {"Persistence"}}}, {}}, published};
}

// What the cases share: the constructor makes the databases and the fake servers, and start() and
// stop() run the program against them. When the setup fails, error is set and hypervisor, service
// and echo stay null, so a case must test error before it uses them.
struct World {
  apr_pool_t* pool = nullptr;
  std::string dir;
  std::string error;
  DBDef* defs = nullptr;
  SqlDBProcedure* procs = nullptr;
  persistence_test::Setup setup;
  std::unique_ptr<quenzo_test::FakeHypervisor> hypervisor;
  std::unique_ptr<quenzo_test::FakeHypervisor> echo;
  std::unique_ptr<persistence_test::FakePersistence> service;
  std::unique_ptr<quenzo_test::Child> component;
  int port = 0;

  World() {
    setenv("LD_LIBRARY_PATH", DBD_PLUGIN_DIR, 1);
    apr_initialize();
    apr_pool_create(&pool, nullptr);
    sqlDBConnInitialize(pool);
    // mkdtemp writes the real name over the six X's, so the pattern has to be a writable array.
    char pattern[] = "/tmp/outletboard_benchXXXXXX";
    dir = mkdtemp(pattern);
    // From here on relative paths resolve in the scratch folder, so LARDER_ZIP and DEPLOYMENT_DIR
    // have to be absolute.
    fs::current_path(dir);
    setenv("WARDENDATADIR", (dir + "/data").c_str(), 1);
    fs::copy(LARDER_ZIP, dir + "/larder.zip");
    int status = 0;
    almanac_config* config = almanac_Read(DEPLOYMENT_DIR "/bundles/larder/loader.cfg", &status);
    if (!config || loadConfiguredDatabaseList(pool, &defs, config, 2, 0) < 1) {
      error = "the larder bundle cannot be read";
      return;
    }
    getPersistenceProcedures(pool, config, &procs);
    SqlDBConn* conns = nullptr;
    // rc is tested only after the connections are closed and the config is released, so both
    // happen whether or not this step succeeds.
    const int rc = initializeConfiguredDatabases(pool, &conns, procs, config, defs, 1, 0, nullptr);
    for (SqlDBConn* c = conns; c;) {
      // The next pointer is read before the close, since c must not be used after it.
      SqlDBConn* next = reinterpret_cast<SqlDBConn*>(c->link.next);
      sqlDBConnClose(c);
      c = next;
    }
    almanac_Release(config);
    if (rc != 0) {
      error = "the databases cannot be made";
      return;
    }
    setup.maindb = dir + "/fake-main.db";
    setup.tempddl = "salectrltempdb.ddl";
    setup.databases = defs;
    setup.procedures = procs;
    setup.instances = 2;
    setup.instance_map = {1, 2};
    hypervisor = std::make_unique<quenzo_test::FakeHypervisor>();
    service = std::make_unique<persistence_test::FakePersistence>(setup);
    // The port is known only once the service exists, so the service is made before it is located.
    hypervisor->locate("Persistence", "127.0.0.1", service->port());
    echo = std::make_unique<quenzo_test::FakeHypervisor>();
    echo->on(TK_OUTLETBOARD_GET, [](const quenzo_test::Request& r) {
      return quenzo_test::Reply{TK_SYS_ACK, FM_PARAM, r.payload};
    });
  }

  // The program is stopped while the servers it was given still exist, and the folder goes last
  // because the database files lie in it.
  ~World() {
    stop();
    service.reset();
    echo.reset();
    hypervisor.reset();
    fs::remove_all(dir);
  }

  quenzo_test::Answer ask(int32_t token, const std::string& data, int32_t format = FM_PARAM) const {
    return quenzo_test::ask("127.0.0.1", port, token, data, format, 30'000'000);
  }

  // Starts the program on a group of `keys` keys; true once GET answers.
  bool start(int keys) {
    // An earlier child is ended first, so each start gets a new process, a newly chosen port and a
    // freshly written config.
    stop();
    quenzo_test::write_text(dir + "/outletboard.cfg", quenzo_test::config_text(groups_of(keys)));
    port = quenzo_test::unused_port();
    quenzo_test::ChildOptions options;
    options.env = {{"WARDENIP", "127.0.0.1"},
                   {"WARDENPORT", std::to_string(hypervisor->port())},
                   {"WARDENCOMPPORT", std::to_string(port)},
                   {"WARDENPID", std::to_string(getpid())},
                   {"LOADERCFG", dir + "/outletboard.cfg"},
                   {"CURNODEID", "bench"},
                   {"LD_LIBRARY_PATH", DBD_PLUGIN_DIR}};
    options.workdir = dir;
    options.output = quenzo_test::ChildOptions::Output::discard;
    component = std::make_unique<quenzo_test::Child>(std::vector<std::string>{OUTLETBOARD_PROGRAM}, options);
    // Any answer, whatever its token, shows that the program is listening. A child that has exited
    // also ends the wait, and the start request below then fails.
    quenzo_test::eventually([&] {
      return quenzo_test::ask("127.0.0.1", port, TK_CMP_GETSERVICES, {}, FM_PARAM, 2'000'000).arrived ||
             !component->running();
    });
    // The text is 13 characters and the explicit length of 14 keeps its closing NUL in the
    // request; without the length the string would end before it.
    if (ask(TK_CMP_START, std::string("FRESH_STARTUP\0", 14)).token != TK_SYS_ACK) return false;
    // An acknowledged start is not enough, as the keys may not be published yet. The polling
    // interval of 1 ms limits how finely the Start case can tell two starts apart.
    return quenzo_test::eventually([&] { return ask(TK_OUTLETBOARD_GET, "Store.Id").token == TK_SYS_ACK; },
                                   std::chrono::seconds(120), std::chrono::milliseconds(1));
  }

  void stop() {
    // Without a child this does nothing, so start() and the destructor can call it
    // unconditionally.
    if (!component) return;
    ask(TK_CMP_TERM_NOW, {}, FM_UNDEFINED);
    component->exit_code(std::chrono::seconds(10));
    component.reset();
  }
};

// Built on first use and kept until the process exits, so the databases carry over from case to
// case and a failed setup is not tried again.
World& world() {
  static World w;
  return w;
}

// Sorts the caller's samples in place. With 200 samples p50 is element 100 and p99 element 198,
// counted from 0; with none, no counters are set.
void percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

template <typename F>
void timed(benchmark::State& state, F round_trip) {
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    // A failed trip is not recorded, but the samples taken before it still reach the percentiles.
    if (!round_trip()) {
      state.SkipWithError("a request was not acknowledged");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  percentiles(state, micros);
}

void BareRoundTrip(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const int port = w.echo->port();
  timed(state, [&] {
    return quenzo_test::ask("127.0.0.1", port, TK_OUTLETBOARD_GET, "Store.Id", FM_PARAM).token == TK_SYS_ACK;
  });
}
// Real time is used because the work is done outside the calling thread, whose CPU time would miss
// it.
BENCHMARK(BareRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void Get(benchmark::State& state) {
  World& w = world();
  // The order of the tests matters: start() uses the hypervisor, which is null when error is set.
  // The start lies outside the timed loop.
  if (!w.error.empty() || !w.start(4)) return state.SkipWithError("outletboard did not start");
  timed(state, [&] { return w.ask(TK_OUTLETBOARD_GET, "Store.Id").token == TK_SYS_ACK; });
}
BENCHMARK(Get)->UseRealTime()->Unit(benchmark::kMicrosecond);

void Set(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty() || !w.start(4)) return state.SkipWithError("outletboard did not start");
  // Counting up makes each SET carry a value different from the one before it: 1, 2, 3 and so on.
  int value = 0;
  timed(state, [&] {
    return w.ask(TK_OUTLETBOARD_SET, quenzo_test::params({"Store.Id", std::to_string(++value)}, false)).token ==
           TK_SYS_ACK;
  });
}
BENCHMARK(Set)->UseRealTime()->Unit(benchmark::kMicrosecond);

void Start(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  // An iteration times the whole of World::start: ending the previous child, writing the config,
  // launching the program and polling until GET answers.
  for (auto _ : state) {
    if (!w.start(static_cast<int>(state.range(0)))) {
      state.SkipWithError("outletboard did not start");
      break;
    }
  }
}
BENCHMARK(Start)->Arg(1000)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The script a start with n keys hands to the persistence service, run on
// the database file directly.
void PublishScript(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const int n = static_cast<int>(state.range(0));
  std::string inserts = "INSERT INTO Configuration(KeyPath,KeyValue) VALUES('Store.Id', '1');\n";
  // Names and values match those of groups_of: k = 120 gives 'Group2.Key120'. With the Store.Id
  // row, n = 1000 makes 1,001 inserts.
  for (int k = 0; k < n; ++k)
    inserts += "INSERT INTO Configuration(KeyPath,KeyValue) VALUES('Group" + std::to_string(k / 50) + ".Key" +
               std::to_string(k) + "', 'value of key " + std::to_string(k) + "');\n";
  // The DELETE lets the script run again and again with the same resulting rows, and the single
  // transaction commits them together instead of once per insert.
  const std::string script =
      "BEGIN TRANSACTION;\nDELETE FROM Configuration;\n" + inserts + "\nCOMMIT TRANSACTION;";
  sqlite3* db = nullptr;
  if (sqlite3_open((w.dir + "/data/outletboard.db").c_str(), &db) != SQLITE_OK) {
    // SQLite usually hands back a handle even when the open fails, and it still has to be closed.
    sqlite3_close(db);
    return state.SkipWithError("no database");
  }
  for (auto _ : state) {
    if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      // The message belongs to the connection, so it is passed on before the close below, which
      // the break also reaches.
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
  }
  sqlite3_close(db);
}
BENCHMARK(PublishScript)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
