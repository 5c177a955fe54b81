// An operator login of the POS controller end to end, in process: the
// controller's state check and write (verify_state, then the handler of
// the six operations) on its own bus handle, the test persistence service
// over the sample databases (the real driver and real SQL on SQLite), and
// the fake hypervisor, which answers the state events itself or, with a
// veto listener, asks a listener service for POS_QUERYCHANGESTATE as the
// hypervisor hands an event on.
//  - Login/<veto>: one TK_POS_USERLOGIN from the request to its reply,
//    without (0) and with (1) a veto listener; the counter round_trips is
//    the bus round trips one login makes, counted from what the
//    persistence service, the hypervisor and the listener recorded, plus
//    the request itself;
//  - RawRoundTrip: one raw new-connection round trip of a small frame
//    (raw_exchange.h), the unit of the design floor (round_trips x its
//    p50);
//  - DirectSql: the statements one login ran, in order, on the same
//    database files with SQLite directly.
// Each round is timed alone; p50 and p99 are counters in microseconds.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus_clients.h"
#include "database.h"
#include "handlers.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/xml_read.h"
#include "raw_exchange.h"
#include "sample_persistence.h"
#include "state.h"
#include "support/bus_request.h"
#include "support/fake_hypervisor.h"
#include "support/params.h"
#include "support/ports.h"
#include "switchyard/cxx/reply.h"
#include "switchyard/tokens.h"
#include "test_pos.h"

namespace {

constexpr int64_t kTimeout = 30'000'000;
const char* const kPeriod = "20261218";

// A listener of POS_QUERYCHANGESTATE that allows every operation.
class VetoListener : public quenzo_test::FakeService {
 public:
  VetoListener() : FakeService("VetoListener") {
    otherwise([](const quenzo_test::Request&) { return quenzo_test::Reply{TK_SYS_ACK, FM_PARAM, "0"}; });
    start();
  }
  ~VetoListener() override { stop(); }
};

struct World {
  quenzo_test::FakeHypervisor hypervisor;
  VetoListener listener;
  std::unique_ptr<tillmind_test::SamplePersistence> db;
  tillmind_test::TestPos pos{1};
  MB_EasyContext* bus = nullptr;
  std::thread taker;
  std::atomic<bool> veto{false};
  std::string datadir;

  World() {
    db = std::make_unique<tillmind_test::SamplePersistence>(hypervisor);
    datadir = getenv("WARDENDATADIR");
    const int listener_port = listener.port();
    hypervisor.on(TK_EVT_EVENT, [this, listener_port](const quenzo_test::Request& r) {
      const std::vector<std::string> t = quenzo_test::split_params(r.payload);
      quenzo_test::Reply reply{TK_EVT_EVENT, FM_UNDEFINED, {}};
      if (t.size() > 1 && t[1] == "POS_QUERYCHANGESTATE" && veto) {
        const quenzo_test::Answer a =
            quenzo_test::ask("127.0.0.1", listener_port, TK_EVT_EVENT, r.payload, FM_PARAM, kTimeout);
        reply = quenzo_test::Reply{a.token, a.format, a.data};
      }
      return reply;
    });
    setenv("WARDENIP", "127.0.0.1", 1);
    setenv("WARDENPID", std::to_string(getpid()).c_str(), 1);
    setenv("WARDENPORT", std::to_string(hypervisor.port()).c_str(), 1);
    setenv("WARDENCOMPPORT", std::to_string(quenzo_test::unused_port()).c_str(), 1);
    // POS 1's day is open and operator 17 opened on it.
    db->script(std::string("UPDATE tillmind.PosState SET State=2,BusinessPeriod=") + kPeriod +
               ",OperatorId=17,OperatorName='Alice',OpState=1 WHERE PosId=1; "
               "INSERT INTO tillmind.UserCount(PosId,BusinessPeriod,OperatorId,OperatorName,InitialFloat) VALUES(1," +
               kPeriod + ",17,'Alice','100')");
    int status = 0;
    bus = MB_EasyInitialize("POSController", &status, __FILE__, __LINE__);
    pos.ctrl.bus = bus;
    if (!bus || read_dbctx(&pos.ctrl, pos.ctx, nullptr) != 0) return;
    taker = std::thread([this] {
      while (MB_Message* m = MB_EasyGetMessage(bus, __FILE__, __LINE__)) {
        char refusal[1024];
        if (const int code = verify_state(&pos.ctrl, m, refusal, sizeof refusal); code != 0) {
          switchyard::reply(bus->context, m, TK_SYS_NAK, FM_STRING, std::to_string(code));
          continue;
        }
        handlemsg_state(&pos.ctrl, m);
      }
    });
  }
  ~World() {
    if (bus) MB_EasyFinalize(bus);
    if (taker.joinable()) taker.join();
  }
  bool login() const {
    const quenzo_test::Answer a = quenzo_test::ask("127.0.0.1", bus->context->port, TK_POS_USERLOGIN,
                                                   std::string("1\0"
                                                               "17\0",
                                                               5),
                                                   FM_PARAM, kTimeout);
    return a.token == TK_SYS_ACK;
  }
  // The round trips of one login, and the statements it ran in order.
  size_t count_one_login(std::vector<std::string>* statements) {
    const size_t persistence = db->service().count();
    const size_t hv = hypervisor.count();
    const size_t heard = listener.count();
    if (!login()) return 0;
    // The asynchronous events are taken after their sender returned.
    hypervisor.wait_for(0, hv + 4, std::chrono::seconds(5));
    const std::vector<quenzo_test::Request> requests = db->service().requests();
    kitbag::PoolPtr pool = kitbag::make_root_pool();
    for (size_t i = persistence; i < requests.size(); ++i) {
      const kitbag::XmlDocument doc = kitbag::xml_parse(pool.get(), requests[i].payload);
      if (!doc.ok()) continue;
      if (const apr_xml_elem* stmt = kitbag::xml_child(doc.root(), "STMT"))
        statements->push_back(kitbag::xml_text(stmt));
    }
    return 1 + (requests.size() - persistence) + (hypervisor.count() - hv) + (listener.count() - heard);
  }
};

World& world() {
  static World w;
  return w;
}

void BM_Login(benchmark::State& state) {
  World& w = world();
  if (!w.bus || !w.taker.joinable()) return state.SkipWithError("no controller");
  w.veto = state.range(0) != 0;
  std::vector<std::string> statements;
  const size_t round_trips = w.count_one_login(&statements);
  if (round_trips == 0) return state.SkipWithError("login refused");
  quenzo_bench::timed_rounds(state, [&] { return w.login(); });
  state.counters["round_trips"] = static_cast<double>(round_trips);
  state.counters["statements"] = static_cast<double>(statements.size());
}

void BM_RawRoundTrip(benchmark::State& state) {
  constexpr size_t kFrame = 256;
  static quenzo_bench::RawServer server(kFrame, 2);
  const std::vector<char> bytes(kFrame, 'x');
  std::vector<char> reply(kFrame);
  quenzo_bench::timed_rounds(state, [&] { return quenzo_bench::raw_exchange(server.port(), bytes, reply); });
}

void BM_DirectSql(benchmark::State& state) {
  World& w = world();
  if (!w.bus || !w.taker.joinable()) return state.SkipWithError("no controller");
  w.veto = false;
  std::vector<std::string> statements;
  if (w.count_one_login(&statements) == 0) return state.SkipWithError("login refused");
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return state.SkipWithError("no SQLite");
  const std::string attach = "ATTACH DATABASE '" + w.datadir + "/tillmind.db' AS tillmind";
  if (sqlite3_exec(db, attach.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return state.SkipWithError("cannot attach the database");
  }
  const auto run_all = [&] {
    for (const std::string& sql : statements) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return false;
      int rc;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) benchmark::DoNotOptimize(sqlite3_column_text(stmt, i));
      }
      sqlite3_finalize(stmt);
      if (rc != SQLITE_DONE) return false;
    }
    return true;
  };
  quenzo_bench::timed_rounds(state, run_all);
  state.counters["statements"] = static_cast<double>(statements.size());
  sqlite3_close(db);
}

}  // namespace

BENCHMARK(BM_Login)->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RawRoundTrip)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DirectSql)->UseRealTime()->MinTime(1.0);
