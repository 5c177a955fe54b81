/* The order operations driven in this process on a record over the sample
 * deployment's databases (the in-process driver), publishing through the
 * tests' recording sender (recording_sender.h). */
#ifndef TABULON_TEST_ORDER_OPS_FIXTURE_H
#define TABULON_TEST_ORDER_OPS_FIXTURE_H

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <mutex>
#include <string>
#include <vector>

#include "order_seed.h"
#include "recording_sender.h"
#include "frame.h"
#include "sqlcall.h"
#include "tabulon_fixture.h"

namespace tabulon_test {

// A document without the layout between its elements.
inline std::string compact(const std::string& document) {
  static const std::regex layout(">\\s+<");
  return std::regex_replace(document, layout, "><");
}

class OrderOpsTest : public TabulonTest {
 protected:
  void SetUp() override {
    TabulonTest::SetUp();
    ASSERT_EQ(apr_dbd_init(pool_), APR_SUCCESS);
    ASSERT_EQ(start_larder(), 0);
    ASSERT_EQ(initPersistenceLayer(pool_, nullptr, &s_, defs_, procs_, nullptr), 0) << log_.text();
    {
      std::lock_guard<std::mutex> guard(sender_log().lock);
      sender_log().published.clear();
      sender_log().refuse.clear();
      sender_log().accept.clear();
      sender_log().statements.clear();
    }
    context_.pool = pool_;
    context_.send_notification = recording_sender;
    context_.rounding_mode = 4;
    context_.rounding_scale = 2;
  }

  void sql(const std::string& statement) {
    ASSERT_EQ(tabulon::run_statements(s_, tabulon::statement_list({statement})), 0) << statement << ": "
                                                                                     << s_->last_error;
  }
  std::vector<std::string> values(const std::string& query) { return column_of(s_, query); }
  std::string one(const std::string& query) {
    const std::vector<std::string> values = column_of(s_, query);
    return values.empty() ? "<none>" : values.front();
  }
  // Ends the request transaction the operation left (commit or rollback
  // by its mode).
  void end_request() { EXPECT_EQ(ordermgr_closeTransaction(pool_, s_, 1), 0); }
  void refuse(const char* subject) {
    std::lock_guard<std::mutex> guard(sender_log().lock);
    sender_log().refuse = subject;
  }
  // The subject's synchronous events are answered 0 with the statements.
  void accept_with(const char* subject, std::vector<std::string> statements) {
    std::lock_guard<std::mutex> guard(sender_log().lock);
    sender_log().accept = subject;
    sender_log().statements = std::move(statements);
  }
  std::vector<Published> published(const std::string& subject) {
    std::lock_guard<std::mutex> guard(sender_log().lock);
    std::vector<Published> out;
    for (const Published& p : sender_log().published)
      if (p.subject == subject) out.push_back(p);
    return out;
  }

  // The component of POS 1 over the test persistence service (the test
  // writes its rows before), publishing through the recording sender.
  void start_service(std::vector<quenzo_test::Key> keys = {}) {
    start_persistence();
    configure({sale_controller(std::move(keys), "1")});
    ASSERT_TRUE(start_component([](TabulonContext* c) { c->send_notification = recording_sender; })) << why_not_started();
  }
  Answer order(int32_t token, const std::string& attributes) {
    return ask("ORDERMGR1", token, "<Request " + attributes + "/>");
  }
  static std::string code(const Answer& a) { return between(a.data, "rc=\"", "\""); }
  // Every request received has written its timing line, which follows its
  // publications.
  bool settled() {
    return quenzo_test::eventually([&] { return log_.count("] Received") == log_.count("] Replied. [rc:"); });
  }
  // Whether the test persistence service ran the procedure.
  bool called(const char* procedure) {
    for (const std::string& name : procedure_calls())
      if (name == procedure) return true;
    return false;
  }

  TabulonDbSession* s_ = nullptr;
  TabulonContext context_{};
};

}  // namespace tabulon_test

#endif
