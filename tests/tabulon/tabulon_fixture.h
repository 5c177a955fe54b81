/* Test fixture of the sale control component: the sample deployment in a
 * scratch working folder (larder.zip), the fake hypervisor, optionally the
 * test persistence service over the larder bundle's databases, and the
 * component itself started in this process (its real start-up, message
 * loop and shut-down on a thread of its own, driven through the start
 * handshake like the hypervisor does), reached with bus requests at its
 * port. A test may change the component's record between its start-up and
 * its message loop (test job functions, token rows of its own). */
#ifndef TABULON_TEST_FIXTURE_H
#define TABULON_TEST_FIXTURE_H

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "deployment_fixture.h"
#include "persistence/fake_persistence.h"
#include "support/bus_request.h"
#include "support/config_text.h"
#include "support/eventually.h"
#include "support/fake_hypervisor.h"
#include "support/fake_peer.h"
#include "support/params.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"
#include "sqlcall.h"
#include "tabulon.h"

namespace tabulon_test {

using quenzo_test::Answer;
using quenzo_test::Group;
using quenzo_test::Key;
using namespace std::chrono_literals;

// The stored procedures of the sample deployment.
inline Key procedure_files() {
  return Key{"procedures",
             {"sql/procedures/orders.xml", "sql/procedures/lines.xml", "sql/procedures/options.xml",
              "sql/procedures/modifiers.xml", "sql/procedures/picture.xml", "sql/procedures/products.xml",
              "sql/procedures/orderlists.xml", "sql/procedures/tenders.xml", "sql/procedures/discounts.xml",
              "sql/procedures/properties.xml"},
             true};
}

// The groups of an embedded configuration whose database files live in
// `folder` (variable references allowed).
inline std::vector<Group> embedded_databases(const std::string& folder) {
  auto database = [&](const char* name, const char* file, const char* ddl, const char* init, const char* prio) {
    return Group{name,
                 {{"dbfile", {folder + "/" + file}},
                  {"ddlfile", {ddl}},
                  {"initscript", {init}},
                  {"multi_instance", {"false"}},
                  {"loadprio", {prio}}},
                 {}};
  };
  return {Group{"PersistenceLayer", {{"maindbfile", {folder + "/stowagedb"}}, procedure_files()}, {}},
          Group{"Databases",
                {},
                {database("orderdb", "orderdb.db", "sql/orderdb.ddl", "sql/orderdb_init.sql", "1"),
                 database("productdb", "product.db", "sql/product.ddl", "sql/product_init.sql", "2"),
                 database("rebater", "rebater.db", "sql/rebater.ddl", "sql/rebater_init.sql", "3")}}};
}

// A SaleController group: its keys and, with a POS id, its POS group.
inline Group sale_controller(std::vector<Key> keys, std::optional<std::string> posid = std::nullopt,
                             std::optional<std::string> syncmode = std::nullopt) {
  Group group{"SaleController", std::move(keys), {}};
  if (posid) {
    Group pos{"POS", {{"posid", {*posid}}}, {}};
    if (syncmode) pos.keys.push_back({"syncmode", {*syncmode}});
    group.groups.push_back(pos);
  }
  return group;
}

class TabulonTest : public deployment_test::DeploymentTest {
 protected:
  void SetUp() override {
    DeploymentTest::SetUp();
    install_zip();
    for (const char* name : {"INSTNUMBER", "SALECTRL_EMBEDDED_ID", "FISCALMODE"}) unsetenv(name);
    port_ = quenzo_test::unused_port();
    setenv("WARDENIP", "127.0.0.1", 1);
    setenv("WARDENPORT", std::to_string(hypervisor_.port()).c_str(), 1);
    setenv("WARDENCOMPPORT", std::to_string(port_).c_str(), 1);
  }

  void TearDown() override {
    stop_component();
    persistence_.reset();
    DeploymentTest::TearDown();
  }

  // The test persistence service over the larder bundle's databases
  // (instances 1 and 2 of the order database; the service runs all on the
  // first), located through the fake hypervisor.
  void start_persistence() {
    if (!defs_) {
      ASSERT_EQ(start_larder(), 0);
    }
    setup_ = persistence_test::sample_deployment_setup(dir_, defs_, procs_);
    persistence_ = std::make_unique<persistence_test::FakePersistence>(setup_);
    ASSERT_NE(persistence_->port(), 0);
    hypervisor_.locate("Persistence", "127.0.0.1", persistence_->port());
  }

  // A database record of this process (stowlocal) over the larder bundle's
  // databases, the ones the test persistence service uses; NULL (and a
  // failed test) when it cannot be made.
  TabulonDbSession* in_process_record() {
    TabulonDbSession* session = nullptr;
    EXPECT_EQ(apr_dbd_init(pool_), APR_SUCCESS);
    if (!defs_) {
      EXPECT_EQ(start_larder(), 0);
    }
    EXPECT_EQ(initPersistenceLayer(pool_, nullptr, &session, defs_, procs_, nullptr), 0) << log_.text();
    return session;
  }

  // Writes the configuration file (LOADERCFG).
  void configure(const std::vector<Group>& groups) {
    const std::string file = dir_ + "/tabulon.cfg";
    quenzo_test::write_text(file, quenzo_test::config_text(groups));
    setenv("LOADERCFG", file.c_str(), 1);
  }

  // Starts the component on a thread of this process and drives its start
  // handshake; `prepare` runs on that thread between start-up and loop.
  // False when it did not come up (why_not_started() says why).
  bool start_component(std::function<void(TabulonContext*)> prepare = {}) {
    prepare_ = std::move(prepare);
    started_ = -1;
    start_failure_.clear();
    thread_ = std::thread([this] {
      const char* argv[] = {"tabulon", nullptr};
      const int up = tabulon_startup(&context_, 1, argv);
      if (up && prepare_) prepare_(&context_);
      started_ = up;
      if (up) tabulon_message_loop(&context_);
      tabulon_shutdown(&context_);
    });
    Answer services;
    quenzo_test::eventually([&] {
      services = ask_port(TK_CMP_GETSERVICES, {}, FM_PARAM, 2'000'000);
      return services.arrived || started_ == 0;
    });
    const std::string at = " (port " + std::to_string(port_) + ")";
    if (!services.arrived) {
      start_failure_ = started_ == 0 ? "its start-up failed before the start handshake" + at
                                     : "no answer to TK_CMP_GETSERVICES" + at;
      return false;
    }
    services_ = services.data.c_str();
    depends_ = ask_port(TK_CMP_GETDEPENDS, {}, FM_PARAM).data.c_str();
    const Answer start = ask_port(TK_CMP_START, std::string("FRESH_STARTUP\0", 14), FM_PARAM);
    if (start.token != TK_SYS_ACK) {
      start_failure_ = "TK_CMP_START answered " + std::to_string(start.token) + at;
      return false;
    }
    quenzo_test::eventually([&] { return started_ != -1; }, 60s);
    if (started_ == 0) {
      start_failure_ = "its start-up failed after the start handshake";
    } else if (started_ == -1) {
      start_failure_ = "its start-up did not end within 60 s";
    } else if (!log_.contains("Waiting for incoming requests ...")) {
      start_failure_ = "it started without waiting for requests";
    }
    return start_failure_.empty();
  }

  // Why start_component returned false, with the log's error lines and its
  // last lines (first, since a report may cut a long message short).
  std::string why_not_started() const {
    const std::vector<std::string> lines = log_.lines();
    std::string errors;
    for (const std::string& line : lines) {
      if (line.rfind("<ERROR>", 0) == 0 || line.rfind("<FATAL>", 0) == 0) errors += line;
    }
    constexpr size_t kTail = 20;
    const size_t from = lines.size() > kTail ? lines.size() - kTail : 0;
    std::string out = "the component did not come up: " + start_failure_ + "\n" +
                      (errors.empty() ? "no ERROR or FATAL line\n" : "ERROR and FATAL lines:\n" + errors) + "the last " +
                      std::to_string(lines.size() - from) + " of " + std::to_string(lines.size()) + " log lines:\n";
    for (size_t i = from; i < lines.size(); ++i) out += lines[i];
    return out;
  }

  // TK_CMP_TERM_NOW, then the component's thread is joined.
  void stop_component() {
    if (!thread_.joinable()) return;
    if (started_ == 1) {
      EXPECT_EQ(ask_port(TK_CMP_TERM_NOW, {}, FM_UNDEFINED).token, TK_SYS_ACK);
    }
    thread_.join();
  }

  Answer ask_port(int32_t token, const std::string& data, int32_t format, int64_t timeout = 30'000'000) {
    return quenzo_test::ask("127.0.0.1", port_, token, data, format, timeout);
  }
  // A request to one of the component's services.
  Answer ask(const char* service, int32_t token, const std::string& data, int32_t format = FM_XML,
             int64_t timeout = 30'000'000) {
    return quenzo_test::ask("127.0.0.1", port_, token, data, format, timeout, service);
  }

  // The stored-procedure requests the test persistence service got, by
  // procedure name, and the statements of its script requests.
  std::vector<std::string> procedure_calls() const {
    std::vector<std::string> out;
    for (const quenzo_test::Request& r : persistence_->requests(TK_PERSIST_PROCEXEC)) out.push_back(between(r.payload, "<PROCNAME>", "<"));
    return out;
  }
  std::vector<std::string> script_statements() const {
    std::vector<std::string> out;
    for (const quenzo_test::Request& r : persistence_->requests(TK_PERSIST_SCRIPTEXEC)) {
      for (size_t at = r.payload.find("<STMT>"); at != std::string::npos; at = r.payload.find("<STMT>", at + 1))
        out.push_back(between(r.payload.substr(at), "<STMT>", "</STMT>"));
    }
    return out;
  }
  // The named arguments (PROCPARAM names and values) of the latest call of
  // a procedure the test persistence service received.
  std::map<std::string, std::string> arguments(const std::string& procedure) const {
    std::map<std::string, std::string> out;
    for (const quenzo_test::Request& r : persistence_->requests(TK_PERSIST_PROCEXEC)) {
      if (between(r.payload, "<PROCNAME>", "<") != procedure) continue;
      out.clear();
      for (size_t at = r.payload.find("<PROCPARAM name=\""); at != std::string::npos;
           at = r.payload.find("<PROCPARAM name=\"", at + 1)) {
        const std::string rest = r.payload.substr(at + 17);
        out[rest.substr(0, rest.find('"'))] = between(rest, ">", "</PROCPARAM>");
      }
    }
    return out;
  }
  // The first column of every row of a query on the record.
  std::vector<std::string> column_of(TabulonDbSession* session, const std::string& sql) {
    apr_dbd_results_t* rows = nullptr;
    EXPECT_EQ(tabulon::run_select(pool_, session, sql, &rows), 0) << (session->last_error ? session->last_error : "");
    std::vector<std::string> out;
    for (apr_dbd_row_t* row : tabulon::read_rows(pool_, session, rows).rows) out.push_back(tabulon::cell_text(session, row, 0));
    return out;
  }
  static std::string between(const std::string& text, const std::string& open, const std::string& close) {
    const size_t at = text.find(open);
    if (at == std::string::npos) return {};
    const size_t from = at + open.size();
    return text.substr(from, text.find(close, from) - from);
  }

  persistence_test::Setup setup_;
  quenzo_test::FakeHypervisor hypervisor_;
  std::unique_ptr<persistence_test::FakePersistence> persistence_;
  int port_ = 0;
  TabulonContext context_{};
  std::string services_;
  std::string depends_;

 private:
  std::thread thread_;
  std::atomic<int> started_{-1};
  std::function<void(TabulonContext*)> prepare_;
  std::string start_failure_;
};

}  // namespace tabulon_test

#endif
