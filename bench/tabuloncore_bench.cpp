// The sale control component in process on the sample deployment, in one
// run:
//  - product requests (TK_SLCTRL_PMGR_MAINMENU) per second to a process
//    without POS id (a new database record per job: through the persistence
//    service, or in process with a new in-memory system connection and every
//    procedure prepared) and to a POS-bound process (one shared record),
//    with 1 and 4 client threads;
//  - order pictures of orders of 1, 50 and 200 lines, and the list picture
//    of 50 orders, against the orderPicture procedure alone through the
//    same driver (in process, and through the persistence service);
//  - the list picture of 50 orders over the two order database instances
//    of a real store node's larder (25 orders in each), against the
//    procedure alone on each instance; skipped unless the program runs
//    through tests/netns/run-in-netns.sh (the node multicasts).
// The calculator libraries are loaded by name at start-up, so the program
// starts itself again with the build's libraries folder on its library
// path when it is not there yet.
#include <apr_general.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "almanac/almanac.h"
#include "bench_store_node.h"
#include "cupboard/cupboard.h"
#include "persistence/fake_persistence.h"
#include "picture.h"
#include "sqlcall.h"
#include "support/bus_request.h"
#include "support/config_text.h"
#include "support/fake_hypervisor.h"
#include "support/fake_peer.h"
#include "tabulon.h"

namespace {

namespace fs = std::filesystem;
using quenzo_test::Group;
using quenzo_test::Key;

Key procedure_files() {
  return Key{"procedures",
             {"sql/procedures/orders.xml", "sql/procedures/lines.xml", "sql/procedures/options.xml",
              "sql/procedures/modifiers.xml", "sql/procedures/picture.xml", "sql/procedures/products.xml",
              "sql/procedures/orderlists.xml", "sql/procedures/tenders.xml", "sql/procedures/discounts.xml",
              "sql/procedures/properties.xml"},
             true};
}

std::vector<Group> embedded_groups(const std::string& folder) {
  auto database = [&](const char* name, const char* file, const char* ddl, const char* init, const char* prio) {
    return Group{name,
                 {{"dbfile", {folder + "/" + file}}, {"ddlfile", {ddl}}, {"initscript", {init}},
                  {"loadprio", {prio}}},
                 {}};
  };
  return {Group{"PersistenceLayer", {{"maindbfile", {folder + "/stowagedb"}}, procedure_files()}, {}},
          Group{"Databases",
                {},
                {database("orderdb", "orderdb.db", "sql/orderdb.ddl", "sql/orderdb_init.sql", "1"),
                 database("productdb", "product.db", "sql/product.ddl", "sql/product_init.sql", "2"),
                 database("rebater", "rebater.db", "sql/rebater.ddl", "sql/rebater_init.sql", "3")}}};
}

// The scratch working folder with the deployment, the persistence
// service's databases (larder's bundle), the fake hypervisor and the test
// persistence service.
struct World {
  std::string dir;
  apr_pool_t* pool = nullptr;
  DBDef* defs = nullptr;
  SqlDBProcedure* procs = nullptr;
  persistence_test::Setup setup;
  std::unique_ptr<quenzo_test::FakeHypervisor> hypervisor;
  std::unique_ptr<persistence_test::FakePersistence> persistence;

  World() {
    apr_initialize();
    apr_pool_create(&pool, nullptr);
    sqlDBConnInitialize(pool);
    apr_dbd_init(pool);
    char pattern[] = "/tmp/tabulon_benchXXXXXX";
    dir = mkdtemp(pattern);
    fs::copy(LARDER_ZIP, dir + "/larder.zip");
    fs::current_path(dir);
    setenv("WARDENDATADIR", (dir + "/data").c_str(), 1);
    int status = 0;
    almanac_config* config =
        almanac_Read((std::string(DEPLOYMENT_DIR) + "/bundles/larder/loader.cfg").c_str(), &status);
    loadConfiguredDatabaseList(pool, &defs, config, 2, 0);
    getPersistenceProcedures(pool, config, &procs);
    initializeConfiguredDatabases(pool, nullptr, procs, config, defs, 1, 0, nullptr);
    almanac_Release(config);
    setup.maindb = dir + "/fake-main.db";
    setup.tempddl = "salectrltempdb.ddl";
    setup.databases = defs;
    setup.procedures = procs;
    setup.instances = 2;
    setup.instance_map = {1, 2};
    setup.max_connections = 8;
    hypervisor = std::make_unique<quenzo_test::FakeHypervisor>();
    persistence = std::make_unique<persistence_test::FakePersistence>(setup);
    hypervisor->locate("Persistence", "127.0.0.1", persistence->port());
    setenv("WARDENIP", "127.0.0.1", 1);
    setenv("WARDENPORT", std::to_string(hypervisor->port()).c_str(), 1);
  }
  ~World() {
    persistence.reset();
    hypervisor.reset();
    fs::current_path("/");
    fs::remove_all(dir);
  }
};

World& world() {
  static World w;
  return w;
}

// One component on a thread of this process, driven through its start
// handshake; stopped with TK_CMP_TERM_NOW.
class Component {
 public:
  explicit Component(const std::vector<Group>& groups) {
    World& w = world();
    port_ = quenzo_test::unused_port();
    setenv("WARDENCOMPPORT", std::to_string(port_).c_str(), 1);
    const std::string file = w.dir + "/tabulon.cfg";
    std::ofstream(file) << quenzo_test::config_text(groups);
    setenv("LOADERCFG", file.c_str(), 1);
    thread_ = std::thread([this] {
      const char* argv[] = {"tabulon", nullptr};
      up_ = tabulon_startup(&context_, 1, argv);
      if (up_) tabulon_message_loop(&context_);
      tabulon_shutdown(&context_);
      done_ = true;
    });
    for (int i = 0; i < 600 && !done_; ++i) {
      if (ask(TK_CMP_GETSERVICES, {}, FM_PARAM, nullptr).arrived) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ask(TK_CMP_START, std::string("FRESH_STARTUP\0", 14), FM_PARAM, nullptr);
  }
  ~Component() {
    ask(TK_CMP_TERM_NOW, {}, FM_UNDEFINED, nullptr);
    thread_.join();
  }
  quenzo_test::Answer ask(int32_t token, const std::string& data, int32_t format, const char* service) const {
    return quenzo_test::ask("127.0.0.1", port_, token, data, format, 30'000'000, service);
  }
  const char* product_service() const { return context_.product_service; }

 private:
  int port_ = 0;
  TabulonContext context_{};
  std::thread thread_;
  std::atomic<int> up_{-1};
  std::atomic<bool> done_{false};
};

std::unique_ptr<Component> running;

Group sale_controller(std::vector<Key> keys, const char* posid) {
  Group group{"SaleController", std::move(keys), {}};
  if (posid) group.groups.push_back(Group{"POS", {{"posid", {posid}}}, {}});
  return group;
}

void product_requests(benchmark::State& state, bool embedded, const char* posid) {
  if (state.thread_index() == 0) {
    std::vector<Group> groups;
    if (embedded) groups = embedded_groups("{WARDENDATADIR}/embedded");
    groups.insert(groups.begin(), sale_controller(embedded ? std::vector<Key>{{"EmbeddedDB", {"true"}}} : std::vector<Key>{},
                                                  posid));
    running = std::make_unique<Component>(groups);
  }
  const std::string request = "<Menu posId=\"" + std::string(posid ? posid : "1") + "\"/>";
  for (auto _ : state) {
    const quenzo_test::Answer a = running->ask(TK_SLCTRL_PMGR_MAINMENU, request, FM_XML, running->product_service());
    if (a.token != TK_SYS_ACK) {
      state.SkipWithError("product request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) running.reset();
}

void BM_Products_PerJobRecord_Persistence(benchmark::State& s) { product_requests(s, false, nullptr); }
void BM_Products_SharedRecord_Persistence(benchmark::State& s) { product_requests(s, false, "1"); }
void BM_Products_PerJobRecord_Embedded(benchmark::State& s) { product_requests(s, true, nullptr); }
void BM_Products_SharedRecord_Embedded(benchmark::State& s) { product_requests(s, true, "9"); }

BENCHMARK(BM_Products_PerJobRecord_Persistence)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Products_SharedRecord_Persistence)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Products_PerJobRecord_Embedded)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Products_SharedRecord_Embedded)->Threads(1)->Threads(4)->UseRealTime();

// ---- pictures ----

// Runs a procedure; false when it fails.
bool must(TabulonDbSession* session, const char* procedure, const std::map<std::string, std::string>& args) {
  tabulon::ProcArgs list;
  for (const auto& [name, value] : args) list.add(name, value);
  if (tabulon::call_execute(world().pool, session, procedure, list, nullptr) == 0) return true;
  std::fprintf(stderr, "%s: %s\n", procedure, session->last_error ? session->last_error : "failed");
  return false;
}

// An order of `lines` lines, the current order of the POS.
bool seed_order(TabulonDbSession* session, int id, int pos, int lines) {
  const std::string text = std::to_string(id);
  bool ok = must(session, "createOrder", {{"orderid", text}, {"stateid", "2"}, {"fiscal", "0"}, {"busper", "20240510"}}) &&
            must(session, "recallOrder", {{"posid", std::to_string(pos)}, {"orderid", text}, {"stateid", "1"}});
  for (int i = 0; ok && i < lines; ++i)
    ok = must(session, "newOrderLine",
              {{"orderid", text}, {"itemid", "1101"}, {"partcode", "1101"}, {"qty", "1"}, {"fractqty", "0"}});
  return ok;
}

// A stored order of 2 lines (a list picture's kind).
bool seed_stored_order(TabulonDbSession* session, int id) {
  return seed_order(session, id, 4, 2) && must(session, "storeOrder", {{"orderid", std::to_string(id)}});
}

// A record over the same databases: in process, or through the service.
struct Records {
  TabulonDbSession* local = nullptr;
  TabulonDbSession* remote = nullptr;
  MB_EasyContext* bus = nullptr;
  TabulonContext context{};

  Records() {
    World& w = world();
    initPersistenceLayer(w.pool, nullptr, &local, w.defs, w.procs, nullptr);
    setenv("WARDENCOMPPORT", std::to_string(quenzo_test::unused_port()).c_str(), 1);
    int status = 0;
    bus = MB_EasyInitialize("TABULON", &status, __FILE__, __LINE__);
    initPersistenceLayer(w.pool, bus, &remote, nullptr, nullptr, nullptr);
    seed();
  }

  // Orders 1 (1 line, POS 1), 2 (50 lines, POS 2), 3 (200 lines, POS 3)
  // and 1001 to 1050 (stored, 2 lines each).
  void seed() {
    seed_order(local, 1, 1, 1);
    seed_order(local, 2, 2, 50);
    seed_order(local, 3, 3, 200);
    for (int id = 1001; id <= 1050; ++id) seed_stored_order(local, id);
  }
  TabulonDbSession* record(bool remote_record) { return remote_record ? remote : local; }
};

Records& records() {
  static Records r;
  return r;
}

std::string list_of_50() {
  std::string out;
  for (int id = 1001; id <= 1050; ++id) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

void picture(benchmark::State& state, bool remote, const char* posid, bool list) {
  Records& r = records();
  TabulonDbSession* session = r.record(remote);
  const std::string orders = list_of_50();
  for (auto _ : state) {
    apr_pool_t* pool = nullptr;
    apr_pool_create(&pool, world().pool);
    const char* text = nullptr;
    const int rc = ordermgr_pos_orderPicture(pool, &r.context, session, list ? 1 : 0, posid, list ? orders.c_str() : nullptr,
                                             1, 1, 0, nullptr, nullptr, &text, nullptr);
    if (rc != 0 || !text) state.SkipWithError("picture failed");
    apr_pool_destroy(pool);
  }
}

void procedure_alone(benchmark::State& state, bool remote, const char* posid, bool list) {
  Records& r = records();
  TabulonDbSession* session = r.record(remote);
  const std::string orders = list_of_50();
  for (auto _ : state) {
    apr_pool_t* pool = nullptr;
    apr_pool_create(&pool, world().pool);
    tabulon::ProcArgs args;
    if (list)
      args.add("multiorder", 1LL).integer_table(orders).add("noinst", 0LL);
    else
      args.add("multiorder", 0LL).add("posid", posid);
    apr_dbd_results_t* rows = nullptr;
    if (tabulon::call_select(pool, session, "orderPicture", args, &rows) != 0) state.SkipWithError("procedure failed");
    tabulon::read_rows(pool, session, rows);
    apr_pool_destroy(pool);
  }
}

void BM_Picture(benchmark::State& s, bool remote, const char* posid, bool list) { picture(s, remote, posid, list); }
void BM_OrderPictureProcedure(benchmark::State& s, bool remote, const char* posid, bool list) {
  procedure_alone(s, remote, posid, list);
}

BENCHMARK_CAPTURE(BM_Picture, InProcess_1Line, false, "1", false);
BENCHMARK_CAPTURE(BM_OrderPictureProcedure, InProcess_1Line, false, "1", false);
BENCHMARK_CAPTURE(BM_Picture, InProcess_50Lines, false, "2", false);
BENCHMARK_CAPTURE(BM_OrderPictureProcedure, InProcess_50Lines, false, "2", false);
BENCHMARK_CAPTURE(BM_Picture, InProcess_200Lines, false, "3", false);
BENCHMARK_CAPTURE(BM_OrderPictureProcedure, InProcess_200Lines, false, "3", false);
BENCHMARK_CAPTURE(BM_Picture, InProcess_ListOf50, false, nullptr, true);
BENCHMARK_CAPTURE(BM_OrderPictureProcedure, InProcess_ListOf50, false, nullptr, true);
BENCHMARK_CAPTURE(BM_Picture, Service_1Line, true, "1", false);
BENCHMARK_CAPTURE(BM_OrderPictureProcedure, Service_1Line, true, "1", false);
BENCHMARK_CAPTURE(BM_Picture, Service_50Lines, true, "2", false);
BENCHMARK_CAPTURE(BM_OrderPictureProcedure, Service_50Lines, true, "2", false);
BENCHMARK_CAPTURE(BM_Picture, Service_200Lines, true, "3", false);
BENCHMARK_CAPTURE(BM_OrderPictureProcedure, Service_200Lines, true, "3", false);

// ---- the list picture over a store node's two order database instances ----

// A node with the sample deployment's larder, a record through its
// persistence service, and orders 1001 to 1025 in the instance of POS 1,
// 1026 to 1050 in the instance of POS 2.
struct NodeRecords {
  std::unique_ptr<quenzo_bench::StoreNode> node;
  MB_EasyContext* bus = nullptr;
  TabulonDbSession* session = nullptr;
  TabulonContext context{};
  std::string error;

  NodeRecords() {
    error = quenzo_bench::StoreNode::refusal();
    if (!error.empty()) return;
    World& w = world();
    node = std::make_unique<quenzo_bench::StoreNode>("tabulonbench");
    // Its own service name: the record of the other cases has located
    // "Persistence" (the test persistence service) for this process.
    node->add_deployment_bundle("larder", "NodePersistence");
    if (!node->start("NodePersistence")) {
      error = "the node's persistence service did not become ready";
      return;
    }
    // The bus context and the record find the node's hypervisor, not the
    // fake one of the other cases (both read the environment).
    const std::string fake_port = getenv("WARDENPORT");
    setenv("WARDENPORT", std::to_string(node->node().port()).c_str(), 1);
    setenv("WARDENCOMPPORT", std::to_string(quenzo_test::unused_port()).c_str(), 1);
    int status = 0;
    bus = MB_EasyInitialize("TABULON", &status, __FILE__, __LINE__);
    if (!bus || initPersistenceLayer(w.pool, bus, &session, nullptr, nullptr, "NodePersistence") != 0)
      error = "no record through the node's persistence service";
    context.instances_addressable = 1;
    for (int id = 1001; id <= 1050 && error.empty(); ++id) {
      apr_dbd_set_dbname(session->driver, w.pool, session->handle, id <= 1025 ? "1" : "2");
      if (!seed_stored_order(session, id)) error = "seeding the node's orders failed";
    }
    setenv("WARDENPORT", fake_port.c_str(), 1);
  }
};

NodeRecords* node_records(benchmark::State& state) {
  static NodeRecords r;
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return nullptr;
  }
  return &r;
}

void BM_Picture_Node_ListOf50(benchmark::State& state) {
  NodeRecords* r = node_records(state);
  if (!r) return;
  const std::string orders = list_of_50();
  bool checked = false;
  for (auto _ : state) {
    apr_pool_t* pool = nullptr;
    apr_pool_create(&pool, world().pool);
    const char* text = nullptr;
    const int rc = ordermgr_pos_orderPicture(pool, &r->context, r->session, 1, nullptr, orders.c_str(), 1, 1, 0,
                                             nullptr, nullptr, &text, nullptr);
    if (rc != 0 || !text) state.SkipWithError("picture failed");
    if (!checked && text) {
      // Every order, from both instances.
      const std::string picture = text;
      size_t count = 0;
      for (size_t at = picture.find("<Order "); at != std::string::npos; at = picture.find("<Order ", at + 1)) ++count;
      if (count != 50 || picture.find("instance=\"1\"") == std::string::npos ||
          picture.find("instance=\"2\"") == std::string::npos)
      {
        std::fprintf(stderr, "%zu orders in the list picture:\n%.4000s\n", count, picture.c_str());
        state.SkipWithError("the list picture does not hold the 50 orders of both instances");
      }
      checked = true;
    }
    apr_pool_destroy(pool);
  }
}

void BM_OrderPictureProcedure_Node_ListOf50(benchmark::State& state) {
  NodeRecords* r = node_records(state);
  if (!r) return;
  const std::string orders = list_of_50();
  for (auto _ : state) {
    apr_pool_t* pool = nullptr;
    apr_pool_create(&pool, world().pool);
    for (long long instance : {1LL, 2LL}) {
      apr_dbd_set_dbname(r->session->driver, pool, r->session->handle, std::to_string(instance).c_str());
      tabulon::ProcArgs args;
      args.add("multiorder", 1LL).integer_table(orders).add("noinst", instance);
      apr_dbd_results_t* rows = nullptr;
      if (tabulon::call_select(pool, r->session, "orderPicture", args, &rows) != 0)
        state.SkipWithError("procedure failed");
      else
        tabulon::read_rows(pool, r->session, rows);
    }
    apr_pool_destroy(pool);
  }
}

BENCHMARK(BM_Picture_Node_ListOf50)->UseRealTime();
BENCHMARK(BM_OrderPictureProcedure_Node_ListOf50)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The loader reads the library path once, at the start of the process.
  const char* path = getenv("LD_LIBRARY_PATH");
  if (!path || std::string(path).find(CALC_LIBRARY_DIR) == std::string::npos) {
    const std::string joined = std::string(CALC_LIBRARY_DIR) + (path ? ":" + std::string(path) : "");
    setenv("LD_LIBRARY_PATH", joined.c_str(), 1);
    execv("/proc/self/exe", argv);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  running.reset();
  return 0;
}
