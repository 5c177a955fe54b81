/*
 * The published table outletboard.Configuration: filled from the group at
 * start (emptied and refilled in one transaction) and changed one row at a
 * time by SET. Every text written into a statement, path or value, is an
 * SQL string literal made by the driver's escape operation. Each call opens
 * its own connection through the "stowage" driver, which reaches the
 * persistence service named by the pool's "PERSISTENCE_SERVICE" user data
 * over the component's bus context. Paths join names with "."; a name that
 * is empty or holds one of the lookup's separators cannot be reached by its
 * path, and
 * such names are listed and warned about at start. Such a name can give a
 * key the path of another key: the table holds one row per path, the
 * value of the key the lookup reaches by it (else of the first).
 */
#include <apr_dbd.h>
#include <apr_strings.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kitbag/cxx/apr.h"
#include "kitbag/sys_log.h"
#include "outletboard.h"

namespace outletboard {
namespace {

constexpr const char* kDriver = "stowage";

// A private pool with the driver loaded and the service named, as both
// publishing and a SET need it; nullptr (logged as `function`) when the
// driver layer cannot be reached. The pool ends the process when it cannot
// be made.
struct DriverPool {
  kitbag::PoolPtr pool;
  const apr_dbd_driver_t* driver = nullptr;
  apr_status_t status = APR_SUCCESS;
};

DriverPool driver_pool(const char* service, const char* function) {
  DriverPool out;
  out.pool = kitbag::make_temp_pool();
  apr_pool_t* mp = out.pool.get();
  sys_assert(mp);
  // The driver reads the name from the pool it opens the connection with.
  apr_pool_userdata_setn(apr_pstrdup(mp, service), "PERSISTENCE_SERVICE", nullptr, mp);
  if (apr_status_t rv = apr_dbd_init(mp); rv != APR_SUCCESS) {
    sys_log_as(SYS_LOG_ERROR, function, "Error calling apr_dbd_init. rc: %pm", &rv);
    out.status = rv;
    return out;
  }
  if (apr_status_t rv = apr_dbd_get_driver(mp, kDriver, &out.driver); rv != APR_SUCCESS) {
    sys_log_as(SYS_LOG_ERROR, function, "Error calling apr_dbd_get_driver(%s). rc: %pm", service, &rv);
    out.driver = nullptr;
    out.status = rv;
  }
  return out;
}

// An SQL string literal's inside for the text.
const char* escaped(apr_pool_t* pool, const apr_dbd_driver_t* driver, const char* text) {
  const char* value = apr_dbd_escape(driver, pool, text, nullptr);
  sys_assert(value);
  return value;
}

// Opens a connection over the bus context; logged as `function`.
apr_dbd_t* open_connection(const DriverPool& dp, MB_EasyContext* bus, const char* function, apr_status_t* status) {
  apr_dbd_t* handle = nullptr;
  apr_status_t rv = apr_dbd_open(dp.driver, dp.pool.get(), reinterpret_cast<const char*>(bus->context), &handle);
  if (rv == APR_SUCCESS && !handle) rv = APR_EGENERAL;
  if (rv != APR_SUCCESS) {
    sys_log_as(SYS_LOG_ERROR, function, "Error calling apr_dbd_open. rc: %pm", &rv);
    *status = rv;
    return nullptr;
  }
  return handle;
}

// The driver's query takes a list of statement texts ended by an empty one.
int run_statement(const DriverPool& dp, apr_dbd_t* handle, const std::string& statement, int* nrows,
                  const char* function) {
  const std::string list = statement + std::string(2, '\0');
  apr_status_t rv = apr_dbd_query(dp.driver, handle, nrows, list.c_str());
  if (rv != 0) sys_log_as(SYS_LOG_ERROR, function, "Error calling apr_dbd_query. rc: %pm", &rv);
  return rv;
}

// The characters the configuration lookup splits a path at.
constexpr const char* kSeparators = ".|/\\";

// What keeps the lookup from reaching a name on a path, or nullptr: it
// splits the path at the separators and skips empty pieces.
const char* name_problem(const char* name) {
  if (name[0] == '\0') return "has an empty name";
  if (std::string_view(name).find_first_of(kSeparators) != std::string_view::npos)
    return "holds '.', '|', '/' or '\\' in its name";
  return nullptr;
}

// One key of the group with its table path; `reachable` when no name on
// the path holds a separator, so that the lookup reaches the key by it.
struct PathKey {
  std::string path;
  almanac_key* key;
  bool reachable;
};

// The keys of the group and of its child groups in turn, depth first.
void walk_keys(almanac_group* group, const std::string& prefix, bool reachable, std::vector<PathKey>* out) {
  for (almanac_key* key = almanac_GetFirstKey(group); key; key = almanac_GetNextKey(key))
    out->push_back({prefix.empty() ? key->name : prefix + "." + key->name, key, reachable && !name_problem(key->name)});
  for (almanac_group* child = almanac_GetFirstChildGroup(group); child; child = almanac_GetNextGroup(child))
    walk_keys(child, prefix.empty() ? child->name : prefix + "." + child->name,
              reachable && !name_problem(child->name), out);
}

}  // namespace

void build_query(apr_pool_t* pool, const apr_dbd_driver_t* driver, almanac_group* group, const std::string& prefix,
                 std::string* text) {
  std::vector<PathKey> keys;
  walk_keys(group, prefix, true, &keys);
  // A path names one row (the table's paths are unique): a name holding a
  // '.' can give a key the path of another, and the key that GET and SET
  // reach by it keeps the row; between two they cannot reach, the first.
  std::map<std::string, const PathKey*> rows;
  for (const PathKey& k : keys) {
    // The stored values: the table mirrors the file, not this process's
    // environment.
    if (!k.key->values || k.key->values->nelts < 1) continue;
    auto [at, added] = rows.emplace(k.path, &k);
    if (!added && k.reachable && !at->second->reachable) at->second = &k;
  }
  for (const PathKey& k : keys) {
    const auto row = rows.find(k.path);
    if (row == rows.end() || row->second != &k) continue;
    const char* first = APR_ARRAY_IDX(k.key->values, 0, const char*);
    text->append("INSERT INTO outletboard.Configuration(KeyPath,KeyValue) VALUES('")
        .append(escaped(pool, driver, k.path.c_str()))
        .append("', '")
        .append(escaped(pool, driver, first ? first : ""))
        .append("');\n");
  }
}

int publish_configuration(MB_EasyContext* bus, almanac_group* group, const char* service) {
  constexpr const char* kFunction = "publish_configuration";
  DriverPool dp = driver_pool(service, kFunction);
  if (!dp.driver) return dp.status;
  std::string inserts;
  build_query(dp.pool.get(), dp.driver, group, {}, &inserts);
  const std::string script =
      "BEGIN TRANSACTION;\nDELETE FROM outletboard.Configuration;\n" + inserts + "\nCOMMIT TRANSACTION;";
  apr_status_t status = APR_SUCCESS;
  apr_dbd_t* handle = open_connection(dp, bus, kFunction, &status);
  if (!handle) return status;
  int nrows = 0;
  const int rc = run_statement(dp, handle, script, &nrows, kFunction);
  apr_dbd_close(dp.driver, handle);
  return rc;
}

int reset_published_configuration(MB_EasyContext* bus, const char* service, const char* path, const char* value,
                                  bool* no_row) {
  constexpr const char* kFunction = "reset_published_configuration";
  DriverPool dp = driver_pool(service, kFunction);
  if (!dp.driver) return dp.status;
  apr_status_t status = APR_SUCCESS;
  apr_dbd_t* handle = open_connection(dp, bus, kFunction, &status);
  if (!handle) return status;
  apr_pool_t* pool = dp.pool.get();
  const std::string statement = std::string("UPDATE outletboard.Configuration SET KeyValue='") +
                                escaped(pool, dp.driver, value) + "' WHERE KeyPath='" +
                                escaped(pool, dp.driver, path) + "';";
  int nrows = 0;
  int rc = run_statement(dp, handle, statement, &nrows, kFunction);
  apr_dbd_close(dp.driver, handle);
  if (rc != 0) return rc;
  if (nrows < 1) {
    sys_log_as(SYS_LOG_ERROR, kFunction, "Unable to update key [%s]. Can't find it on the outletboard database. ",
               path);
    if (no_row) *no_row = true;
    return APR_EGENERAL;
  }
  sys_log_as(SYS_LOG_DEBUG, kFunction, "Published key [%s] reset successfully: [%s]", path, value);
  return 0;
}

namespace {

// Walks the group as build_query does, with `hidden` true below a group
// whose name holds a separator, warning about each such name.
void find_unreachable(almanac_group* group, const std::string& prefix, bool hidden, std::set<std::string>* out) {
  for (almanac_key* key = almanac_GetFirstKey(group); key; key = almanac_GetNextKey(key)) {
    const std::string subpath = prefix.empty() ? key->name : prefix + "." + key->name;
    const char* problem = name_problem(key->name);
    if (problem)
      sys_log_warn("[%s] The published key [%s] %s: GET and SET cannot reach it.", kTag, subpath.c_str(), problem);
    if (hidden || problem) out->insert(subpath);
  }
  for (almanac_group* child = almanac_GetFirstChildGroup(group); child; child = almanac_GetNextGroup(child)) {
    const std::string subpath = prefix.empty() ? child->name : prefix + "." + child->name;
    const char* problem = name_problem(child->name);
    const bool named_badly = problem != nullptr;
    if (named_badly)
      sys_log_warn("[%s] The published group [%s] %s: GET and SET cannot reach its keys.", kTag, subpath.c_str(),
                   problem);
    find_unreachable(child, subpath, hidden || named_badly, out);
  }
}

}  // namespace

void find_unreachable(Record& record) {
  record.unreachable.clear();
  find_unreachable(record.published, {}, false, &record.unreachable);
  // A path that a key GET and SET reach is that key's, not refused.
  std::vector<PathKey> keys;
  walk_keys(record.published, {}, true, &keys);
  for (const PathKey& k : keys) {
    if (!k.reachable || record.unreachable.erase(k.path) == 0) continue;
    sys_log_warn("[%s] The published key [%s] shares its path with a key GET and SET cannot reach; the path and the "
                 "table's row are its own.",
                 kTag, k.path.c_str());
  }
}

bool refuse_unreachable(const Record& record, const char* path) {
  if (record.unreachable.count(path) == 0) return false;
  sys_log_error("[%s] The published key [%s] cannot be reached: a name on its path is empty or holds '.', '|', '/' "
                "or '\\'.",
                kTag, path);
  return true;
}

void republish_if_unsure(Record& record) {
  if (!record.table_unsure) return;
  if (publish_configuration(record.bus, record.published, record.persistence.c_str()) == 0) {
    record.table_unsure = false;
    sys_log_info("[%s] Configuration published again after a failed change.", kTag);
  }
}

}  // namespace outletboard
