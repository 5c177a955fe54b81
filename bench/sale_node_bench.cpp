// The sale control on a real store node (the sample deployment's larder,
// sale control and discount bundles), in one program:
//  - Sale: one DOSALE on an order in progress, front end -> tabulon ->
//    stowage -> larder -> conduit -> scullery -> SQLite -> reply, on POS 1
//    (sync mode 1) and POS 2 (sync mode 0), and on the embedded POS 9 in
//    process; against Replay, the SQL that one such sale runs, recorded
//    once on the node itself (its persistence processes carry the SQL
//    recorder, sql_recorder.cpp, which stops recording before anything is
//    measured) and run again through sqlite3 on the node's own files in
//    one transaction, on a connection made by the cupboard call that makes
//    the agent's (the decimal SQL functions registered on it), the
//    statements prepared once. The sales come back to back, and 300 ms
//    apart (the order event's picture of the sale before done).
//    Orders hold at most kLinesPerOrder lines on both sides: the order is
//    voided (untimed) and a new one made before it grows further. Each
//    sale is timed alone (manual time); p50 and p99 in microseconds.
//  - Total: ORDERTOTAL of an order of three lines, POS 1 with rebater over
//    the bus against POS 9 with the calculators in process (discounts and
//    taxes; POS 1 takes taxes only from a bus-side tax calculator, which
//    the node does not run).
//  - The embedded POS makes at most 255 orders in a minute (its order ids
//    hold the minute and one of 255 numbers): its cases pace their new
//    orders, waiting (untimed) for the next minute once this one's are
//    used up, and its total, an order per iteration, is held to
//    kEmbeddedTotals iterations.
//  - Sales per second with 1 and 8 clients over POS 1 and 2 (the clients
//    take the POS in turn and sell on its current order; the sale that
//    brings it to kLinesPerOrder lines is followed by a void of it),
//    with the ORDER_MODIFIED events a listener received against those
//    published, and the largest lag seen (events published not yet
//    received, sampled every 20 ms: the hypervisor's event queue holds
//    at most that many, so below 500 it was never full); the same with
//    chronicler on the node and off (stopped by the hypervisor), with the
//    audit rows it stored against the events published and its largest
//    lag.
// The cases of a comparison are registered in rounds (QUENZO_BENCH_ROUNDS,
// 2 by default), anchor and subject one after the other; every case
// reports the load average at its end. QUENZO_BENCH_SMOKE=1 makes every
// case three iterations in one round, and the program's exit status 1 when
// a case failed (the test build's smoke test). Starts nodes on
// 127.0.0.1:14000 and multicasts: run the program through
// tests/netns/run-in-netns.sh.
#include <apr_dbd.h>
#include <apr_general.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "almanac/almanac.h"
#include "bench_store_node.h"
#include "bus_clients.h"
#include "store_node_cases.h"
#include "cupboard/cupboard.h"
#include "sale_fixture.h"
#include "support/bus_request.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using sale_test::attribute;
using sale_test::Reply;
using quenzo_bench::fail;
using quenzo_bench::finish_latencies;
using quenzo_bench::load_average;
using quenzo_bench::monotonic_ns;
using quenzo_bench::read_recording;
using quenzo_bench::Recorded;
using quenzo_test::read_text;

constexpr int kLinesPerOrder = 10;
// Orders the embedded POS may make in one minute, less a few for orders
// the cases make by the way.
constexpr int kEmbeddedOrdersPerMinute = 250;
constexpr int kEmbeddedTotals = 400;

// Whether the statement's first word (after blanks and "--" comments) is
// the word.
bool starts_with_word(const std::string& sql, const char* word) {
  size_t i = 0;
  for (;;) {
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    if (sql.compare(i, 2, "--") != 0) break;
    i = sql.find('\n', i);
    if (i == std::string::npos) return false;
  }
  const size_t n = std::strlen(word);
  if (sql.size() - i < n) return false;
  for (size_t k = 0; k < n; ++k)
    if (std::toupper(static_cast<unsigned char>(sql[i + k])) != word[k]) return false;
  return i + n == sql.size() || !std::isalnum(static_cast<unsigned char>(sql[i + n]));
}

bool transaction_control(const std::string& sql) {
  for (const char* w : {"BEGIN", "COMMIT", "END", "ROLLBACK", "SAVEPOINT", "RELEASE"})
    if (starts_with_word(sql, w)) return true;
  return false;
}

// ---- the node ----

enum class Layout { Sale, Load };

// A listener bundle: the test component subscribed to ORDER_MODIFIED,
// recording what it takes.
std::string watcher_bundle(const std::string& record) {
  return quenzo_test::bundle_text("watcher", quenzo_test::program("test_component"),
                                  {"--name", "Watcher", "--subscribe", "ORDER_MODIFIED", "--exit-after", "3600",
                                   "--record", record});
}

std::string with_sync_mode_0(std::string text) {
  const std::string one = R"(<key name="syncmode"><string>1</string></key>)";
  const size_t at = text.find(one);
  if (at != std::string::npos) text.replace(at, one.size(), R"(<key name="syncmode"><string>0</string></key>)");
  return text;
}

class SaleBenchNode {
 public:
  explicit SaleBenchNode(Layout layout) : layout_(layout), store_(layout == Layout::Sale ? "salenode" : "loadnode") {
    error_ = quenzo_bench::StoreNode::refusal();
    if (!error_.empty()) return;
    const std::string scratch = store_.node().scratch().path();
    if (layout == Layout::Sale)
      record_dir_ = quenzo_bench::add_recording_larder(store_);
    else
      store_.add_bundle("larder",
                        quenzo_test::renamed_bundle(quenzo_test::deployment_bundle("larder"), store_.larder_name()));
    store_.add_deployment_bundle("tabulon1");
    if (layout == Layout::Sale) {
      store_.add_bundle("tabulon2", with_sync_mode_0(quenzo_test::deployment_bundle("tabulon2")));
      store_.add_deployment_bundle("tabulon9");
      store_.add_deployment_bundle("rebater");
    } else {
      store_.add_deployment_bundle("tabulon2");
      store_.add_bundle("chronicler", read_text(std::string(SAMPLE_STORE_DIR) + "/data/bundles/chronicler/loader.cfg"));
      watcher_file_ = scratch + "/watcher.rec";
      store_.add_bundle("watcher", watcher_bundle(watcher_file_));
    }
    if (!store_.start()) {
      error_ = "the node's persistence service did not become ready";
      return;
    }
    std::vector<std::string> services = {"ORDERMGR1", "ORDERMGR2"};
    if (layout == Layout::Sale) services.push_back("ORDERMGR9");
    for (const std::string& s : services) {
      const std::string pos = s.substr(8);
      if (!quenzo_test::eventually([&] { return order(s, TK_SLCTRL_OMGR_ORDERPICT, "posId=\"" + pos + "\"").arrived; },
                                   std::chrono::seconds(90), std::chrono::milliseconds(200))) {
        error_ = s + " did not answer";
        return;
      }
    }
    if (layout == Layout::Load &&
        !quenzo_test::eventually([&] { return read_text(watcher_file_).find("start") != std::string::npos; },
                                 std::chrono::seconds(30), std::chrono::milliseconds(100)))
      error_ = "the listener did not start";
  }

  const std::string& error() const { return error_; }
  Layout layout() const { return layout_; }
  quenzo_bench::StoreNode& store() { return store_; }
  const std::string& record_dir() const { return record_dir_; }
  const std::string& watcher_file() const { return watcher_file_; }
  std::string datadir() const { return store_.node().datadir(); }

  // One XML request to an order service (its location asked once).
  Reply order(const std::string& service, int32_t token, const std::string& attributes, int64_t timeout_usec = 60'000'000) {
    const int port = ports_.port_of(store_, service);
    if (port == 0) return {};
    return sale_test::parse_reply(quenzo_test::ask("127.0.0.1", port, token, "<Request " + attributes + "/>", FM_XML,
                                                   timeout_usec, service.c_str()));
  }

 private:
  Layout layout_;
  quenzo_bench::StoreNode store_;
  std::string error_;
  std::string record_dir_;
  std::string watcher_file_;
  quenzo_bench::ServicePorts ports_;
};

std::unique_ptr<SaleBenchNode> g_node;

// The node of the layout (the other one stopped first); null (the case
// skipped) when it does not serve.
SaleBenchNode* node_of(benchmark::State& state, Layout layout) {
  if (!g_node || g_node->layout() != layout) {
    g_node.reset();
    g_node = std::make_unique<SaleBenchNode>(layout);
  }
  if (!g_node->error().empty()) {
    fail(state, g_node->error().c_str());
    return nullptr;
  }
  return g_node.get();
}

std::string pos_of(const std::string& service) { return service.substr(8); }

// Called before every request that makes an order on the service: on the
// embedded POS, once this minute's orders are used up, waits for the next
// minute. One thread a case.
void pace_new_order(const std::string& service) {
  if (service != "ORDERMGR9") return;
  using std::chrono::system_clock;
  static int64_t minute = 0;
  static int made = 0;
  const auto minute_now = [] {
    return std::chrono::duration_cast<std::chrono::minutes>(system_clock::now().time_since_epoch()).count();
  };
  if (minute_now() != minute) {
    minute = minute_now();
    made = 0;
  }
  if (made >= kEmbeddedOrdersPerMinute) {
    std::this_thread::sleep_until(system_clock::time_point(std::chrono::minutes(minute + 1)) +
                                  std::chrono::milliseconds(100));
    minute = minute_now();
    made = 0;
  }
  ++made;
}

// A sale of a house burger on the POS's order; a void of it.
Reply sell(SaleBenchNode* n, const std::string& service) {
  return n->order(service, TK_SLCTRL_OMGR_DOSALE,
                  "posId=\"" + pos_of(service) + "\" itemId=\"1001\" qty=\"1\" priceList=\"1\"");
}
Reply void_order(SaleBenchNode* n, const std::string& service) {
  return n->order(service, TK_SLCTRL_OMGR_VOIDORDER, "posId=\"" + pos_of(service) + "\"");
}

// ---- a. the sale, and its SQL ----

// The SQL of one sale on POS 1, recorded once: the statements (without
// transaction control) from the request to the sale's commit, on the
// connection that ran them.
struct Recording {
  std::vector<std::string> sale;
  std::string order_id;
  int lines_before = 0;  // lines of the order before the recorded sale
  size_t after_commit = 0;  // statements of the sale's connection after its commit
  size_t connections = 0;  // connections with statements in the window
  std::string error;
};

Recording record_sale(SaleBenchNode* n) {
  Recording r;
  const Reply first = sell(n, "ORDERMGR1");
  if (first.code != 0) {
    r.error = "the first sale failed: " + first.raw;
    return r;
  }
  r.order_id = attribute(first.body, "orderId");
  r.lines_before = 1;
  // The first sale's ORDER_MODIFIED picture (built after its reply) is
  // done before the recorded one begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const int64_t begin = monotonic_ns();
  const Reply second = sell(n, "ORDERMGR1");
  const int64_t end = monotonic_ns();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::ofstream(n->record_dir() + "/stop") << "stop\n";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (second.code != 0) {
    r.error = "the recorded sale failed: " + second.raw;
    return r;
  }
  const std::vector<Recorded> all = read_recording(n->record_dir());
  std::map<std::string, size_t> per_connection;
  for (const Recorded& s : all)
    if (s.at >= begin && s.at <= end && !transaction_control(s.sql)) ++per_connection[s.connection];
  r.connections = per_connection.size();
  if (per_connection.empty()) {
    r.error = "no statement was recorded for the sale";
    return r;
  }
  const std::string connection =
      std::max_element(per_connection.begin(), per_connection.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; })
          ->first;
  // The sale ends with its commit; what the connection runs after it is
  // the order picture of the ORDER_MODIFIED event, built after the reply.
  bool committed = false;
  for (const Recorded& s : all) {
    if (s.connection != connection || s.at < begin) continue;
    if (transaction_control(s.sql)) {
      committed = committed || (!r.sale.empty() && (starts_with_word(s.sql, "COMMIT") || starts_with_word(s.sql, "END")));
      continue;
    }
    if (!committed && s.at <= end)
      r.sale.push_back(s.sql);
    else
      ++r.after_commit;
  }
  if (!committed) r.error = "the recorded sale has no commit";
  const std::string listing = n->store().node().scratch().path() + "/recorded_sale.sql";
  std::ofstream out(listing);
  out << "-- the sale (" << r.sale.size() << " statements)\n";
  for (const std::string& s : r.sale) out << s << ";\n";
  if (const char* folder = std::getenv("QUENZO_NODE_LOG_DIR"))
    quenzo_test::write_file_under(folder, "recorded_sale.sql", read_text(listing));
  std::fprintf(stderr, "recorded sale: %zu statements on one connection (%zu connections in the window), %zu after its commit\n",
               r.sale.size(), r.connections, r.after_commit);
  return r;
}

Recording* recording(benchmark::State& state, SaleBenchNode* n) {
  static std::unique_ptr<Recording> r;
  if (!r) {
    r = std::make_unique<Recording>(record_sale(n));
    // The recorded order stays on POS 1 for the replay; the service sales
    // of POS 1 begin with a void of it.
  }
  if (!r->error.empty()) {
    fail(state, r->error.c_str());
    return nullptr;
  }
  return r.get();
}

// The recorded sale in one transaction, on a connection of this process to
// the node's files (POS 1's instance).
class Replay {
 public:
  Replay(SaleBenchNode* n, const Recording& r)
      : order_id_(r.order_id), lines_before_(r.lines_before), sql_(n->store(), r.sale) {}
  const std::string& error() const { return sql_.error(); }

  // The sale's statements in one transaction; false when one fails.
  bool run() {
    if (!sql_.exec("BEGIN")) return false;
    if (!sql_.steps()) {
      sql_.exec("ROLLBACK");
      return false;
    }
    return sql_.exec("COMMIT");
  }
  // The order back to what it was before the recorded sale: in progress
  // (the sales on POS 1 in between void it) with its first lines.
  bool reset() {
    const std::string keep = std::to_string(lines_before_);
    return sql_.exec("DELETE FROM orderdb.CurrentOrderItem WHERE OrderId = " + order_id_ + " AND LineNumber > " +
                     keep) &&
           sql_.exec("UPDATE orderdb.Orders SET StateId = 1, VoidedAt = NULL, LineCounter = " + keep +
                     ", LastModifiedLine = " + keep + " WHERE OrderId = " + order_id_);
  }

 private:
  std::string order_id_;
  int lines_before_;
  quenzo_bench::SqlReplay sql_;
};

void BM_Replay(benchmark::State& state) {
  SaleBenchNode* n = node_of(state, Layout::Sale);
  if (!n) return;
  Recording* r = recording(state, n);
  if (!r) return;
  Replay replay(n, *r);
  if (!replay.error().empty()) return fail(state, replay.error().c_str());
  std::vector<double> micros;
  if (!replay.reset()) return fail(state, replay.error().c_str());
  int lines = r->lines_before;
  for (auto _ : state) {
    if (lines == kLinesPerOrder) {
      if (!replay.reset()) return fail(state, replay.error().c_str());
      lines = r->lines_before;
    }
    const auto begin = Clock::now();
    const bool ok = replay.run();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (!ok) return fail(state, replay.error().c_str());
    ++lines;
    micros.push_back(seconds * 1e6);
    state.SetIterationTime(seconds);
  }
  replay.reset();
  state.counters["statements"] = static_cast<double>(r->sale.size());
  finish_latencies(state, micros);
}

// Sales on the POS of the service, each timed alone; the order is voided
// (untimed) every kLinesPerOrder sales and the next sale makes a new one
// (untimed too). Back to back, a sale waits for the order event of the one
// before (the sale control builds its picture after the reply, before the
// next request); with `pause` the sales come that far apart (untimed).
void BM_Sale(benchmark::State& state, const std::string& service, std::chrono::milliseconds pause) {
  SaleBenchNode* n = node_of(state, Layout::Sale);
  if (!n) return;
  if (!recording(state, n)) return;
  std::vector<double> micros;
  void_order(n, service);
  int lines = 0;
  for (auto _ : state) {
    if (lines == kLinesPerOrder) {
      void_order(n, service);
      lines = 0;
    }
    if (lines == 0) {
      pace_new_order(service);
      const Reply made = n->order(service, TK_SLCTRL_OMGR_CREATEORDER, "posId=\"" + pos_of(service) + "\" priceList=\"1\"");
      if (made.code != 0) return fail(state, ("create failed: " + made.raw).c_str());
    }
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    const auto begin = Clock::now();
    const Reply sold = sell(n, service);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (sold.code != 0) return fail(state, ("sale failed: " + sold.raw).c_str());
    ++lines;
    micros.push_back(seconds * 1e6);
    state.SetIterationTime(seconds);
  }
  void_order(n, service);
  finish_latencies(state, micros);
}

// ---- b. the total ----

// The total of an order of three lines (burger, fries, lemon soda), each
// timed alone; the order is voided and sold again untimed in between.
void BM_Total(benchmark::State& state, const std::string& service) {
  SaleBenchNode* n = node_of(state, Layout::Sale);
  if (!n) return;
  if (!recording(state, n)) return;
  const std::string pos = "posId=\"" + pos_of(service) + "\"";
  std::vector<double> micros;
  void_order(n, service);
  for (auto _ : state) {
    pace_new_order(service);  // the first sale makes the order
    for (const char* item : {"1001", "1101", "5001"}) {
      const Reply sold = n->order(service, TK_SLCTRL_OMGR_DOSALE, pos + " itemId=\"" + item + "\" qty=\"1\" priceList=\"1\"");
      if (sold.code != 0) return fail(state, ("sale failed: " + sold.raw).c_str());
    }
    const auto begin = Clock::now();
    const Reply total = n->order(service, TK_SLCTRL_OMGR_ORDERTOTAL, pos);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (total.code != 0) return fail(state, ("total failed: " + total.raw).c_str());
    micros.push_back(seconds * 1e6);
    state.SetIterationTime(seconds);
    void_order(n, service);
  }
  finish_latencies(state, micros);
}

// ---- c, d. sales per second ----

// ORDER_MODIFIED events in a listener's record, read on from where the last
// look ended.
class EventCount {
 public:
  explicit EventCount(std::string file) : file_(std::move(file)) {}
  size_t now() {
    std::ifstream in(file_);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written: read again next time
      offset_ += line.size() + 1;
      if (line.rfind("TK_EVT_EVENT", 0) == 0 && line.find("ORDER_MODIFIED") != std::string::npos) ++count_;
    }
    return count_;
  }

 private:
  std::string file_;
  size_t offset_ = 0;
  size_t count_ = 0;
};

// The audit rows of order events in the node's audit files.
size_t audit_rows(const std::string& datadir) {
  size_t total = 0;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(datadir + "/audit_data", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("quenzo_audit_", 0) != 0 || e.path().extension() != ".log") continue;
    const std::vector<std::string> rows =
        sale_test::file_rows(e.path().string(), "SELECT COUNT(*) FROM AuditLog WHERE OrderId IS NOT NULL");
    if (!rows.empty()) total += std::strtoull(rows[0].c_str(), nullptr, 10);
  }
  return total;
}

// One case of the sales rate: what its clients share, and the sampler of
// the events received and stored against those published.
struct LoadRun {
  SaleBenchNode* node = nullptr;
  bool chronicler = false;
  std::atomic<size_t> published{0};  // ORDER_MODIFIED events of answered requests
  std::atomic<bool> done{false};
  EventCount received;
  size_t received_before = 0;
  size_t stored_before = 0;
  size_t max_lag = 0;
  size_t max_audit_lag = 0;
  std::thread sampler;

  LoadRun(SaleBenchNode* n, bool with_chronicler) : node(n), chronicler(with_chronicler), received(n->watcher_file()) {
    received_before = received.now();
    stored_before = chronicler ? audit_rows(n->datadir()) : 0;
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
  size_t events() { return received.now() - received_before; }
  size_t stored() { return audit_rows(node->datadir()) - stored_before; }
  void sample() {
    const size_t sent = published;
    const size_t got = events();
    max_lag = std::max(max_lag, sent > got ? sent - got : 0);
    if (chronicler) {
      const size_t kept = stored();
      max_audit_lag = std::max(max_audit_lag, sent > kept ? sent - kept : 0);
    }
  }
};

std::unique_ptr<LoadRun> g_load;

// Each thread a front end of POS 1 or 2 (alternately): a sale per
// iteration; the sale that brings the POS's order to kLinesPerOrder lines
// is followed by a void of it (in the iteration). A sale without an order
// makes one (an event of its own).
void BM_Sales(benchmark::State& state, bool chronicler) {
  if (state.thread_index() == 0) {
    g_load.reset();
    if (SaleBenchNode* n = node_of(state, Layout::Load)) {
      const quenzo_test::ChildResult switched = n->store().node().command({chronicler ? "--compstart" : "--compstop", "chronicler"});
      (void)switched;
      // The switch settles (chronicler running, or gone) before the sales.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      g_load = std::make_unique<LoadRun>(n, chronicler);
    }
  }
  const std::string service = state.thread_index() % 2 == 0 ? "ORDERMGR1" : "ORDERMGR2";
  for (auto _ : state) {
    LoadRun* run = g_load.get();
    if (!run) {
      fail(state, "the node did not serve");
      break;
    }
    const Reply sold = sell(run->node, service);
    if (sold.code != 0) {
      fail(state, ("sale failed: " + sold.raw).c_str());
      break;
    }
    const std::string line = attribute(sold.body, "lineNumber");
    ++run->published;
    if (line == std::to_string(kLinesPerOrder)) {
      const Reply voided = void_order(run->node, service);
      if (voided.code != 0) {
        fail(state, ("void failed: " + voided.raw).c_str());
        break;
      }
      ++run->published;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() != 0 || !g_load) return;
  LoadRun* run = g_load.get();
  const size_t published = run->published;
  // Whatever is still on its way arrives (bounded).
  quenzo_test::eventually([&] { return run->events() >= published && (!chronicler || run->stored() >= published); },
                          std::chrono::seconds(60), std::chrono::milliseconds(100));
  run->sample();
  state.counters["published"] = static_cast<double>(published);
  state.counters["received"] = static_cast<double>(run->events());
  state.counters["max_lag"] = static_cast<double>(run->max_lag);
  if (chronicler) {
    state.counters["stored"] = static_cast<double>(run->stored());
    state.counters["max_audit_lag"] = static_cast<double>(run->max_audit_lag);
  }
  state.counters["load"] = load_average();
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
  const int rounds = run.rounds;
  const int iterations = run.iterations;
  // Each timed alone, for about 5 s of timed work (a few hundred sales).
  const auto limit = [&](benchmark::internal::Benchmark* b) { return quenzo_bench::timed_alone(b, run, 5.0); };
  for (int round = 1; round <= rounds; ++round) {
    const std::string suffix = "/round:" + std::to_string(round);
    limit(benchmark::RegisterBenchmark(("BM_Replay" + suffix).c_str(), BM_Replay));
    const std::chrono::milliseconds none{0};
    const std::chrono::milliseconds apart{300};
    limit(benchmark::RegisterBenchmark(("BM_Sale/POS1_sync1" + suffix).c_str(), BM_Sale, std::string("ORDERMGR1"), none));
    limit(benchmark::RegisterBenchmark(("BM_Sale/POS1_sync1_apart" + suffix).c_str(), BM_Sale, std::string("ORDERMGR1"), apart));
    limit(benchmark::RegisterBenchmark(("BM_Sale/POS2_sync0" + suffix).c_str(), BM_Sale, std::string("ORDERMGR2"), none));
    limit(benchmark::RegisterBenchmark(("BM_Sale/POS9_embedded" + suffix).c_str(), BM_Sale, std::string("ORDERMGR9"), none));
    limit(benchmark::RegisterBenchmark(("BM_Sale/POS9_embedded_apart" + suffix).c_str(), BM_Sale, std::string("ORDERMGR9"), apart));
  }
  for (int round = 1; round <= rounds; ++round) {
    const std::string suffix = "/round:" + std::to_string(round);
    benchmark::RegisterBenchmark(("BM_Total/POS9_in_process" + suffix).c_str(), BM_Total, std::string("ORDERMGR9"))
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(iterations ? iterations : kEmbeddedTotals);
    limit(benchmark::RegisterBenchmark(("BM_Total/POS1_rebater_bus" + suffix).c_str(), BM_Total, std::string("ORDERMGR1")));
  }
  // Sales per second: real time over all clients, fixed time per case.
  const auto rate = [&](benchmark::internal::Benchmark* b) {
    b->UseRealTime()->Unit(benchmark::kMillisecond);
    if (iterations) b->Iterations(iterations);
    else b->MinTime(10.0);
    return b;
  };
  for (int round = 1; round <= rounds; ++round) {
    const std::string suffix = "/round:" + std::to_string(round);
    rate(benchmark::RegisterBenchmark(("BM_Sales/no_chronicler" + suffix).c_str(), BM_Sales, false))->Threads(1)->Threads(8);
    rate(benchmark::RegisterBenchmark(("BM_Sales/chronicler" + suffix).c_str(), BM_Sales, true))->Threads(8);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_node.reset();
  return quenzo_bench::case_failed() ? 1 : 0;
}
