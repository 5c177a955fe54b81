/* Test fixture of the sale line and option tokens: the component in this
 * process over the test persistence service (POS 1), its business events
 * caught by the scripted listener (listener.h: every publication recorded,
 * synchronous ones answered from the test's table), orders seeded and read
 * back through system connections to the same database files. */
#ifndef TABULON_TEST_SALE_FIXTURE_H
#define TABULON_TEST_SALE_FIXTURE_H

#include <apr_strings.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "listener.h"
#include "tabulon_fixture.h"

namespace tabulon_test {

// What the listener heard, by the name the sale tests use.
using Publication = Heard;

class SaleTest : public TabulonTest {
 protected:
  void SetUp() override {
    TabulonTest::SetUp();
    Listener::instance().reset();
  }

  // The persistence service and the component of POS 1 (sync mode 1 unless
  // given), with extra SaleController keys. The service hands out order
  // ids from 500 and answers the procedures the test scripts.
  void start(std::vector<Key> keys = {}, const char* syncmode = "1") {
    start_persistence();
    persistence_->script([this](const quenzo_test::Request& r) -> std::optional<quenzo_test::Reply> {
      std::lock_guard<std::mutex> guard(script_lock_);
      if (r.token == TK_PERSIST_SEQUENCER_INCREMENT)
        return quenzo_test::Reply{TK_SYS_ACK, FM_PARAM, std::to_string(next_order_id_++) + std::string(1, '\0')};
      if (r.token != TK_PERSIST_PROCEXEC) return std::nullopt;
      const auto found = scripted_.find(between(r.payload, "<PROCNAME>", "<"));
      if (found == scripted_.end()) return std::nullopt;
      return quenzo_test::Reply{TK_PERSIST_PROCEXEC, FM_XML, found->second};
    });
    configure({sale_controller(std::move(keys), "1", syncmode)});
    ASSERT_TRUE(start_component([](TabulonContext* c) { c->send_notification = Listener::send; })) << why_not_started();
  }

  // A request to POS 1's order service (posId 1 unless the attributes
  // name one).
  Answer order(int32_t token, const std::string& attributes) {
    const std::string pos = attributes.find("posId=") == std::string::npos ? "posId=\"1\" " : "";
    return ask("ORDERMGR1", token, "<Request " + pos + attributes + "/>");
  }
  // The reply's code (the rc attribute), -1 without one.
  static int code(const Answer& a) {
    const std::string rc = between(a.data, "rc=\"", "\"");
    return rc.empty() ? -1 : std::stoi(rc);
  }
  // The reply's body (between the TabulonRSP tags).
  static std::string body(const Answer& a) {
    const size_t open = a.data.find('>');
    const size_t close = a.data.rfind("</TabulonRSP>");
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    return a.data.substr(open + 1, close - open - 1);
  }

  // ---- the order database through a system connection ----
  SqlDBConn* db() { return conns()[0]; }
  void must(const std::string& procedure, const deployment_test::Params& params) {
    const deployment_test::Result r = call(db(), procedure, params);
    ASSERT_EQ(r.rc, 0) << procedure;
  }
  void sql(const std::string& statement) { ASSERT_EQ(script(db(), statement), 0) << statement; }
  std::vector<std::string> query(const std::string& statement) { return column(db(), statement); }
  std::string value(const std::string& statement) {
    const std::vector<std::string> rows = query(statement);
    return rows.empty() ? "<none>" : rows[0];
  }

  // Order `id` in progress at POS `pos` (fiscal when asked).
  void seed_order(const std::string& id, const char* pos = "1", const char* fiscal = "0") {
    must("createOrder", {{"orderid", id},
                         {"stateid", "2"},
                         {"ordertype", "0"},
                         {"saletype", "0"},
                         {"fiscal", fiscal},
                         {"busper", "20240510"},
                         {"plist1", "1"},
                         {"origid", "POS0001"}});
    must("recallOrder", {{"posid", pos}, {"orderid", id}, {"rmodeid", "4"}, {"rscale", "2"}, {"stateid", "1"}});
  }
  // A new line of `item` with `qty` units.
  void seed_line(const std::string& id, const char* item, int qty) {
    must("newOrderLine",
         {{"orderid", id}, {"itemid", item}, {"partcode", item}, {"qty", std::to_string(qty)}, {"fractqty", "0"}});
  }
  // The ordered quantity of a line's sold item.
  std::string line_qty(const std::string& id, int line) {
    return value("SELECT OrderedQty FROM orderdb.CurrentOrderItem WHERE OrderId = " + id +
                 " AND LineNumber = " + std::to_string(line) + " AND Level = '0'");
  }

  // The persistence service answers every call of `procedure` with these
  // rows (texts; "" is an empty column).
  void answer_procedure(const std::string& procedure, const std::vector<std::vector<std::string>>& rows) {
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response rc=\"0\" nRows=\"" +
                      std::to_string(rows.size()) + "\">\n  <Header>\n";
    for (size_t c = 0; !rows.empty() && c < rows[0].size(); ++c)
      doc += "    <ColProp nm=\"c" + std::to_string(c) + "\" tp=\"1\"/>\n";
    doc += "  </Header>\n";
    for (const auto& row : rows) {
      doc += "  <R>\n";
      for (const std::string& v : row) doc += "    <C>" + v + "</C>\n";
      doc += "  </R>\n";
    }
    doc += "</Response>";
    std::lock_guard<std::mutex> guard(script_lock_);
    scripted_[procedure] = doc;
  }
  // Back to the procedures' own answers.
  void unscript() {
    std::lock_guard<std::mutex> guard(script_lock_);
    scripted_.clear();
  }

  // Waits until every request received has written its timing line (its
  // publications come before it).
  bool settled() {
    return quenzo_test::eventually([&] { return log_.count("] Received") == log_.count("] Replied. [rc:"); });
  }
  // "subject:type" of every publication, in order.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const Publication& p : Listener::instance().published()) out.push_back(p.subject + ":" + p.type);
    return out;
  }

 private:
  std::mutex script_lock_;
  std::map<std::string, std::string> scripted_;
  long long next_order_id_ = 500;
};

}  // namespace tabulon_test

#endif
