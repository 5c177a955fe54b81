// The persistence agent's round trip: a request buffer put on the agent's
// request queue until its answer buffer is taken from the response queue,
// through the persistence component's stand-in and the real `scullery`
// program, for "SELECT 1" and for a two-statement procedure (insert, then
// select by key); against the same SQL through sqlite3 directly, in one run.
// Run with 1 and 8 client threads; the ratio agent / sqlite3 of each pair is
// what the closing note quotes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <string>

#include "agent_stand_in.h"

namespace {

using persistence_test::AgentSetup;
using persistence_test::AgentStandIn;
using persistence_test::RequestDocument;

constexpr const char* kProcedures = R"(<Procedures>
  <Procedure name="add_item">INSERT INTO items(id, name) VALUES(:id, :name); SELECT id, name FROM items WHERE id = :id</Procedure>
</Procedures>)";

std::atomic<long> next_id{1};

// One agent for the whole run; it is stopped, and its queues and folder
// removed, when the program ends.
AgentStandIn& agent() {
  static const std::unique_ptr<AgentStandIn> stand_in = [] {
    AgentSetup setup;
    setup.databases = {{"sales", "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);", false}};
    setup.procedures = kProcedures;
    setup.nothrds = 8;
    setup.minconn = 8;
    return std::make_unique<AgentStandIn>(setup);
  }();
  return *stand_in;
}

void AgentSelect1(benchmark::State& state) {
  AgentStandIn& a = agent();
  const std::string doc = RequestDocument().stmt("SELECT 1");
  for (auto _ : state) {
    if (a.request("TK_PERSIST_QUERYEXEC", doc).find("<C>1</C>") == std::string::npos) {
      state.SkipWithError("no answer");
      break;
    }
  }
}

void AgentProcedure(benchmark::State& state) {
  AgentStandIn& a = agent();
  for (auto _ : state) {
    const std::string id = std::to_string(next_id++);
    const std::string answer =
        a.request("TK_PERSIST_PROCEXEC", RequestDocument().procname("add_item").param("id", id).param("name", "n" + id));
    if (answer.find("<C>n" + id + "</C>") == std::string::npos) {
      state.SkipWithError(answer.c_str());
      break;
    }
  }
}

// One sqlite3 connection per client thread on the agent's database file.
sqlite3* open_direct() {
  sqlite3* db = nullptr;
  sqlite3_open(agent().database_file("sales").c_str(), &db);
  sqlite3_busy_timeout(db, 10000);
  sqlite3_exec(db, "PRAGMA journal_mode=wal;", nullptr, nullptr, nullptr);
  return db;
}

void SqliteSelect1(benchmark::State& state) {
  sqlite3* db = open_direct();
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT 1", -1, &stmt, nullptr);
    if (sqlite3_step(stmt) != SQLITE_ROW) state.SkipWithError("no row");
    benchmark::DoNotOptimize(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
}

void SqliteProcedure(benchmark::State& state) {
  sqlite3* db = open_direct();
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO items(id, name) VALUES(:id, :name)", -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "SELECT id, name FROM items WHERE id = :id", -1, &select, nullptr);
  for (auto _ : state) {
    const long id = next_id++;
    std::string name = std::to_string(id);
    name.insert(name.begin(), 'n');
    sqlite3_bind_int64(insert, 1, id);
    sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_reset(insert);
    sqlite3_bind_int64(select, 1, id);
    if (sqlite3_step(select) != SQLITE_ROW) state.SkipWithError("no row");
    benchmark::DoNotOptimize(sqlite3_column_text(select, 1));
    sqlite3_reset(select);
  }
  sqlite3_finalize(insert);
  sqlite3_finalize(select);
  sqlite3_close(db);
}

BENCHMARK(AgentSelect1)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(SqliteSelect1)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(AgentProcedure)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(SqliteProcedure)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
