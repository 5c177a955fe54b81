/* Fixture of the order operation tests: the component in this process,
 * serving every POS ("ORDERMGR", a new database record per request) through
 * the test persistence service (which records every request), publications
 * recorded, and the seeded orders of order_seed.h written in process on
 * the databases the service uses. */
#ifndef TABULON_TEST_ORDER_SERVICE_FIXTURE_H
#define TABULON_TEST_ORDER_SERVICE_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "order_ops_fixture.h"
#include "recording_sender.h"
#include "tabulon_fixture.h"

namespace tabulon_test {

using Arguments = std::vector<std::pair<std::string, std::string>>;

// The reply of a code with its table text and no body.
inline std::string bare_reply(int code, const char* text) {
  return "<TabulonRSP rc=\"" + std::to_string(code) + "\" msg=\"" + text + "\"/>" + '\0';
}
inline const std::string kDone = bare_reply(0, "Request processed successfully");

class OrderServiceTest : public TabulonTest {
 protected:
  void start() {
    start_persistence();
    configure({sale_controller({})});
    {
      std::lock_guard<std::mutex> guard(sender_log().lock);
      sender_log().published.clear();
    }
    ASSERT_TRUE(start_component([](TabulonContext* c) { c->send_notification = recording_sender; }))
        << why_not_started();
    ASSERT_EQ(initPersistenceLayer(pool_, nullptr, &seeding_, defs_, procs_, nullptr), 0);
    seed_ = std::make_unique<OrderSeed>(pool_, seeding_);
    seed_->all();
  }

  // The component of POS 9 over its own databases in this process
  // (embedded mode), and a record of the test's on those databases.
  TabulonDbSession* start_embedded_pos9() {
    std::vector<Group> groups = embedded_databases("{WARDENDATADIR}/pos9");
    groups.insert(groups.begin(), sale_controller({{"EmbeddedDB", {"true"}}}, "9"));
    configure(groups);
    EXPECT_TRUE(start_component([](TabulonContext* c) { c->send_notification = recording_sender; })) << why_not_started();
    TabulonDbSession* pos9 = nullptr;
    EXPECT_EQ(initPersistenceLayer(pool_, nullptr, &pos9, context_.databases, context_.procedures, nullptr), 0);
    return pos9;
  }

  Answer order(int32_t token, const std::string& attributes, const char* service = "ORDERMGR") {
    return ask(service, token, "<Request " + attributes + "/>");
  }
  // The body of a reply (between the TabulonRSP tags), without the line
  // break that ends the document.
  static std::string body(const Answer& a) {
    const size_t open = a.data.find('>');
    const size_t close = a.data.rfind("</TabulonRSP>");
    if (open == std::string::npos || close == std::string::npos) return {};
    std::string text = a.data.substr(open + 1, close - open - 1);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // Values read in process from the databases.
  std::vector<std::string> query(const std::string& sql) { return column_of(seeding_, sql); }
  std::string one(const std::string& sql) {
    const std::vector<std::string> values = query(sql);
    return values.empty() ? "<none>" : values[0];
  }

  // The PROCPARAM names and values, in order, of the latest call of the
  // procedure (none when it was not called).
  Arguments procedure_arguments(const std::string& procedure) const {
    Arguments out;
    for (const quenzo_test::Request& r : persistence_->requests(TK_PERSIST_PROCEXEC)) {
      if (between(r.payload, "<PROCNAME>", "<") != procedure) continue;
      out.clear();
      for (size_t at = r.payload.find("<PROCPARAM name=\""); at != std::string::npos;
           at = r.payload.find("<PROCPARAM name=\"", at + 1)) {
        const std::string rest = r.payload.substr(at + 17);
        out.emplace_back(rest.substr(0, rest.find('"')), between(rest, ">", "</PROCPARAM>"));
      }
    }
    return out;
  }

  // The procedures called since `from` (a count of procedure requests),
  // once every request has been answered and published.
  std::vector<std::string> calls_since(size_t from) {
    EXPECT_TRUE(settled());
    std::vector<std::string> all = procedure_calls();
    return std::vector<std::string>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
  }
  static bool called(const std::vector<std::string>& calls, const std::string& procedure) {
    return std::find(calls.begin(), calls.end(), procedure) != calls.end();
  }

  // Waits until every request received has written its timing line, which
  // follows its publications.
  bool settled() {
    return quenzo_test::eventually([&] { return log_.count("] Received") == log_.count("] Replied. [rc:"); });
  }
  // The ORDER_MODIFIED types published for the POS.
  std::vector<std::string> types_for(const std::string& posid) {
    EXPECT_TRUE(settled());
    std::vector<std::string> out;
    std::lock_guard<std::mutex> guard(sender_log().lock);
    for (const Published& p : sender_log().published)
      if (p.subject == "ORDER_MODIFIED" && p.posid == posid) out.push_back(p.type);
    return out;
  }

  TabulonDbSession* seeding_ = nullptr;
  std::unique_ptr<OrderSeed> seed_;
};

}  // namespace tabulon_test

#endif
