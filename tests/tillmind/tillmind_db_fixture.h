/* Test fixture of the POS controller's query layer: the sample deployment's
 * databases (the larder bundle's, the POS controller's tillmind among them)
 * behind the test persistence service, located through the fake
 * hypervisor, a bus handle of this process and the controller's access
 * record over the "stowage" driver. The requests the service received are
 * described one line each by trace(), so that a test can compare what a
 * statement sent with what it should send. */
#ifndef TILLMIND_DB_FIXTURE_H
#define TILLMIND_DB_FIXTURE_H

#include <stdlib.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "database.h"
#include "deployment_fixture.h"
#include "persistence/fake_persistence.h"
#include "support/fake_hypervisor.h"
#include "support/ports.h"
#include "switchyard/easy.h"
#include "switchyard/tokens.h"

namespace tillmind_test {

class TillmindDbTest : public deployment_test::DeploymentTest {
 protected:
  void SetUp() override {
    DeploymentTest::SetUp();
    install_plain();
    ASSERT_EQ(start_larder(), 0) << log_.text();
    setup_ = persistence_test::sample_deployment_setup(dir_, defs_, procs_);
    persistence_ = std::make_unique<persistence_test::FakePersistence>(setup_);
    ASSERT_NE(persistence_->port(), 0);
    hypervisor_.locate("Persistence", "127.0.0.1", persistence_->port());
    setenv("WARDENIP", "127.0.0.1", 1);
    setenv("WARDENPORT", std::to_string(hypervisor_.port()).c_str(), 1);
    setenv("WARDENCOMPPORT", std::to_string(quenzo_test::unused_port()).c_str(), 1);
    int status = 0;
    bus_ = MB_EasyInitialize("POSController", &status, __FILE__, __LINE__);
    ASSERT_NE(bus_, nullptr) << status;
    ASSERT_EQ(initdb(&db_), 0) << log_.text();
  }

  void TearDown() override {
    finishdb(&db_);
    if (bus_) MB_EasyFinalize(bus_);
    persistence_.reset();
    DeploymentTest::TearDown();
  }

  // A value of an element of the request document, or "" when it has none.
  static std::string element(const std::string& payload, const std::string& name) {
    std::smatch m;
    const std::regex re("<" + name + ">([^<]*)</" + name + ">");
    return std::regex_search(payload, m, re) ? m[1].str() : "";
  }

  // The SQL requests the service got, one line each: the token, "pinned"
  // when the request names a pinned connection, the statement, the mode of
  // a release. The instance count asked at every open is left out.
  std::vector<std::string> trace() const {
    std::vector<std::string> out;
    for (const quenzo_test::Request& r : persistence_->requests()) {
      std::string line;
      switch (r.token) {
        case TK_PERSIST_GETINSTNBR: continue;
        case TK_PERSIST_CONNALLOC: line = "CONNALLOC"; break;
        case TK_PERSIST_CONNRELEASE: line = "CONNRELEASE"; break;
        case TK_PERSIST_QUERYEXEC: line = "QUERYEXEC"; break;
        case TK_PERSIST_SCRIPTEXEC: line = "SCRIPTEXEC"; break;
        default: line = std::to_string(r.token);
      }
      if (r.token != TK_PERSIST_CONNRELEASE && !element(r.payload, "CONNID").empty()) line += " pinned";
      if (const std::string stmt = element(r.payload, "STMT"); !stmt.empty()) line += ": " + stmt;
      if (r.token == TK_PERSIST_CONNRELEASE) line += " mode " + element(r.payload, "MODE");
      out.push_back(line);
    }
    return out;
  }

  // The rows of a query on the POS controller's database, run directly
  // (columns joined by "|", NULL as "<null>").
  std::vector<std::string> stored(const std::string& sql) {
    std::vector<std::string> out;
    auto cb = [](void* user, SqlDBRow* row) {
      std::string line;
      for (int i = 0; i < row->ncols; ++i)
        line += (i ? "|" : "") + std::string(row->cols[i].value ? row->cols[i].value : "<null>");
      static_cast<std::vector<std::string>*>(user)->push_back(line);
    };
    EXPECT_EQ(sqlDBExecStmt(pool_, conns().front(), sql.c_str(), nullptr, cb, &out), 0) << sql;
    return out;
  }

  persistence_test::Setup setup_;
  std::unique_ptr<persistence_test::FakePersistence> persistence_;
  quenzo_test::FakeHypervisor hypervisor_;
  MB_EasyContext* bus_ = nullptr;
  dbinstance* db_ = nullptr;
};

}  // namespace tillmind_test

#endif
