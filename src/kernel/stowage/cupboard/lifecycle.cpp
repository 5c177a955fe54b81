/*
 * Start-up of the configured databases (initializeConfiguredDatabases).
 *
 * The main database is opened and its sequencers seeded; then every
 * instance of every configured database is judged by its file and by the
 * "$Revision:" mark of its DDL (create, update, current or disable), acted
 * upon, and copied into its checkpoints; last, the system connections are
 * opened. Only a file that does not exist or is empty is created anew: an
 * existing file that cannot be read is disabled with an ERROR line and left
 * as it is, never replaced by an empty database. Sequencer names are bound
 * as statement parameters.
 */
#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_strings.h>

#include <cerrno>
#include <cstring>

#include "almanac/almanac.h"
#include "almanac/cfgeasy.h"
#include "cupboard/sqldb_archive.h"
#include "cupboard/sqldb_lifecycle.h"
#include "cupboard/sqldb_system.h"
#include "internal.h"
#include "kitbag/cxx/list.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_util.h"

namespace {

constexpr size_t kPathMax = 4096;
constexpr int kMaxSequences = 50;
constexpr const char* kDefaultMainDb = "stowagedb";
constexpr const char* kSequencerTable =
    "CREATE TABLE IF NOT EXISTS Sequencer (SeqNm VARCHAR(16) PRIMARY KEY,SeqNo INTEGER NOT NULL DEFAULT 0)";
constexpr const char* kSeedSequencer =
    "INSERT OR REPLACE INTO Sequencer(SeqNm, SeqNo) SELECT TB1.SeqNm, TB2.SeqNo FROM (SELECT ?1 AS SeqNm) TB1 "
    "LEFT JOIN Sequencer TB2 ON TB2.SeqNm=TB1.SeqNm";

enum class Outcome { create, update, current, disable };

almanac_key* component_key(almanac_config* config, const char* name) {
  almanac_key* key = cfgeasy_GetKey(config, apr_pstrcat(config->pool, "PersistenceComponent.", name, nullptr));
  if (!key) key = cfgeasy_GetKey(config, apr_pstrcat(config->pool, "PersistenceLayer.", name, nullptr));
  return key;
}

// A component path key, expanded; NULL when absent or not expandable.
const char* component_path(apr_pool_t* pool, almanac_config* config, const char* name) {
  almanac_key* key = config ? component_key(config, name) : nullptr;
  const char* value = key ? almanac_GetKeyValue(key) : nullptr;
  if (!value) return nullptr;
  char buffer[kPathMax + 1];
  if (sys_parsefilepath(pool, value, buffer, sizeof(buffer)) != 0) return nullptr;
  buffer[kPathMax] = '\0';
  return apr_pstrdup(pool, buffer);
}

void make_parent_folder(apr_pool_t* pool, const char* file) {
  if (const char* folder = cupboard::folder_part(pool, file))
    if (*folder) apr_dir_make_recursive(folder, APR_FPROT_OS_DEFAULT, pool);
}

// Creates the table Sequencer and seeds every configured name; the first
// failure ends the seeding silently.
void seed_sequencers(apr_pool_t* pool, SqlDBConn* conn, almanac_config* config) {
  almanac_key* key = component_key(config, "sequences");
  if (!key) return;
  const char* names[kMaxSequences] = {};
  const int count = almanac_GetKeyValues(key, kMaxSequences, names);
  if (count <= 0) return;
  if (sqlDBExecScrt(pool, conn, kSequencerTable, nullptr) != 0) return;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn->sqlite, kSeedSequencer, -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return;
  }
  for (int i = 0; i < count; ++i) {
    sqlite3_bind_text(stmt, 1, names[i] ? names[i] : "", -1, SQLITE_TRANSIENT);
    const int rc = cupboard::step_waiting(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (rc != SQLITE_DONE) break;
  }
  sqlite3_finalize(stmt);
}

// The "$Revision:" mark of the DDL text up to and including the next "$",
// or to the end of the text; NULL when there is none.
const char* revision_mark(apr_pool_t* pool, const char* text) {
  const char* start = strstr(text, "$Revision:");
  if (!start) return nullptr;
  const char* end = strchr(start + 1, '$');
  return end ? apr_pstrmemdup(pool, start, static_cast<apr_size_t>(end - start + 1)) : apr_pstrdup(pool, start);
}

// Reads the DDL text: the archive first, then the disk; NULL (logged)
// when the database cannot be enabled by it.
const char* read_ddl(apr_pool_t* pool, const DBDef* def) {
  if (cupboard::file_exists(pool, CUPBOARD_ARCHIVE)) {
    char* data = nullptr;
    unsigned int length = 0;
    if (readFileFromCompressed(pool, CUPBOARD_ARCHIVE, def->ddlfile, &data, &length) == 0 && data) return data;
  }
  apr_finfo_t info;
  if (apr_stat(&info, def->ddlfile, APR_FINFO_SIZE | APR_FINFO_TYPE, pool) != APR_SUCCESS || info.size == 0) {
    sys_log_error("The DDL file [%s] was not found. Unable to enable the database [%s].", def->ddlfile, def->dbname);
    return nullptr;
  }
  sys_log_debug("The data definition file for database [%s] was found in the disk [%s].", def->dbname, def->ddlfile);
  char* data = nullptr;
  apr_size_t length = 0;
  if (cupboard::read_disk_file(pool, def->ddlfile, &data, &length) != 0) {
    sys_log_error("The DDL file [%s] cannot be read whole. Unable to enable the database [%s].", def->ddlfile,
                  def->dbname);
    return nullptr;
  }
  return data;
}

// The first outcome from the database file alone; *revision receives the
// stored revision when the file has one.
Outcome judge_file(apr_pool_t* pool, const DBDef* def, const char* file, const char** revision) {
  *revision = nullptr;
  apr_finfo_t info;
  apr_status_t rv = apr_stat(&info, file, APR_FINFO_SIZE | APR_FINFO_TYPE, pool);
  if (APR_STATUS_IS_ENOENT(rv) || (rv == APR_SUCCESS && info.filetype == APR_REG && info.size == 0)) {
    sys_log_warn("The database file [%s] was not found. The database [%s] will be created.", file, def->dbname);
    return Outcome::create;
  }
  // An existing file that cannot be read is kept as it is: creating a new
  // one in its place would lose its data.
  apr_file_t* probe = nullptr;
  if (rv == APR_SUCCESS && info.filetype == APR_REG)
    rv = apr_file_open(&probe, file, APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, pool);
  else if (rv == APR_SUCCESS)
    rv = APR_EBADPATH;
  if (probe) apr_file_close(probe);
  if (rv != APR_SUCCESS) {
    sys_log_error("The database file [%s] cannot be read (%d). The database [%s] is disabled and the file is left as it is.",
                  file, rv, def->dbname);
    return Outcome::disable;
  }
  SchemaVersionInfo* version = nullptr;
  if (getDatabaseFileVersion(pool, file, &version) != 0 || !version || !version->Revision || !*version->Revision) {
    sys_log_warn("The database file [%s] has no schema_version defined. Update of database [%s] will be executed.", file,
                 def->dbname);
    return Outcome::update;
  }
  *revision = version->Revision;
  return Outcome::current;  // still to be compared with the DDL's mark
}

// Copies the database file onto a checkpoint (the failover one or the
// replication one) and compresses it in place. False when the copy failed.
bool write_checkpoint(apr_pool_t* pool, const char* file, const char* checkpoint, bool failover, const char* dbname,
                      int instance) {
  apr_file_remove(checkpoint, pool);
  if (sqlDBBackupDatabase(file, checkpoint) != 0) {
    if (failover)
      sys_log_warn("Failed to generate failover checkpoint file for [%s] instance number [%d] database.", dbname,
                   instance);
    else
      sys_log_warn("Failed to generate replication checkpoint file for [%s] instance number [%d] database.", dbname,
                   instance);
    return false;
  }
  if (compressFile(pool, checkpoint, nullptr) != 0) {
    if (failover)
      sys_log_warn("Failed to compress failover checkpoint file for [%s] instance number [%d] database.", dbname,
                   instance);
    else
      sys_log_warn("Failed to compress replication checkpoint file for [%s] instance number [%d] database.", dbname,
                   instance);
  }
  return true;
}

struct Work {
  apr_pool_t* pool;       // the caller's pool (file names handed back)
  apr_pool_t* scratch;    // the sub-pool of the initialization
  apr_array_header_t* files;
  int skip_checkpoints;
  int failover_checkpoints;
};

void set_enabled(DBDef* def, bool enabled) { def->status = enabled ? 0 : 1; }

void handle_instance(Work& work, DBDef* def, int instance) {
  kitbag::PoolPtr scoped = kitbag::make_subpool(work.scratch);
  apr_pool_t* p = scoped.get() ? scoped.get() : work.scratch;
  const char* suffix = def->multi_instance ? apr_itoa(p, instance) : "";
  const char* file = getDatabaseFullName(p, def, instance);
  const char* checkpoint = def->checkpoint ? apr_pstrcat(p, def->checkpoint, suffix, nullptr) : nullptr;
  const char* failover = def->failover_checkpoint ? apr_pstrcat(p, def->failover_checkpoint, suffix, nullptr) : nullptr;

  const char* revision = nullptr;
  Outcome outcome = judge_file(p, def, file, &revision);
  const bool unreadable = outcome == Outcome::disable;
  if (outcome != Outcome::disable) {
    const char* ddl = read_ddl(p, def);
    const char* mark = ddl ? revision_mark(p, ddl) : nullptr;
    if (!ddl) {
      outcome = Outcome::disable;
    } else if (!mark) {
      sys_log_error("The DDL file [%s] has no schema_version defined. Unable to enable the database [%s].", def->ddlfile,
                    def->dbname);
      outcome = Outcome::disable;
    } else if (outcome == Outcome::current && apr_strnatcasecmp(mark, revision) != 0) {
      sys_log_warn(
          "The database file [%s] is out of date (DDL Revision:%s - DB Revision:%s). Update of database [%s] will be "
          "executed.",
          file, mark, revision, def->dbname);
      outcome = Outcome::update;
    }
  }

  if (def->replication && work.failover_checkpoints && outcome != Outcome::create && !unreadable && failover)
    write_checkpoint(p, file, failover, true, def->dbname, instance);

  if (outcome == Outcome::update && def->mig_disabled) {
    sys_log_info("Migration script is disabled for database [%s:%d]. Deleting the current version.", def->dbname,
                 instance);
    cupboard::remove_database_files(p, file);
    outcome = Outcome::create;
  }
  switch (outcome) {
    case Outcome::update: {
      sys_log_info("Updating database [%s:%d] file name [%s] ...", def->dbname, instance, file);
      const bool ok = updateDatabase(p, def, file, def->ddlfile, 1, instance) == 0;
      set_enabled(def, ok);
      if (ok && work.files) APR_ARRAY_PUSH(work.files, const char*) = apr_pstrdup(work.pool, file);
      break;
    }
    case Outcome::create: {
      sys_log_info("Creating database [%s:%d] file name [%s] ...", def->dbname, instance, file);
      const bool ok = createDatabase(p, file, def->ddlfile, def->initscript) == 0;
      set_enabled(def, ok);
      if (ok && work.files) APR_ARRAY_PUSH(work.files, const char*) = apr_pstrdup(work.pool, file);
      break;
    }
    case Outcome::disable:
      sys_log_warn("Database [%s:%d] file name [%s] is disabled.", def->dbname, instance, file);
      set_enabled(def, false);
      break;
    case Outcome::current:
      sys_log_info("Database [%s:%d] file name [%s] is updated.", def->dbname, instance, file);
      set_enabled(def, true);
      break;
  }

  if (def->replication && def->status == 0 && !work.skip_checkpoints && checkpoint) {
    if (!write_checkpoint(p, file, checkpoint, false, def->dbname, instance))
      def->replication = 0;
  }
}

void open_system_connections(apr_pool_t* pool, SqlDBConn** connections, const char* maindb, const char* tempddl,
                             DBDef* databases, SqlDBProcedure* procedures) {
  apr_pool_userdata_set(reinterpret_cast<void*>(1), CUPBOARD_INIT_MARK, nullptr, pool);
  int count = 1;
  for (DBDef* def : kitbag::ll_items<DBDef>(databases)) {
    if (def->multi_instance) {
      count = def->instances;
      break;
    }
  }
  for (int i = 0; i < count; ++i) {
    SqlDBConn* conn = nullptr;
    if (sqlDBNewSystemConnection(&conn, pool, maindb, tempddl, databases, procedures, i, 0, 0, 0) != 0 || !conn) {
      sys_log_warn("Failed to create system database connection for instance [%d]", i);
      return;
    }
    ll_insert(connections, nullptr, conn);
    sys_log_info("System Connection [%s] for instance [%d] successfully created.", conn->connid, i);
  }
}

}  // namespace

extern "C" int initializeConfiguredDatabases(apr_pool_t* pool, SqlDBConn** connections, SqlDBProcedure* procedures,
                                             almanac_config* config, DBDef* databases, int skip_checkpoints,
                                             int failover_checkpoints, apr_array_header_t** files) {
  if (!pool) return 1;
  if (files) *files = apr_array_make(pool, 4, sizeof(const char*));
  kitbag::PoolPtr scoped = kitbag::make_subpool(pool);
  apr_pool_t* scratch = scoped.get();
  if (!scratch) return 1;

  // Both names outlive the initialization in the system connections.
  const char* maindb = component_path(pool, config, "maindbfile");
  if (!maindb) maindb = kDefaultMainDb;
  const char* tempddl = component_path(pool, config, "tempddl");
  make_parent_folder(scratch, maindb);

  auto* main = static_cast<SqlDBConn*>(apr_pcalloc(scratch, sizeof(SqlDBConn)));
  if (!main) return 2;
  if (sqlDBConnOpen(scratch, main, maindb, 0) != 0 || !main->handle) return 3;
  if (config) seed_sequencers(scratch, main, config);

  Work work{pool, scratch, files ? *files : nullptr, skip_checkpoints, failover_checkpoints};
  for (DBDef* def : kitbag::ll_items<DBDef>(databases)) {
    if (!def->dbfile || !def->ddlfile) {
      set_enabled(def, false);
      continue;
    }
    make_parent_folder(scratch, def->dbfile);
    const int count = def->multi_instance ? (def->instances > 0 ? def->instances : 1) : 1;
    for (int i = 0; i < count; ++i) handle_instance(work, def, i);
  }
  sqlDBConnClose(main);

  if (connections) open_system_connections(pool, connections, maindb, tempddl, databases, procedures);
  return 0;
}
