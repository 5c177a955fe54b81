// The back-office component on a real node: warden with the sample
// deployment's larder (its agents, the punch and users databases) and
// Bursar from the sample bundle.
// - TK_USERCTRL_AUTHENTICATE (user 1, right password) and TK_TIMEPUNCH_OPER
//   (a three-value punch) round trips: client -> Bursar -> stowage -> bus ->
//   larder -> scullery -> SQLite and back (the punch also publishes its
//   USER_PUNCH event through the hypervisor).
// - The same SQL on sqlite3 directly (the statements prepared per request,
//   as Bursar sends them as text; the digest left out).
// - A bare bus round trip to an echo service in this process.
// Each round trip is timed alone; p50 and p99 are counters in microseconds.
// Starts a node on 127.0.0.1:14000 and multicasts: run the program through
// tests/netns/run-in-netns.sh. Built with the tests (-DQUENZO_TESTS=ON).
#include <apr_general.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bus_clients.h"
#include "store_node.h"
#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/params.h"
#include "switchyard/tokens.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kAuthenticate = quenzo_test::params({"1", "1234"});
const std::string kPunch = quenzo_test::params({"20261217", "4", "1"});

// One node: the sample larder (under a name of this process) and Bursar.
class BenchNode {
 public:
  BenchNode() {
    const std::string workdir = node_.scratch().path() + "/node";
    std::filesystem::create_directories(workdir);
    std::error_code ec;
    std::filesystem::copy_file(quenzo_test::larder_zip_path(), workdir + "/larder.zip", ec);
    node_.set_workdir(workdir);
    node_.configure("store1");
    node_.add_bundle("larder", quenzo_test::renamed_bundle(quenzo_test::deployment_bundle("larder"),
                                                           "larderbench" + std::to_string(getpid())));
    node_.add_bundle("bursar", quenzo_test::deployment_bundle("bursar"));
    if (!node_.start()) return;
    ready_ = quenzo_test::eventually(
        [&] {
          port_ = locate("UserControl");
          return port_ > 0 && quenzo_test::ask("127.0.0.1", port_, TK_USERCTRL_AUTHENTICATE, kAuthenticate, FM_PARAM,
                                               5'000'000, "UserControl")
                                      .token == TK_SYS_ACK;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(200));
    if (!ready_) std::fprintf(stderr, "---- node output (tail) ----\n%s\n", node_.output_tail(4000).c_str());
  }
  ~BenchNode() {
    node_.command({"--stop"});
    node_.wait_exit(std::chrono::seconds(30));
    node_.kill_now();
  }

  bool ready() const { return ready_; }
  int port() const { return port_; }

 private:
  int locate(const std::string& service) const {
    const quenzo_test::Answer found = node_.ask(TK_WARDEN_FIND_SERVICE, service, FM_STRING, 5'000'000);
    const std::vector<std::string> where = quenzo_test::split_params(found.data);
    return found.token == TK_SYS_ACK && where.size() >= 2 ? std::atoi(where[1].c_str()) : 0;
  }

  quenzo_test::WardenNode node_;
  bool ready_ = false;
  int port_ = 0;
};

BenchNode* node() {
  static const bool setup = [] {
    setenv("LD_LIBRARY_PATH", quenzo_test::libraries_folder().c_str(), 1);
    apr_initialize();
    return true;
  }();
  (void)setup;
  static std::unique_ptr<BenchNode> node = std::make_unique<BenchNode>();
  return node->ready() ? node.get() : nullptr;
}

void BM_Authenticate(benchmark::State& state) {
  BenchNode* n = node();
  if (!n) return state.SkipWithError("the node did not become ready");
  quenzo_bench::bus_clients(state, n->port(), "UserControl", TK_USERCTRL_AUTHENTICATE, FM_PARAM, kAuthenticate,
                            TK_SYS_ACK);
}

void BM_Punch(benchmark::State& state) {
  BenchNode* n = node();
  if (!n) return state.SkipWithError("the node did not become ready");
  quenzo_bench::bus_clients(state, n->port(), "TimePunch", TK_TIMEPUNCH_OPER, FM_PARAM, kPunch, TK_SYS_ACK);
}

// The deployment's DDL and seed in a folder of this process, attached as
// Bursar's databases are; the statements of one request, prepared each time.
class Direct {
 public:
  Direct() : dir_(std::filesystem::temp_directory_path() / ("bursar_bench_" + std::to_string(getpid()))) {
    std::filesystem::create_directories(dir_);
    sqlite3_open((dir_ + "/main.db").c_str(), &db_);
    exec("ATTACH '" + dir_ + "/punch.db' AS punch; ATTACH '" + dir_ + "/users.db' AS users;");
    exec(schema("punch.ddl", "punch"));
    exec(schema("users.ddl", "users"));
    exec("INSERT INTO users." + read("users_init.sql").substr(read("users_init.sql").find("Users (")));
  }
  ~Direct() {
    sqlite3_close(db_);
    std::filesystem::remove_all(dir_);
  }
  // The rows of each statement in turn; false when one fails.
  bool run(const std::vector<std::string>& statements) {
    for (const std::string& sql : statements) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return false;
      int rc = SQLITE_ROW;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(stmt, 0));
      sqlite3_finalize(stmt);
      if (rc != SQLITE_DONE) return false;
    }
    return true;
  }

 private:
  static std::string read(const std::string& name) {
    std::ifstream in(std::string(DEPLOYMENT_DIR) + "/sql/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The DDL with its tables and indexes created in the attached schema.
  static std::string schema(const std::string& name, const std::string& schema) {
    std::string text = read(name);
    for (const std::string kind : {"CREATE TABLE ", "CREATE INDEX ", "INSERT INTO "})
      for (size_t at = text.find(kind); at != std::string::npos; at = text.find(kind, at + 1))
        text.insert(at + kind.size(), schema + ".");
    return text;
  }
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
      std::fprintf(stderr, "bench set-up: %s\n", error ? error : "?");
    sqlite3_free(error);
  }

  std::string dir_;
  sqlite3* db_ = nullptr;
};

void direct_loop(benchmark::State& state, const std::vector<std::string>& statements) {
  Direct direct;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto begin = Clock::now();
    if (!direct.run(statements)) {
      state.SkipWithError("a statement failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  quenzo_bench::latency_counters(state, micros);
}

void BM_SqliteAuthenticate(benchmark::State& state) {
  direct_loop(state, {"SELECT Status,Level,UserName,LongName,Password,strftime('%Y-%m-%dT%H:%M:%S',PasswordValidity,"
                      "'localtime') AS PasswordValidity FROM users.Users WHERE UserId =\"1\";"});
}

void BM_SqlitePunch(benchmark::State& state) {
  direct_loop(state,
              {"INSERT INTO punch.TimePunch(UserId,Period,ManagerId,ReasonCode,Type,BreakPenalty,DepartmentCode,TipAmt) "
               "VALUES(4,20261217,0,0,1,-1,'-1','0')",
               "SELECT Users.LongName,strftime('%Y-%m-%dT%H:%M:%S',MAX(TimePunch.Datetime),'localtime') AS DateTime "
               "FROM punch.TimePunch TimePunch LEFT JOIN users.Users Users   ON TimePunch.UserId=Users.UserId WHERE "
               "TimePunch.UserId=\"4\""});
}

// A bare bus round trip to an echo service in this process.
class Echo : public quenzo_test::FakeService {
 public:
  Echo() : FakeService("Echo") {
    otherwise([](const quenzo_test::Request& r) { return quenzo_test::Reply{TK_SYS_ACK, r.format, r.payload}; });
    start();
  }
  ~Echo() override { stop(); }
};

void BM_BusEcho(benchmark::State& state) {
  static Echo echo;
  quenzo_bench::bus_clients(state, echo.port(), "Echo", TK_USERCTRL_AUTHENTICATE, FM_PARAM, kAuthenticate, TK_SYS_ACK);
}

BENCHMARK(BM_BusEcho)->UseRealTime();
BENCHMARK(BM_SqliteAuthenticate);
BENCHMARK(BM_SqlitePunch);
BENCHMARK(BM_Authenticate)->UseRealTime();
BENCHMARK(BM_Punch)->UseRealTime();

}  // namespace
