// A sale on the demo node's POS line, from the request to the changes the
// front end receives, on a real store node: the sample deployment's larder
// (with the SQL recorder, sql_recorder.cpp), store configuration, sale
// control of POS 1 and 2 and the POS controller with POS 1 and 2, and the sample
// node's kitchen display controller with the stand-ins of what lies
// outside the system (translation service, state and action listeners,
// the front end recording every "POS%d" and "KDS%d" change with its
// monotonic time, the production system turning each order in progress
// into a production order of GRILL).
//  - SaleToFrontEnd: one TK_SLCTRL_OMGR_DOSALE on POS 1, timed from the
//    request to the front end's "ORDER_MODIFIED" change of "POS1" (the
//    case's time, counters pos1_p50_us and pos1_p99_us) and to its change
//    of "KDS1" (sale -> tabulon -> larder -> reply -> ORDER_MODIFIED ->
//    production system -> TK_KDS_UPDATEVIEW -> galley -> KDS1; counters
//    kds1_p50_us and kds1_p99_us). The next sale waits for both changes;
//    the order is voided (untimed) every kLinesPerOrder sales.
//  - Raw: the raw new-connection round trip on loopback (a plain TCP
//    connection per request, a frame's bytes each way), the unit of the
//    floor; Replay: the SQL of one sale and of the order picture its event
//    carries, recorded once on the node and run again through sqlite3 on
//    the node's own files.
//  - Clients: 8 clients over POS 1 and 2 (sales on each POS's current
//    order, a void every kLinesPerOrder lines): the POS changes the front
//    end received against those published, the largest lag sampled every
//    20 ms, and whether the POS controller's POS pool reported itself busy
//    or refused a request (its overload rule).
// The bus round trips of each path are counted once on a recorded sale:
// the request, the statements the persistence agent ran for it on its
// connection (each a request of the sale control's driver), the events the
// sale control published around it (the hypervisor's log: every event is a
// round trip to the hypervisor, taken or not), and the hops of each path
// (the hypervisor to the POS controller or the production system, the
// production system's update to the display controller, the change to the
// hypervisor and on to the front end). Floor = round trips x Raw p50 + Replay p50; the ratio is
// p50_per_floor. Rounds of QUENZO_BENCH_ROUNDS (2 by default). Starts a
// node on 127.0.0.1:14000 and multicasts: run the program through
// tests/netns/run-in-netns.sh.
#include <apr_dbd.h>
#include <apr_general.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_store_node.h"
#include "bus_clients.h"
#include "sale_fixture.h"
#include "store_node_cases.h"
#include "support/bus_request.h"
#include "support/eventually.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quenzo_bench::fail;
using quenzo_bench::monotonic_ns;
using quenzo_bench::p50_of;
using sale_test::Reply;

constexpr int kLinesPerOrder = 8;
constexpr auto kChangeWait = std::chrono::seconds(10);

std::atomic<double> g_raw_p50{0};
std::atomic<double> g_replay_p50{0};

std::string first_word(const std::string& sql) {
  size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
  return word;
}

bool transaction_control(const std::string& sql) {
  const std::string word = first_word(sql);
  for (const char* w : {"BEGIN", "COMMIT", "END", "ROLLBACK", "SAVEPOINT", "RELEASE"})
    if (word == w) return true;
  return false;
}

// The sample deployment's POS controller bundle with POS 1 and 2 and no
// devices.
std::string controller_bundle() {
  std::string text = quenzo_test::deployment_bundle("tillmind");
  const size_t from = text.find(R"(<group name="POS">)");
  const size_t to = text.find("</config>");
  if (from == std::string::npos || to == std::string::npos) return text;
  return text.substr(0, from) + R"(<group name="POS"><group name="POS1"/><group name="POS2"/></group>)" + "\n" +
         text.substr(to);
}

// The front end's record, read on from where the last look ended: the
// time of each change of a subject and type.
class FrontEnd {
 public:
  explicit FrontEnd(std::string file) : file_(std::move(file)) {}
  struct Change {
    int64_t micros = 0;
    std::string subject;
    std::string type;
  };
  // The changes recorded since the last call.
  std::vector<Change> more() {
    static const std::regex event(R"(^(\d+) TK_EVT_EVENT \d+ .*?\\0((?:POS|KDS)\d+)\\0([^\\]*)\\0)");
    std::vector<Change> out;
    std::ifstream in(file_);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // still being written
      offset_ += line.size() + 1;
      std::smatch m;
      if (std::regex_search(line, m, event)) out.push_back({std::stoll(m[1]), m[2], m[3]});
    }
    return out;
  }

 private:
  std::string file_;
  size_t offset_ = 0;
};

class DemoBenchNode {
 public:
  DemoBenchNode() {
    error_ = quenzo_bench::StoreNode::refusal();
    if (!error_.empty()) return;
    record_dir_ = quenzo_bench::add_recording_larder(store_);
    store_.add_deployment_bundle("outletboard");
    store_.add_deployment_bundle("tabulon1");
    store_.add_deployment_bundle("tabulon2");
    store_.add_bundle("tillmind", controller_bundle());
    for (const char* b : {"galley", "i18n", "posstates", "posactions", "httpinterface", "production"})
      store_.add_bundle(b, quenzo_test::sample_bundle(b));
    if (!store_.start()) {
      error_ = "the node's persistence service did not become ready";
      return;
    }
    for (const char* service : {"KdsController", "HttpInterface", "ProductionSystem", "POS1", "POS2"})
      if (!store_.node().wait_for_service(service, std::chrono::seconds(120))) {
        error_ = std::string(service) + " did not serve";
        return;
      }
    for (const int pos : {1, 2})
      if (!quenzo_test::eventually(
              [&] { return order(pos, TK_SLCTRL_OMGR_ORDERPICT, "posId=\"" + std::to_string(pos) + "\"").arrived; },
              std::chrono::seconds(90), std::chrono::milliseconds(200))) {
        error_ = "ORDERMGR" + std::to_string(pos) + " did not answer";
        return;
      }
    if (!quenzo_test::eventually(
            [&] {
              return store_.node().log().find("POS Controller started with success") != std::string::npos;
            },
            std::chrono::seconds(120), std::chrono::milliseconds(250)))
      error_ = "the POS controller did not start";
    front_ = std::make_unique<FrontEnd>(store_.workdir() + "/httpinterface.txt");
  }

  const std::string& error() const { return error_; }
  quenzo_bench::StoreNode& store() { return store_; }
  const std::string& record_dir() const { return record_dir_; }
  FrontEnd& front() { return *front_; }

  // One XML request to the order service of the POS (located once).
  Reply order(int pos, int32_t token, const std::string& attributes) {
    const std::string service = "ORDERMGR" + std::to_string(pos);
    const int port = ports_.port_of(store_, service);
    if (port == 0) return {};
    return sale_test::parse_reply(quenzo_test::ask("127.0.0.1", port, token, "<Request " + attributes + "/>", FM_XML,
                                                   60'000'000, service.c_str()));
  }
  Reply sell(int pos = 1) {
    return order(pos, TK_SLCTRL_OMGR_DOSALE,
                 "posId=\"" + std::to_string(pos) + "\" itemId=\"1001\" qty=\"1\" priceList=\"1\"");
  }
  Reply void_order(int pos = 1) { return order(pos, TK_SLCTRL_OMGR_VOIDORDER, "posId=\"" + std::to_string(pos) + "\""); }

 private:
  quenzo_bench::StoreNode store_{"demobench"};
  std::string error_;
  std::string record_dir_;
  quenzo_bench::ServicePorts ports_;
  std::unique_ptr<FrontEnd> front_;
};

std::unique_ptr<DemoBenchNode> g_node;

DemoBenchNode* node(benchmark::State& state) {
  if (!g_node) g_node = std::make_unique<DemoBenchNode>();
  if (!g_node->error().empty()) {
    fail(state, g_node->error());
    return nullptr;
  }
  return g_node.get();
}

// The times of one sale's POS1 and KDS1 changes after `begin` (monotonic
// microseconds), waited for (bounded).
struct Arrival {
  int64_t pos1 = 0;
  int64_t kds1 = 0;
};

std::optional<Arrival> sale_arrival(DemoBenchNode* n, int64_t begin_us) {
  Arrival a;
  const auto deadline = Clock::now() + kChangeWait;
  while (Clock::now() < deadline) {
    for (const FrontEnd::Change& c : n->front().more()) {
      if (c.micros < begin_us) continue;
      if (!a.pos1 && c.subject == "POS1" && c.type == "ORDER_MODIFIED") a.pos1 = c.micros;
      if (!a.kds1 && c.subject == "KDS1") a.kds1 = c.micros;
    }
    if (a.pos1 && a.kds1) return a;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::nullopt;
}

// After a void: its changes arrive and are read past (untimed).
void settle(DemoBenchNode* n) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  n->front().more();
}

// ---- one sale recorded: its SQL and its round trips ----

struct Recording {
  std::vector<std::string> sale;     // the sale's statements, to its commit
  std::vector<std::string> picture;  // what the connection ran after it, to the POS1 change
  std::string order_id;
  int lines_before = 0;
  int pos1_round_trips = 0;
  int kds1_round_trips = 0;
  int persistence = 0;
  std::vector<std::string> events;
  std::string error;
};

// The events the hypervisor took after the log's first `from` bytes that
// are not changes of a POS or a display (their subjects, in order).
std::vector<std::string> sale_events(const std::string& log, size_t from) {
  static const std::regex received(R"(Event received: subject \[([^\]]*)\])");
  static const std::regex change(R"((POS|KDS)\d+)");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(log.begin() + static_cast<std::ptrdiff_t>(std::min(from, log.size())), log.end(),
                                      received);
       it != std::sregex_iterator(); ++it)
    if (!std::regex_match((*it)[1].str(), change)) out.push_back((*it)[1]);
  return out;
}

Recording record_sale(DemoBenchNode* n) {
  Recording r;
  n->void_order();
  const Reply first = n->sell();
  if (first.code != 0) {
    r.error = "the first sale failed: " + first.raw;
    return r;
  }
  r.order_id = sale_test::attribute(first.body, "orderId");
  r.lines_before = 1;
  if (!sale_arrival(n, 0)) {
    r.error = "the first sale's changes did not reach the front end";
    return r;
  }
  settle(n);
  const size_t log_from = n->store().node().log().size();
  const int64_t begin = monotonic_ns();
  const Reply second = n->sell();
  const std::optional<Arrival> arrived = sale_arrival(n, begin / 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::ofstream(n->record_dir() + "/stop") << "stop\n";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (second.code != 0 || !arrived) {
    r.error = "the recorded sale failed or its changes did not arrive: " + second.raw;
    return r;
  }
  const int64_t pos1_ns = arrived->pos1 * 1000;
  const std::vector<quenzo_bench::Recorded> all = quenzo_bench::read_recording(n->record_dir());
  std::map<std::string, size_t> per_connection;
  for (const quenzo_bench::Recorded& s : all)
    if (s.at >= begin && s.at <= pos1_ns) ++per_connection[s.connection];
  if (per_connection.empty()) {
    r.error = "no statement was recorded for the sale";
    return r;
  }
  const std::string connection = std::max_element(per_connection.begin(), per_connection.end(),
                                                  [](const auto& a, const auto& b) { return a.second < b.second; })
                                     ->first;
  bool committed = false;
  for (const quenzo_bench::Recorded& s : all) {
    if (s.at < begin || s.at > pos1_ns) continue;
    // Every statement in the window, on any connection, was a request of
    // the sale control's driver.
    ++r.persistence;
    if (s.connection != connection) continue;
    if (transaction_control(s.sql)) {
      committed = committed || (!r.sale.empty() && (first_word(s.sql) == "COMMIT" || first_word(s.sql) == "END"));
      continue;
    }
    (committed ? r.picture : r.sale).push_back(s.sql);
  }
  if (!committed) r.error = "the recorded sale has no commit";
  r.events = sale_events(n->store().node().log(), log_from);
  if (std::find(r.events.begin(), r.events.end(), "ORDER_MODIFIED") == r.events.end()) {
    r.error = "the hypervisor's log shows no ORDER_MODIFIED of the sale";
    return r;
  }
  // The request, the persistence requests and the events the sale control
  // published (ORDER_MODIFIED among them); then on the POS1 path the
  // hypervisor to the POS controller, the change to the hypervisor and on
  // to the front end; on the KDS1 path the hypervisor to the production
  // system, its update to the display controller, the change to the
  // hypervisor and on to the front end.
  const int common = 1 + r.persistence + static_cast<int>(r.events.size());
  r.pos1_round_trips = common + 3;
  r.kds1_round_trips = common + 4;
  std::string names;
  for (const std::string& e : r.events) names += " " + e;
  std::fprintf(stderr,
               "recorded sale: %zu statements to its commit, %zu for the picture, %d persistence requests, "
               "events at the hypervisor:%s; round trips POS1 %d, KDS1 %d\n",
               r.sale.size(), r.picture.size(), r.persistence, names.c_str(), r.pos1_round_trips, r.kds1_round_trips);
  return r;
}

Recording* recording(benchmark::State& state, DemoBenchNode* n) {
  static std::unique_ptr<Recording> r;
  if (!r) r = std::make_unique<Recording>(record_sale(n));
  if (!r->error.empty()) {
    fail(state, r->error);
    return nullptr;
  }
  return r.get();
}

// ---- the cases ----

void BM_Raw(benchmark::State& state) { quenzo_bench::raw_case(state, g_raw_p50); }

// The recorded sale and its picture on SQLite: the sale in one
// transaction, then the picture's reads; the order is put back to its
// first lines every kLinesPerOrder sales (untimed).
void BM_Replay(benchmark::State& state) {
  DemoBenchNode* n = node(state);
  if (!n) return;
  Recording* r = recording(state, n);
  if (!r) return;
  quenzo_bench::SqlReplay sale(n->store(), r->sale);
  quenzo_bench::SqlReplay picture(n->store(), r->picture);
  if (!sale.error().empty()) return fail(state, sale.error());
  if (!picture.error().empty()) return fail(state, picture.error());
  const std::string keep = std::to_string(r->lines_before);
  const auto reset = [&] {
    return sale.exec("DELETE FROM orderdb.CurrentOrderItem WHERE OrderId = " + r->order_id + " AND LineNumber > " +
                     keep) &&
           sale.exec("UPDATE orderdb.Orders SET StateId = 1, VoidedAt = NULL, LineCounter = " + keep +
                     ", LastModifiedLine = " + keep + " WHERE OrderId = " + r->order_id);
  };
  if (!reset()) return fail(state, sale.error());
  std::vector<double> micros;
  int lines = r->lines_before;
  for (auto _ : state) {
    if (lines == kLinesPerOrder) {
      if (!reset()) return fail(state, sale.error());
      lines = r->lines_before;
    }
    const auto begin = Clock::now();
    const bool ok = sale.exec("BEGIN") && sale.steps() && sale.exec("COMMIT") && picture.steps();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (!ok) return fail(state, sale.error().empty() ? picture.error() : sale.error());
    ++lines;
    micros.push_back(seconds * 1e6);
    state.SetIterationTime(seconds);
  }
  reset();
  state.counters["statements"] = static_cast<double>(r->sale.size() + r->picture.size());
  g_replay_p50 = p50_of(micros);
  quenzo_bench::finish_latencies(state, micros);
}

void BM_SaleToFrontEnd(benchmark::State& state) {
  DemoBenchNode* n = node(state);
  if (!n) return;
  Recording* r = recording(state, n);
  if (!r) return;
  n->void_order();
  settle(n);
  std::vector<double> pos1;
  std::vector<double> kds1;
  int lines = 0;
  for (auto _ : state) {
    if (lines == kLinesPerOrder) {
      n->void_order();
      settle(n);
      lines = 0;
    }
    const int64_t begin = monotonic_ns();
    const Reply sold = n->sell();
    if (sold.code != 0) return fail(state, "sale failed: " + sold.raw);
    const std::optional<Arrival> a = sale_arrival(n, begin / 1000);
    if (!a) return fail(state, "a sale's POS1 or KDS1 change did not arrive");
    ++lines;
    const double to_pos1 = static_cast<double>(a->pos1) - static_cast<double>(begin) / 1000;
    pos1.push_back(to_pos1);
    kds1.push_back(static_cast<double>(a->kds1) - static_cast<double>(begin) / 1000);
    state.SetIterationTime(to_pos1 / 1e6);
  }
  n->void_order();
  settle(n);
  const double raw = g_raw_p50.load();
  const double replay = g_replay_p50.load();
  const auto report = [&](const char* name, std::vector<double>& micros, int round_trips) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    const double p50 = micros[micros.size() / 2];
    state.counters[std::string(name) + "_p50_us"] = p50;
    state.counters[std::string(name) + "_p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.counters[std::string(name) + "_round_trips"] = round_trips;
    const double floor = round_trips * raw + replay;
    state.counters[std::string(name) + "_floor_us"] = floor;
    if (floor > 0) state.counters[std::string(name) + "_p50_per_floor"] = p50 / floor;
  };
  report("pos1", pos1, r->pos1_round_trips);
  report("kds1", kds1, r->kds1_round_trips);
  state.counters["load"] = quenzo_bench::load_average();
  state.SetItemsProcessed(state.iterations());
}

// The lines holding each text in the node's log and its rotated copies
// (the hypervisor moves the log to warden.log.1 at 5 MiB and keeps a few).
std::vector<size_t> log_lines(DemoBenchNode* n, const std::vector<std::string>& texts) {
  std::vector<size_t> counts(texts.size(), 0);
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(n->store().node().scratch().path() + "/log", ec)) {
    if (e.path().filename().string().rfind("warden.log", 0) != 0) continue;
    const std::string log = quenzo_test::read_text(e.path().string());
    for (size_t i = 0; i < texts.size(); ++i)
      for (size_t at = log.find(texts[i]); at != std::string::npos; at = log.find(texts[i], at + 1)) ++counts[i];
  }
  return counts;
}

// What the load case counts in the log: the order events, the POS changes
// and the POS pool's busy reports and refusals.
const std::vector<std::string> kCounted = {
    "Event received: subject [ORDER_MODIFIED]", "Event received: subject [POS1] type [ORDER_MODIFIED]",
    "Event received: subject [POS2] type [ORDER_MODIFIED]", "***ATTENTION POSMSG***: POS", "Request rejected Task Count"};

// What the clients of one load case share, and the sampler of the POS
// changes received against the order events published.
struct LoadRun {
  DemoBenchNode* node = nullptr;
  std::vector<size_t> counted_before;
  std::atomic<size_t> answered{0};  // requests answered with code 0, each an ORDER_MODIFIED
  std::atomic<size_t> received{0};
  std::atomic<size_t> max_lag{0};
  std::atomic<bool> done{false};
  std::thread sampler;

  explicit LoadRun(DemoBenchNode* n) : node(n), counted_before(log_lines(n, kCounted)) {
    n->front().more();
    sampler = std::thread([this] {
      while (!done) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~LoadRun() {
    done = true;
    if (sampler.joinable()) sampler.join();
  }
  // Only the sampler thread and, once it is done, the first client read
  // the front end's record.
  void sample() {
    size_t got = received;
    for (const FrontEnd::Change& c : node->front().more())
      if ((c.subject == "POS1" || c.subject == "POS2") && c.type == "ORDER_MODIFIED") ++got;
    received = got;
    const size_t sent = answered;
    if (sent > got && sent - got > max_lag) max_lag = sent - got;
  }
};

std::unique_ptr<LoadRun> g_load;

// Each client a front end of POS 1 or 2 (alternately): a sale per
// iteration on its POS's current order; the sale that brings the order to
// kLinesPerOrder lines is followed by a void of it. Then (bounded) every
// change arrives; counters: the ORDER_MODIFIED events the sale controls
// published for POS 1 and 2 and the POS changes the POS controller
// published (the hypervisor's log), the changes the front end received,
// the largest lag sampled (answered requests whose change had not
// arrived), and the POS pool's busy reports and refusals (its log lines).
void BM_Clients(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_load.reset();
    if (DemoBenchNode* n = node(state)) {
      for (const int pos : {1, 2}) n->void_order(pos);
      settle(n);
      g_load = std::make_unique<LoadRun>(n);
    }
  }
  const int pos = 1 + state.thread_index() % 2;
  const std::string last = std::to_string(kLinesPerOrder);
  for (auto _ : state) {
    LoadRun* run = g_load.get();
    if (!run) {
      fail(state, "the node did not serve");
      break;
    }
    const Reply sold = run->node->sell(pos);
    if (sold.code != 0) {
      fail(state, "sale failed: " + sold.raw);
      break;
    }
    ++run->answered;
    if (sale_test::attribute(sold.body, "lineNumber") == last) {
      const Reply voided = run->node->void_order(pos);
      if (voided.code != 0) {
        fail(state, "void failed: " + voided.raw);
        break;
      }
      ++run->answered;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() != 0 || !g_load) return;
  LoadRun* run = g_load.get();
  // Since the case began: order events, POS changes, busy reports, refusals.
  const auto counted = [&] {
    std::vector<size_t> now = log_lines(run->node, kCounted);
    for (size_t i = 0; i < now.size(); ++i) now[i] -= std::min(now[i], run->counted_before[i]);
    return now;
  };
  // Whatever is still on its way arrives (bounded).
  quenzo_test::eventually(
      [&] {
        const std::vector<size_t> c = counted();
        return run->received >= c[1] + c[2] && run->received >= run->answered;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(100));
  run->done = true;
  if (run->sampler.joinable()) run->sampler.join();
  run->sample();
  const std::vector<size_t> c = counted();
  state.counters["answered"] = static_cast<double>(run->answered.load());
  state.counters["order_events"] = static_cast<double>(c[0]);
  state.counters["changes_published"] = static_cast<double>(c[1] + c[2]);
  state.counters["changes_received"] = static_cast<double>(run->received.load());
  state.counters["max_lag"] = static_cast<double>(run->max_lag.load());
  state.counters["pool_busy"] = static_cast<double>(c[3]);
  state.counters["pool_refused"] = static_cast<double>(c[4]);
  state.counters["load"] = quenzo_bench::load_average();
  g_load.reset();
}

}  // namespace

int main(int argc, char** argv) {
  setenv("LD_LIBRARY_PATH", quenzo_test::libraries_folder().c_str(), 1);
  apr_initialize();
  apr_pool_t* pool = nullptr;
  apr_pool_create(&pool, nullptr);
  sqlDBConnInitialize(pool);
  apr_dbd_init(pool);
  benchmark::Initialize(&argc, argv);
  const quenzo_bench::RunSettings run = quenzo_bench::run_settings();
  const auto limit = [&](benchmark::internal::Benchmark* b) { return quenzo_bench::timed_alone(b, run, 3.0); };
  for (int round = 1; round <= run.rounds; ++round) {
    const std::string suffix = "/round:" + std::to_string(round);
    limit(benchmark::RegisterBenchmark(("BM_Raw" + suffix).c_str(), BM_Raw));
    limit(benchmark::RegisterBenchmark(("BM_Replay" + suffix).c_str(), BM_Replay));
    // Each sale waits for its changes (some 100 ms): about 10 s of them.
    quenzo_bench::timed_alone(benchmark::RegisterBenchmark(("BM_SaleToFrontEnd" + suffix).c_str(), BM_SaleToFrontEnd),
                              run, 10.0);
  }
  // Sales per second with 8 clients: real time over all clients.
  for (int round = 1; round <= run.rounds; ++round) {
    auto* b = benchmark::RegisterBenchmark(("BM_Clients" + std::string("/round:") + std::to_string(round)).c_str(),
                                           BM_Clients);
    b->UseRealTime()->Unit(benchmark::kMillisecond)->Threads(8);
    if (run.iterations) b->Iterations(run.iterations);
    else b->MinTime(10.0);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_node.reset();
  return quenzo_bench::case_failed() ? 1 : 0;
}
