/* Test fixture of the sample deployment: APR, a pool, a scratch working
 * folder with the deployment installed as plain files or as larder.zip,
 * WARDENDATADIR pointing into it, captured log lines (log_), the persistence
 * component's life cycle run over the larder bundle, and a runner for the
 * stored procedures that binds parameters by name the way the drivers do. */
#ifndef DEPLOYMENT_FIXTURE_H
#define DEPLOYMENT_FIXTURE_H

#include <apr_general.h>
#include <apr_pools.h>
#include <apr_strings.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "almanac/almanac.h"
#include "cupboard/cupboard.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace deployment_test {

namespace fs = std::filesystem;

using Params = std::vector<std::pair<std::string, std::string>>;
using Cell = std::optional<std::string>;

struct Result {
  int rc = 0;
  int count = 0;   // rows changed plus rows delivered
  int ncols = 0;
  std::vector<std::vector<Cell>> rows;
  std::string cell(size_t row, size_t col) const {
    if (row >= rows.size() || col >= rows[row].size()) return "<none>";
    return rows[row][col] ? *rows[row][col] : "<null>";
  }
};

class DeploymentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LD_LIBRARY_PATH", DBD_PLUGIN_DIR, 1);
    ASSERT_EQ(apr_initialize(), APR_SUCCESS);
    ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
    ASSERT_EQ(sqlDBConnInitialize(pool_), 0);
    setenv("WARDENDATADIR", (dir_ + "/data").c_str(), 1);
  }

  void TearDown() override {
    for (SqlDBConn* c : conns()) sqlDBConnClose(c);
    for (almanac_config* c : configs_) almanac_Release(c);
    apr_pool_destroy(pool_);
    apr_terminate();
  }

  // The deployment's files, in a working folder: as they are in the source
  // tree, or only larder.zip.
  void install_plain(const std::string& folder = ".") {
    fs::create_directories(folder);
    fs::copy(std::string(DEPLOYMENT_DIR) + "/salectrltempdb.ddl", folder + "/salectrltempdb.ddl");
    fs::copy(std::string(DEPLOYMENT_DIR) + "/sql", folder + "/sql", fs::copy_options::recursive);
  }
  void install_zip(const std::string& folder = ".") {
    fs::create_directories(folder);
    fs::copy(LARDER_ZIP, folder + "/larder.zip");
  }

  almanac_config* bundle(const std::string& name) {
    int status = 0;
    std::string file = std::string(DEPLOYMENT_DIR) + "/bundles/" + name + "/loader.cfg";
    almanac_config* config = almanac_Read(file.c_str(), &status);
    EXPECT_NE(config, nullptr) << file << " (" << status << ")";
    if (config) configs_.push_back(config);
    return config;
  }

  // What the persistence component does at start: the databases of the
  // larder bundle (two order database instances) created or checked, one
  // system connection per instance. Returns initializeConfiguredDatabases'
  // result; the created or updated files go to `files`.
  int start_larder(std::vector<std::string>* files = nullptr) {
    almanac_config* config = bundle("larder");
    if (!config) return -1;
    defs_ = nullptr;
    procs_ = nullptr;
    EXPECT_EQ(loadConfiguredDatabaseList(pool_, &defs_, config, 2, 0), 7);
    getPersistenceProcedures(pool_, config, &procs_);
    conn_list_ = nullptr;
    apr_array_header_t* made = nullptr;
    int rc = initializeConfiguredDatabases(pool_, &conn_list_, procs_, config, defs_, 1, 0, &made);
    if (files && made)
      for (int i = 0; i < made->nelts; ++i) files->push_back(APR_ARRAY_IDX(made, i, const char*));
    return rc;
  }

  std::vector<SqlDBConn*> conns() const {
    std::vector<SqlDBConn*> out;
    for (SqlDBConn* c = conn_list_; c; c = reinterpret_cast<SqlDBConn*>(c->link.next)) out.push_back(c);
    return out;
  }

  int procedure_count() const {
    int n = 0;
    for (SqlDBProcedure* p = procs_; p; p = reinterpret_cast<SqlDBProcedure*>(p->link.next)) ++n;
    return n;
  }

  // Runs a procedure with the named parameters (absent ones are NULL); the
  // list parameters fill the prepared tables first, as both drivers do.
  Result call(SqlDBConn* conn, const std::string& name, const Params& params = {}) {
    Result out;
    Lookup lookup;
    for (const auto& [key, value] : params) {
      if (key == "PreparedIntegerTable") sqlDBResetPreparedIntegerTable(pool_, conn, value.c_str());
      if (key == "PreparedStringTable") sqlDBResetPreparedStringTable(pool_, conn, value.c_str());
      lookup.values[key] = value;
    }
    lookup.result = &out;
    out.rc = sqlDBExecPrepared(pool_, conn, name.c_str(), find, collect, &lookup, &out.count);
    if (conn->prepared_integers) apr_array_clear(conn->prepared_integers);
    if (conn->prepared_strings) apr_array_clear(conn->prepared_strings);
    return out;
  }

  // Runs a script; its status.
  int script(SqlDBConn* conn, const std::string& sql) { return sqlDBExecScrt(pool_, conn, sql.c_str(), nullptr); }

 public:
  // The first column of every row of a query.
  std::vector<std::string> column(SqlDBConn* conn, const std::string& sql) {
    std::vector<std::string> out;
    auto cb = [](void* user, SqlDBRow* row) {
      static_cast<std::vector<std::string>*>(user)->push_back(row->cols[0].value ? row->cols[0].value : "<null>");
    };
    EXPECT_EQ(sqlDBExecStmt(pool_, conn, sql.c_str(), nullptr, cb, &out), 0) << sql;
    return out;
  }

 protected:
  apr_pool_t* pool_ = nullptr;
  quenzo_test::ScratchDir scratch_{"deployment"};
  const std::string dir_ = scratch_.path();
  quenzo_test::WorkingFolder inside_{dir_};
  quenzo_test::LogCapture log_;
  DBDef* defs_ = nullptr;
  SqlDBProcedure* procs_ = nullptr;
  SqlDBConn* conn_list_ = nullptr;

 private:
  struct Lookup {
    std::map<std::string, std::string> values;
    Result* result = nullptr;
  };

  static const char* find(void* user, const char* name) {
    auto* lookup = static_cast<Lookup*>(user);
    auto it = lookup->values.find(name);
    return it == lookup->values.end() ? nullptr : it->second.c_str();
  }

  static void collect(void* user, SqlDBRow* row) {
    Result* out = static_cast<Lookup*>(user)->result;
    out->ncols = row->ncols;
    std::vector<Cell> cells;
    for (int i = 0; i < row->ncols; ++i)
      cells.push_back(row->cols[i].value ? Cell(std::string(row->cols[i].value, row->cols[i].length)) : std::nullopt);
    out->rows.push_back(std::move(cells));
  }

  std::vector<almanac_config*> configs_;
};

}  // namespace deployment_test

#endif
