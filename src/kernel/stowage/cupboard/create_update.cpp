/*
 * Building a database file from its DDL, reading its stored revision, and
 * updating it to a new DDL.
 *
 * createDatabase builds F.new completely (DDL script, then the
 * initialization script) before it renames it onto F, so F is never left
 * half-built. updateDatabase builds F.upd from the new DDL, carries the
 * data over (migration file, else an export to F.exp and an import of its
 * data), copies F to a dated backup and only then copies F.upd onto F with
 * the online backup, so F keeps its place on disk and changes only when the
 * new content is complete. Work files are removed on every path.
 */
#include <apr_file_io.h>
#include <apr_strings.h>
#include <apr_time.h>

#include <cerrno>

#include "cupboard/sqldb_archive.h"
#include "cupboard/sqldb_export.h"
#include "cupboard/sqldb_lifecycle.h"
#include "internal.h"
#include "kitbag/sys_log.h"

void cupboard::remove_database_files(apr_pool_t* pool, const char* file) {
  apr_file_remove(file, pool);
  apr_file_remove(apr_pstrcat(pool, file, "-journal", nullptr), pool);
  apr_file_remove(apr_pstrcat(pool, file, "-wal", nullptr), pool);
  apr_file_remove(apr_pstrcat(pool, file, "-shm", nullptr), pool);
}

namespace {

const char* status_text(apr_pool_t* pool, int status) {
  char buffer[256];
  return apr_pstrdup(pool, apr_strerror(status, buffer, sizeof(buffer)));
}

void read_version(void* user, SqlDBRow* row) {
  auto* info = static_cast<SchemaVersionInfo*>(user);
  auto text = [&](int i) -> const char* {
    if (i >= row->ncols || !row->cols[i].value) return "";
    return apr_pstrdup(info->pool, row->cols[i].value);
  };
  info->Revision = text(0);
  info->Author = text(1);
  info->LastModifiedAt = text(2);
}

// The backup copy's name: folder/base[instance]_YYYYMMDDTHHMM.bkp.
const char* backup_name(apr_pool_t* pool, const DBDef* def, int instance) {
  const char* folder = def->backup_folder;
  if (!folder) folder = cupboard::folder_part(pool, def->dbfile);
  if (!folder) folder = ".";  // a bare file name keeps its backup beside it
  const char* instance_text = def->instances ? apr_itoa(pool, instance) : "";
  apr_time_exp_t now;
  apr_time_exp_lt(&now, apr_time_now());
  return apr_psprintf(pool, "%s/%s%s_%04d%02d%02dT%02d%02d.bkp", folder, cupboard::base_part(def->dbfile),
                      instance_text, now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min);
}

// Carries the data of F into F.upd; returns the status.
int preserve_data(apr_pool_t* pool, DBDef* def, const char* file, const char* upd) {
  if (def->migfile) {
    int rv = migrateDatabase(pool, def, file, upd);
    if (rv != 0) sys_log_error("Failed to preserve data from database [%s].", def->dbname);
    return rv;
  }
  const char* exp = apr_psprintf(pool, CUPBOARD_EXP_SUFFIX, file);
  int rv = exportDatabase(pool, def, exp, file, 1);
  if (rv == 0) rv = importDatabase(pool, exp, CUPBOARD_IMPORT_DATA, upd);
  if (rv != 0) apr_file_remove(exp, pool);
  return rv;
}

}  // namespace

extern "C" int getDatabaseFileVersion(apr_pool_t* pool, const char* file, SchemaVersionInfo** info) {
  if (info) *info = nullptr;
  if (!pool || !file || !info) return EINVAL;
  kitbag::PoolPtr scratch = kitbag::make_subpool(pool);
  if (!scratch.get()) return ENOMEM;
  // Reading the revision must not create the file.
  if (!cupboard::file_exists(scratch.get(), file)) return APR_ENOSTAT;
  auto* record = static_cast<SchemaVersionInfo*>(apr_pcalloc(pool, sizeof(SchemaVersionInfo)));
  if (!record) return ENOMEM;
  record->pool = pool;
  SqlDBConn conn{};
  int rv = sqlDBConnOpen(scratch.get(), &conn, file, 0);
  if (rv == 0 && !conn.handle) rv = APR_EGENERAL;
  if (rv != 0) return rv;
  rv = sqlDBExecStmt(scratch.get(), &conn, "SELECT Revision, Author, LastModifiedAt FROM schema_version", nullptr,
                     read_version, record);
  sqlDBConnClose(&conn);
  *info = record;
  return rv;
}

extern "C" int createDatabase(apr_pool_t* pool, const char* file, const char* ddl, const char* initscript) {
  if (!file || !ddl) return EINVAL;
  sys_log_debug("Database [%s] init create ...", file);
  kitbag::PoolPtr scratch = kitbag::make_subpool(pool);
  if (!scratch.get()) return ENOMEM;
  apr_pool_t* p = scratch.get();
  const char* work = apr_psprintf(p, CUPBOARD_NEW_SUFFIX, file);
  cupboard::remove_database_files(p, work);

  SqlDBConn conn{};
  int rv = sqlDBConnOpen(p, &conn, work, 0);
  if (rv == 0 && !conn.handle) rv = APR_EGENERAL;
  if (rv == 0) {
    sys_log_debug("Running DDL script [%s] ...", ddl);
    rv = runScriptFromFile(p, &conn, ddl);
  }
  if (rv == 0 && initscript) {
    sys_log_debug("Running initialization script [%s] ...", initscript);
    rv = runScriptFromFile(p, &conn, initscript);
  }
  if (conn.handle) sqlDBConnClose(&conn);
  // The logs of an earlier file of that name that is gone are not this
  // file's.
  if (rv == 0 && !cupboard::file_exists(p, file)) cupboard::remove_database_files(p, file);
  if (rv == 0) {
    rv = apr_file_rename(work, file, p);
    if (rv == 0) {
      sys_log_debug("Database [%s] created ...", file);
      return 0;
    }
  }
  cupboard::remove_database_files(p, work);
  return rv;
}

extern "C" int updateDatabase(apr_pool_t* pool, DBDef* def, const char* file, const char* ddl, int preserve,
                              int instance) {
  if (!def || !file || !ddl || !def->dbfile) return EINVAL;
  kitbag::PoolPtr scratch = kitbag::make_subpool(pool);
  if (!scratch.get()) return ENOMEM;
  apr_pool_t* p = scratch.get();
  const char* upd = apr_psprintf(p, CUPBOARD_UPD_SUFFIX, file);
  cupboard::remove_database_files(p, upd);

  int rv = createDatabase(p, upd, ddl, def->initscript_aftermigration ? def->initscript : nullptr);
  if (rv == 0 && preserve) rv = preserve_data(p, def, file, upd);
  if (rv == 0) {
    const char* backup = backup_name(p, def, instance);
    if (const char* folder = cupboard::folder_part(p, backup))
      apr_dir_make_recursive(folder, APR_FPROT_OS_DEFAULT, p);
    sys_log_debug("Creating database file backup: from [%s] to [%s] ...", file, backup);
    rv = sqlDBBackupDatabase(file, backup);
    if (rv != 0) sys_log_error("Creation of the backup database file failed (%d): %s", rv, status_text(p, rv));
  }
  if (rv == 0) {
    sys_log_debug("Putting the new updated database online: from [%s] to [%s] ...", upd, file);
    rv = sqlDBBackupDatabase(upd, file);
    if (rv != 0) sys_log_error("Creation of the online database file failed (%d): %s", rv, status_text(p, rv));
  }
  cupboard::remove_database_files(p, upd);
  return rv;
}
