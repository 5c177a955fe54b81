// The POS controller's database work on a real store node (the sample
// deployment's larder with its agents, the controller with POS 1 to 8, a
// stand-in answering the order services), in one program:
//  - SetLang: TK_POS_SETLANG from the front end's side to the reply (the
//    controller opens a driver connection, asks the instance count, runs
//    the UPDATE, publishes the LANGUAGE change, answers), with 1 and 8
//    POS sending at once (one client thread per POS).
//  - Load: the load of one POS context (its connection with the instance
//    count, then the POS row, the operator openings and the custom
//    properties) by the controller's library in this process, over its
//    own bus handle through the node's persistence service, with 1 and 8
//    POS loading at once.
//  - Raw: the raw new-connection round trip on loopback (a plain TCP
//    connection per request, a frame's bytes each way), the anchor of the
//    bus cases; and Replay: the same SQL run on SQLite directly, recorded
//    once on the node (larder and its agents carry the SQL recorder,
//    sql_recorder.cpp) and run again through sqlite3 on the node's own
//    files, on a connection made by the cupboard call that makes the
//    agent's, the statements prepared once.
// Each request is timed alone (manual time); p50 and p99 in microseconds,
// and the bus round trips each makes (counter round_trips), so that the
// design floor is round_trips x Raw + Replay. The cases are registered in
// rounds (QUENZO_BENCH_ROUNDS, 2 by default). QUENZO_BENCH_SMOKE=1 makes
// every case three iterations in one round and the exit status 1 when a
// case failed. Starts a node on 127.0.0.1:14000 and multicasts: run the
// program through tests/netns/run-in-netns.sh.
#include <apr_general.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "almanac/almanac.h"
#include "bench_store_node.h"
#include "bus_clients.h"
#include "store_node_cases.h"
#include "cupboard/cupboard.h"
#include "database.h"
#include "support/bus_request.h"
#include "support/eventually.h"
#include "switchyard/cxx/params.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/sys_log.h"
#include "pos_context.h"
#include "support/ports.h"
#include "switchyard/easy.h"
#include "tillmind.h"

namespace {

using Clock = std::chrono::steady_clock;
using quenzo_bench::fail;
using quenzo_bench::monotonic_ns;
using quenzo_bench::p50_of;

constexpr int kPos = 8;
// Bus round trips of one SETLANG: the request, the driver's instance
// count, the UPDATE, the change event to the hypervisor.
constexpr int kSetLangRoundTrips = 4;
// Of one load: the instance count and three selects.
constexpr int kLoadRoundTrips = 4;

// The p50 of the last Raw and Replay cases, for the floor of the bus cases
// registered after them in the same round.
std::atomic<double> g_raw_p50{0};
std::atomic<double> g_replay_p50[2] = {0, 0};  // SETLANG, load

std::string params(std::initializer_list<std::string> texts) {
  switchyard::ParamList list;
  for (const std::string& t : texts) list.add(t);
  return list.terminated();
}

// ---- the recorder's files ----

// The statements on the POS controller's tables recorded in the window.
std::vector<std::string> recorded_between(const std::string& folder, int64_t begin, int64_t end) {
  std::vector<std::string> out;
  for (const quenzo_bench::Recorded& r : quenzo_bench::read_recording(folder))
    if (r.at >= begin && r.at <= end && r.sql.find("tillmind.") != std::string::npos) out.push_back(r.sql);
  return out;
}

// ---- the node ----

// The sample's controller bundle with POS 1 to kPos and no devices.
std::string controller_bundle() {
  std::string text = quenzo_test::deployment_bundle("tillmind");
  const size_t from = text.find(R"(<group name="POS">)");
  const size_t to = text.find("</config>");
  if (from == std::string::npos || to == std::string::npos) return text;
  std::string pos = R"(<group name="POS">)";
  for (int i = 1; i <= kPos; ++i) pos += "<group name=\"POS" + std::to_string(i) + "\"/>";
  pos += "</group>\n";
  return text.substr(0, from) + pos + text.substr(to);
}

// Answers the order service of every POS: no current order.
std::string orders_bundle() {
  std::vector<std::string> args = {"--name", "OrderStandIn", "--exit-after", "14400"};
  for (int i = 1; i <= kPos; ++i) {
    args.push_back("--service");
    args.push_back("ORDERMGR" + std::to_string(i) + ":OrderMgr");
  }
  args.push_back("--reply");
  args.push_back("TK_SLCTRL_OMGR_ORDERPICT=ACK:FM_PARAM:0\\0Request processed successfully\\0");
  return quenzo_test::bundle_text("orders", quenzo_test::program("test_component"), args);
}

class Node {
 public:
  Node() {
    error_ = quenzo_bench::StoreNode::refusal();
    if (!error_.empty()) return;
    record_dir_ = quenzo_bench::add_recording_larder(store_);
    store_.add_deployment_bundle("outletboard");
    store_.add_bundle("orders", orders_bundle());
    store_.add_bundle("tillmind", controller_bundle());
    if (!store_.start()) {
      error_ = "the node's persistence service did not become ready";
      return;
    }
    for (int i = 1; i <= kPos; ++i) {
      if (!quenzo_test::eventually([&] { return model(i); }, std::chrono::seconds(120), std::chrono::milliseconds(250))) {
        error_ = "POS" + std::to_string(i) + " did not answer its model";
        return;
      }
    }
  }

  const std::string& error() const { return error_; }
  quenzo_bench::StoreNode& store() { return store_; }
  const std::string& record_dir() const { return record_dir_; }
  std::string datadir() const { return store_.node().datadir(); }

  int32_t ask_pos(int pos, int32_t token, const std::string& data, int32_t format = FM_PARAM) {
    const std::string service = "POS" + std::to_string(pos);
    return quenzo_test::ask("127.0.0.1", ports_.port_of(store_, service), token, data, format, 30'000'000,
                            service.c_str())
        .token;
  }
  bool model(int pos) { return ask_pos(pos, TK_POS_GETMODEL, std::to_string(pos), FM_STRING) == TK_SYS_ACK; }

 private:
  quenzo_bench::StoreNode store_{"tillbench"};
  std::string error_;
  std::string record_dir_;
  quenzo_bench::ServicePorts ports_;
};

std::unique_ptr<Node> g_node;

std::mutex g_setup_lock;  // the client threads of a case ask for the node at once

Node* node(benchmark::State& state) {
  std::lock_guard<std::mutex> guard(g_setup_lock);
  if (!g_node) g_node = std::make_unique<Node>();
  if (!g_node->error().empty()) {
    fail(state, g_node->error());
    return nullptr;
  }
  return g_node.get();
}

// The controller's library in this process over the node: a bus handle
// of its own on the node's hypervisor, its access record and one context
// per POS id from 101 (ids the node's controller does not serve; the
// persistence service routes them itself).
class Loader {
 public:
  Loader() {
    setenv("WARDENIP", "127.0.0.1", 1);
    setenv("WARDENPORT", "14000", 1);
    setenv("WARDENCOMPPORT", std::to_string(quenzo_test::unused_port()).c_str(), 1);
    int status = 0;
    ctl_.bus = MB_EasyInitialize("LoadBench", &status, __FILE__, __LINE__);
    ctl_.now = apr_time_now;
    ctl_.user_control_type = USER_CONTROL_QSR;
    pool_ = kitbag::make_root_pool();
    if (!ctl_.bus || !pool_ || initdb(&ctl_.db) != 0) {
      error_ = "the loader's bus handle or access record could not be made (" + std::to_string(status) + ")";
      return;
    }
    for (int i = 0; i < kPos; ++i) {
      posctx* ctx = tillmind_test::make_pos_context(&ctl_, pool_.get(), 101 + i);
      if (ctx) contexts_.push_back(ctx);
      if (!ctx || read_dbctx(&ctl_, ctx, nullptr) != 0) {
        error_ = "the first load of POS " + std::to_string(101 + i) + " failed";
        return;
      }
    }
  }
  ~Loader() {
    for (posctx* ctx : contexts_) destroy_posctx(ctx);
    finishdb(&ctl_.db);
    if (ctl_.bus) MB_EasyFinalize(ctl_.bus);
  }
  const std::string& error() const { return error_; }
  int load(int index) { return read_dbctx(&ctl_, contexts_[static_cast<size_t>(index)], nullptr); }

 private:
  controller_ctx ctl_{};
  kitbag::PoolPtr pool_;
  std::vector<posctx*> contexts_;
  std::string error_;
};

std::unique_ptr<Loader> g_loader;

// ---- recordings, taken once before anything is measured ----

struct Recordings {
  std::vector<std::string> setlang;
  std::vector<std::string> load;
  std::string error;
};

Recordings record(Node* n) {
  Recordings r;
  g_loader = std::make_unique<Loader>();
  if (!g_loader->error().empty()) {
    r.error = g_loader->error();
    return r;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int64_t begin = monotonic_ns();
  if (n->ask_pos(1, TK_POS_SETLANG, params({"1", "fr"})) != TK_SYS_ACK) r.error = "the recorded SETLANG failed";
  int64_t end = monotonic_ns();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  r.setlang = recorded_between(n->record_dir(), begin, end);
  begin = monotonic_ns();
  if (g_loader->load(0) != 0) r.error = "the recorded load failed";
  end = monotonic_ns();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::ofstream(n->record_dir() + "/stop") << "stop\n";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  r.load = recorded_between(n->record_dir(), begin, end);
  if (r.error.empty() && r.setlang.size() != 1) r.error = "SETLANG recorded " + std::to_string(r.setlang.size()) + " statements";
  if (r.error.empty() && r.load.size() != 3) r.error = "the load recorded " + std::to_string(r.load.size()) + " statements";
  return r;
}

Recordings* recordings(benchmark::State& state, Node* n) {
  static std::unique_ptr<Recordings> r;
  std::lock_guard<std::mutex> guard(g_setup_lock);
  if (!r) r = std::make_unique<Recordings>(record(n));
  if (!r->error.empty()) {
    fail(state, r->error);
    return nullptr;
  }
  return r.get();
}

void finish(benchmark::State& state, std::vector<double>& micros, int round_trips) {
  quenzo_bench::finish_latencies(state, micros);
  if (round_trips) state.counters["round_trips"] = round_trips;
}

// The latencies of every client thread of a case, merged by the first,
// which reports them with the case's round trips. The first thread makes
// the meeting point before its loop, which the others enter only with it.
std::mutex g_samples_lock;
std::vector<double> g_samples;
std::unique_ptr<std::barrier<>> g_merged;

void start_clients(benchmark::State& state) {
  if (state.thread_index() == 0) g_merged = std::make_unique<std::barrier<>>(state.threads());
}

// The design floor of a bus case: its round trips at the raw p50 plus its
// SQL on SQLite directly (p50s of this round's Raw and Replay cases).
void floor_counters(benchmark::State& state, int round_trips, double replay_p50) {
  const double floor = round_trips * g_raw_p50.load() + replay_p50;
  state.counters["floor_us"] = floor;
  const auto p50 = state.counters.find("p50_us");
  if (floor > 0 && p50 != state.counters.end()) state.counters["p50_per_floor"] = p50->second.value / floor;
}

void merge(benchmark::State& state, const std::vector<double>& mine, int round_trips, double replay_p50) {
  {
    std::lock_guard<std::mutex> guard(g_samples_lock);
    g_samples.insert(g_samples.end(), mine.begin(), mine.end());
  }
  g_merged->arrive_and_wait();
  if (state.thread_index() != 0) return;
  std::lock_guard<std::mutex> guard(g_samples_lock);
  finish(state, g_samples, round_trips);
  g_samples.clear();
  floor_counters(state, round_trips, replay_p50);
}

// ---- the cases ----

void BM_Raw(benchmark::State& state) { quenzo_bench::raw_case(state, g_raw_p50); }

void BM_SetLang(benchmark::State& state) {
  Node* n = node(state);
  if (!n || !recordings(state, n)) return;
  start_clients(state);
  const int pos = state.thread_index() + 1;
  const std::string id = std::to_string(pos);
  std::vector<double> micros;
  int i = 0;
  for (auto _ : state) {
    const std::string data = params({id, ++i % 2 ? "fr" : "de"});
    const auto begin = Clock::now();
    const int32_t token = n->ask_pos(pos, TK_POS_SETLANG, data);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (token != TK_SYS_ACK) {
      fail(state, "SETLANG was refused");
      break;
    }
    micros.push_back(seconds * 1e6);
    state.SetIterationTime(seconds);
  }
  merge(state, micros, kSetLangRoundTrips, g_replay_p50[0]);
}

void BM_Load(benchmark::State& state) {
  Node* n = node(state);
  if (!n || !recordings(state, n)) return;
  start_clients(state);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto begin = Clock::now();
    const int rc = g_loader->load(state.thread_index());
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (rc != 0) {
      fail(state, "a load failed");
      break;
    }
    micros.push_back(seconds * 1e6);
    state.SetIterationTime(seconds);
  }
  merge(state, micros, kLoadRoundTrips, g_replay_p50[1]);
}

void BM_Replay(benchmark::State& state, bool setlang) {
  Node* n = node(state);
  if (!n) return;
  Recordings* r = recordings(state, n);
  if (!r) return;
  quenzo_bench::SqlReplay replay(n->store(), setlang ? r->setlang : r->load);
  if (!replay.error().empty()) return fail(state, replay.error());
  std::vector<double> micros;
  for (auto _ : state) {
    const auto begin = Clock::now();
    const bool ok = replay.steps();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (!ok) return fail(state, replay.error());
    micros.push_back(seconds * 1e6);
    state.SetIterationTime(seconds);
  }
  state.counters["statements"] = static_cast<double>((setlang ? r->setlang : r->load).size());
  g_replay_p50[setlang ? 0 : 1] = p50_of(micros);
  finish(state, micros, 0);
}

}  // namespace

// The controller's library logs in this process too: only its warnings and
// errors, on standard error, so that the figures stay readable.
void log_warnings(const char* line, const char* level, void*) {
  if (std::strncmp(level, "WARN", 4) == 0 || std::strcmp(level, "ERROR") == 0 || std::strcmp(level, "FATAL") == 0)
    std::fputs(line, stderr);
}

int main(int argc, char** argv) {
  sys_log_register_callback(log_warnings, nullptr);
  setenv("LD_LIBRARY_PATH", quenzo_test::libraries_folder().c_str(), 1);
  apr_initialize();
  apr_pool_t* pool = nullptr;
  apr_pool_create(&pool, nullptr);
  sqlDBConnInitialize(pool);
  benchmark::Initialize(&argc, argv);
  const quenzo_bench::RunSettings run = quenzo_bench::run_settings();
  const int rounds = run.rounds;
  const auto limit = [&](benchmark::internal::Benchmark* b) { return quenzo_bench::timed_alone(b, run, 3.0); };
  for (int round = 1; round <= rounds; ++round) {
    const std::string suffix = "/round:" + std::to_string(round);
    limit(benchmark::RegisterBenchmark(("BM_Raw" + suffix).c_str(), BM_Raw));
    limit(benchmark::RegisterBenchmark(("BM_Replay/setlang" + suffix).c_str(), BM_Replay, true));
    limit(benchmark::RegisterBenchmark(("BM_SetLang" + suffix).c_str(), BM_SetLang))->Threads(1)->Threads(kPos);
    limit(benchmark::RegisterBenchmark(("BM_Replay/load" + suffix).c_str(), BM_Replay, false));
    limit(benchmark::RegisterBenchmark(("BM_Load" + suffix).c_str(), BM_Load))->Threads(1)->Threads(kPos);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_loader.reset();
  g_node.reset();
  return quenzo_bench::case_failed() ? 1 : 0;
}
