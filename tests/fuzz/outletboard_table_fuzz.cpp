/*
 * The store configuration service's published group, its table and its
 * SET and GET, without the bus: the group is read from a file by the real
 * reader, published by the service's own script writer into the sample
 * deployment's table (SQLite in memory), and changed and read by the
 * service's own SET and GET steps.
 *   - Publishing never fails for a group the reader took (a failed script
 *     leaves the whole table empty and the service does not start).
 *   - Every key GET reaches has its row, holding its first value; every
 *     path a key has but GET cannot reach is refused with the reason
 *     (never answered with another key's value); the table holds one row
 *     per path and nothing else.
 *   - A SET the service acknowledges (the path has its row, the file is
 *     written) survives a restart: the file read again gives GET exactly
 *     the one value set, every other key as the file writer keeps it (an
 *     array with its empty items in their places; a key of no known value
 *     type without its value); a SET the file cannot hold is refused with
 *     nothing changed.
 *
 * Input: the inside of the group (elements of the configuration file),
 * then optionally a NUL, the SET's path, a NUL and its value.
 */
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "almanac/almanac.h"
#include "almanac/cfgeasy.h"
#include "dbd_driver.h"
#include "dbd_results.h"
#include "fuzz_support.h"
#include "sqlite_support.h"
#include "kitbag/cxx/apr.h"
#include "outletboard.h"

namespace {

std::string g_dir;
std::string g_file;
sqlite3* g_db = nullptr;
apr_pool_t* g_pool = nullptr;
// The table's rows, prepared once (the script changes rows, not the schema).
sqlite3_stmt* g_select = nullptr;
// The driver of the service's script writer: only its escape slot is used.
apr_dbd_driver_t g_driver{};

std::string private_dir() {
  const char* env = std::getenv("TMPDIR");
  const std::string base = access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : (env && *env ? env : "/tmp");
  std::string path = base + "/quenzo-fuzz-outletboard-XXXXXX";
  FUZZ_CHECK(mkdtemp(path.data()) != nullptr, "cannot make %s", path.c_str());
  return path;
}

void remove_files() {
  std::remove(g_file.c_str());
  rmdir(g_dir.c_str());
}

struct ConfigRelease {
  void operator()(almanac_config* c) const { almanac_Release(c); }
};
using Config = std::unique_ptr<almanac_config, ConfigRelease>;

Config read_config() {
  int status = 0;
  return Config(almanac_Read(g_file.c_str(), &status));
}

// A key of the group with its path as the service writes it.
struct PathKey {
  std::string path;
  almanac_key* key;
};

void walk(almanac_group* group, const std::string& prefix, std::vector<PathKey>* out) {
  for (almanac_key* key = almanac_GetFirstKey(group); key; key = almanac_GetNextKey(key))
    out->push_back({prefix.empty() ? key->name : prefix + "." + key->name, key});
  for (almanac_group* child = almanac_GetFirstChildGroup(group); child; child = almanac_GetNextGroup(child))
    walk(child, prefix.empty() ? child->name : prefix + "." + child->name, out);
}

std::vector<std::string> values_of(almanac_key* key) {
  std::vector<std::string> out;
  if (key->values)
    for (int i = 0; i < key->values->nelts; ++i) {
      const char* v = APR_ARRAY_IDX(key->values, i, const char*);
      out.emplace_back(v ? v : "");
    }
  return out;
}

// Whether GET and SET must reach the key by its path: the lookup finds it,
// and no name on the path is empty (the service refuses those even where
// the lookup, which skips empty pieces, happens to find the key).
bool reachable(outletboard::Record& record, const PathKey& k) {
  if (outletboard::published_key(record, k.path.c_str()) != k.key) return false;
  if (k.key->name[0] == '\0') return false;
  for (almanac_group* g = k.key->group; g && g != record.published; g = g->parent)
    if (g->name[0] == '\0') return false;
  return true;
}

// Every key's path, type and values, as one comparable map; the path of a
// key that two keys share is written with the index of the key. With
// `as_written`, as the file writer keeps them: a key of no known value
// type without type and values.
std::map<std::string, std::string> describe(almanac_group* group, bool as_written = false) {
  std::vector<PathKey> keys;
  walk(group, {}, &keys);
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < keys.size(); ++i) {
    uint32_t type = keys[i].key->type;
    std::vector<std::string> values = values_of(keys[i].key);
    const bool scalar = type == ALMANAC_TYPE_STRING || type == ALMANAC_TYPE_DATA || type == ALMANAC_TYPE_INTEGER ||
                        type == ALMANAC_TYPE_REAL || type == ALMANAC_TYPE_DATE || type == ALMANAC_TYPE_BOOLEAN;
    if (as_written && type != ALMANAC_TYPE_ARRAY && !scalar) {
      type = ALMANAC_TYPE_NONE;
      values.clear();
    }
    std::string text = std::to_string(type) + ":";
    for (const std::string& v : values) text += std::to_string(v.size()) + ":" + v;
    out[keys[i].path + "#" + std::to_string(i)] = text;
  }
  return out;
}

// Publishes the group into the table; the table's rows, or nothing when
// the script failed.
std::optional<std::map<std::string, std::string>> publish(almanac_group* group) {
  // A sub-pool of the process's: a pool with an allocator of its own maps
  // and unmaps its memory for every input.
  kitbag::PoolPtr pool = kitbag::make_subpool(g_pool);
  std::string inserts;
  outletboard::build_query(pool.get(), &g_driver, group, {}, &inserts);
  const std::string script =
      "BEGIN TRANSACTION;\nDELETE FROM outletboard.Configuration;\n" + inserts + "\nCOMMIT TRANSACTION;";
  if (sqlite3_exec(g_db, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_exec(g_db, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::nullopt;
  }
  std::map<std::string, std::string> rows;
  sqlite3_stmt* st = g_select;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const auto text = [&](int col) {
      const unsigned char* t = sqlite3_column_text(st, col);
      return std::string(t ? reinterpret_cast<const char*>(t) : "", static_cast<size_t>(sqlite3_column_bytes(st, col)));
    };
    rows[text(0)] = text(1);
  }
  FUZZ_CHECK(sqlite3_reset(st) == SQLITE_OK, "select: %s", sqlite3_errmsg(g_db));
  return rows;
}

// The invariants of one published group; `record` holds its tree. The
// table's rows.
std::map<std::string, std::string> check_published(outletboard::Record& record) {
  outletboard::find_unreachable(record);
  const std::optional<std::map<std::string, std::string>> rows = publish(record.published);
  FUZZ_CHECK(rows.has_value(), "publishing failed: %s", sqlite3_errmsg(g_db));
  std::vector<PathKey> keys;
  walk(record.published, {}, &keys);
  std::set<std::string> reached;
  std::set<std::string> with_value;
  for (const PathKey& k : keys) {
    if (reachable(record, k)) reached.insert(k.path);
    if (!values_of(k.key).empty()) with_value.insert(k.path);
  }
  for (const PathKey& k : keys) {
    const std::vector<std::string> values = values_of(k.key);
    if (reachable(record, k)) {
      const std::optional<std::vector<std::string>> got = outletboard::published_values(record, k.path.c_str());
      FUZZ_CHECK(got.has_value() == !values.empty(), "GET of [%s] answers %d", k.path.c_str(), got.has_value());
      if (got) FUZZ_CHECK(*got == values, "GET of [%s] answers other values", k.path.c_str());
      if (!values.empty()) {
        const auto row = rows->find(k.path);
        FUZZ_CHECK(row != rows->end() && row->second == values.front(), "the row of [%s] is not its first value",
                   k.path.c_str());
      }
    } else if (reached.count(k.path) == 0) {
      // No other key answers for this path: refused, with the reason.
      FUZZ_CHECK(!outletboard::published_values(record, k.path.c_str()).has_value(),
                 "GET of the unreachable [%s] answers", k.path.c_str());
      FUZZ_CHECK(outletboard::refuse_unreachable(record, k.path.c_str()), "[%s] is not refused as unreachable",
                 k.path.c_str());
    }
  }
  for (const auto& [path, value] : *rows)
    FUZZ_CHECK(with_value.count(path) == 1, "the row [%s] is no key's", path.c_str());
  FUZZ_CHECK(rows->size() == with_value.size(), "%zu rows for %zu paths", rows->size(), with_value.size());
  return *rows;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  quenzo_fuzz::sqlite_without_memory_statistics();
  g_dir = private_dir();
  g_file = g_dir + "/loader.cfg";
  std::atexit(remove_files);
  FUZZ_CHECK(apr_pool_create(&g_pool, nullptr) == APR_SUCCESS, "pool");
  g_driver.name = "fuzz";
  g_driver.escape = dbd::escape;
  FUZZ_CHECK(sqlite3_open(":memory:", &g_db) == SQLITE_OK, "sqlite");
  FUZZ_CHECK(sqlite3_exec(g_db, "ATTACH ':memory:' AS outletboard", nullptr, nullptr, nullptr) == SQLITE_OK, "attach");
  // The sample deployment's table, in the schema the script names.
  std::ifstream in(OUTLETBOARD_DDL);
  std::stringstream ddl;
  ddl << in.rdbuf();
  std::string text = ddl.str();
  FUZZ_CHECK(!text.empty(), "no DDL at %s", OUTLETBOARD_DDL);
  for (const char* table : {"CREATE TABLE schema_version", "CREATE TABLE Configuration"}) {
    const size_t at = text.find(table);
    FUZZ_CHECK(at != std::string::npos, "%s", table);
    text.insert(at + std::strlen("CREATE TABLE "), "outletboard.");
  }
  for (const char* insert : {"INSERT INTO schema_version"}) {
    const size_t at = text.find(insert);
    if (at != std::string::npos) text.insert(at + std::strlen("INSERT INTO "), "outletboard.");
  }
  FUZZ_CHECK(sqlite3_exec(g_db, text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "DDL: %s", sqlite3_errmsg(g_db));
  FUZZ_CHECK(sqlite3_prepare_v2(g_db, "SELECT KeyPath, KeyValue FROM outletboard.Configuration", -1, &g_select,
                                nullptr) == SQLITE_OK,
             "select: %s", sqlite3_errmsg(g_db));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  const std::string_view inside = input.substr(0, cut);
  std::optional<std::string> set_path;
  std::string set_value;
  if (cut != std::string_view::npos) {
    const std::string_view rest = input.substr(cut + 1);
    const size_t second = rest.find('\0');
    set_path = std::string(rest.substr(0, second));
    if (second != std::string_view::npos) set_value = std::string(rest.substr(second + 1));
    // A bus parameter ends at its NUL.
    set_value = set_value.substr(0, set_value.find('\0'));
  }
  FUZZ_CHECK(quenzo_fuzz::write_file(
                 g_file.c_str(),
                 {"<?xml version=\"1.0\"?>\n<config version=\"1.0\"><group name=\"PublishedConfiguration\">", inside,
                  "</group></config>\n"}),
             "cannot write %s", g_file.c_str());
  Config config = read_config();
  if (!config) return 0;
  outletboard::Record record;
  record.config = config.get();
  record.config_file = g_file;
  record.published = almanac_GetGroupLevel1ByName(record.config, outletboard::kPublishedGroup);
  if (!record.published) return 0;
  const std::map<std::string, std::string> rows = check_published(record);
  if (!set_path) return 0;

  const std::map<std::string, std::string> before = describe(record.published);
  // The file is written whole: what the other keys become through the
  // writer.
  const std::map<std::string, std::string> before_written = describe(record.published, true);
  almanac_key* key = outletboard::key_to_set(record, set_path->c_str(), set_value.c_str());
  if (!key) return 0;
  FUZZ_CHECK(!set_value.empty(), "an empty value is taken");
  std::vector<PathKey> keys;
  walk(record.published, {}, &keys);
  std::string changed;  // the described name of the key set
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i].key == key) changed = keys[i].path + "#" + std::to_string(i);
  FUZZ_CHECK(!changed.empty(), "SET took a key outside the group");
  // The table's row is changed first: a path without one is refused there.
  if (rows.count(*set_path) == 0) return 0;
  if (outletboard::store_value(record, key, set_path->c_str(), set_value.c_str()) != 0) {
    // Refused: memory as before (the file was not replaced).
    FUZZ_CHECK(describe(record.published) == before, "a refused SET changed the tree");
    return 0;
  }
  // Acknowledged: the restart reads what was set, and nothing else changed.
  Config again = read_config();
  FUZZ_CHECK(again != nullptr, "the written file does not read");
  outletboard::Record restarted;
  restarted.config = again.get();
  restarted.config_file = g_file;
  restarted.published = almanac_GetGroupLevel1ByName(restarted.config, outletboard::kPublishedGroup);
  FUZZ_CHECK(restarted.published != nullptr, "the group is gone");
  outletboard::find_unreachable(restarted);
  const std::optional<std::vector<std::string>> got = outletboard::published_values(restarted, set_path->c_str());
  FUZZ_CHECK(got && *got == std::vector<std::string>{set_value}, "the value set does not survive the restart");
  std::map<std::string, std::string> expected = before_written;
  std::map<std::string, std::string> after = describe(restarted.published);
  FUZZ_CHECK(after.size() == expected.size(), "keys changed in number");
  expected.erase(changed);
  after.erase(changed);
  for (const auto& [path, text] : expected) {
    const auto now = after.find(path);
    FUZZ_CHECK(now != after.end() && now->second == text, "a SET changed the key [%s]: [%s] became [%s]",
               path.c_str(), text.c_str(), now == after.end() ? "<none>" : now->second.c_str());
  }
  check_published(restarted);
  return 0;
}
