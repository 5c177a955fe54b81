/* Test support of the POS controller's tests: the sample deployment's
 * databases (the larder bundle's, the controller's tillmind among them) in
 * a scratch folder, behind the test persistence service, which the fake
 * hypervisor given locates as "Persistence". The rows of the database can
 * be set and read directly. Construct it in a test's SetUp; it changes the
 * working folder for its life (the bundle names its files relatively) and
 * sets WARDENDATADIR and LD_LIBRARY_PATH (where the driver plug-ins are). */
#ifndef TILLMIND_SAMPLE_PERSISTENCE_H
#define TILLMIND_SAMPLE_PERSISTENCE_H

#include <apr_pools.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "almanac/almanac.h"
#include "cupboard/cupboard.h"
#include "kitbag/cxx/apr.h"
#include "persistence/fake_persistence.h"
#include "support/fake_hypervisor.h"
#include "support/scratch_dir.h"

namespace tillmind_test {

class SamplePersistence {
 public:
  explicit SamplePersistence(quenzo_test::FakeHypervisor& hypervisor) {
    setenv("LD_LIBRARY_PATH", DBD_PLUGIN_DIR, 1);
    setenv("WARDENDATADIR", (dir_.path() + "/data").c_str(), 1);
    kitbag::ensure_apr();
    apr_pool_create(&pool_, nullptr);
    EXPECT_EQ(sqlDBConnInitialize(pool_), 0);
    namespace fs = std::filesystem;
    fs::copy(std::string(DEPLOYMENT_DIR) + "/salectrltempdb.ddl", dir_.file("salectrltempdb.ddl"));
    fs::copy(std::string(DEPLOYMENT_DIR) + "/sql", dir_.file("sql"), fs::copy_options::recursive);
    int status = 0;
    config_ = almanac_Read((std::string(DEPLOYMENT_DIR) + "/bundles/larder/loader.cfg").c_str(), &status);
    EXPECT_NE(config_, nullptr) << status;
    if (!config_) return;
    loadConfiguredDatabaseList(pool_, &defs_, config_, 2, 0);
    getPersistenceProcedures(pool_, config_, &procs_);
    EXPECT_EQ(initializeConfiguredDatabases(pool_, &conns_, procs_, config_, defs_, 1, 0, nullptr), 0);
    service_ = std::make_unique<persistence_test::FakePersistence>(
        persistence_test::sample_deployment_setup(dir_.path(), defs_, procs_));
    hypervisor.locate("Persistence", "127.0.0.1", service_->port());
  }
  ~SamplePersistence() {
    service_.reset();
    for (SqlDBConn* c = conns_; c; c = reinterpret_cast<SqlDBConn*>(c->link.next)) sqlDBConnClose(c);
    if (config_) almanac_Release(config_);
    apr_pool_destroy(pool_);
  }
  SamplePersistence(const SamplePersistence&) = delete;
  SamplePersistence& operator=(const SamplePersistence&) = delete;

  persistence_test::FakePersistence& service() { return *service_; }

  // Runs a script on the databases directly; its status.
  int script(const std::string& sql) { return sqlDBExecScrt(pool_, conns_, sql.c_str(), nullptr); }
  // The rows of a query run directly (columns joined by "|", NULL as
  // "<null>").
  std::vector<std::string> stored(const std::string& sql) {
    std::vector<std::string> out;
    auto cb = [](void* user, SqlDBRow* row) {
      std::string line;
      for (int i = 0; i < row->ncols; ++i)
        line += (i ? "|" : "") + std::string(row->cols[i].value ? row->cols[i].value : "<null>");
      static_cast<std::vector<std::string>*>(user)->push_back(line);
    };
    EXPECT_EQ(sqlDBExecStmt(pool_, conns_, sql.c_str(), nullptr, cb, &out), 0) << sql;
    return out;
  }

 private:
  quenzo_test::ScratchDir dir_{"tillmind-db"};
  quenzo_test::WorkingFolder inside_{dir_.path()};
  apr_pool_t* pool_ = nullptr;
  almanac_config* config_ = nullptr;
  DBDef* defs_ = nullptr;
  SqlDBProcedure* procs_ = nullptr;
  SqlDBConn* conns_ = nullptr;
  std::unique_ptr<persistence_test::FakePersistence> service_;
};

}  // namespace tillmind_test

#endif
