// The discount component on a store node: the sample deployment's larder
// with its agents and the deployment's rebater bundle. A REBATER event
// published through the hypervisor is answered by rebater with the
// discounted order, its SQL having gone through the real persistence
// component: one pinned connection, the script and both procedures, then
// the release.
#include <chrono>
#include <string>
#include <vector>

#include "sample_order.h"
#include "store_node.h"
#include "support/eventually.h"
#include "support/params.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

using namespace std::chrono_literals;
using quenzo_test::Answer;
using quenzo_test::eventually;

class RebaterNode : public quenzo_test::StoreNodeTest {
 protected:
  // The node with larder and rebater, whose bundle gets the extra groups
  // (its own configuration) when given.
  void start_with_rebater(const std::string& rebater_groups = {}) {
    add_deployment_bundle("larder");
    std::string rebater = quenzo_test::deployment_bundle("rebater");
    ASSERT_NE(rebater.find("</config>"), std::string::npos);
    rebater.insert(rebater.find("</config>"), rebater_groups);
    add_bundle("rebater", rebater);
    // rebater starts once a sale control (a service of type ORDERMGR) runs.
    add_bundle("orders", quenzo_test::bundle_text("orders", quenzo_test::program("test_component"),
                                                  {"--name", "Orders", "--service", "Orders:ORDERMGR", "--exit-after",
                                                   "600"}));
    start_store();
  }
  // The values of a synchronous REBATER event of the POS (as text).
  static std::string event_values(const std::string& type, const std::string& pos,
                                  const std::string& order = calc_test::kOrder) {
    return quenzo_test::params({calc_test::event("REBATER", order, type.c_str()), "REBATER", type, "true", pos, "60", ""},
                               true);
  }
  // The event published through the hypervisor.
  Answer publish(const std::string& type, const std::string& pos, const std::string& order = calc_test::kOrder) const {
    return node_.ask(TK_EVT_EVENT, event_values(type, pos, order), FM_PARAM, 70'000'000);
  }
  // Publishes until rebater has subscribed (after its start handshake):
  // the first answer that is not the hypervisor's "nobody listens".
  Answer first_answer(const std::string& pos) const {
    Answer answer;
    eventually(
        [&] {
          answer = publish("REBATER", pos);
          return answer.token == TK_SYS_ACK;
        },
        60s, 500ms);
    return answer;
  }
  // larder's lines of the requests it served, in the order of the log.
  std::vector<std::string> served() const { return log_lines("[NewPersistence] Token ["); }
  // The number of served requests of the token (such as
  // "TK_PERSIST_CONNALLOC").
  size_t served_count(const std::string& token) const {
    size_t n = 0;
    for (const std::string& line : served())
      if (line.find("Token [" + token + "]") != std::string::npos) ++n;
    return n;
  }
  // Whether the texts are found in the served lines in this order, the
  // first after line `from`.
  bool served_in_order(const std::vector<std::string>& texts, size_t from = 0) const {
    const std::vector<std::string> lines = served();
    size_t at = from;
    for (const std::string& text : texts) {
      at = line_after(lines, at, text);
      if (at == lines.size()) return false;
      ++at;
    }
    return true;
  }
  // The position of the first log line holding the text after `from`.
  static size_t line_after(const std::vector<std::string>& lines, size_t from, const std::string& text) {
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return i;
    return lines.size();
  }
};

TEST_F(RebaterNode, ADiscountEventIsAnsweredThroughThePersistenceComponent) {
  start_with_rebater();
  const Answer answer = first_answer("1");
  ASSERT_EQ(answer.token, TK_SYS_ACK);
  EXPECT_EQ(answer.data, std::string("0\0", 2) + calc_test::kDiscountAnswer + std::string("\0", 1));

  // larder served it: a pin, the script, both procedures, the release (its
  // lines reach the node's log through the hypervisor's output thread).
  EXPECT_TRUE(eventually(
      [&] {
        return served_in_order({"Token [TK_PERSIST_CONNALLOC]", "Token [TK_PERSIST_SCRIPTEXEC]",
                                "Token [TK_PERSIST_PROCEXEC:getCalculateDiscounts]",
                                "Token [TK_PERSIST_PROCEXEC:getDiscountTotals]", "Token [TK_PERSIST_CONNRELEASE]"});
      },
      10s));

  // Another type is refused (the publisher gets no acknowledgement: the
  // hypervisor answers TK_EVT_EVENT when its one listener NAKs) after its
  // connection was pinned and released.
  size_t mark = served().size();
  EXPECT_NE(publish("OTHER", "1").token, TK_SYS_ACK);
  EXPECT_TRUE(
      eventually([&] { return served_in_order({"Token [TK_PERSIST_CONNALLOC]", "Token [TK_PERSIST_CONNRELEASE]"}, mark); },
                 10s));

  // A calculation that fails (no business period) is answered with its
  // code alone, and its connection is still released, with no SQL sent.
  mark = served().size();
  const Answer failed = publish("REBATER", "1", R"(<Order posId="1"/>)");
  EXPECT_EQ(failed.token, TK_SYS_ACK);
  EXPECT_EQ(failed.data, std::string("22\0", 3));
  EXPECT_TRUE(
      eventually([&] { return served_in_order({"Token [TK_PERSIST_CONNALLOC]", "Token [TK_PERSIST_CONNRELEASE]"}, mark); },
                 10s));
  EXPECT_FALSE(served_in_order({"Token [TK_PERSIST_SCRIPTEXEC]"}, mark));

  // Without Rebater.posid the service is "RebaterService"; a foreign token
  // is refused there.
  const Answer foreign = ask_service("RebaterService", TK_SYS_ACK, "", FM_PARAM);
  EXPECT_EQ(foreign.token, TK_SYS_NAK);
  EXPECT_EQ(foreign.data, "");
  stop();
}

TEST_F(RebaterNode, ConfiguredForOnePosItServesThatPosOnly) {
  start_with_rebater(R"(<group name="Rebater"><key name="posid"><string>3</string></key></group>)");
  // POS 3's event, as "03": base-10, the same POS.
  const Answer first = first_answer("03");
  ASSERT_EQ(first.token, TK_SYS_ACK);
  EXPECT_EQ(first.data, std::string("0\0", 2) + calc_test::kDiscountAnswer + std::string("\0", 1));

  struct Case {
    const char* label;
    std::string values;
    bool through_hypervisor;  // else straight to the service
    bool served;
  };
  const std::vector<Case> cases = {
      {"another POS, published", event_values("REBATER", "4"), true, false},
      {"another POS, to the service", event_values("REBATER", "4"), false, false},
      {"the POS, published", event_values("REBATER", "3"), true, true},
      {"four values: no POS to filter by",
       quenzo_test::params({calc_test::event("REBATER", calc_test::kOrder), "REBATER", "REBATER", "true"}), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Answer a = c.through_hypervisor
                         ? node_.ask(TK_EVT_EVENT, c.values, FM_PARAM, 70'000'000)
                         : ask_service("RebaterService3", TK_EVT_EVENT, c.values, FM_PARAM, 70'000'000);
    if (c.served) {
      EXPECT_EQ(a.token, TK_SYS_ACK);
      EXPECT_EQ(a.data, std::string("0\0", 2) + calc_test::kDiscountAnswer + std::string("\0", 1));
    } else {
      // The hypervisor answers its publisher TK_EVT_EVENT when the one
      // listener refuses.
      EXPECT_EQ(a.token, c.through_hypervisor ? TK_EVT_EVENT : TK_SYS_NAK);
      EXPECT_EQ(a.data, "");
    }
  }
  // Only the served events took a connection (the first and two cases),
  // each released again.
  EXPECT_TRUE(eventually(
      [&] { return served_count("TK_PERSIST_CONNALLOC") == 3 && served_count("TK_PERSIST_CONNRELEASE") == 3; }, 10s))
      << served_count("TK_PERSIST_CONNALLOC") << " pins, " << served_count("TK_PERSIST_CONNRELEASE") << " releases";
  EXPECT_TRUE(log_has("REBATER (posid:3) event received ..."));

  // The stop request is acknowledged, then the program ends.
  EXPECT_EQ(client({"--compstop", "rebater"}).status, 0);
  EXPECT_TRUE(log_has("[REBATERCOMP] finalized successfully.", 30s));
  stop();
}

}  // namespace
