/*
 * The replica mode: a larder that serves no SQL. It finds the outside
 * service "Replicator", asks it for the replicated databases, installs
 * their checkpoints over its own files (keeping a ".bkp" copy until the
 * new file is in place), opens one system connection per instance and then
 * pulls the master's transactions one by one, applying each in one
 * transaction together with the commit id it stores in main.LastReplica.
 * A restarted replica resumes from that id.
 *
 * Threads: the main thread runs everything above; replica_thread is the
 * only bus reader (the stop, the REPLICATION wake-up, the sequencer values
 * the master publishes, two questions about the replica's files) and works
 * on a connection of its own to the main database, with pools of its own
 * (the process pool and its sub-pools are the main thread's).
 *
 * Texts from outside never choose a file by themselves: instance texts
 * must be base-10 numbers naming an instance the replica has, and are
 * written back as numbers; commit ids must be unsigned 64-bit numbers and
 * are bound as such, never turned into SQL text.
 */
#include <apr_file_io.h>
#include <apr_strings.h>
#include <sqlite3.h>
#include <strings.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cupboard/cupboard.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/list.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_util.h"
#include "larder.h"
#include "switchyard/context.h"
#include "switchyard/cxx/handles.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace larder {
namespace {

constexpr const char* kReplicator = "Replicator";
constexpr const char* kOwnService = "Replica";
constexpr const char* kWakeSubject = "REPLICATION";
constexpr const char* kSequencerSubject = "REPLICATE_SEQUENCER";
constexpr int64_t kListTimeout = 5'000'000;
constexpr int64_t kCheckpointTimeout = 10'000'000;
constexpr int64_t kAcquireTimeout = 2'000'000;
constexpr int64_t kStopTimeout = 5'000'000;
constexpr int kLocatePause = 30;
constexpr int kListPause = 5;
constexpr int kPullWaits = 5;
constexpr int kCheckpointTries = 5;
constexpr int kBusyMs = 5000;
// The last commit id's field holds at most this many characters.
constexpr size_t kCommitIdText = 63;
constexpr int kStopped = 20014;  // APR_EGENERAL
constexpr int kTimeout = 4;
constexpr int kConnectFailure = 2005;
constexpr const char* kLastReplicaTable =
    "CREATE TABLE IF NOT EXISTS main.LastReplica(Id INTEGER);"
    "INSERT INTO main.LastReplica(Id) SELECT -1 WHERE NOT EXISTS (SELECT 1 FROM main.LastReplica LIMIT 1);";

namespace fs = std::filesystem;

bool stopping(const LarderContext* ctx) { return ctx->stopping.load() != 0; }

// Waits up to `seconds` in one-second steps; ends early at the stop, and
// with `woken` also at a wake-up. False once the replica stops.
bool pause(LarderContext* ctx, int seconds, bool woken) {
  std::unique_lock<std::mutex> guard(ctx->replicaLock);
  for (int i = 0; i < seconds && !stopping(ctx); ++i) {
    if (woken && ctx->replicaWoken) break;
    ctx->replicaWake.wait_for(guard, std::chrono::seconds(1));
  }
  return !stopping(ctx);
}

void wake(LarderContext* ctx) {
  {
    std::lock_guard<std::mutex> guard(ctx->replicaLock);
    ctx->replicaWoken = true;
  }
  ctx->replicaWake.notify_all();
}

// A request to Replicator with FM_PARAM texts (no data when `data` is
// empty); the reply or NULL with *status.
switchyard::MessagePtr ask_replicator(LarderContext* ctx, int32_t token, const std::string& data, int64_t timeout,
                                      int* status) {
  *status = 0;
  return switchyard::MessagePtr(MB_EasySendMessage(ctx->bus, kReplicator, static_cast<int32_t>(data.size()), token,
                                                   FM_PARAM, data.empty() ? nullptr : data.data(), timeout, status,
                                                   __FILE__, __LINE__));
}

std::vector<std::string> reply_texts(const MB_Message* reply) {
  return reply ? texts_of(reply, static_cast<size_t>(-1)) : std::vector<std::string>();
}

DBDef* database_named(const LarderContext* ctx, const std::string& alias) {
  for (DBDef* d : kitbag::ll_items<DBDef>(ctx->databases))
    if (d->dbname && strcasecmp(d->dbname, alias.c_str()) == 0) return d;
  return nullptr;
}

bool non_empty_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec;
}

// ---- the last commit id ----

struct IdRead {
  int rc = 0;
  int rows = 0;
  uint64_t value = 0;
};

IdRead read_number(apr_pool_t* pool, SqlDBConn* conn, const char* sql) {
  IdRead r;
  r.rc = sqlDBExecStmt(pool, conn, sql, &r.rows, lastReplicaCommitId, &r.value);
  return r;
}

// The commit id stored by an earlier life of the replica, or "".
std::string stored_commit_id(LarderContext* ctx) {
  const char* file = ctx->mainDbFile.c_str();
  std::error_code ec;
  if (!fs::exists(ctx->mainDbFile, ec)) {
    sys_log_info("Unable to find the main database %s. Considering that this is a new replica instance.", file);
    return {};
  }
  if (!non_empty_file(ctx->mainDbFile)) {
    sys_log_info("Unable to find the LastReplica table in the main database file [%s] (rc=%d | nrows=%d | "
                 "ilstCommitId=%lu). Considering that this is a new replica instance.",
                 file, 0, 0, 0UL);
    return {};
  }
  kitbag::PoolPtr pool = kitbag::make_subpool(ctx->pool);
  SqlDBConn conn{};
  if (!pool) return {};
  if (const int rc = sqlDBConnOpen(pool.get(), &conn, file, 0); rc != 0 || !conn.handle) {
    sys_log_error("Failed to connect to main database %s (%d)", file, rc);
    return {};
  }
  std::string id;
  const IdRead tables = read_number(
      pool.get(), &conn, "SELECT COUNT(1) FROM sqlite_master WHERE type='table' AND name='LastReplica'");
  if (tables.rc != 0 || tables.value == 0) {
    sys_log_info("Unable to find the LastReplica table in the main database file [%s] (rc=%d | nrows=%d | "
                 "ilstCommitId=%lu). Considering that this is a new replica instance.",
                 file, tables.rc, tables.rows, static_cast<unsigned long>(tables.value));
  } else {
    const IdRead last = read_number(pool.get(), &conn, "SELECT MAX(Id) FROM main.LastReplica");
    if (last.rc != 0 || last.value == 0) {
      sys_log_info("Unable to determine the lastCommitId on the LastReplica in the [%s] database (rc=%d | nrows=%d "
                   "| ilstCommitId=%lu). Considering that this is a new replica instance.",
                   file, last.rc, last.rows, static_cast<unsigned long>(last.value));
    } else {
      id = std::to_string(last.value);
    }
  }
  sqlDBConnClose(&conn);
  return id;
}

// ---- locating Replicator and the list of databases ----

bool locate_replicator(LarderContext* ctx) {
  for (int attempt = 1; !stopping(ctx); ++attempt) {
    int status = 0;
    const switchyard::ServicePtr found(
        MB_LocateService(ctx->bus->context, ctx->bus->hypervisor, kReplicator, 1, &status, __FILE__, __LINE__));
    if (found) {
      sys_log_info("[%s] default replicator service found at %s:%d ...", kReplicaTag, found->address,
                   static_cast<int>(found->port));
      return true;
    }
    sys_log_warn("[%s] waiting for [%s] retry count [%d] ...", kReplicaTag, kReplicator, attempt);
    if (!pause(ctx, kLocatePause, false)) break;
  }
  return false;
}

struct DatabaseList {
  bool ended = false;  // the replica ends (the send failed, or the stop)
  bool install = true;
  std::vector<std::string> entries;
};

DatabaseList list_databases(LarderContext* ctx, const std::string& lastId) {
  DatabaseList list;
  for (int attempt = 1;; ++attempt) {
    if (stopping(ctx)) {
      list.ended = true;
      return list;
    }
    int status = 0;
    switchyard::MessagePtr reply = ask_replicator(ctx, TK_REPLICA_LISTDBS, lastId, kListTimeout, &status);
    if (!reply && (status == kTimeout || status == kConnectFailure)) {
      sys_log_warn("Failed to connect to the replicator service... Trying again [%d] [status:%d] ...", attempt,
                   status);
      pause(ctx, kListPause, false);
      continue;
    }
    if (!reply || (reply->token != TK_SYS_ACK && reply->token != TK_REPLICA_LISTDBS)) {
      sys_log_fatal("Failed to get the list of databases from the [%s] service (status:%d) (token:%s).", kReplicator,
                    status, reply ? MB_GetTokenName(reply->token) : "UNDEFINED");
      list.ended = reply == nullptr;
      return list;
    }
    std::vector<std::string> texts =
        reply->token == TK_SYS_ACK ? reply_texts(reply.get()) : std::vector<std::string>();
    reply.reset();
    if (texts.empty()) {
      sys_log_warn("[%s] Waiting for the list of available database to be replicated", kReplicaTag);
      pause(ctx, kListPause, false);
      continue;
    }
    if (!lastId.empty()) {
      list.install = !texts[0].empty() && texts[0][0] == '1';
      texts.erase(texts.begin());
    }
    list.entries = std::move(texts);
    return list;
  }
}

// ---- checkpoints ----

// Renames a database file and its journal files (a hot journal belongs to
// the file it was written for) from one name to another. 0 or the errno
// of the database file's rename.
int move_database(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return errno;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::error_code ec;
    if (fs::exists(from + suffix, ec)) fs::rename(from + suffix, to + suffix, ec);
  }
  return 0;
}

void remove_database(const std::string& file) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(file + suffix, ec);
}

// Fetches and installs the checkpoint of one instance: 0, or kStopped
// after its FATAL line.
int install_checkpoint(LarderContext* ctx, apr_pool_t* pool, const DBDef* def, int instance) {
  const std::string alias = def->dbname;
  const std::string inst = std::to_string(instance);
  const std::string checkpoint = def->checkpoint;
  std::ofstream out(checkpoint, std::ios::binary | std::ios::trunc);
  switchyard::MessagePtr reply;
  for (int attempt = 1; attempt <= kCheckpointTries && !stopping(ctx); ++attempt) {
    int status = 0;
    reply = ask_replicator(ctx, TK_REPLICA_GETCHKPNT, param_list({alias, inst}), kCheckpointTimeout, &status);
    if (reply && reply->token == TK_SYS_ACK) break;
    sys_log_fatal("Failed to get the checkpoint file for the database [%s] instance [%s] !!! (%d)", alias.c_str(),
                  inst.c_str(), kCheckpointTries - attempt);
    reply.reset();
  }
  if (!reply) {
    out.close();
    std::error_code ec;
    fs::remove(checkpoint, ec);
    return kStopped;
  }
  if (out) out.write(reply->data ? reply->data : "", reply->size);
  out.close();
  reply.reset();
  if (!out) {
    const int err = errno;
    std::error_code ec;
    fs::remove(checkpoint, ec);
    sys_log_fatal("Failed to write the checkpoint [%s.%s] file to the local disk (%d): %s", alias.c_str(),
                  inst.c_str(), err, std::strerror(err));
    return kStopped;
  }
  const std::string file = getDatabaseFullName(pool, def, instance);
  const std::string backup = file + ".bkp";
  bool backedUp = false;
  if (non_empty_file(file)) {
    remove_database(backup);
    if (const int err = move_database(file, backup); err != 0) {
      sys_log_fatal("Failed to create backup copy of the local database file [%s.%s] (%d): %s", alias.c_str(),
                    inst.c_str(), err, std::strerror(err));
      return kStopped;
    }
    backedUp = true;
  }
  if (const int rc = uncompressFile(pool, checkpoint.c_str(), file.c_str()); rc != 0) {
    if (backedUp) {
      remove_database(file);
      move_database(backup, file);
    }
    sys_log_fatal("Failed to uncompress the checkpoint file [%s]->[%s.%s] (%d): %s", checkpoint.c_str(),
                  alias.c_str(), inst.c_str(), rc, status_text(rc).c_str());
    return kStopped;
  }
  if (backedUp) remove_database(backup);
  sys_log_debug("Database [%s] Instance [%s] imported successfully.", alias.c_str(), inst.c_str());
  return 0;
}

// Installs the listed checkpoints in order: 0, or kStopped. `installed`
// tells whether any was.
int install_checkpoints(LarderContext* ctx, const std::vector<std::string>& entries, bool* installed) {
  kitbag::PoolPtr pool = kitbag::make_subpool(ctx->pool);
  if (!pool) return kStopped;
  for (const std::string& entry : entries) {
    if (stopping(ctx)) break;
    const size_t dot = entry.find('.');
    if (entry.empty() || dot == std::string::npos) continue;
    const DBDef* def = database_named(ctx, entry.substr(0, dot));
    if (!def || !def->replication || !def->checkpoint) continue;
    const std::string text = entry.substr(dot + 1);
    const std::optional<int> instance = replica_instance(text, def->multi_instance != 0, ctx->instances);
    if (!instance) {
      sys_log_warn("Database [%s] instance [%s] of the replicated list is not an instance of this replica; skipped",
                   def->dbname, text.c_str());
      continue;
    }
    if (const int rc = install_checkpoint(ctx, pool.get(), def, *instance); rc != 0) return rc;
    *installed = true;
  }
  return 0;
}

// ---- connections and the pull ----

bool open_connections(LarderContext* ctx) {
  for (int k = 0; k < ctx->instances; ++k) {
    SqlDBConn* conn = nullptr;
    if (sqlDBNewSystemConnection(&conn, ctx->pool, ctx->mainDbFile.c_str(),
                                 ctx->tempDdl ? ctx->tempDdl->c_str() : nullptr, ctx->databases, nullptr, k, 0, 0,
                                 0) != 0 ||
        !conn) {
      sys_log_warn("Failed to create system database connection for instance [%d]", k);
      return false;
    }
    sqlite3_busy_timeout(conn->sqlite, kBusyMs);
    ll_insert(&ctx->systemConnections, nullptr, conn);
    sys_log_info("System Connection [%s] for instance [%d] successfully created.", conn->connid, k);
  }
  return true;
}

SqlDBConn* connection_of(LarderContext* ctx, const std::string& instance) {
  int32_t number = 0;
  if (sys_dectoi32(instance.c_str(), &number) != 0 || number < 1) return nullptr;
  int position = 1;
  for (SqlDBConn* conn : kitbag::ll_items<SqlDBConn>(ctx->systemConnections))
    if (position++ == number) return conn;
  return nullptr;
}

// Stores the commit id in main.LastReplica with the id bound as a 64-bit
// integer (the same 64 bits). SQLite's status.
int store_commit_id(SqlDBConn* conn, uint64_t id) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(conn->sqlite, "UPDATE main.LastReplica SET Id=?1", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(id));
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return rc == SQLITE_DONE ? 0 : rc;
}

// Applies one batch (commit id, instance, statements) on its connection:
// true when it was committed.
bool apply_batch(apr_pool_t* pool, SqlDBConn* conn, const std::vector<std::string>& texts, uint64_t id) {
  int rc = sqlDBExecScrt(pool, conn, "BEGIN TRANSACTION", nullptr);
  if (rc != 0) return false;
  for (size_t i = 2; i < texts.size() && rc == 0; ++i) rc = sqlDBExecScrt(pool, conn, texts[i].c_str(), nullptr);
  if (rc == 0) rc = store_commit_id(conn, id);
  if (rc == 0) rc = sqlDBExecScrt(pool, conn, "COMMIT TRANSACTION", nullptr);
  if (rc != 0) {
    sys_log_error("Transaction with CommitId [%s] failed (%d): %s; rolled back", texts[0].c_str(), rc,
                  sqlDBGetError(conn, rc));
    sqlDBExecScrt(pool, conn, "ROLLBACK TRANSACTION", nullptr);
    return false;
  }
  return true;
}

// Asks the replica's own service to stop (the reader answers it); false
// when the request found no reader.
bool ask_reader_to_stop(LarderContext* ctx) {
  int status = 0;
  const switchyard::MessagePtr reply(MB_EasySendMessage(ctx->bus, kOwnService, 0, TK_CMP_TERM_NOW, FM_PARAM, nullptr,
                                                        kStopTimeout, &status, __FILE__, __LINE__));
  return reply != nullptr;
}

void pull_transactions(LarderContext* ctx, std::string lastId) {
  while (!stopping(ctx)) {
    {
      std::lock_guard<std::mutex> guard(ctx->replicaLock);
      ctx->replicaWoken = false;
    }
    int status = 0;
    switchyard::MessagePtr reply = ask_replicator(ctx, TK_REPLICA_ACQUIRE, lastId, kAcquireTimeout, &status);
    if (reply && reply->token == TK_REPLICA_ACQUIRE && reply->size == 0) {
      reply.reset();
      sys_log_warn("MASTER restarted, we must also restart ...");
      if (!ask_reader_to_stop(ctx)) {
        ctx->stopping.store(1);
        MB_Shutdown(ctx->bus->context);
      }
      break;
    }
    if (!reply || reply->token != TK_SYS_ACK || reply->size == 0) {
      reply.reset();
      pause(ctx, kPullWaits, true);
      continue;
    }
    const std::vector<std::string> texts = reply_texts(reply.get());
    reply.reset();
    if (texts.empty()) continue;
    const std::optional<uint64_t> id = parse_commit_id(texts[0]);
    if (!id) {
      sys_log_warn("Transaction with CommitId [%.*s] will not be replicated: the commit id is not a 64-bit number",
                   static_cast<int>(std::min(texts[0].size(), kCommitIdText)), texts[0].c_str());
      pause(ctx, kPullWaits, true);
      continue;
    }
    SqlDBConn* conn = texts.size() > 1 ? connection_of(ctx, texts[1]) : nullptr;
    if (!conn) {
      sys_log_warn("Failed to get database connection for instance [%s]. Transaction with CommitId [%s] will not be "
                   "replicated.",
                   texts.size() > 1 ? texts[1].c_str() : "", texts[0].c_str());
      continue;
    }
    kitbag::PoolPtr pool = kitbag::make_subpool(ctx->pool);
    if (pool && apply_batch(pool.get(), conn, texts, *id)) lastId = std::to_string(*id);
  }
}

// ---- the bus reader ----

void answer_sequencer(LarderContext* ctx, MB_Message* message, sqlite3* db) {
  const std::vector<std::string> texts = texts_of(message, 3);
  const std::optional<uint64_t> value = texts.empty() ? std::nullopt : sequence_value(texts[0]);
  if (!db || !value || texts.size() < 3) return reply_token(ctx, message, TK_SYS_NAK);
  sqlite3_stmt* stmt = nullptr;
  int changed = 0;
  if (sqlite3_prepare_v2(db, "UPDATE main.Sequencer SET SeqNo=?1 WHERE SeqNm=?2", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(*value)) == SQLITE_OK &&
      sqlite3_bind_text(stmt, 2, texts[2].c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_DONE) {
    changed = sqlite3_changes(db);
  }
  sqlite3_finalize(stmt);
  reply_token(ctx, message, changed > 0 ? TK_SYS_ACK : TK_SYS_NAK);
}

// The database and instance of a replica query, checked: the file names
// of the instance, or nothing.
struct Queried {
  const DBDef* def = nullptr;
  int instance = 0;
};

std::optional<Queried> queried(LarderContext* ctx, MB_Message* message, bool multi) {
  const std::vector<std::string> texts = texts_of(message, 2);
  if (texts.size() < 2) return std::nullopt;
  const DBDef* def = database_named(ctx, texts[0]);
  if (!def) return std::nullopt;
  const std::optional<int> instance = replica_instance(texts[1], multi && def->multi_instance, ctx->instances);
  if (!instance) return std::nullopt;
  return Queried{def, *instance};
}

void answer_failover(LarderContext* ctx, MB_Message* message) {
  const std::optional<Queried> q = queried(ctx, message, true);
  if (!q || !q->def->failover_checkpoint) return reply_token(ctx, message, TK_SYS_NAK);
  std::string file = q->def->failover_checkpoint;
  if (q->def->multi_instance) file += std::to_string(q->instance);
  std::ifstream in(file, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) data.clear();
  if (data.empty()) return reply_token(ctx, message, TK_SYS_NAK);
  reply_data(ctx, message, TK_SYS_ACK, FM_PARAM, data);
}

void answer_user_version(LarderContext* ctx, MB_Message* message) {
  const std::optional<Queried> q = queried(ctx, message, true);
  // A root pool: the process pool belongs to the main thread.
  kitbag::PoolPtr pool = kitbag::make_root_pool();
  if (!q || !pool) return reply_token(ctx, message, TK_SYS_NAK);
  const char* file = getDatabaseFullName(pool.get(), q->def, q->instance);
  if (!file || !non_empty_file(file)) return reply_token(ctx, message, TK_SYS_NAK);
  const int version = getReplicaVersionByFullName(pool.get(), file);
  sys_log_debug("received TOKEN: TK_REPLICA_GETUSERVERSION for dbname:%s  no_inst: %d, user_version: %d",
                q->def->dbname, q->instance, version);
  reply_data(ctx, message, TK_SYS_ACK, FM_PARAM, std::to_string(version));
}

// The subject of an event (value 1 of its seven texts).
std::string event_subject(const MB_Message* message) {
  const std::vector<std::string> texts = texts_of(message, 2);
  return texts.size() > 1 ? texts[1] : std::string();
}

}  // namespace

void lastReplicaCommitId(void* userdata, SqlDBRow* row) {
  auto* out = static_cast<uint64_t*>(userdata);
  if (!out || !row || row->rownum != 1 || row->ncols < 1) return;
  int64_t value = 0;
  const char* text = row->cols[0].value;
  *out = text && sys_dectoi64(text, &value) == 0 ? static_cast<uint64_t>(value) : 0;
}

std::optional<uint64_t> parse_commit_id(std::string_view text) {
  if (text.empty() || text.size() > kCommitIdText) return std::nullopt;
  uint64_t value = 0;
  if (sys_dectou64(std::string(text).c_str(), &value) != 0) return std::nullopt;
  return value;
}

std::optional<int> replica_instance(std::string_view text, bool multi_instance, int instances) {
  int32_t number = 0;
  if (text.empty() || text.size() > 11 || sys_dectoi32(std::string(text).c_str(), &number) != 0 || number < 0)
    return std::nullopt;
  if (multi_instance && number >= std::max(instances, 1)) return std::nullopt;
  return number;
}

std::optional<uint64_t> sequence_value(std::string_view data) {
  constexpr std::string_view kMark = "<Seq no=\"";
  const size_t at = data.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = data.substr(at + kMark.size());
  const size_t quote = rest.find('"');
  if (quote == std::string_view::npos || quote == 0 || quote > kCommitIdText) return std::nullopt;
  uint64_t value = 0;
  if (sys_dectou64(std::string(rest.substr(0, quote)).c_str(), &value) != 0) return std::nullopt;
  return value;
}

void replica_thread(LarderContext* ctx) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(ctx->mainDbFile.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sys_log_error("Failed to connect to main database %s (%s)", ctx->mainDbFile.c_str(),
                  db ? sqlite3_errmsg(db) : "no memory");
    sqlite3_close(db);
    db = nullptr;
  } else {
    sqlite3_busy_timeout(db, kBusyMs);
  }
  for (;;) {
    MB_Message* message = MB_EasyGetMessage(ctx->bus, __FILE__, __LINE__);
    if (!message) break;
    const int32_t token = message->token;
    if (token == TK_CMP_TERM_NOW) {
      sys_log_info("Message TK_CMP_TERM_NOW received");
      ctx->stopping.store(1);
      reply_token(ctx, message, TK_CMP_TERM_NOW);
      wake(ctx);
      break;
    }
    if (token == TK_EVT_EVENT) {
      const std::string subject = event_subject(message);
      if (strcasecmp(subject.c_str(), kWakeSubject) == 0) {
        wake(ctx);
        reply_token(ctx, message, TK_SYS_NAK);
      } else if (strcasecmp(subject.c_str(), kSequencerSubject) == 0) {
        answer_sequencer(ctx, message, db);
      } else {
        reply_token(ctx, message, TK_SYS_NAK);
      }
    } else if (token == TK_REPLICA_GETFAILOVERCHKPNT) {
      answer_failover(ctx, message);
    } else if (token == TK_REPLICA_GETUSERVERSION) {
      answer_user_version(ctx, message);
    } else {
      reply_token(ctx, message, TK_SYS_NAK);
    }
  }
  sqlite3_close(db);
  // Without its reader (the stop, or the bus is gone) the replica stops.
  ctx->stopping.store(1);
  ctx->replicaReaderRunning.store(false);
  wake(ctx);
}

int persistence_replica(LarderContext* ctx) {
  ctx->stopping.store(0);
  for (const char* subject : {kWakeSubject, kSequencerSubject}) {
    if (const int rc = MB_EasyEvtSubscribe(ctx->bus, subject); rc != 0)
      sys_log_error("[%s] Failed to subscribe to [%s] (%d)", kReplicaTag, subject, rc);
  }
  ctx->replicaReaderRunning.store(true);
  try {
    ctx->replicaThread = std::thread([ctx] { replica_thread(ctx); });
  } catch (const std::system_error& e) {
    ctx->replicaReaderRunning.store(false);
    sys_log_fatal("[%s] Failed to create replica thread (%d): %s", kReplicaTag, e.code().value(), e.what());
    return kStopped;
  }

  int status = 0;
  std::string lastId = stored_commit_id(ctx);
  if (locate_replicator(ctx)) {
    const DatabaseList list = list_databases(ctx, lastId);
    bool installed = false;
    if (list.ended) {
      status = kStopped;
    } else if (list.install) {
      status = install_checkpoints(ctx, list.entries, &installed);
    }
    if (status == 0 && !stopping(ctx)) {
      if (!open_connections(ctx)) {
        status = kStopped;
      } else if (!ctx->systemConnections ||
                 sqlDBExecScrt(ctx->pool, ctx->systemConnections, kLastReplicaTable, nullptr) != 0) {
        sys_log_error("Failed to create LastReplica table on the main replica database");
        status = kStopped;
      } else {
        if (installed) lastId.clear();
        pull_transactions(ctx, lastId);
      }
    }
  }

  // A reader that has not taken a stop yet is asked to (or, when it cannot
  // be reached, its bus is shut down) so that it ends.
  if (ctx->replicaReaderRunning.load() && !stopping(ctx) && !ask_reader_to_stop(ctx))
    MB_Shutdown(ctx->bus->context);
  if (ctx->replicaThread.joinable()) ctx->replicaThread.join();
  return status;
}

}  // namespace larder
