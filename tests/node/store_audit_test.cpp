// The store services across each other on one real node (private network
// namespace): the sample deployment's larder with its agents, the sample
// bundles of the audit log `chronicler` (encoded records, as the sample
// runs it), the back-office component `Bursar` and the store configuration
// service `outletboard`, the update server `sower` on a repository of the
// test's own, and a test component recording every CHRONICLER event.
// - A punch ends in the punch database and as the audit log's time punch
//   record, and every CHRONICLER event recorded matches its row of a file
//   that verifies.
// - "Store.Id" as a component reads it (cfgeasy_GetStoreWideKey) is
//   outletboard's; a SET on it is what the component reads next, is in
//   outletboard's table, and reaches the repository copy through sower.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <apr_general.h>

#include "almanac/cfgeasy.h"
#include "audit_check.h"
#include "kitbag/sys_mem.h"
#include "larder_node.h"
#include "support/config_text.h"
#include "support/eventually.h"
#include "support/fake_peer.h"
#include "support/params.h"
#include "support/scratch_dir.h"
#include "switchyard/easy.h"

namespace {

using namespace std::chrono_literals;
using quenzo_test::Answer;

class StoreServices : public persistence_test::LarderNodeTest {
 protected:
  void TearDown() override {
    if (bus_) MB_EasyFinalize(bus_);
    bus_ = nullptr;
    LarderNodeTest::TearDown();
  }

  // The node with the sample's audit log, back office and store
  // configuration, sower and the recorder; started and serving.
  void start_node() {
    record_ = scratch().file("chronicles.txt");
    repo_ = scratch().path() + "/sprout";
    scratch().write("sprout/.sproutversion", "1");
    scratch().write(kCopy, "the copy before the change");
    add_bundle("chronicler", quenzo_test::read_text(std::string(SAMPLE_STORE_DIR) + "/data/bundles/chronicler/loader.cfg"));
    add_watcher({"CHRONICLER"}, record_);
    add_deployment_bundle("bursar");
    add_deployment_bundle("outletboard");
    add_bundle("sower", quenzo_test::sower_bundle(repo_));
    start_sample();
    ASSERT_FALSE(HasFailure());
    for (const char* service : {"TimePunch", "StoreWideConfig", "SproutServer"})
      ASSERT_TRUE(node_.wait_for_service(service, 60s)) << service << "\n" << node_.output_tail();
  }

  std::string audit_folder() const { return datadir() + "/audit_data"; }

  // Every recorded CHRONICLER event is its file's row (same type, text and
  // encoding), and every file verifies.
  void expect_recorded_rows_match() const {
    std::map<std::string, std::vector<audit_test::StoredRow>> files;
    for (const audit_test::Chronicle& c : audit_test::recorded_chronicles(record_)) {
      auto it = files.find(c.period);
      if (it == files.end())
        it = files.emplace(c.period, audit_test::read_rows(audit_folder() + "/quenzo_audit_" + c.period + ".log")).first;
      ASSERT_GE(it->second.size(), static_cast<size_t>(c.rowid)) << c.period << " row " << c.rowid;
      const audit_test::StoredRow& row = it->second[static_cast<size_t>(c.rowid - 1)];
      EXPECT_EQ(row.type, c.type) << c.period << " row " << c.rowid;
      EXPECT_EQ(row.data, c.content) << c.period << " row " << c.rowid;
      EXPECT_EQ(std::to_string(row.encoded), c.encoded);
    }
    for (const std::string& f : audit_test::audit_files(audit_folder())) {
      const audit_test::ChainReport report = audit_test::check_audit_file(f);
      EXPECT_TRUE(report.intact) << f << ": " << report.reason;
    }
  }

  // A bus handle of a component of the test's own on the node.
  MB_EasyContext* bus() {
    if (bus_) return bus_;
    EXPECT_EQ(apr_initialize(), APR_SUCCESS);
    setenv("WARDENIP", "127.0.0.1", 1);
    setenv("WARDENPORT", std::to_string(kPort).c_str(), 1);
    setenv("WARDENCOMPPORT", std::to_string(quenzo_test::unused_port()).c_str(), 1);
    int status = 0;
    bus_ = MB_EasyInitialize("StoreReader", &status, __FILE__, __LINE__);
    EXPECT_NE(bus_, nullptr) << status;
    return bus_;
  }

  // "Store.Id" as a component reads it: its values, or the status text.
  std::vector<std::string> store_id() {
    int count = 0;
    char** values = nullptr;
    const int rc = cfgeasy_GetStoreWideKey(bus(), "Store.Id", nullptr, &count, &values, __FILE__, __LINE__);
    if (rc != 0) return {"status " + std::to_string(rc)};
    std::vector<std::string> out(values, values + count);
    sys_memrelease(values, nullptr, __FILE__, __LINE__);
    return out;
  }

  static constexpr const char* kCopy = "sprout/data/store1/bundles/outletboard/loader.cfg";
  std::string record_;
  std::string repo_;
  MB_EasyContext* bus_ = nullptr;
};

TEST_F(StoreServices, APunchIsStoredAndAuditedAndEveryChroniclerEventIsItsRow) {
  start_node();
  ASSERT_FALSE(HasFailure());
  const std::string period = audit_test::utc_period();
  const Answer a = ask_service("TimePunch", TK_TIMEPUNCH_OPER, quenzo_test::params({period, "4", "1"}), FM_PARAM,
                               60'000'000);
  ASSERT_EQ(a.token, TK_SYS_ACK) << node_.output_tail();
  EXPECT_EQ(a.data, "0");
  EXPECT_EQ(persistence_test::response_rows(query("SELECT UserId, Period, Type FROM punch.TimePunch")),
            (std::vector<std::string>{"4|" + period + "|1"}));

  // The punch's record: the time punch kind keeps no order, creation time
  // or session; its text is the event's element.
  std::vector<audit_test::Chronicle> got;
  ASSERT_TRUE(quenzo_test::eventually([&] {
    got = audit_test::recorded_chronicles(record_);
    for (const audit_test::Chronicle& c : got)
      if (c.type == "USER_PUNCH") return true;
    return false;
  }, 30s)) << node_.output_tail();
  const std::vector<audit_test::StoredRow> rows =
      audit_test::read_rows(audit_folder() + "/quenzo_audit_" + period + ".log");
  int punches = 0;
  for (const audit_test::StoredRow& row : rows) {
    if (row.type != "USER_PUNCH") continue;
    ++punches;
    EXPECT_EQ(row.encoded, 1);
    EXPECT_FALSE(row.order_id || row.created_at || row.session_id);
    EXPECT_NE(row.decoded.find("<TimePunch operatorId=\"4\" operatorName=\"Dee Cashier\" businessPeriod=\"" + period + "\""),
              std::string::npos)
        << row.decoded;
  }
  EXPECT_EQ(punches, 1);
  // The node's own start-up was recorded too.
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const audit_test::Chronicle& c) { return c.type == "WARDENSTARTUP"; }));
  expect_recorded_rows_match();
}

TEST_F(StoreServices, TheStoreIdAComponentReadsFollowsASetIntoTheTableAndTheRepository) {
  start_node();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(store_id(), (std::vector<std::string>{"1"}));

  // sower subscribes once its start handshake is over: a change made
  // before then does not reach the copy, so the change is made again
  // (bounded) until the copy follows.
  std::string value;
  int round = 0;
  const bool refreshed = quenzo_test::eventually(
      [&] {
        value = std::to_string(1000 + ++round);
        if (ask_service("StoreWideConfig", TK_OUTLETBOARD_SET, quenzo_test::params({"Store.Id", value}, false),
                        FM_PARAM, 30'000'000)
                .token != TK_SYS_ACK)
          return false;
        return quenzo_test::eventually(
            [&] { return scratch().read(kCopy).find("<string>" + value + "</string>") != std::string::npos; }, 5s);
      },
      90s, 500ms);
  ASSERT_TRUE(refreshed) << "last value " << value << "\n" << node_.output_tail();
  EXPECT_EQ(store_id(), (std::vector<std::string>{value}));
  EXPECT_EQ(persistence_test::response_rows(
                query("SELECT KeyValue FROM outletboard.Configuration WHERE KeyPath='Store.Id'")),
            (std::vector<std::string>{value}));
  EXPECT_EQ(scratch().read(kCopy), quenzo_test::read_text(datadir() + "/bundles/outletboard/loader.cfg"));
  stop();
}

}  // namespace
