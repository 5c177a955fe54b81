/*
 * Purge of old rows into dated archives.
 *
 * The caller's purge SQL runs as one transaction on an in-memory connection
 * that sees the live database as `onlinedb` and a fresh archive database as
 * `backupdb`; the live database changes only through that transaction. An
 * archive that received rows is zipped under its dated name; an archive
 * name already taken in the same second moves on to the next second, so a
 * purge never overwrites the rows an earlier purge saved. Pruning keeps the
 * newest archives by the time stamp in their names.
 */
#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_fnmatch.h>
#include <apr_strings.h>
#include <apr_time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cupboard/sqldb_archive.h"
#include "cupboard/sqldb_lifecycle.h"
#include "cupboard/sqldb_purge.h"
#include "internal.h"
#include "kitbag/cxx/c_entry.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_util.h"

namespace {

constexpr size_t kPathMax = 4096;
constexpr int kNameAttempts = 60;
constexpr char kSeparator = '/';

// The stamp is local time in fixed widths, so prune can compare stamps as plain numbers. With
// instances set, dbname orders and instance 3 give orders_db3_ followed by fourteen digits;
// otherwise the 3 is left out. Null means that the time could not be converted.
const char* archive_name(apr_pool_t* pool, const char* folder, const DBDef* def, int instance, apr_time_t when) {
  apr_time_exp_t t;
  if (apr_time_exp_lt(&t, when) != APR_SUCCESS) return nullptr;
  const char* instance_text = def->instances ? apr_itoa(pool, instance) : "";
  return apr_psprintf(pool, "%s%c%s_db%s_%04d%02d%02d%02d%02d%02d", folder, kSeparator, def->dbname, instance_text,
                      t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

struct Archive {
  std::string name;
  int64_t key;
};

// Removes the archives with the smallest time stamps until `keep` remain.
void prune(apr_pool_t* pool, const char* folder, int keep) {
  apr_dir_t* dir = nullptr;
  apr_status_t rv = apr_dir_open(&dir, folder, pool);
  if (rv != APR_SUCCESS) {
    sys_log_warn("Failed to open output folder to check for the amount of files (%d)", rv);
    return;
  }
  std::vector<Archive> archives;
  apr_finfo_t info;
  while (apr_dir_read(&info, APR_FINFO_NAME | APR_FINFO_TYPE, dir) == APR_SUCCESS) {
    if (info.filetype != APR_REG || !info.name) continue;
    // Each backslash makes the next character literal, so this matches names such as
    // orders_db3_20.zip and passes over archives that are not zipped.
    if (apr_fnmatch("*\\_\\d\\b*\\_*.zip", info.name, 0) != APR_SUCCESS) continue;
    const char* zip = strstr(info.name, ".zip");
    const char* underscore = nullptr;
    // The last underscore before .zip starts the stamp, so a database name may contain underscores
    // of its own.
    for (const char* p = info.name; p < zip; ++p)
      if (*p == '_') underscore = p;
    if (!underscore) continue;
    const std::string stamp(underscore + 1, zip);
    archives.push_back({info.name, apr_strtoi64(stamp.c_str(), nullptr, 10)});
  }
  apr_dir_close(dir);
  if (static_cast<int>(archives.size()) <= keep) return;
  // Smallest stamps come first: with seven archives and keep at 5, the excess is 2 and indexes 0
  // and 1 go. Equal stamps stay in directory order.
  std::stable_sort(archives.begin(), archives.end(), [](const Archive& a, const Archive& b) { return a.key < b.key; });
  const int excess = static_cast<int>(archives.size()) - keep;
  for (int i = 0; i < excess; ++i) {
    const char* file = apr_psprintf(pool, "%s%c%s", folder, kSeparator, archives[static_cast<size_t>(i)].name.c_str());
    apr_file_remove(file, pool);
    sys_log_debug("File [%s] was removed", file);
  }
  sys_log_info("[%d] old files were purged", excess);
}

// Steps 5 to 8: the script on the attached databases.
int run_script(apr_pool_t* pool, const DBDef* def, int instance, const char* archive, const char* sql, int* count) {
  // The setting is process-wide and applies to connections opened after it, so it must be off
  // before the open; both return paths turn it on again.
  sqlite3_enable_shared_cache(0);
  SqlDBConn conn{};
  int rv = sqlDBConnOpen(pool, &conn, ":memory:", 0);
  if (rv == 0 && !conn.handle) rv = APR_EGENERAL;
  if (rv != 0) {
    sys_log_error("Failed to connect to backup database (%d)", rv);
    sqlite3_enable_shared_cache(1);
    return rv;
  }
  // %w doubles double quotes, so the path cannot end the quoted name early. With multi_instance
  // the number is joined to the file name: dbfile orders and instance 2 attach orders2.
  char* attach = def->multi_instance ? sqlite3_mprintf("ATTACH DATABASE \"%w%d\" AS onlinedb", def->dbfile, instance)
                                     : sqlite3_mprintf("ATTACH DATABASE \"%w\" AS onlinedb", def->dbfile);
  rv = attach ? sqlDBExecScrt(pool, &conn, attach, nullptr) : ENOMEM;
  sqlite3_free(attach);
  if (rv != 0) {
    sys_log_error("Failed to attach to online database %s (instance:%d) (%d)", def->dbname, instance, rv);
  } else {
    attach = sqlite3_mprintf("ATTACH DATABASE \"%w\" AS backupdb", archive);
    rv = attach ? sqlDBExecScrt(pool, &conn, attach, nullptr) : ENOMEM;
    sqlite3_free(attach);
    if (rv != 0) sys_log_error("Failed to attach to backup database %s (instance:%d) (%d)", def->dbname, instance, rv);
  }
  if (rv == 0) {
    // The line break before COMMIT keeps a closing line comment in the script from swallowing it.
    // The script must end its last statement with a semicolon, or COMMIT runs into it, and must
    // not begin a transaction itself, since SQLite does not nest them.
    rv = sqlDBExecScrt(pool, &conn, apr_psprintf(pool, "BEGIN TRANSACTION;\n%s\nCOMMIT TRANSACTION;", sql), count);
    if (rv != 0) {
      // A script that failed after its own BEGIN leaves nothing behind.
      if (!sqlite3_get_autocommit(conn.sqlite)) sqlDBExecScrt(pool, &conn, "ROLLBACK TRANSACTION", nullptr);
      sys_log_error("Purge script for database %s (instance:%d) is invalid. (%d)", def->dbname, instance, rv);
    }
  }
  // Closing lets go of the attached archive, which the caller then compresses or removes.
  sqlDBConnClose(&conn);
  sqlite3_enable_shared_cache(1);
  return rv;
}

}  // namespace

// The folder, a free name and a new archive must exist before the script runs, since the script
// writes into that archive. Once the script has committed the result is 0, even when zipping
// fails, because the live database has already changed.
extern "C" int purgeDatabase(DBDef* def, int instance, const char* sql, const char* folder, int keep, int* changed) {
  // Cleared before the checks, so a caller sees 0 after a failure at any step.
  if (changed) *changed = 0;
  if (!def || !sql || !def->dbname || !def->dbfile) return EINVAL;
  kitbag::PoolPtr own = kitbag::make_root_pool();
  if (!own) {
    sys_log_error("Failed to allocate a new memory pool (%d)", ENOMEM);
    return ENOMEM;
  }
  apr_pool_t* p = own.get();

  char expanded[kPathMax + 1];
  if (sys_parsefilepath(p, folder ? folder : "{WARDENDATADIR}/purged_data", expanded, sizeof(expanded)) != 0) {
    sys_log_error("Failed to build output folder (sys_parsefilepath failed)");
    return EINVAL;
  }
  expanded[kPathMax] = '\0';
  const size_t length = strlen(expanded);
  const bool separated = length > 0 && (expanded[length - 1] == '/' || expanded[length - 1] == '\\');
  // The database name, and the instance when instances is set, select a folder such as
  // purged_data/orders_2, so keep applies to that folder alone.
  const char* output = apr_psprintf(p, "%s%s%s%s", expanded, separated ? "" : "/", def->dbname,
                                    def->instances ? apr_psprintf(p, "_%d", instance) : "");
  sys_log_info("Database purge requested: dbname:%s dbinst:%d output:%s nofiles:%d", def->dbname, instance, output,
               keep);
  apr_status_t rv = apr_dir_make_recursive(output, APR_FPROT_OS_DEFAULT, p);
  if (rv != APR_SUCCESS) {
    sys_log_error("Failed to make output folder (%d)", rv);
    return rv;
  }

  // The archive's name, moved on by a second while it is taken.
  apr_time_t when = apr_time_now();
  const char* archive = nullptr;
  // The second is added to the time and not to the text, so a step past the end of a minute or day
  // still gives a valid stamp.
  for (int attempt = 0; attempt < kNameAttempts; ++attempt, when += apr_time_from_sec(1)) {
    archive = archive_name(p, output, def, instance, when);
    if (!archive) break;
    // Both forms count as taken, because a plain archive stays behind when zipping fails.
    if (!cupboard::file_exists(p, archive) && !cupboard::file_exists(p, apr_pstrcat(p, archive, ".zip", nullptr))) break;
  }
  if (!archive) {
    sys_log_error("Failed to get local time from the system (%d)", APR_EGENERAL);
    return APR_EGENERAL;
  }

  int status = createDatabase(p, archive, def->ddlfile, def->initscript);
  if (status != 0) {
    sys_log_error("Failed to create backup database (%s) (%d)", archive, status);
    return status;
  }
  int count = 0;
  status = run_script(p, def, instance, archive, sql, &count);
  if (status != 0) {
    apr_file_remove(archive, p);
    return status;
  }
  // Set before zipping, so the caller gets the count even if compression fails.
  if (changed) *changed = count;

  if (count == 0) {
    sys_log_debug("No data from database (%s:%d) was purged.", def->dbname, instance);
    apr_file_remove(archive, p);
  } else {
    sys_log_debug("Data from database (%s:%d) was purged to %s (rows affected:%d).", def->dbname, instance, archive,
                  count);
    int zipped = compressFile(p, archive, apr_pstrcat(p, archive, ".zip", nullptr));
    // Returning here keeps the plain archive with the purged rows and skips pruning, so no older
    // archive is removed in that case.
    if (zipped != 0) {
      sys_log_warn("Failed to compress purged database (%s). (%d)", archive, zipped);
      return 0;
    }
    apr_file_remove(archive, p);
  }
  // A keep of 0 or less turns pruning off. A purge that affected no rows still comes through here
  // and prunes.
  if (keep > 0) kitbag::c_entry_void([&] { prune(p, output, keep); });
  return 0;
}
