/*
 * The component record of tabulon and its configuration: the record's
 * tables, mutexes and counter; the SaleController keys of the bundle file
 * (LOADERCFG) with their defaults; the names of the two services (the
 * first rule that applies: instance number, embedded store id, configured
 * POS id, none); the texts of the start handshake; the embedded databases;
 * and the sale-type table.
 *
 * The configuration is read once, by the main thread, at start-up (and the
 * embedded databases again by TK_SLCTRL_RESET, also on the main thread);
 * the jobs only read what it left in the record.
 */
#include <apr_atomic.h>
#include <apr_strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "almanac/almanac.h"
#include "almanac/cfgeasy.h"
#include "cupboard/sqldb.h"
#include "cupboard/sqldb_lifecycle.h"
#include "cupboard/sqldb_procedures.h"
#include "cupboard/sqldb_system.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_util.h"
#include "business.h"
#include "sqlcall.h"
#include "tabulon.h"

namespace {

// Fills a TabulonContext in stages and answers small questions from it. tabulon_context_init comes
// first, since it makes the pool the later steps allocate from. tabulon_read_configuration then
// turns the parsed file into pool copies, service names, purge settings and embedded databases.
// tabulon_load_sale_types needs a database session and follows, resolving the default sale type
// name read before. The embedded lists have a pool of their own, so a store switch can drop and
// reload them while the rest of the record stays.
volatile apr_uint32_t slctrl_inc = 1;

const char* const kRoundingModes[] = {"ROUND_UP",        "ROUND_DOWN",      "ROUND_CEILING",  "ROUND_FLOOR",
                                      "ROUND_HALF_UP",   "ROUND_HALF_DOWN", "ROUND_HALF_EVEN"};
// Counted from 0 in the table above, 5 is ROUND_HALF_DOWN.
constexpr int kDefaultRounding = 5;

// Owns a configuration tree for one scope.
struct ConfigTree {
  // The struct owns the tree, so it must not be copied: both copies would release it.
  almanac_config* tree = nullptr;
  ~ConfigTree() {
    if (tree) almanac_Release(tree);
  }
};

const char* key_text(almanac_config* config, const char* path, const char* fallback) {
  return cfgeasy_GetKeyValue(config, path, fallback);
}

int key_int(almanac_config* config, const char* path, int fallback) {
  return static_cast<int>(cfgeasy_GetKeyNumber(config, path, fallback));
}

// Builds the lists of the configured databases into the embedded pool and
// brings the databases up to date. `reset` selects the texts of the store
// switch. 0 or the failing status (logged).
int load_embedded(TabulonContext* context, almanac_config* config) {
  DBDef* databases = nullptr;
  const int count = loadConfiguredDatabaseList(context->embedded_pool, &databases, config, 0, 0);
  // No configured database is not an error: the record's lists stay as they were and the caller
  // goes on.
  if (count < 1 || !databases) return 0;
  SqlDBProcedure* procedures = nullptr;
  getPersistenceProcedures(context->embedded_pool, config, &procedures);
  if (initializeConfiguredDatabases(context->embedded_pool, nullptr, procedures, config, databases, 1, 0, nullptr) !=
      0) {
    sys_log_error("Failed to initialized embedded databases (1)");
    return SE_DBINIT;
  }
  // Opening a connection in memory tries out the databases and procedures together; the probe is
  // closed at once and serves no queries.
  SqlDBConn* probe = nullptr;
  if (sqlDBNewSystemConnection(&probe, context->embedded_pool, ":memory:", TABULON_TEMP_DDL, databases, procedures, 0, 0,
                               0, 0) !=
      0) {
    sys_log_error("Failed to initialized embedded databases (2)");
    return SE_DBINIT;
  }
  sqlDBConnClose(probe);
  // The record gets the lists only after both checks have passed, so a failure never leaves it
  // pointing at databases that did not initialise.
  context->databases = databases;
  context->procedures = procedures;
  context->embedded_count = count;
  return 0;
}

int create_embedded_pool(TabulonContext* context) {
  // Overwrites the pointer without destroying an earlier pool, so a reload should call
  // tabulon_drop_embedded_databases first; otherwise the old pool lives on until context->pool
  // goes.
  context->embedded_pool = nullptr;
  if (apr_pool_create(&context->embedded_pool, context->pool) != APR_SUCCESS) {
    context->embedded_pool = nullptr;
    sys_log_error("Failed to allocate mempool embedded databases");
    return SE_APR_MEMORY;
  }
  return 0;
}

void read_keys(TabulonContext* context, almanac_config* config, const char* embedded_id) {
  apr_pool_t* pool = context->pool;
  // Texts kept in the record are copied, because the caller releases the configuration tree when
  // it returns.
  context->order_prefix = apr_pstrdup(pool, key_text(config, "SaleController.OrderServicePrefix", "ORDERMGR"));
  context->product_prefix = apr_pstrdup(pool, key_text(config, "SaleController.ProductServicePrefix", "PRODUCTMGR"));

  const bool numbered = context->instance_number >= 1;
  const char* posid = nullptr;
  // The POS id is looked up only when neither an instance number nor a store id names the
  // services; otherwise posid and sync_mode keep the values the caller set before.
  if (!numbered && !embedded_id) posid = key_text(config, "SaleController.POS.posid", nullptr);
  if (posid) {
    context->posid = static_cast<uint32_t>(cfgeasy_ToNumber(posid, 0));
    context->sync_mode = key_int(config, "SaleController.POS.syncmode", 1) != 0 ? 1 : 0;
  }

  if (const char* sale_type = key_text(config, "SaleController.DefaultSaleType", nullptr))
    context->default_sale_type_name = apr_pstrdup(pool, sale_type);
  // Only a placeholder: the name becomes a number in tabulon_load_sale_types, once the sale types
  // are known.
  context->default_sale_type = 0;
  context->force_total = key_int(config, "SaleController.ForceTotal", 0);
  const char* rounding = key_text(config, "SaleController.RoundingModeId", nullptr);
  // A missing key takes the default, while a name that is present goes through the table. The 7 is
  // the table's length and must change with it.
  context->rounding_mode = rounding ? cfgeasy_ToEnum(rounding, kRoundingModes, 7, -1) : kDefaultRounding;
  context->rounding_scale = key_int(config, "SaleController.RoundingScale", 2);
  context->extended_modifiers = cfgeasy_GetKeyBool(config, "SaleController.ExtendedModifiers", 0);
  context->embedded = cfgeasy_GetKeyBool(config, "SaleController.EmbeddedDB", 0);
  if (const char* service = key_text(config, "SaleController.PersistenceService", nullptr))
    context->persistence_service = apr_pstrdup(pool, service);

  // With the prefix ORDERMGR, instance 3 gives ORDERMGR_3, store id A1 gives ORDERMGR_A1 and POS
  // id 12 gives ORDERMGR12, without an underscore; with none of them the bare prefix is the name.
  const char* order = context->order_prefix;
  const char* product = context->product_prefix;
  if (numbered) {
    context->order_service = apr_psprintf(pool, "%s_%d", order, context->instance_number);
    context->product_service = apr_psprintf(pool, "%s_%d", product, context->instance_number);
  } else if (embedded_id) {
    context->order_service = apr_psprintf(pool, "%s_%s", order, embedded_id);
    context->product_service = apr_psprintf(pool, "%s_%s", product, embedded_id);
  } else if (posid) {
    context->order_service = apr_psprintf(pool, "%s%d", order, static_cast<int>(context->posid));
    context->product_service = apr_psprintf(pool, "%s%d", product, static_cast<int>(context->posid));
  } else {
    context->order_service = order;
    context->product_service = product;
  }
}

int read_purge(TabulonContext* context, almanac_config* config, apr_pool_t* scratch) {
  context->purge_enabled = cfgeasy_GetKeyBool(config, "SaleController.Purge.Enabled", 0);
  // When purging is off, the other purge fields are left untouched, so check purge_enabled before
  // using them.
  if (!context->purge_enabled) return 0;
  context->purge_wait = key_int(config, "SaleController.Purge.WaitTimeBeforeTrigger", 30);
  context->purge_days = key_int(config, "SaleController.Purge.DaysToKeepOnline", 7);
  context->purge_files = key_int(config, "SaleController.Purge.FilesToKeep", 30);
  const char* folder = key_text(config, "SaleController.Purge.OutputFolder", "{WARDENDATADIR}/purged_data");
  // A folder that cannot be resolved makes tabulon_read_configuration fail, but only when purging
  // is enabled.
  if (sys_parsefilepath(scratch, folder, context->purge_folder, sizeof(context->purge_folder)) != 0) {
    sys_log_error("Error building purge output folder");
    return TABULON_SE_PURGE_FOLDER;
  }
  return 0;
}

// A tree of the file named by LOADERCFG, or the status with its ERROR line
// (`capital` selects the store switch's wording).
almanac_config* read_file(int* status, bool capital) {
  const char* path = nullptr;
  int rc = 0;
  almanac_config* config = cfgeasy_ReadBundle(&path, &rc);
  // Tested before the tree, since the load error below prints the path.
  if (!path) {
    sys_log_error("Error getting configuration file name from environment variable");
    *status = SE_APR_ENVGET;
    return nullptr;
  }
  if (!config) {
    if (capital)
      sys_log_error("Error %d loading config file: %s", rc, path);
    else
      sys_log_error("error %d loading config file: %s", rc, path);
    *status = rc ? rc : SE_CFGREAD;
  }
  // On success *status is not written and the caller owns the tree; a null tree always comes with
  // a status set, SE_CFGREAD standing in when rc is 0.
  return config;
}

}  // namespace

int tabulon_context_init(TabulonContext* context, apr_pool_t* parent) {
  if (apr_status_t rv = apr_pool_create(&context->pool, parent); rv != APR_SUCCESS) {
    context->pool = nullptr;
    return rv;
  }
  const char* instance = std::getenv("INSTNUMBER");
  context->instance_number = instance ? std::atoi(instance) : 0;
  // An unset, non-numeric, zero or negative INSTNUMBER ends as 0, which the later steps read as no
  // instance number.
  if (context->instance_number < 1) context->instance_number = 0;
  context->hypervisor_port = 14000;
  apr_atomic_init(context->pool);
  // The counter is shared by the whole process, so initialising another context restarts the ids
  // for all of them.
  apr_atomic_set32(&slctrl_inc, 1);
  context->next_id = getNextId;
  context->sync_mode = 1;
  context->rounding_mode = kDefaultRounding;
  context->rounding_scale = 2;
  if (apr_pool_create(&context->cache_pool, context->pool) != APR_SUCCESS) return SE_MEMORY;
  context->picture_cache = apr_hash_make(context->cache_pool);
  context->sale_types = apr_hash_make(context->pool);
  if (!context->picture_cache || !context->sale_types) return SE_MEMORY;
  if (apr_thread_mutex_create(&context->order_mutex, APR_THREAD_MUTEX_DEFAULT, context->pool) != APR_SUCCESS ||
      apr_thread_mutex_create(&context->cache_mutex, APR_THREAD_MUTEX_DEFAULT, context->pool) != APR_SUCCESS ||
      apr_thread_mutex_create(&context->jobs_mutex, APR_THREAD_MUTEX_DEFAULT, context->pool) != APR_SUCCESS ||
      apr_thread_cond_create(&context->jobs_done, context->pool) != APR_SUCCESS)
    return SE_MEMORY;
  // These assignments overwrite whatever was there, so a caller that wants other functions must
  // set them after this call.
  context->order_job = order_manager;
  context->product_job = product_manager;
  context->event_job = system_events;
  context->send_notification = sendNotification;
  context->extra_sql = doExtraDBOperations;
  return 0;
}

int tabulon_read_configuration(TabulonContext* context) {
  int status = 0;
  if (!cfgeasy_BundleFile()) {
    sys_log_error("Error getting configuration file name from environment variable");
    return SE_APR_ENVGET;
  }
  kitbag::PoolPtr scratch = kitbag::make_subpool(context->pool);
  if (!scratch) {
    sys_log_error("Error allocating a new local memory pool");
    return SE_MEMORY;
  }
  const char* embedded_id = std::getenv("SALECTRL_EMBEDDED_ID");
  if (embedded_id) {
    sys_log_info("Store Id specified for his instance: %s", embedded_id);
    embedded_id = apr_pstrdup(context->pool, embedded_id);
  }
  ConfigTree config;
  config.tree = read_file(&status, false);
  if (!config.tree) return status;
  // Defaults go in first because read_keys writes these two only when a POS id is configured.
  context->sync_mode = 1;
  context->posid = 0;
  read_keys(context, config.tree, embedded_id);
  if (int rc = read_purge(context, config.tree, scratch.get())) return rc;

  // A numbered instance loads no embedded databases even with EmbeddedDB on, so context->embedded
  // alone does not prove that the lists exist.
  if (context->embedded && context->instance_number < 1) {
    if (int rc = create_embedded_pool(context)) return rc;
    if (int rc = load_embedded(context, config.tree)) return rc;
  }
  return 0;
}

int tabulon_load_embedded_databases(TabulonContext* context, const char* embedded_id) {
  if (int rc = create_embedded_pool(context)) return rc;
  int status = 0;
  ConfigTree config;
  config.tree = read_file(&status, true);
  if (!config.tree) return status;
  // Set only after the file was read, so a failed read leaves the old id in the environment. The
  // service names are not rebuilt here.
  if (embedded_id) setenv("SALECTRL_EMBEDDED_ID", embedded_id, 1);
  return load_embedded(context, config.tree);
}

void tabulon_drop_embedded_databases(TabulonContext* context) {
  if (context->embedded_pool) apr_pool_destroy(context->embedded_pool);
  // The lists lived in the destroyed pool, so their pointers are cleared with it; this also makes
  // a second call harmless.
  context->embedded_pool = nullptr;
  context->embedded_count = 0;
  context->databases = nullptr;
  context->procedures = nullptr;
}

const char* tabulon_services_text(apr_pool_t* pool, const TabulonContext* context) {
  // Needs the service names from read_keys. The type is joined to the format at compile time,
  // giving name:type|name:type.
  return apr_psprintf(pool, "%s:" TABULON_SERVICE_TYPE "|%s:" TABULON_SERVICE_TYPE, context->order_service,
                      context->product_service);
}

const char* tabulon_dependencies_text(apr_pool_t* pool, const TabulonContext* context) {
  // This result is a literal, not pool memory, so callers must not write to it.
  if (!context->persistence_service) return TABULON_DEFAULT_PERSISTENCE;
  return apr_pstrcat(pool, TABULON_DEFAULT_PERSISTENCE "|", context->persistence_service, nullptr);
}

int tabulon_load_sale_types(TabulonContext* context, TabulonDbSession* session, apr_pool_t* pool) {
  apr_dbd_results_t* result = nullptr;
  const int rc = tabulon::run_select(pool, session, "SELECT TypeId, TypeDescr FROM orderdb.SaleType;", &result);
  if (rc != 0) return rc;
  for (apr_dbd_row_t* row : tabulon::read_rows(pool, session, result).rows) {
    const char* id = tabulon::cell(session, row, 0);
    const char* description = tabulon::cell(session, row, 1);
    // A row with a NULL id or description is skipped, not treated as a failure.
    if (!id || !description) continue;
    // The hash stores pointers, not copies, so key and value go into the record's pool to outlast
    // the query's. A repeated description keeps the id of the last row.
    const char* key = apr_pstrdup(context->pool, description);
    apr_hash_set(context->sale_types, key, APR_HASH_KEY_STRING, apr_pstrdup(context->pool, id));
  }
  // Must follow the loop, which fills the table searched here. An unknown name gives -1; without a
  // configured name the type stays 0.
  if (context->default_sale_type_name)
    context->default_sale_type = salectrl_saletype_fromstr(context, context->default_sale_type_name);
  return 0;
}

// apr_atomic_inc32 returns the value before the increment, so the first id after initialisation is
// 1; after 4294967295 the counter wraps to 0.
uint32_t getNextId(void) { return apr_atomic_inc32(&slctrl_inc); }

int salectrl_saletype_fromstr(TabulonContext* context, const char* description) {
  if (!context || !context->sale_types || !description) return -1;
  // The match is exact, including case. -1 means not found or a null argument, while a stored id
  // that is not numeric reads as 0.
  const auto* id = static_cast<const char*>(apr_hash_get(context->sale_types, description, APR_HASH_KEY_STRING));
  return id ? std::atoi(id) : -1;
}

int ordermgr_getHypervisorMode(apr_pool_t*) {
  // Read from the environment at each call, not kept in the record; unset or non-numeric gives 0.
  const char* mode = std::getenv("FISCALMODE");
  return mode ? std::atoi(mode) : 0;
}
