// The audit log on a real node: warden with chronicler from its bundle, a
// publisher and a CHRONICLER subscriber in this process.
// - Latency: one ORDER_MODIFIED event at a time (publisher -> hypervisor ->
//   chronicler -> file -> CHRONICLER -> subscriber), the next one sent when
//   the last came back: events per second, p50 and p99, encoding on and off.
// - The bus's own share: one event hop without the audit log.
// - Throughput: a burst of events on the order queue, as fast as the
//   publisher sends them: events per second from the first send to the
//   last receipt.
// - Resync of 100,000 stored rows: its duration until the last republished
//   row arrived, and how long one live event sent right after the request
//   waited; chronicler's peak memory.
// Starts nodes on 127.0.0.1:14000 and multicasts: run the program through
// tests/netns/run-in-netns.sh. Built with the tests (-DQUENZO_TESTS=ON).
#include <apr_dbd.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chronicler/audit_file.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/sys_log.h"
#include "support/bus_request.h"
#include "support/child.h"
#include "support/config_text.h"
#include "support/eventually.h"
#include "support/params.h"
#include "support/scratch_dir.h"
#include "switchyard/context.h"
#include "switchyard/event.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

namespace {

using Clock = std::chrono::steady_clock;
using quenzo_test::Group;

constexpr int kPort = 14000;

std::string order_text(int64_t seq) {
  std::string text = "<Order posId=\"3\" orderId=\"" + std::to_string(seq) +
                     "\" stateId=\"1\" businessPeriod=\"20240305\" createdAtGMT=\"2024-03-05T12:00:00\" "
                     "sessionId=\"pos=3,user=17\">";
  for (int line = 0; line < 8; ++line)
    text += "<SaleLine lineNumber=\"" + std::to_string(line) + "\" partCode=\"" + std::to_string(6000 + line) +
            "\" qty=\"1\" unitPrice=\"4.95\" itemPrice=\"4.95\"/>";
  return text + "</Order>";
}

// The CHRONICLER subscriber: a bus context of its own, one thread that
// notes when each record (by its order id, or by its type) arrived.
class Subscriber {
 public:
  Subscriber() {
    MB_Service* own = MB_CreateService("127.0.0.1", 0, nullptr, __FILE__, __LINE__);
    int status = 0;
    context_ = MB_Initialize(own, "BenchSubscriber", &status, __FILE__, __LINE__);
    MB_ReleaseService(own);
    if (context_) thread_ = std::thread([this] { serve(); });
  }
  ~Subscriber() {
    if (context_) MB_Shutdown(context_);
    if (thread_.joinable()) thread_.join();
    if (context_) MB_Finalize(context_);
  }
  bool subscribe(const char* subject = "CHRONICLER") {
    MB_Service* hypervisor = MB_CreateService("127.0.0.1", kPort, nullptr, __FILE__, __LINE__);
    const int rv = context_ ? MB_EvtSubscribe(context_, hypervisor, subject) : -1;
    MB_ReleaseService(hypervisor);
    return rv == 0;
  }
  // Waits (bounded) until the order id has arrived; its arrival time.
  std::optional<Clock::time_point> wait_order(int64_t id, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    if (!arrived_.wait_for(guard, limit, [&] { return orders_.contains(id); })) return std::nullopt;
    return orders_[id];
  }
  // Waits (bounded) until `n` records of the type have arrived; the time of
  // the last.
  std::optional<Clock::time_point> wait_type(const std::string& type, size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    if (!arrived_.wait_for(guard, limit, [&] { return types_[type].count >= n; })) return std::nullopt;
    return types_[type].last;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(lock_);
    orders_.clear();
    types_.clear();
  }

 private:
  struct Count {
    size_t count = 0;
    Clock::time_point last;
  };
  void serve() {
    while (MB_Message* m = MB_GetMessage(context_, 0, 0, __FILE__, __LINE__)) {
      const auto now = Clock::now();
      const std::vector<std::string> v =
          quenzo_test::split_params(m->data ? std::string_view(m->data, static_cast<size_t>(m->size)) : "");
      MB_ReplyMessage(context_, m, 0, 0, nullptr);
      if (v.size() < 3) continue;
      std::lock_guard<std::mutex> guard(lock_);
      Count& c = types_[v[2]];
      ++c.count;
      c.last = now;
      const size_t at = v[0].find(" orderId=\"");
      if ((v[2] == "DOSALE" || v[2] == "PING") && at != std::string::npos)
        orders_[std::atoll(v[0].c_str() + at + 10)] = now;
      arrived_.notify_all();
    }
  }
  MB_Context* context_ = nullptr;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::map<int64_t, Clock::time_point> orders_;
  std::map<std::string, Count> types_;
};

// A node with chronicler (encoding as given) in a scratch folder.
class Node {
 public:
  explicit Node(bool encode) {
    std::filesystem::create_directories(dir_.file("data/bundles/chronicler"));
    quenzo_test::write_text(dir_.file("data/bundles/loader.cfg"),
                            quenzo_test::config_text({Group{"Identification",
                                                            {{"NodeId", {"bench"}},
                                                             {"IP", {"127.0.0.1"}},
                                                             {"Port", {std::to_string(kPort)}}},
                                                            {}},
                                                      Group{"Nodes", {}, {}}}));
    quenzo_test::write_text(
        dir_.file("data/bundles/chronicler/loader.cfg"),
        quenzo_test::config_text({Group{"Identification", {{"ComponentName", {"chronicler"}}}, {}},
                                  Group{"Process", {{"ExecutableModule", {CHRONICLER_PROGRAM}}, {"InitialState", {"automatic"}}}, {}},
                                  Group{"Chronicler", {{"encode", {encode ? "true" : "false"}}}, {}}}));
  }
  std::string audit_folder() const { return dir_.file("data/audit_data"); }
  std::string data() const { return dir_.file("data"); }

  bool start() {
    quenzo_test::ChildOptions options;
    options.env = {{"LD_LIBRARY_PATH", PLUGIN_DIR}, {"WARDENLOGFILE", dir_.file("warden.log")}};
    options.output = quenzo_test::ChildOptions::Output::discard;
    warden_ = std::make_unique<quenzo_test::Child>(std::vector<std::string>{WARDEN_PROGRAM, "--service", "--data", data()},
                                                   options);
    const bool up = quenzo_test::eventually(
        [&] {
          return quenzo_test::read_text(dir_.file("warden.log")).find("[CHRONICLER] Waiting for incoming") !=
                 std::string::npos;
        },
        std::chrono::seconds(30));
    if (!up) std::fprintf(stderr, "the node did not start chronicler; its log:\n%s\n", quenzo_test::read_text(dir_.file("warden.log")).c_str());
    return up;
  }
  // An attribute of chronicler's entry in the component list (0 when
  // unknown).
  long chronicler(const char* attribute) const {
    const std::string list = quenzo_test::ask("127.0.0.1", kPort, TK_WARDEN_COMPLIST, {}, FM_UNDEFINED).data;
    const size_t at = list.find("name=\"chronicler\"");
    const std::string key = std::string(" ") + attribute + "=\"";
    const size_t value = at == std::string::npos ? at : list.find(key, at);
    return value == std::string::npos ? 0 : std::atol(list.c_str() + value + key.size());
  }
  // chronicler's peak resident memory in kB (0 when unknown).
  long chronicler_peak_kb() const {
    std::ifstream status("/proc/" + std::to_string(chronicler("pid")) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
  }
  ~Node() {
    if (warden_) {
      quenzo_test::ask("127.0.0.1", kPort, TK_CMP_TERM_NOW, {}, FM_UNDEFINED);
      if (!warden_->wait(std::chrono::seconds(20))) warden_->kill_now();
    }
  }

 private:
  quenzo_test::ScratchDir dir_{"chronicler-bench"};
  std::unique_ptr<quenzo_test::Child> warden_;
};

bool publish(const std::string& data, const std::string& type, const std::string& queue) {
  quenzo_test::EventFields event;
  event.data = data;
  event.subject = type == "DOSALE" ? "ORDER_MODIFIED" : type == "PING" ? "BENCH_PING" : "CUSTOM_EVENT";
  event.type = type;
  event.value = 3;
  event.timeout_s = 60;
  event.queue = queue;
  return quenzo_test::ask("127.0.0.1", kPort, TK_EVT_EVENT, quenzo_test::event_payload(event), FM_PARAM).arrived;
}

void percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// One event at a time on the order queue, the next sent when the last came
// back to the subscriber (subscribed to `subject`): events per second, p50
// and p99.
void round_trips(benchmark::State& state, bool encode, const char* subject, const std::string& type,
                 const std::function<std::string(int64_t)>& event) {
  sys_log_register_callback([](const char*, const char*, void*) {}, nullptr);
  Node node(encode);
  Subscriber subscriber;
  if (!node.start() || !subscriber.subscribe(subject)) {
    state.SkipWithError("no node");
    return;
  }
  std::vector<double> micros;
  int64_t seq = 0;
  for (auto _ : state) {
    const auto sent = Clock::now();
    publish(event(++seq), type, "ORDER_MODIFIED_QUEUE");
    const std::optional<Clock::time_point> back = subscriber.wait_order(seq, std::chrono::seconds(10));
    if (!back) {
      state.SkipWithError("an event did not come back");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(*back - sent).count());
  }
  percentiles(state, micros);
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
}

void BM_NodeLatency(benchmark::State& state) {
  round_trips(state, state.range(0) != 0, "CHRONICLER", "DOSALE", [](int64_t seq) {
    return "<Event subject=\"ORDER_MODIFIED\" type=\"DOSALE\">" + order_text(seq) + "</Event>";
  });
}

// The bus's own share: one event hop (publisher -> hypervisor ->
// subscriber) on the same queue, without the audit log.
void BM_BusHop(benchmark::State& state) {
  round_trips(state, false, "BENCH_PING", "PING", [](int64_t seq) { return "<Event>" + order_text(seq) + "</Event>"; });
}

void BM_NodeThroughput(benchmark::State& state) {
  sys_log_register_callback([](const char*, const char*, void*) {}, nullptr);
  Node node(state.range(0) != 0);
  Subscriber subscriber;
  if (!node.start() || !subscriber.subscribe()) {
    state.SkipWithError("no node");
    return;
  }
  constexpr int kBurst = 2000;
  int64_t seq = 0;
  for (auto _ : state) {
    subscriber.clear();
    const auto start = Clock::now();
    for (int i = 0; i < kBurst; ++i)
      publish("<Event subject=\"ORDER_MODIFIED\" type=\"DOSALE\">" + order_text(++seq) + "</Event>", "DOSALE",
              "ORDER_MODIFIED_QUEUE");
    const std::optional<Clock::time_point> last = subscriber.wait_type("DOSALE", kBurst, std::chrono::seconds(120));
    if (!last) {
      state.SkipWithError("the burst did not come back");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*last - start).count());
  }
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(kBurst) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// Writes `rows` records of type FILL into the period's file with the audit
// file layer's own creation and chain, in one transaction.
bool fill_file(const std::string& folder, const std::string& period, int rows) {
  std::filesystem::create_directories(folder);
  const kitbag::PoolPtr pool = kitbag::make_root_pool();
  apr_dbd_init(pool.get());
  AuditStore store;
  store.pool = pool.get();
  if (apr_dbd_get_driver(pool.get(), "sqlite3", &store.sqlite3) != APR_SUCCESS) return false;
  const std::string path = folder + "/quenzo_audit_" + period + ".log";
  apr_dbd_t* handle = open_audit_file(store, pool.get(), path.c_str());
  int32_t checksum = 0;
  if (!handle || create_audit_file(store, pool.get(), handle, &checksum) != 0) return false;
  auto* db = static_cast<sqlite3*>(apr_dbd_native_handle(store.sqlite3, handle));
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO AuditLog(POSId,BusinessPeriod,EvtType,OrderId,Encoded,EvtData) "
                     "VALUES (3, ?1, 'FILL', ?2, 0, ?3)",
                     -1, &insert, nullptr);
  for (int i = 1; i <= rows; ++i) {
    const std::string text = order_text(i);
    checksum = audit_checksum_next(checksum, text);
    sqlite3_bind_text(insert, 1, period.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 2, i);
    sqlite3_bind_text(insert, 3, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, ("PRAGMA user_version=" + std::to_string(checksum)).c_str(), nullptr, nullptr, nullptr);
  const bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  close_audit_file(store, handle);
  return ok;
}

void BM_Resync(benchmark::State& state) {
  sys_log_register_callback([](const char*, const char*, void*) {}, nullptr);
  const int rows = static_cast<int>(state.range(0));
  Node node(true);
  Subscriber subscriber;
  if (!fill_file(node.audit_folder(), "20240305", rows) || !node.start() || !subscriber.subscribe()) {
    state.SkipWithError("no node");
    return;
  }
  double live_wait = 0;
  for (auto _ : state) {
    subscriber.clear();
    const auto start = Clock::now();
    quenzo_test::ask("127.0.0.1", static_cast<int>(node.chronicler("port")), TK_AUDITLOG_RESYNC, quenzo_test::params({"20240305", "FILL"}),
                     FM_PARAM, 10'000'000, "Chronicler");
    const auto live_sent = Clock::now();
    publish("<Event subject=\"ORDER_MODIFIED\" type=\"DOSALE\">" + order_text(-1) + "</Event>", "DOSALE",
            "ORDER_MODIFIED_QUEUE");
    const std::optional<Clock::time_point> last = subscriber.wait_type("FILL", static_cast<size_t>(rows),
                                                                       std::chrono::seconds(600));
    const std::optional<Clock::time_point> live = subscriber.wait_order(-1, std::chrono::seconds(600));
    if (!last || !live) {
      state.SkipWithError("the resync did not come back");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*last - start).count());
    live_wait = std::chrono::duration<double>(*live - live_sent).count();
  }
  state.counters["live_wait_s"] = live_wait;
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["peak_kB"] = static_cast<double>(node.chronicler_peak_kb());
}

BENCHMARK(BM_NodeLatency)->ArgName("encode")->Arg(0)->Arg(1)->MinTime(5.0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BusHop)->MinTime(5.0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NodeThroughput)->ArgName("encode")->Arg(0)->Arg(1)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resync)->ArgName("rows")->Arg(100000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
