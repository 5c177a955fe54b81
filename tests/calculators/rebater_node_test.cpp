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
  void start_with_rebater() {
    add_deployment_bundle("larder");
    add_deployment_bundle("rebater");
    // rebater starts once a sale control (a service of type ORDERMGR) runs.
    add_bundle("orders", quenzo_test::bundle_text("orders", quenzo_test::program("test_component"),
                                                  {"--name", "Orders", "--service", "Orders:ORDERMGR", "--exit-after",
                                                   "600"}));
    start_store();
  }
  // A synchronous REBATER event of the POS through the hypervisor.
  Answer publish(const std::string& type, int pos) const {
    quenzo_test::EventFields e;
    e.data = calc_test::event("REBATER", calc_test::kOrder, type.c_str());
    e.subject = "REBATER";
    e.type = type;
    e.synchronous = true;
    e.value = pos;
    e.timeout_s = 60;
    return node_.ask(TK_EVT_EVENT, quenzo_test::event_payload(e), FM_PARAM, 70'000'000);
  }
  // The position of the first log line holding the text after `from`.
  size_t line_after(const std::vector<std::string>& lines, size_t from, const std::string& text) const {
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return i;
    return lines.size();
  }
};

TEST_F(RebaterNode, ADiscountEventIsAnsweredThroughThePersistenceComponent) {
  start_with_rebater();
  Answer answer;
  // rebater subscribes once its start handshake is over.
  ASSERT_TRUE(eventually(
      [&] {
        answer = publish("REBATER", 1);
        return answer.token == TK_SYS_ACK;
      },
      60s, 500ms));
  EXPECT_EQ(answer.data, std::string("0\0", 2) + calc_test::kDiscountAnswer + std::string("\0", 1));

  // larder served it: a pin, the script, both procedures, the release (its
  // lines reach the node's log through the hypervisor's output thread).
  const auto served_in_order = [&](const std::vector<std::string>& texts) {
    const std::vector<std::string> lines = log_lines("[NewPersistence] Token [");
    size_t at = 0;
    for (const std::string& text : texts) {
      at = line_after(lines, at, text);
      if (at == lines.size()) return false;
      ++at;
    }
    return true;
  };
  EXPECT_TRUE(eventually(
      [&] {
        return served_in_order({"Token [TK_PERSIST_CONNALLOC]", "Token [TK_PERSIST_SCRIPTEXEC]",
                                "Token [TK_PERSIST_PROCEXEC:getCalculateDiscounts]",
                                "Token [TK_PERSIST_PROCEXEC:getDiscountTotals]", "Token [TK_PERSIST_CONNRELEASE]"});
      },
      10s));

  // Another type is refused (the publisher gets no acknowledgement) after
  // its connection was pinned and released.
  EXPECT_NE(publish("OTHER", 1).token, TK_SYS_ACK);
  EXPECT_TRUE(eventually(
      [&] {
        return served_in_order({"Token [TK_PERSIST_CONNRELEASE]", "Token [TK_PERSIST_CONNALLOC]",
                                "Token [TK_PERSIST_CONNRELEASE]"});
      },
      10s));
  stop();
}

}  // namespace
