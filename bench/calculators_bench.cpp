// The discount calculation, in one run, for orders of 5 and 50 lines:
//  - EmbeddedRebater: embedded_rebater of librebater.so over the in-process
//    driver "stowlocal", as the sale control component calls it;
//  - RebaterEvent: the REBATER event answered by the rebater program over
//    the bus, its SQL through "stowage" to the test persistence service
//    (which runs it on the same kind of connection), all on 127.0.0.1;
//  - RebaterEventNode: the REBATER event published through the hypervisor
//    of a real store node and answered by the deployment's rebater, its SQL
//    through the node's larder and its agents (skipped unless the program
//    runs through tests/netns/run-in-netns.sh: the node multicasts);
//  - CalcDiscount: calcDiscount's whole work through "stowlocal";
//  - RawSql: only its script and its two procedures, run on the sqlite3
//    handle directly (prepared once, bound by name).
// Every variant works on the sample deployment's databases.
#include <apr_dbd.h>
#include <apr_dso.h>
#include <apr_general.h>
#include <apr_strings.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "almanac/almanac.h"
#include "bench_store_node.h"
#include "calc/calcconn.h"
#include "cupboard/cupboard.h"
#include "fake_dbd.h"
#include "persistence/fake_persistence.h"
#include "rebater/discount.h"
#include "stowage/stowlocal.h"
#include "support/bus_request.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/fake_hypervisor.h"
#include "support/fake_peer.h"
#include "support/params.h"
#include "support/scratch_dir.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

namespace fs = std::filesystem;

// An order of n lines: every other line has a discount, every fourth an
// exempt one besides.
std::string order_event(int lines) {
  std::string order = R"(<Event subject="REBATER" type="REBATER" persistence="Persistence">)"
                      R"(<Order posId="1" orderId="1" businessPeriod="20240510" totalAmount=")" +
                      std::to_string(lines * 2) + R"(.20" orderDiscountAmount="0.10">)";
  for (int i = 1; i <= lines; ++i) {
    std::string applied;
    if (i % 2 == 0) applied = " discountsApplied=\"902:0.10" + std::string(i % 4 == 0 ? ",903:0.05" : "") + "\"";
    order += "<SaleLine lineNumber=\"" + std::to_string(i) +
             R"(" level="0" itemId="5001" partCode="5001" multipliedQty="1" qty="1" itemPrice="2.20")" + applied + "/>";
  }
  return order + "</Order></Event>";
}

// Everything the cases share, built once by world(). The constructor stops at the first step that
// fails and leaves the reason in `error`, so later members may still be null; a case must pass
// ready() before it touches them.
struct World {
  apr_pool_t* pool = nullptr;
  std::string dir;
  // The working directory before the constructor moved into `dir`; the destructor goes back to it.
  fs::path previous;
  DBDef* defs = nullptr;
  SqlDBProcedure* procs = nullptr;
  const apr_dbd_driver_t* stowlocal = nullptr;
  // Handed to the driver by address in open_in_process, so it is a member rather than a local and
  // lives as long as the handle.
  StowlocalParams params{};
  apr_dbd_t* handle = nullptr;
  calc_embedded_fn embedded = nullptr;
  SqlDBConn* raw = nullptr;
  // Empty means that every part came up. It is set once and never cleared, so one failed step
  // skips every case.
  std::string error;

  persistence_test::Setup setup;
  std::unique_ptr<quenzo_test::FakeHypervisor> hypervisor;
  std::unique_ptr<persistence_test::FakePersistence> service;
  std::unique_ptr<quenzo_test::Child> rebater;
  int rebater_port = 0;

  World() {
    // The dynamic loader reads this variable when a program starts, so it serves programs started
    // later, not this process. open_in_process therefore loads the library by its path.
    setenv("LD_LIBRARY_PATH", CALC_LIBRARY_DIR, 1);
    apr_initialize();
    apr_pool_create(&pool, nullptr);
    sqlDBConnInitialize(pool);
    // mkdtemp writes the final name into its argument, so this has to be a writable array, not a
    // pointer to a literal.
    char pattern[] = "/tmp/calculators_benchXXXXXX";
    dir = mkdtemp(pattern);
    previous = fs::current_path();
    // From here on relative names such as "salectrltempdb.ddl" are given from inside the scratch
    // folder. The change holds for the whole process until the destructor undoes it.
    fs::current_path(dir);
    setenv("WARDENDATADIR", (dir + "/data").c_str(), 1);
    fs::copy(LARDER_ZIP, dir + "/larder.zip");
    int status = 0;
    almanac_config* config = almanac_Read(DEPLOYMENT_DIR "/bundles/tabulon9/loader.cfg", &status);
    // The bundle has to yield exactly three databases; any other count is treated like an
    // unreadable one.
    if (!config || loadConfiguredDatabaseList(pool, &defs, config, 0, 0) != 3) {
      error = "the POS 9 bundle cannot be read";
      return;
    }
    getPersistenceProcedures(pool, config, &procs);
    const int rc = initializeConfiguredDatabases(pool, nullptr, procs, config, defs, 0, 0, nullptr);
    // The configuration is released before rc is examined, so success and failure both free it.
    // `defs` and `procs` remain in use after this point.
    almanac_Release(config);
    if (rc != 0) {
      error = "the databases cannot be made";
      return;
    }
    open_in_process();
    // The rebater's persistence service works on the same `defs` and `procs`, but there is no
    // point in starting a child when the in-process half has already failed.
    if (error.empty()) start_rebater();
  }

  // Takes things down in reverse order of dependence: the rebater is asked to terminate and given
  // up to ten seconds, and only then do the persistence service and the hypervisor it talks to go
  // away. The null checks cover a constructor that returned early.
  ~World() {
    if (rebater) {
      quenzo_test::ask("127.0.0.1", rebater_port, TK_CMP_TERM_NOW, {}, FM_UNDEFINED);
      rebater->exit_code(std::chrono::seconds(10));
    }
    rebater.reset();
    service.reset();
    hypervisor.reset();
    if (handle) apr_dbd_close(stowlocal, handle);
    if (raw) sqlDBConnClose(raw);
    // Leave the scratch folder before deleting it, so that the process does not end up in a
    // directory that no longer exists.
    fs::current_path(previous);
    fs::remove_all(dir);
  }

  void open_in_process() {
    apr_dbd_init(pool);
    params.procedures = procs;
    params.databases = defs;
    params.tempddl = "salectrltempdb.ddl";
    apr_dso_handle_t* dso = nullptr;
    apr_dso_handle_sym_t symbol = nullptr;
    // The order matters, as each call needs the result of an earlier one: the driver is used to
    // open the handle, and the loaded library to look up the symbol. The chain stops at the first
    // failure. apr_dbd_open takes its parameters as a string, so the address of the structure
    // travels through a cast.
    if (apr_dbd_get_driver(pool, STOWLOCAL_DRIVER_NAME, &stowlocal) != APR_SUCCESS ||
        apr_dbd_open(stowlocal, pool, reinterpret_cast<const char*>(&params), &handle) != APR_SUCCESS ||
        apr_dso_load(&dso, CALC_LIBRARY_DIR "/" CALC_REBATER_LIBRARY, pool) != APR_SUCCESS ||
        apr_dso_sym(&symbol, dso, CALC_REBATER_ENTRY) != APR_SUCCESS) {
      error = "the in-process driver or librebater.so cannot be opened";
      return;
    }
    // APR ties the loaded library to `pool`, so this pointer can be called only while that pool
    // lives.
    embedded = reinterpret_cast<calc_embedded_fn>(symbol);
    // A separate connection with its own main file, raw-main.db, over the same database
    // definitions; BM_RawSql takes its sqlite3 handle from here.
    if (sqlDBNewSystemConnection(&raw, pool, (dir + "/raw-main.db").c_str(), "salectrltempdb.ddl", defs, nullptr, 0,
                                 0, 0, 0) != 0)
      error = "no plain connection";
  }

  // Brings up the fake hypervisor and the persistence service, and registers the service's
  // location, before the child starts, so that the rebater can find its persistence from its first
  // request on.
  void start_rebater() {
    setup.maindb = dir + "/fake-main.db";
    setup.tempddl = "salectrltempdb.ddl";
    setup.databases = defs;
    setup.procedures = procs;
    hypervisor = std::make_unique<quenzo_test::FakeHypervisor>();
    service = std::make_unique<persistence_test::FakePersistence>(setup);
    hypervisor->locate("Persistence", "127.0.0.1", service->port());
    // The port is chosen here and passed to the child in WARDENCOMPPORT, so both sides know it
    // without the child having to report it.
    rebater_port = quenzo_test::unused_port();
    const std::string config = dir + "/rebater.cfg";
    quenzo_test::write_text(config, "<?xml version=\"1.0\"?><config version=\"1.0\"></config>\n");
    quenzo_test::ChildOptions options;
    options.env = {{"WARDENIP", "127.0.0.1"},
                   {"WARDENPORT", std::to_string(hypervisor->port())},
                   {"WARDENCOMPPORT", std::to_string(rebater_port)},
                   {"WARDENPID", std::to_string(getpid())},
                   {"LOADERCFG", config}};
    options.output = quenzo_test::ChildOptions::Output::discard;
    rebater = std::make_unique<quenzo_test::Child>(std::vector<std::string>{REBATER_PROGRAM}, options);
    quenzo_test::Answer services;
    // Polls until the child answers its first request. The wait also ends when the child has
    // exited, so a rebater that dies at once does not use up the whole waiting time.
    quenzo_test::eventually([&] {
      services = quenzo_test::ask("127.0.0.1", rebater_port, TK_CMP_GETSERVICES, {}, FM_PARAM, 2'000'000);
      return services.arrived || !rebater->running();
    });
    // The length 14 counts the 13 letters of FRESH_STARTUP and the NUL after them; without it the
    // string would end before the NUL.
    quenzo_test::ask("127.0.0.1", rebater_port, TK_CMP_START, std::string("FRESH_STARTUP\0", 14), FM_PARAM);
    // An answer to the services request alone is not enough: the rebater counts as started once
    // its subscription has reached the hypervisor. When no answer arrived, that second wait is
    // skipped.
    if (!services.arrived || !hypervisor->wait_for(TK_EVT_SUBSCRIBE, 1)) error = "rebater did not start";
  }
};

// Built on the first call and destroyed at program exit. A failed build is not tried again; the
// object stays, with its `error` set.
World& world() {
  static World w;
  return w;
}

// False means that the case is already marked as skipped and must return without entering its
// loop.
bool ready(benchmark::State& state) {
  if (!world().error.empty()) {
    state.SkipWithError(world().error.c_str());
    return false;
  }
  return true;
}

void BM_EmbeddedRebater(benchmark::State& state) {
  if (!ready(state)) return;
  World& w = world();
  const std::string document = order_event(static_cast<int>(state.range(0)));
  apr_pool_t* caller = nullptr;
  apr_pool_create(&caller, w.pool);
  for (auto _ : state) {
    char* result = nullptr;
    int32_t length = 0;
    if (w.embedded(caller, w.stowlocal, w.handle, document.c_str(), &result, &length) != 0) {
      state.SkipWithError("embedded_rebater failed");
      break;
    }
    // Frees what the call allocated from `caller`, so memory does not grow with the number of
    // iterations. The clearing is part of the measured time.
    apr_pool_clear(caller);
  }
  apr_pool_destroy(caller);
}

void BM_RebaterEvent(benchmark::State& state) {
  if (!ready(state)) return;
  World& w = world();
  // Built before the loop, so that composing the order is not timed.
  const std::string values =
      quenzo_test::params({order_event(static_cast<int>(state.range(0))), "REBATER", "REBATER", "true", "1", "60", ""},
                          true);
  for (auto _ : state) {
    const quenzo_test::Answer a = quenzo_test::ask("127.0.0.1", w.rebater_port, TK_EVT_EVENT, values, FM_PARAM);
    // The first value of the reply has to be exactly "0". The prefix is two bytes, the digit and
    // its NUL, so "01" or "10" does not pass.
    if (a.token != TK_SYS_ACK || a.data.rfind(std::string("0\0", 2), 0) != 0) {
      state.SkipWithError("the event was not answered with a result");
      break;
    }
  }
}

// The store node of RebaterEventNode: the sample deployment's larder, its
// rebater and a stand-in sale control (rebater waits for a service of type
// ORDERMGR); ready once rebater answers an event.
quenzo_bench::StoreNode* store_node(std::string* why) {
  static std::unique_ptr<quenzo_bench::StoreNode> node;
  static std::string refused;
  // The set-up is tried once. A refusal or a failed start stays in `refused`, and later calls
  // return it without another attempt; a node that failed to answer is kept until exit but never
  // handed out.
  if (!node && refused.empty()) {
    refused = quenzo_bench::StoreNode::refusal();
    if (!refused.empty()) {
      *why = refused;
      return nullptr;
    }
    node = std::make_unique<quenzo_bench::StoreNode>("calcbench");
    node->add_deployment_bundle("larder");
    node->add_deployment_bundle("rebater");
    node->add_bundle("orders", quenzo_test::bundle_text("orders", quenzo_test::program("test_component"),
                                                        {"--name", "Orders", "--service", "Orders:ORDERMGR", "--exit-after", "3600"}));
    const std::string values = quenzo_test::params({order_event(1), "REBATER", "REBATER", "true", "1", "60", ""}, true);
    // A node that does not start ends the set-up at once. Otherwise a one-line order is sent every
    // half second for up to a minute until it is acknowledged; the result itself is checked only
    // in the benchmark loop.
    if (!node->start() ||
        !quenzo_test::eventually(
            [&] { return node->node().ask(TK_EVT_EVENT, values, FM_PARAM, 70'000'000).token == TK_SYS_ACK; },
            std::chrono::seconds(60), std::chrono::milliseconds(500)))
      refused = "the node's rebater did not answer";
  }
  *why = refused;
  return refused.empty() ? node.get() : nullptr;
}

void BM_RebaterEventNode(benchmark::State& state) {
  // Also builds world() first, which initialises APR and sets the library path before the node is
  // started.
  if (!ready(state)) return;
  std::string why;
  quenzo_bench::StoreNode* node = store_node(&why);
  if (!node) {
    state.SkipWithError(why.c_str());
    return;
  }
  const std::string values =
      quenzo_test::params({order_event(static_cast<int>(state.range(0))), "REBATER", "REBATER", "true", "1", "60", ""},
                          true);
  for (auto _ : state) {
    const quenzo_test::Answer a = node->node().ask(TK_EVT_EVENT, values, FM_PARAM, 70'000'000);
    if (a.token != TK_SYS_ACK || a.data.rfind(std::string("0\0", 2), 0) != 0) {
      state.SkipWithError("the event was not answered with a result");
      break;
    }
  }
}

void BM_CalcDiscount(benchmark::State& state) {
  if (!ready(state)) return;
  World& w = world();
  const std::string document = order_event(static_cast<int>(state.range(0)));
  apr_pool_t* scratch = nullptr;
  apr_pool_create(&scratch, w.pool);
  for (auto _ : state) {
    // Made anew in each round, because it carries the scratch pool that is cleared at the end of
    // the round.
    calcconn conn{scratch, w.stowlocal, w.handle, nullptr};
    char* result = nullptr;
    int length = 0;
    if (calcDiscount(scratch, &conn, document.c_str(), &result, &length) != 0) {
      state.SkipWithError("calcDiscount failed");
      break;
    }
    apr_pool_clear(scratch);
  }
  apr_pool_destroy(scratch);
}

// calcDiscount's own script for the order, as a fake driver records it.
std::string script_of(const std::string& document) {
  calc_test::FakeDb db;
  apr_pool_t* scratch = nullptr;
  apr_pool_create(&scratch, world().pool);
  calcconn conn{scratch, db.driver(), db.handle(), nullptr};
  char* result = nullptr;
  int length = 0;
  // The return value is ignored, since only the recorded statements are wanted. If none were
  // recorded the script stays empty, which BM_RawSql reports as an error.
  calcDiscount(scratch, &conn, document.c_str(), &result, &length);
  apr_pool_destroy(scratch);
  std::string script;
  if (!db.scripts.empty())
    for (const std::string& statement : db.scripts[0]) script += statement + ";\n";
  return script;
}

// Looks the procedure up by name in the linked list and compiles its SQL. Null means an unknown
// name or SQL that does not compile; otherwise the caller has to finalize the statement.
sqlite3_stmt* prepare(sqlite3* db, const char* procedure) {
  for (SqlDBProcedure* p = world().procs; p; p = reinterpret_cast<SqlDBProcedure*>(p->link.next)) {
    if (std::string(p->name) != procedure) continue;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, p->sql, -1, &stmt, nullptr);
    return stmt;
  }
  return nullptr;
}

// Reads every column of every row as text, so that fetching the values is part of the work. The
// reset makes the statement ready for the next round and keeps its bound values. A failing step
// ends the loop just as the last row does, so callers judge by the row count.
int drain(sqlite3_stmt* stmt) {
  int rows = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
    ++rows;
  }
  sqlite3_reset(stmt);
  return rows;
}

void BM_RawSql(benchmark::State& state) {
  if (!ready(state)) return;
  sqlite3* db = world().raw->sqlite;
  const std::string script = script_of(order_event(static_cast<int>(state.range(0))));
  sqlite3_stmt* lines = prepare(db, "getCalculateDiscounts");
  sqlite3_stmt* totals = prepare(db, "getDiscountTotals");
  if (script.empty() || !lines || !totals) {
    state.SkipWithError("the script or the procedures cannot be had");
    return;
  }
  // Bound once for all rounds, as sqlite3_reset leaves bindings in place. The literals last as
  // long as the program, so SQLITE_STATIC spares a copy. The period is the order's 20240510
  // written with dashes.
  sqlite3_bind_text(lines, sqlite3_bind_parameter_index(lines, ":period"), "2024-05-10", -1, SQLITE_STATIC);
  sqlite3_bind_text(totals, sqlite3_bind_parameter_index(totals, ":totalamt"), "10.20", -1, SQLITE_STATIC);
  sqlite3_bind_text(totals, sqlite3_bind_parameter_index(totals, ":posid"), "1", -1, SQLITE_STATIC);
  sqlite3_bind_text(totals, sqlite3_bind_parameter_index(totals, ":otherdiscounts"), "0.10", -1, SQLITE_STATIC);
  for (auto _ : state) {
    // The script runs before the two queries in every round. A round counts only if the first
    // query gives at least one row and the second exactly one, so an empty result cannot pass for
    // a fast one.
    if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK || drain(lines) == 0 ||
        drain(totals) != 1) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
  }
  // Reached after a failed round too, since the loop is left with break.
  sqlite3_finalize(lines);
  sqlite3_finalize(totals);
}

BENCHMARK(BM_EmbeddedRebater)->Arg(5)->Arg(50);
BENCHMARK(BM_RebaterEvent)->Arg(5)->Arg(50);
// Much of this round trip is spent waiting for other processes, so the iteration count is chosen
// by elapsed time and not by this thread's processor time.
BENCHMARK(BM_RebaterEventNode)->Arg(5)->Arg(50)->UseRealTime();
BENCHMARK(BM_CalcDiscount)->Arg(5)->Arg(50);
BENCHMARK(BM_RawSql)->Arg(5)->Arg(50);

}  // namespace
