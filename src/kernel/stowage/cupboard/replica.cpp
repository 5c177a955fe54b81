/*
 * Whole-database copies and replica versions.
 *
 * sqlDBBackupDatabase copies every page of one database file onto another
 * with SQLite's online backup, so the destination keeps its place on disk
 * (connections that have it attached see the new content). The source is
 * opened read-only: a missing source fails rather than being created empty
 * and copied over the destination. The replica version is the file's
 * PRAGMA user_version; reading or stamping it never fails loudly (0).
 */
#include <apr_strings.h>
#include <apr_time.h>

#include <cerrno>
#include <cstdlib>

#include "cupboard/sqldb_archive.h"
#include "internal.h"
#include "kitbag/cxx/list.h"
#include "kitbag/sys_log.h"

namespace {

struct SqliteHandle {
  sqlite3* db = nullptr;
  ~SqliteHandle() {
    if (db) sqlite3_close(db);
  }
};

void read_first_value(void* user, SqlDBRow* row) {
  auto* out = static_cast<int*>(user);
  if (row->ncols > 0 && row->cols[0].value) *out = static_cast<int>(strtol(row->cols[0].value, nullptr, 10));
}

}  // namespace

extern "C" int sqlDBBackupDatabase(const char* source, const char* destination) {
  if (!source || !destination) return APR_EGENERAL;
  SqliteHandle src, dst;
  if (sqlite3_open_v2(source, &src.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return APR_EGENERAL;
  if (sqlite3_open_v2(destination, &dst.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    return APR_EGENERAL;
  sqlite3_backup* backup = sqlite3_backup_init(dst.db, "main", src.db, "main");
  if (!backup) return APR_EGENERAL;
  int step = sqlite3_backup_step(backup, -1);
  int finish = sqlite3_backup_finish(backup);
  if (step != SQLITE_DONE || finish != SQLITE_OK || sqlite3_errcode(dst.db) != SQLITE_OK) return APR_EGENERAL;
  return 0;
}

extern "C" int setReplicaVersion(apr_pool_t* pool, SqlDBConn* conn, int version) {
  int rv = sqlDBExecScrt(pool, conn, apr_psprintf(pool, "PRAGMA user_version=%d", version), nullptr);
  if (rv != 0) sys_log_warn("Error setting User_Version");
  return rv;
}

extern "C" int getReplicaVersion(apr_pool_t* pool, SqlDBConn* conn) {
  int version = 0;
  if (sqlDBExecStmt(pool, conn, "PRAGMA user_version", nullptr, read_first_value, &version) != 0) return 0;
  return version;
}

extern "C" int replicaVersionByFullName(apr_pool_t* pool, const char* file, int stamp) {
  if (!file) return 0;
  kitbag::PoolPtr scratch = kitbag::make_subpool(pool);
  if (!scratch.get()) return 0;
  if (!cupboard::file_exists(scratch.get(), file)) {
    sys_log_debug("file=%s not exist", file);
    return 0;
  }
  SqlDBConn conn{};
  if (sqlDBConnOpen(scratch.get(), &conn, file, 0) != 0 || !conn.handle) return 0;
  cupboard::ConnGuard guard{&conn};
  if (stamp) {
    const int now = static_cast<int>(apr_time_sec(apr_time_now()));
    if (setReplicaVersion(scratch.get(), &conn, now) != 0) return 0;
  }
  return getReplicaVersion(scratch.get(), &conn);
}

extern "C" int getReplicaVersionByFullName(apr_pool_t* pool, const char* file) {
  return replicaVersionByFullName(pool, file, 0);
}

extern "C" int setReplicaVersionByFullName(apr_pool_t* pool, const char* file) {
  return replicaVersionByFullName(pool, file, 1) != 0 ? 1 : 0;
}

extern "C" int setReplicaVersionByList(DBDef* list) {
  kitbag::PoolPtr pool = kitbag::make_root_pool();
  if (!pool) return APR_EGENERAL;
  for (DBDef* def : kitbag::ll_items<DBDef>(list)) {
    if (!def->replication) continue;
    const int count = def->multi_instance ? (def->instances > 0 ? def->instances : 1) : 1;
    for (int i = 0; i < count; ++i) setReplicaVersionByFullName(pool.get(), getDatabaseFullName(pool.get(), def, i));
  }
  return 0;
}
