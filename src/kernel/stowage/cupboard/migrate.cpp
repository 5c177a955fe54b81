/*
 * Migrating the data of an old database file into its rebuilt successor.
 *
 * A migration file ending in ".sql" runs as a script on the new file with
 * the old one attached as `old`. One ending in ".py" is handed to the
 * interpreter "python" found on the search path ("runpackage.py",
 * "common.pypkg", "migratedb.pypkg", "--args", old file, new file,
 * migration file); the child inherits the environment, the working folder
 * and this process' output, and is waited for: exit code 0 is success.
 * Nothing here changes the old file.
 */
#include <apr_file_info.h>
#include <apr_fnmatch.h>
#include <apr_strings.h>
#include <apr_thread_proc.h>

#include <cerrno>

#include "cupboard/sqldb_lifecycle.h"
#include "internal.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_util.h"

namespace {

constexpr size_t kPathMax = 4096;

int migrate_sql(apr_pool_t* pool, DBDef* def, const char* oldfile, const char* newfile) {
  SqlDBConn conn{};
  int rv = sqlDBConnOpen(pool, &conn, newfile, 0);
  if (rv == 0 && !conn.handle) rv = APR_EGENERAL;
  if (rv != 0) return rv;
  cupboard::ConnGuard guard{&conn};
  // The file name goes in as an SQL string literal.
  char* attach = sqlite3_mprintf("ATTACH DATABASE %Q AS old", oldfile);
  if (!attach) return ENOMEM;
  rv = sqlDBExecScrt(pool, &conn, attach, nullptr);
  sqlite3_free(attach);
  if (rv != 0) return rv;
  char* script = nullptr;
  apr_size_t length = 0;
  rv = cupboard::read_disk_file(pool, def->migfile, &script, &length);
  if (rv != 0) return rv;
  rv = sqlDBExecScrt(pool, &conn, script, nullptr);
  if (rv == 0) sys_log_debug("Database [%s] migrated successfully", def->dbname);
  return rv;
}

int migrate_python(apr_pool_t* pool, DBDef* def, const char* oldfile, const char* newfile) {
  char interpreter[kPathMax + 1] = "";
  if (sys_findexe("python", interpreter, sizeof(interpreter)) != 1) {
    sys_log_fatal("program %s was not found!", "python");
    return APR_EGENERAL;
  }
  apr_procattr_t* attr = nullptr;
  apr_status_t rv = apr_procattr_create(&attr, pool);
  if (rv == APR_SUCCESS) rv = apr_procattr_io_set(attr, APR_NO_PIPE, APR_NO_PIPE, APR_NO_PIPE);
  if (rv != APR_SUCCESS) {
    sys_log_fatal("Error redirecting stdout and/or stderr. rc: %d", rv);
    return 1;
  }
  apr_procattr_cmdtype_set(attr, APR_PROGRAM_ENV);
  apr_procattr_error_check_set(attr, 1);
  const char* argv[] = {interpreter, "runpackage.py", "common.pypkg", "migratedb.pypkg", "--args",
                        oldfile,     newfile,         def->migfile,   nullptr};
  apr_proc_t proc;
  rv = apr_proc_create(&proc, interpreter, argv, nullptr, attr, pool);
  if (rv != APR_SUCCESS) {
    sys_log_fatal("Error creating %s process. rc: %pm", interpreter, &rv);
    return rv;
  }
  int code = 0;
  apr_exit_why_e why = APR_PROC_EXIT;
  apr_proc_wait(&proc, &code, &why, APR_WAIT);
  if (why != APR_PROC_EXIT || code != 0) {
    sys_log_error("migration script error: %d", code);
    return APR_EGENERAL;
  }
  sys_log_debug("Database [%s] migrated successfully", def->dbname);
  return 0;
}

}  // namespace

extern "C" int migrateDatabase(apr_pool_t* pool, DBDef* def, const char* oldfile, const char* newfile) {
  if (!def || !oldfile || !newfile) return EINVAL;
  kitbag::PoolPtr scratch = kitbag::make_subpool(pool);
  if (!scratch.get()) return ENOMEM;
  apr_pool_t* p = scratch.get();
  apr_finfo_t info;
  if (apr_stat(&info, oldfile, APR_FINFO_SIZE, p) != APR_SUCCESS || info.size == 0) return 0;
  const char* migfile = def->migfile ? def->migfile : "";
  sys_log_debug("Migrating database [%s] using: %s", def->dbname, migfile);
  if (apr_fnmatch("*.sql", migfile, 0) == APR_SUCCESS) return migrate_sql(p, def, oldfile, newfile);
  if (apr_fnmatch("*.py", migfile, 0) == APR_SUCCESS) return migrate_python(p, def, oldfile, newfile);
  sys_log_error("extension name of script no match");
  return APR_EGENERAL;
}
