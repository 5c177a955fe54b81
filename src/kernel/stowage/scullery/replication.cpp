/*
 * The commit callback of the capture extension: a committed transaction
 * that touched a replicated database goes to the replication queue as
 * <Replicate instance="N">Transaction document</Replicate> (no NUL). It
 * runs on the worker thread that committed, and only reads shared data.
 */
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "agent.h"
#include "kitbag/cxx/c_entry.h"
#include "kitbag/sys_log.h"

namespace scullery {
namespace {

bool is_pooled(AgentConnectionPool* pool, sqlite3* db) {
  std::lock_guard<std::mutex> guard(pool->connectionsLock);
  for (const std::shared_ptr<PooledConnection>& c : pool->connections) {
    if (c->conn->sqlite == db) return true;
  }
  return false;
}

const DBDef* find_database(const AgentConnectionPool* pool, std::string_view alias) {
  for (const DBDef* d = pool->databases; d; d = reinterpret_cast<const DBDef*>(d->link.next)) {
    if (d->dbname && alias == d->dbname) return d;
  }
  return nullptr;
}

// Whether any of the names (split at "|", "-", "," and ";") is a replicated
// database; names that are not configured are logged.
bool touches_replicated(const AgentConnectionPool* pool, std::string_view names) {
  bool replicated = false;
  while (!names.empty()) {
    const size_t end = names.find_first_of("|-,;");
    const std::string_view name = names.substr(0, end);
    if (!name.empty()) {
      const DBDef* def = find_database(pool, name);
      if (!def) {
        const std::string text(name);
        sys_log_warn("Database [%s] is undefined", text.c_str());
      } else if (def->replication) {
        replicated = true;
      }
    }
    if (end == std::string_view::npos) break;
    names.remove_prefix(end + 1);
  }
  return replicated;
}

// Queues the transaction when it touched a replicated database.
void replicate(sqlite3* db, const char* databases, const char* xml, AgentShared* shared) {
  if (!shared || !shared->pool || !shared->pool->databases || !shared->replicationQueue) return;
  AgentConnectionPool* pool = shared->pool;
  if (!is_pooled(pool, db)) {
    sys_log_warn("The database connection was not found in the connection pool");
    return;
  }
  if (!databases || !touches_replicated(pool, databases)) return;
  std::string message;
  try {
    message = "<Replicate instance=\"" + std::to_string(pool->instance) + "\">";
    message += xml ? xml : "";
    message += "</Replicate>";
  } catch (const std::bad_alloc&) {
    sys_log_warn("Replication XML data allocation failure");
    return;
  }
  const int status = message.size() > CONDUIT_MAX_MESSAGE
                         ? CONDUIT_ERR_TOOLONG
                         : conduit_put(shared->replicationQueue, message.data(), static_cast<int>(message.size()));
  if (status != 0) {
    const char* text = conduit_error_message(shared->replicationQueue);
    sys_log_error("Failed to replicate a transaction due to the folliwng error (%d): %s", status,
                  text ? text : "");
  }
}

}  // namespace

void replication_callback(sqlite3* db, uint64_t, const char* databases, const char* xml, void* usrptr) {
  kitbag::c_entry_void([&] { replicate(db, databases, xml, static_cast<AgentShared*>(usrptr)); });
}

}  // namespace scullery
