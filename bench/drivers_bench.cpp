// One pselect round trip of the same stored procedure through the driver
// "stowage" (to the test persistence service over the bus on 127.0.0.1) and
// through the driver "stowlocal" (in process), in one run.
#include <apr_dbd.h>
#include <apr_general.h>
#include <apr_strings.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "cupboard/cupboard.h"
#include "persistence/fake_persistence.h"
#include "stowage/stowlocal.h"
#include "support/fake_hypervisor.h"

namespace {

// Everything both drivers need, built in dependency order. The same SQLite file, DBDef and parsed
// procedures go to the in-process parameters and to the fake persistence service, so the two cases
// differ only in the route a query takes.
struct World {
  apr_pool_t* pool = nullptr;
  std::string dir;
  StowlocalParams params{};
  persistence_test::Setup setup;
  std::unique_ptr<quenzo_test::FakeHypervisor> hypervisor;
  std::unique_ptr<persistence_test::FakePersistence> service;
  MB_Context* bus = nullptr;

  World() {
    // APR searches this path when apr_dbd_get_driver loads a driver plugin, so it must be set
    // before the first lookup.
    setenv("LD_LIBRARY_PATH", DBD_PLUGIN_DIR, 1);
    apr_initialize();
    apr_pool_create(&pool, nullptr);
    apr_dbd_init(pool);
    // mkdtemp writes the generated name over the X's, hence a writable array.
    char pattern[] = "/tmp/drivers_benchXXXXXX";
    dir = mkdtemp(pattern);
    sqlite3* db = nullptr;
    sqlite3_open((dir + "/shop.db").c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE item(k INTEGER PRIMARY KEY, v TEXT); INSERT INTO item VALUES (1,'one'),(2,'two');",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    auto* def = static_cast<DBDef*>(apr_pcalloc(pool, sizeof(DBDef)));
    def->dbname = "shop";
    // Copied into the pool because the joined path is a temporary, while the DBDef keeps the
    // pointer.
    def->dbfile = apr_pstrdup(pool, (dir + "/shop.db").c_str());
    // The unnamed stream closes at the end of this statement, so the file is complete before
    // loadPredefinedProcedures reads it.
    std::ofstream(dir + "/procs.xml") << "<Procedures><Procedure name=\"item\">SELECT k, v FROM shop.item WHERE k = $k"
                                         "</Procedure></Procedures>";
    std::string procs = dir + "/procs.xml";
    const char* files[] = {procs.c_str()};
    loadPredefinedProcedures(pool, 1, files, &params.procedures);
    params.databases = def;
    setup.databases = def;
    setup.procedures = params.procedures;
    setup.maindb = dir + "/main.db";
    hypervisor = std::make_unique<quenzo_test::FakeHypervisor>();
    service = std::make_unique<persistence_test::FakePersistence>(setup);
    hypervisor->locate("Persistence", "127.0.0.1", service->port());
    setenv("WARDENIP", "127.0.0.1", 1);
    // The port is known only once the fake hypervisor exists, and must be in the environment
    // before the bus is initialized below.
    setenv("WARDENPORT", std::to_string(hypervisor->port()).c_str(), 1);
    MB_Service* own = MB_CreateService("127.0.0.1", 0, nullptr, __FILE__, __LINE__);
    int status = 0;
    bus = MB_Initialize(own, "Bench", &status, __FILE__, __LINE__);
    MB_ReleaseService(own);
  }
};

World& world() {
  // Built on the first call, which happens while a case's arguments are evaluated, so setup stays
  // outside the timed loop.
  static World w;
  return w;
}

void pselect_loop(benchmark::State& state, const char* name, const char* params) {
  World& w = world();
  const apr_dbd_driver_t* driver = nullptr;
  apr_dbd_t* handle = nullptr;
  if (apr_dbd_get_driver(w.pool, name, &driver) != 0 || apr_dbd_open(driver, w.pool, params, &handle) != 0) {
    state.SkipWithError("driver not opened");
    return;
  }
  apr_dbd_prepared_t* stmt = nullptr;
  apr_dbd_prepare(driver, w.pool, handle, "", "item", &stmt);
  apr_pool_t* scratch = nullptr;
  apr_pool_create(&scratch, w.pool);
  for (auto _ : state) {
    apr_dbd_results_t* res = nullptr;
    // k=2 matches only the row (2,'two'), so any count but 1 is a failure. The final nullptr ends
    // the argument list.
    if (apr_dbd_pvselect(driver, scratch, handle, &res, stmt, 0, "k=2", nullptr) != 0 ||
        apr_dbd_num_tuples(driver, res) != 1) {
      state.SkipWithError("pselect failed");
      break;
    }
    // Drops each iteration's results so memory does not grow; its cost is timed for both drivers
    // alike.
    apr_pool_clear(scratch);
  }
  // Results go before the connection they came from; a failed select also leaves through here.
  apr_pool_destroy(scratch);
  apr_dbd_close(driver, handle);
}

void BM_PselectStowage(benchmark::State& state) {
  // The params argument carries the address of the bus connection, not text.
  pselect_loop(state, "stowage", reinterpret_cast<const char*>(world().bus));
}
void BM_PselectStowlocal(benchmark::State& state) {
  pselect_loop(state, "stowlocal", reinterpret_cast<const char*>(&world().params));
}

BENCHMARK(BM_PselectStowage);
BENCHMARK(BM_PselectStowlocal);

}  // namespace
