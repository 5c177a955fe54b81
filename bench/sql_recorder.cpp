/*
 * The SQL recorder of the sale benchmark, a library preloaded
 * (LD_PRELOAD) into the persistence component and its agents. With
 * QUENZO_SQL_RECORD naming a folder, every SQLite connection the process
 * opens reports each statement it starts into <folder>/<pid>.sql, its bound
 * values written in (trigger sub-statements left out: they run again with
 * their statement). A record is one header line
 * "<CLOCK_MONOTONIC ns> <connection> <length>" followed by the statement's
 * text of that many bytes and a newline. Recording ends for good once the
 * file <folder>/stop exists (looked for at most every 50 ms), so that the
 * processes run unrecorded afterwards; without QUENZO_SQL_RECORD the
 * library does nothing.
 */
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex g_lock;
FILE* g_out = nullptr;
std::string g_stop_file;
std::atomic<bool> g_stopped{false};
std::atomic<int64_t> g_next_look{0};

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool stopped() {
  if (g_stopped.load(std::memory_order_relaxed)) return true;
  const int64_t now = now_ns();
  if (now < g_next_look.load(std::memory_order_relaxed)) return false;
  g_next_look.store(now + 50'000'000, std::memory_order_relaxed);
  if (access(g_stop_file.c_str(), F_OK) != 0) return false;
  g_stopped = true;
  return true;
}

int on_statement(unsigned type, void* connection, void* statement, void* text) {
  if (type != SQLITE_TRACE_STMT || stopped()) return 0;
  // A trigger's sub-statement comes as a comment naming the trigger, not
  // as the statement's own text.
  const char* sql = static_cast<const char*>(text);
  const char* own = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
  if (!sql || !own || std::strcmp(sql, own) != 0) return 0;
  char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
  const std::string line = expanded ? expanded : sql;
  sqlite3_free(expanded);
  const int64_t at = now_ns();
  std::lock_guard<std::mutex> guard(g_lock);
  std::fprintf(g_out, "%lld %p %zu\n%s\n", static_cast<long long>(at), connection, line.size(), line.c_str());
  std::fflush(g_out);
  return 0;
}

int on_open(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, on_statement, db);
  return SQLITE_OK;
}

__attribute__((constructor)) void start_recording() {
  const char* folder = std::getenv("QUENZO_SQL_RECORD");
  if (!folder || !*folder) return;
  g_stop_file = std::string(folder) + "/stop";
  const std::string file = std::string(folder) + "/" + std::to_string(getpid()) + ".sql";
  g_out = std::fopen(file.c_str(), "a");
  if (!g_out) return;
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(on_open));
}

}  // namespace
