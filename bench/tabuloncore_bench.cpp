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
//    procedure alone on each instance; built with the tests' store node
//    fixture (-DQUENZO_TESTS=ON), and skipped unless the program runs
//    through tests/netns/run-in-netns.sh (the node multicasts);
//  - against the orders online (10, 1,000 and 5,000 in the order
//    database): the current order's picture asked of a POS-bound process
//    over database files of its own (POS 9's kind, calculators in
//    process), the orderPicture procedure alone on its database, and sales
//    back to back (each one waits for the order event's picture of the sale
//    before, as a till's next key does).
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
#include "cupboard/cupboard.h"
#include "persistence/fake_persistence.h"
#include "picture.h"
#include "sqlcall.h"
#include "support/bus_request.h"
#include "support/order_copies.h"
#include "support/config_text.h"
#include "support/fake_hypervisor.h"
#include "support/fake_peer.h"
#include "tabulon.h"

#ifdef TABULON_BENCH_NODE
#include "bench_store_node.h"
#endif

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
  const TabulonContext& context() const { return context_; }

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
#ifdef TABULON_BENCH_NODE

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
#endif  // TABULON_BENCH_NODE

// ---- orders online ----

// The POS 9 process over database files of its own, a record of the
// benchmark's on them, and how many orders its order database holds: the
// first sale (sold, totalled and paid through the process) and copies of
// it, so that a case of N orders tops the database up to N.
class Online {
 public:
  // The database holding `orders` orders and a current order of three
  // lines at the POS; false (with `error`) when it cannot be made.
  bool hold(int orders) {
    if (!error_.empty()) return false;
    if (!component_ && !start()) return false;
    const int more = orders - count();
    if (more > 0) {
      const std::string script = quenzo_test::copied_orders_sql({paid_}, next_copy_, more);
      next_copy_ += more;
      std::vector<std::string> statements;
      for (const std::string& s : tabulon::split_any(script, ";"))
        if (!s.empty()) statements.push_back(s);
      if (tabulon::run_statements(record_, tabulon::statement_list(statements)) != 0)
        return fail(std::string("copying orders failed: ") + (record_->last_error ? record_->last_error : ""));
    }
    if (count() < orders) return fail("the order database does not hold the orders asked for");
    return true;
  }
  // The current order voided and a new one of three lines made.
  bool renew() { return done(order(TK_SLCTRL_OMGR_VOIDORDER, "")) && sell(); }
  quenzo_test::Answer order(int32_t token, const std::string& attributes) const {
    return component_->ask(token, "<Request posId=\"9\" " + attributes + "/>", FM_XML, "ORDERMGR9");
  }
  TabulonDbSession* record() const { return record_; }
  const std::string& error() const { return error_; }
  int count() const {
    apr_pool_t* pool = nullptr;
    apr_pool_create(&pool, world().pool);
    apr_dbd_results_t* rows = nullptr;
    int n = -1;
    if (tabulon::run_select(pool, record_, "SELECT COUNT(*) FROM orderdb.Orders", &rows) == 0) {
      const tabulon::Rows read = tabulon::read_rows(pool, record_, rows);
      if (!read.empty()) n = static_cast<int>(tabulon::integer_of(tabulon::cell(record_, read.rows[0], 0)));
    }
    apr_pool_destroy(pool);
    return n;
  }

 private:
  static bool done(const quenzo_test::Answer& a) { return a.token == TK_SYS_ACK && a.data.find("rc=\"0\"") != std::string::npos; }
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  // A sale of three lines at the POS, the current order.
  bool sell() {
    return done(order(TK_SLCTRL_OMGR_CREATEORDER, "priceList=\"1\" sessionId=\"bench\"")) &&
           done(order(TK_SLCTRL_OMGR_DOSALE, "itemId=\"1001\" priceList=\"1\" qty=\"1\"")) &&
           done(order(TK_SLCTRL_OMGR_DOSALE, "itemId=\"1100\" priceList=\"1\" qty=\"1\" dimension=\"M\"")) &&
           done(order(TK_SLCTRL_OMGR_DOSALE, "itemId=\"1201\" priceList=\"1\" qty=\"1\""));
  }
  bool start() {
    std::vector<Group> groups = embedded_groups("{WARDENDATADIR}/online");
    groups.insert(groups.begin(), sale_controller({{"EmbeddedDB", {"true"}}}, "9"));
    component_ = std::make_unique<Component>(groups);
    const TabulonContext& context = component_->context();
    if (initPersistenceLayer(world().pool, nullptr, &record_, context.databases, context.procedures, nullptr) != 0)
      return fail("no record on the POS's databases");
    // The first sale, paid: the original of every copy.
    if (!sell() || !done(order(TK_SLCTRL_OMGR_ORDERTOTAL, "")) ||
        !done(order(TK_SLCTRL_OMGR_DOTENDER, "tenderId=\"1\" amount=\"50.00\"")))
      return fail("the first sale failed");
    apr_pool_t* pool = nullptr;
    apr_pool_create(&pool, world().pool);
    apr_dbd_results_t* rows = nullptr;
    if (tabulon::run_select(pool, record_, "SELECT MAX(OrderId) FROM orderdb.Orders", &rows) == 0) {
      const tabulon::Rows read = tabulon::read_rows(pool, record_, rows);
      if (!read.empty()) paid_ = tabulon::integer_of(tabulon::cell(record_, read.rows[0], 0));
    }
    apr_pool_destroy(pool);
    // The order the cases picture and sell on.
    if (paid_ <= 0 || !sell()) return fail("the current order could not be made");
    return true;
  }

  std::unique_ptr<Component> component_;
  TabulonDbSession* record_ = nullptr;
  long long paid_ = 0;
  long long next_copy_ = 1'000'000;
  std::string error_;
};

Online* online(benchmark::State& state) {
  static Online o;
  if (!o.hold(static_cast<int>(state.range(0)))) {
    state.SkipWithError(o.error().c_str());
    return nullptr;
  }
  state.counters["orders"] = o.count();
  return &o;
}

void BM_OrdersOnline_Picture(benchmark::State& state) {
  Online* o = online(state);
  if (!o) return;
  for (auto _ : state) {
    const quenzo_test::Answer a = o->order(TK_SLCTRL_OMGR_ORDERPICT, "noCache=\"true\"");
    if (a.token != TK_SYS_ACK || a.data.find("<Order ") == std::string::npos) {
      state.SkipWithError("picture failed");
      break;
    }
  }
}

void BM_OrdersOnline_PictureProcedure(benchmark::State& state) {
  Online* o = online(state);
  if (!o) return;
  for (auto _ : state) {
    apr_pool_t* pool = nullptr;
    apr_pool_create(&pool, world().pool);
    tabulon::ProcArgs args;
    args.add("multiorder", 0LL).add("posid", "9");
    apr_dbd_results_t* rows = nullptr;
    if (tabulon::call_select(pool, o->record(), "orderPicture", args, &rows) != 0) state.SkipWithError("procedure failed");
    else tabulon::read_rows(pool, o->record(), rows);
    apr_pool_destroy(pool);
  }
}

// Each sale adds a line to the current order; every case runs the same
// number and leaves a new order of three lines behind, so the orders the
// cases picture and sell on are alike whatever the orders online.
void BM_OrdersOnline_SaleBackToBack(benchmark::State& state) {
  Online* o = online(state);
  if (!o) return;
  for (auto _ : state) {
    if (o->order(TK_SLCTRL_OMGR_DOSALE, "itemId=\"1001\" priceList=\"1\" qty=\"1\"").data.find("rc=\"0\"") ==
        std::string::npos) {
      state.SkipWithError("sale failed");
      break;
    }
  }
  if (!o->renew()) state.SkipWithError("a new order could not be made");
}

// The cases of one size together, the sizes growing (the database only
// gets more orders).
void orders_online(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime(); }
BENCHMARK(BM_OrdersOnline_Picture)->Arg(10)->Apply(orders_online);
BENCHMARK(BM_OrdersOnline_PictureProcedure)->Arg(10)->Apply(orders_online);
BENCHMARK(BM_OrdersOnline_SaleBackToBack)->Arg(10)->Iterations(30)->Apply(orders_online);
BENCHMARK(BM_OrdersOnline_Picture)->Arg(1000)->Apply(orders_online);
BENCHMARK(BM_OrdersOnline_PictureProcedure)->Arg(1000)->Apply(orders_online);
BENCHMARK(BM_OrdersOnline_SaleBackToBack)->Arg(1000)->Iterations(30)->Apply(orders_online);
BENCHMARK(BM_OrdersOnline_Picture)->Arg(5000)->Apply(orders_online);
BENCHMARK(BM_OrdersOnline_PictureProcedure)->Arg(5000)->Apply(orders_online);
BENCHMARK(BM_OrdersOnline_SaleBackToBack)->Arg(5000)->Iterations(30)->Apply(orders_online);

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
