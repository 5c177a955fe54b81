/*
 * System connections: open the main database, fix the journal mode and the
 * foreign-key and recursive-trigger switches, attach every configured
 * database in list order (its instance file, in write-ahead-log mode with a
 * sync at every commit like the main database, or an in-memory copy; with
 * its memory-map size), run the temp DDL scripts of the databases and then the
 * global one, create the prepared-value tables and prepare every stored
 * procedure. The connection is handed out only when every step succeeded;
 * a failure closes the half-made connection before its status is returned,
 * so no SQLite handle is left open behind a failed attempt.
 */
#include <apr_strings.h>

#include <cerrno>

#include "cupboard/sqldb_procedures.h"
#include "cupboard/sqldb_system.h"
#include "internal.h"
#include "kitbag/cxx/list.h"
#include "kitbag/sys_log.h"

namespace {

constexpr const char* kDefaultMainDb = "stowagedb";

// Runs one temp DDL script in a pool of its own; returns its status.
int run_temp_ddl(apr_pool_t* pool, SqlDBConn* conn, const char* path, bool global) {
  apr_pool_t* scratch = nullptr;
  if (apr_pool_create(&scratch, pool) != APR_SUCCESS) {
    if (global)
      sys_log_error("Failed to allocate memory for global temp DDL script [%s] (%d)", path, ENOMEM);
    else
      sys_log_error("Memory allocation failure during temp DDL script execution [%s]", path);
    return ENOMEM;
  }
  int rv = runScriptFromFile(scratch, conn, path);
  apr_pool_destroy(scratch);
  if (rv != 0) {
    if (global)
      sys_log_error("Failed to execute global temp DDL script [%s] (%d)", path, rv);
    else
      sys_log_error("Failed to execute temp DDL script [%s] (%d)", path, rv);
  }
  return rv;
}

// Creates one prepared-value table; returns SQLite's code (0 on success).
int create_prepared_table(SqlDBConn* conn, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(conn->sqlite, sql, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  sqlite3_finalize(stmt);
  return rc;
}

// Write-ahead logging with a sync at every commit for one database file
// of the connection ("main" or an attached name): readers then never stop
// another connection's commit, and every commit is on disk when it
// returns. 0, or the failing pragma's status (logged).
int set_file_journal(apr_pool_t* pool, SqlDBConn* conn, const char* schema) {
  int rv = sqlDBExecScrt(pool, conn, apr_psprintf(pool, "PRAGMA %s.journal_mode=wal;", schema), nullptr);
  if (rv != 0) {
    sys_log_error("Failed to set the 'journal_mode' pragma setting to 'wal' of database %s (%d)", schema, rv);
    return rv;
  }
  rv = sqlDBExecScrt(pool, conn, apr_psprintf(pool, "PRAGMA %s.synchronous=FULL;", schema), nullptr);
  if (rv != 0) sys_log_error("Failed to set the 'synchronous' pragma setting to 'full' of database %s (%d)", schema, rv);
  return rv;
}

// Every step after the open; the caller closes the connection on failure.
int build_system_connection(apr_pool_t* pool, SqlDBConn* conn, const char* tempddl, DBDef* databases,
                            SqlDBProcedure* procedures, int instance, bool initializing, int foreign_keys,
                            int recursive_triggers) {
  int rv = sqlDBExecScrt(pool, conn, "PRAGMA journal_mode=wal;", nullptr);
  if (rv != 0) {
    sys_log_error("Failed to set the 'journal_mode' pragma setting to 'wal' (%d)", rv);
    return rv;
  }
  rv = sqlDBExecScrt(pool, conn, "PRAGMA main.synchronous=FULL;", nullptr);
  if (rv != 0) {
    sys_log_error("Failed to set the 'synchronous' pragma setting to 'full' of database %s (%d)", "main", rv);
    return rv;
  }
  rv = sqlDBExecScrt(pool, conn, foreign_keys ? "PRAGMA foreign_keys=true;" : "PRAGMA foreign_keys=false;", nullptr);
  if (rv != 0) {
    sys_log_error("Failed to set the 'foreign_keys' pragma setting (%d)", rv);
    return rv;
  }
  rv = sqlDBExecScrt(pool, conn,
                     recursive_triggers ? "PRAGMA recursive_triggers=true;" : "PRAGMA recursive_triggers=false;",
                     nullptr);
  if (rv != 0) {
    sys_log_error("Failed to set the 'recursive_triggers' pragma setting (%d)", rv);
    return rv;
  }

  for (DBDef* def : kitbag::ll_items<DBDef>(databases)) {
    const char* sql;
    if (def->multi_instance) {
      sys_log_info("ATTACH DATABASE - INSTANCE: [%d]", instance);
      sql = apr_psprintf(pool, "ATTACH DATABASE \"%s%d\" AS %s", def->dbfile, instance, def->dbname);
    } else {
      sql = apr_psprintf(pool, "ATTACH DATABASE \"%s\" AS %s", def->loadmem ? ":memory:" : def->dbfile, def->dbname);
    }
    rv = sqlDBExecScrt(pool, conn, sql, nullptr);
    if (rv != 0) {
      sys_log_error("Failed to attach to database %s (%d)", def->dbname, rv);
      return rv;
    }
    if (!def->multi_instance && def->loadmem) {
      rv = sqlDBLoadIntoMemory(conn, def->dbfile, def->dbname);
      if (rv != 0) {
        sys_log_error("Failed to load database into memory %s (%d)", def->dbname, rv);
        return rv;
      }
      continue;
    }
    rv = set_file_journal(pool, conn, def->dbname);
    if (rv != 0) return rv;
    if (def->mmap != 0) {
      const uint64_t size = static_cast<uint64_t>(def->mmap);
      rv = sqlDBExecScrt(pool, conn, apr_psprintf(pool, "PRAGMA %s.mmap_size=%" APR_UINT64_T_FMT ";", def->dbname, size),
                         nullptr);
      if (rv != 0) {
        sys_log_error("Failed to set mmap to %" APR_UINT64_T_FMT " %s (%d)", size, def->dbname, rv);
        return rv;
      }
    }
  }

  for (DBDef* def : kitbag::ll_items<DBDef>(databases)) {
    if (!def->tempddl) continue;
    if (def->tempddl_initonly && !initializing) {
      sys_log_info(
          "Temp DDL script [%s] will not be executed because it is set to be run only on main process (larder).",
          def->tempddl);
      continue;
    }
    sys_log_info("Running temp DDL script [%s] ...", def->tempddl);
    rv = run_temp_ddl(pool, conn, def->tempddl, false);
    if (rv != 0) return rv;
  }
  if (tempddl) {
    sys_log_info("Running global temp DDL script [%s] ...", tempddl);
    rv = run_temp_ddl(pool, conn, tempddl, true);
    if (rv != 0) return rv;
  }

  if (!procedures) return 0;

  int rc = cupboard::register_prepared_table_module(conn);
  if (rc == SQLITE_OK)
    rc = create_prepared_table(conn, "CREATE VIRTUAL TABLE temp.PreparedIntegerTable USING PERSIST_PREPAREDTABLE(0)");
  if (rc != SQLITE_OK) {
    sys_log_error("Failed to register the Persistence Integer Virtual Table (%d): %s", rc, sqlite3_errmsg(conn->sqlite));
    return rc;
  }
  rc = create_prepared_table(conn, "CREATE VIRTUAL TABLE temp.PreparedStringTable USING PERSIST_PREPAREDTABLE(1)");
  if (rc != SQLITE_OK) {
    sys_log_error("Failed to register the Persistence String Virtual Table (%d): %s", rc, sqlite3_errmsg(conn->sqlite));
    return rc;
  }

  for (SqlDBProcedure* proc : kitbag::ll_items<SqlDBProcedure>(procedures)) {
    rv = sqlDBPrepareStatement(pool, conn, proc->name, proc->sql);
    if (rv != 0) {
      sys_log_error("Failed to execute procedure script [%s] (%d)", proc->name, rv);
      return rv;
    }
  }
  return 0;
}

}  // namespace

extern "C" int sqlDBNewSystemConnection(SqlDBConn** out, apr_pool_t* pool, const char* maindb, const char* tempddl,
                                        DBDef* databases, SqlDBProcedure* procedures, int instance, int loadext,
                                        int foreign_keys, int recursive_triggers) {
  if (out) *out = nullptr;
  if (!out || !pool || !maindb) return EINVAL;
  auto* conn = static_cast<SqlDBConn*>(apr_pcalloc(pool, sizeof(SqlDBConn)));
  if (!conn) return ENOMEM;
  void* mark = nullptr;
  apr_pool_userdata_get(&mark, CUPBOARD_INIT_MARK, pool);
  const bool initializing = mark != nullptr;

  int rv = sqlDBConnOpen(pool, conn, maindb, loadext);
  if (rv == 0 && !conn->sqlite) rv = APR_EGENERAL;
  if (rv != 0) {
    sys_log_error("Failed to connect to default database %s (%d)", kDefaultMainDb, rv);
    if (conn->handle) sqlDBConnClose(conn);
    return rv;
  }
  rv = build_system_connection(pool, conn, tempddl, databases, procedures, instance, initializing, foreign_keys,
                               recursive_triggers);
  if (rv != 0) {
    sqlDBConnClose(conn);
    return rv;
  }
  *out = conn;
  return 0;
}

extern "C" int sqlDBLoadIntoMemory(SqlDBConn* conn, const char* source, const char* schema) {
  if (!conn || !conn->sqlite) return 1;
  if (!source || !schema) return EINVAL;
  sqlite3* src = nullptr;
  int rc = sqlite3_open(source, &src);
  if (rc != SQLITE_OK) {
    sqlite3_close(src);
    return rc;
  }
  sqlite3_backup* backup = sqlite3_backup_init(conn->sqlite, schema, src, "main");
  if (backup) {
    sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
  }
  sqlite3_close(src);
  return sqlite3_errcode(conn->sqlite);
}
