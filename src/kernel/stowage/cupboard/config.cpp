/*
 * The configured databases and procedure files.
 *
 * loadConfiguredDatabaseList turns every usable child group of `Databases`
 * into a DBDef (paths expanded from the environment, truth keys, load order,
 * replication checkpoints, backup settings) and sorts the whole list by
 * `loadprio`; a group that lacks a required value or whose path cannot be
 * expanded is skipped without a record. getConfiguredProcedureFiles and
 * getPersistenceProcedures find and read the procedure files named by the
 * component keys.
 */
#include <apr_file_info.h>
#include <apr_strings.h>

#include <cstdlib>
#include <cstring>

#include "almanac/almanac.h"
#include "almanac/cfgeasy.h"
#include "cupboard/sqldb_config.h"
#include "cupboard/sqldb_procedures.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_util.h"

namespace {

constexpr size_t kPathMax = 4096;

// The expanded path in `pool`, or NULL when a reference cannot be expanded.
const char* expand(apr_pool_t* pool, const char* text) {
  char buffer[kPathMax + 1];
  if (sys_parsefilepath(pool, text, buffer, sizeof(buffer)) != 0) return nullptr;
  buffer[kPathMax] = '\0';
  return apr_pstrdup(pool, buffer);
}

const char* value_of(almanac_group* group, const char* key) { return almanac_GetKeyValueByName(group, key); }

bool truth(almanac_group* group, const char* key) { return cfgeasy_IsTrue(value_of(group, key)) != 0; }

// Reads an optional path key: true with *out NULL when absent, true with
// the expansion when present, false when the expansion fails.
bool optional_path(apr_pool_t* pool, almanac_group* group, const char* key, const char** out) {
  *out = nullptr;
  const char* v = value_of(group, key);
  if (!v) return true;
  *out = expand(pool, v);
  return *out != nullptr;
}

// The folder part of the path (before its last "/" or "\"); "." when the
// path has none, so checkpoints land beside a bare file name rather than in
// the file system's root.
const char* folder_of(apr_pool_t* pool, const char* path) {
  const char* cut = nullptr;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') cut = p;
  if (!cut) return ".";
  return apr_pstrmemdup(pool, path, static_cast<apr_size_t>(cut - path));
}

void make_folder(apr_pool_t* pool, const char* folder) {
  if (apr_dir_make_recursive(folder, APR_FPROT_OS_DEFAULT, pool) != APR_SUCCESS)
    sys_log_warn("Failed to create log folder [%s]", folder);
}

int compare_dbdef(const void* x, const void* y, void*) {
  return static_cast<const DBDef*>(x)->loadprio - static_cast<const DBDef*>(y)->loadprio;
}

// Builds the record of one group; NULL when the group is skipped.
DBDef* read_database(apr_pool_t* pool, almanac_group* group, int instances, int replication) {
  const char* name = almanac_GetGroupName(group);
  if (!name || !*name) return nullptr;
  const char* dbfile_text = value_of(group, "dbfile");
  if (!dbfile_text || !*dbfile_text) return nullptr;
  const char* dbfile = expand(pool, dbfile_text);
  if (!dbfile || !*dbfile) return nullptr;
  const char *tempddl, *initscript, *migfile;
  if (!optional_path(pool, group, "tempddl", &tempddl) || !optional_path(pool, group, "initscript", &initscript) ||
      !optional_path(pool, group, "migfile", &migfile))
    return nullptr;
  const char* ddl_text = value_of(group, "ddlfile");
  const char* ddlfile = ddl_text ? expand(pool, ddl_text) : nullptr;
  if (!ddlfile) return nullptr;

  const char* checkpoint = nullptr;
  const char* failover = nullptr;
  bool replicated = false;
  if (truth(group, "replication") && replication) {
    const char* folder = nullptr;
    if (const char* cp = value_of(group, "checkpointfolder")) {
      folder = expand(pool, cp);
      if (!folder) return nullptr;
    } else {
      folder = folder_of(pool, dbfile);
    }
    const char* failover_folder = apr_pstrcat(pool, folder, "/failover", nullptr);
    make_folder(pool, folder);
    make_folder(pool, failover_folder);
    checkpoint = apr_pstrcat(pool, folder, "/", name, ".cp", nullptr);
    failover = apr_pstrcat(pool, failover_folder, "/", name, ".cp", nullptr);
    replicated = true;
  }

  const char* regularity = nullptr;
  const char* backup_folder = nullptr;
  almanac_group* backup = almanac_GetGroupByName(group, "Backup");
  if (backup && truth(backup, "enabled")) {
    regularity = value_of(backup, "regularity");
    if (const char* bf = value_of(backup, "backupfolder")) {
      backup_folder = expand(pool, bf);
      if (!backup_folder) backup_folder = apr_pstrdup(pool, bf);
    }
  }

  auto* def = static_cast<DBDef*>(apr_pcalloc(pool, sizeof(DBDef)));
  if (!def) return nullptr;
  def->dbname = apr_pstrdup(pool, name);
  def->dbfile = dbfile;
  def->tempddl = tempddl;
  def->tempddl_initonly = truth(group, "tempddl_initonly");
  def->initscript = initscript;
  def->initscript_aftermigration = initscript && truth(group, "initscript_aftermigration");
  def->multi_instance = truth(group, "multi_instance");
  def->loadmem = truth(group, "loadmem");
  def->mmap = cfgeasy_ToNumber(value_of(group, "mmap"), 0);
  def->ddlfile = ddlfile;
  def->migfile = migfile;
  def->mig_disabled = truth(group, "mig_disabled");
  def->instances = instances;
  def->loadprio = static_cast<int32_t>(cfgeasy_ToNumber(value_of(group, "loadprio"), 100));
  if (regularity && backup_folder) {
    def->backup_enabled = 1;
    def->backup_regularity = apr_pstrdup(pool, regularity);
    def->backup_folder = backup_folder;
  }
  def->replication = replicated;
  def->checkpoint = checkpoint;
  def->failover_checkpoint = failover;
  return def;
}

almanac_key* component_key(almanac_config* config, const char* name) {
  almanac_key* key = cfgeasy_GetKey(config, apr_pstrcat(config->pool, "PersistenceComponent.", name, nullptr));
  if (!key) key = cfgeasy_GetKey(config, apr_pstrcat(config->pool, "PersistenceLayer.", name, nullptr));
  return key;
}

}  // namespace

extern "C" int loadConfiguredDatabaseList(apr_pool_t* pool, DBDef** list, almanac_config* config, int instances,
                                          int replication) {
  if (!pool || !list || !config) return 0;
  almanac_group* databases = almanac_GetGroupLevel1ByName(config, "Databases");
  if (!databases) return 0;
  int added = 0;
  for (almanac_group* g = almanac_GetFirstChildGroup(databases); g; g = almanac_GetNextGroup(g)) {
    DBDef* def = read_database(pool, g, instances, replication);
    if (!def) continue;
    ll_insert(list, nullptr, def);
    ++added;
  }
  *list = reinterpret_cast<DBDef*>(ll_sort(reinterpret_cast<ll_node*>(*list), compare_dbdef, nullptr, nullptr));
  return added;
}

extern "C" void getConfiguredProcedureFiles(apr_pool_t* pool, almanac_config* config, const char*** files,
                                            int* count) {
  if (files) *files = nullptr;
  if (count) *count = 0;
  if (!pool || !config || !files || !count) return;
  almanac_key* key = component_key(config, "procedures");
  if (!key) return;
  int n = almanac_GetKeyValues(key, 0, nullptr);
  if (n <= 0) return;
  auto** values = static_cast<const char**>(apr_pcalloc(pool, sizeof(char*) * static_cast<size_t>(n + 1)));
  n = almanac_GetKeyValues(key, n, values);
  for (int i = 0; i < n; ++i) {
    if (values[i] && strchr(values[i], '{')) {
      const char* expanded = expand(pool, values[i]);
      if (expanded) values[i] = expanded;
    }
  }
  *files = values;
  *count = n;
}

extern "C" void getPersistenceProcedures(apr_pool_t* pool, almanac_config* config, SqlDBProcedure** list) {
  if (!list) return;
  *list = nullptr;
  apr_pool_t* scratch = nullptr;
  if (!pool || apr_pool_create(&scratch, pool) != APR_SUCCESS) return;
  const char** files = nullptr;
  int count = 0;
  getConfiguredProcedureFiles(scratch, config, &files, &count);
  if (count > 0) loadPredefinedProcedures(pool, count, files, list);
  apr_pool_destroy(scratch);
}
