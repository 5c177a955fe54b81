/* Test fixture of the POS controller's query layer: the sample databases
 * behind the test persistence service (sample_persistence.h), located
 * through the fake hypervisor, a bus handle of this process and the
 * controller's access record over the "stowage" driver. The requests the
 * service received are described one line each by trace(), so that a test
 * can compare what a statement sent with what it should send. */
#ifndef TILLMIND_DB_FIXTURE_H
#define TILLMIND_DB_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "database.h"
#include "kitbag/cxx/apr.h"
#include "sample_persistence.h"
#include "support/fake_hypervisor.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "switchyard/easy.h"
#include "switchyard/tokens.h"

namespace tillmind_test {

class TillmindDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<SamplePersistence>(hypervisor_);
    pool_ = kitbag::make_root_pool();
    setenv("WARDENIP", "127.0.0.1", 1);
    setenv("WARDENPORT", std::to_string(hypervisor_.port()).c_str(), 1);
    setenv("WARDENCOMPPORT", std::to_string(quenzo_test::unused_port()).c_str(), 1);
    int status = 0;
    bus_ = MB_EasyInitialize("POSController", &status, __FILE__, __LINE__);
    ASSERT_NE(bus_, nullptr) << status;
    ASSERT_EQ(initdb(&access_), 0) << log_.text();
  }

  void TearDown() override {
    finishdb(&access_);
    if (bus_) MB_EasyFinalize(bus_);
    db_.reset();
  }

  persistence_test::FakePersistence& service() { return db_->service(); }
  int script(const std::string& sql) { return db_->script(sql); }
  std::vector<std::string> stored(const std::string& sql) { return db_->stored(sql); }

  // A value of an element of the request document, or "" when it has none.
  static std::string element(const std::string& payload, const std::string& name) {
    std::smatch m;
    const std::regex re("<" + name + ">([^<]*)</" + name + ">");
    return std::regex_search(payload, m, re) ? m[1].str() : "";
  }

  // The SQL requests the service got, one line each: the token, "pinned"
  // when the request names a pinned connection, the statement, the mode of
  // a release. The instance count asked at every open is left out.
  std::vector<std::string> trace() {
    std::vector<std::string> out;
    for (const quenzo_test::Request& r : service().requests()) {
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

  quenzo_test::LogCapture log_;
  quenzo_test::FakeHypervisor hypervisor_;
  std::unique_ptr<SamplePersistence> db_;
  kitbag::PoolPtr pool_;
  MB_EasyContext* bus_ = nullptr;
  dbinstance* access_ = nullptr;
};

}  // namespace tillmind_test

#endif
