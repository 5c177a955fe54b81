// The POS controller's model and queries on a real store node: `warden` in
// a private network namespace, the sample deployment's `larder` with its
// agents, `outletboard` (its sample bundle, with the store id the test
// sets or leaves out), the sample `tillmind` bundle (POS 1, 2 and 9), and
// the sample node's stand-ins of the translation service I18N and of the
// front end HttpInterface, which records every "POS%d" event it takes.
// The model of each POS carries the store id that `outletboard` publishes
// (-1 when it has none), the POS list is the hypervisor's POS services,
// and the front end is sent nothing while no part of the model changes.
#include <algorithm>
#include <string>
#include <vector>

#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/xml_read.h"
#include "larder_node.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using quenzo_test::Answer;

class TillmindModelNode : public persistence_test::LarderNodeTest {
 protected:
  // Starts the node with the store id key's element replaced by `store_id`
  // (an empty text leaves the key out).
  void start_node(const std::string& store_id) {
    add_bundle("i18n", quenzo_test::sample_bundle("i18n"));
    add_bundle("httpinterface", quenzo_test::sample_bundle("httpinterface"));
    std::string outletboard = quenzo_test::deployment_bundle("outletboard");
    const std::string key = "<key name=\"Id\"><string>1</string></key>";
    const size_t at = outletboard.find(key);
    ASSERT_NE(at, std::string::npos);
    outletboard.replace(at, key.size(),
                        store_id.empty() ? std::string() : "<key name=\"Id\"><string>" + store_id + "</string></key>");
    add_bundle("outletboard", outletboard);
    add_deployment_bundle("tillmind");
    start_sample();
    ASSERT_TRUE(node_.wait_for_service("POS9", 120s)) << node_.output_tail();
  }

  // The store id of the POS's model ("" when the model does not read).
  std::string store_id(int pos) {
    const Answer a = ask_service("POS" + std::to_string(pos), TK_POS_GETMODEL, std::to_string(pos) + '\0', FM_PARAM);
    EXPECT_EQ(a.token, TK_SYS_ACK) << node_.output_tail();
    const kitbag::XmlDocument doc = kitbag::xml_parse(pool_.get(), a.data);
    if (!doc.ok()) return "";
    const char* id = kitbag::xml_attr(kitbag::xml_child(doc.root(), "PosState"), "storeId");
    return id ? id : "";
  }

  kitbag::PoolPtr pool_ = kitbag::make_root_pool();
};

TEST_F(TillmindModelNode, TheModelCarriesTheStoreIdAndThePosListIsTheHypervisors) {
  start_node("1234");
  for (int pos : {1, 2, 9}) EXPECT_EQ(store_id(pos), "1234") << pos;

  const Answer list = ask_service("POS1", TK_POS_GETPOSLIST, {}, FM_STRING);
  EXPECT_EQ(list.token, TK_SYS_ACK);
  EXPECT_EQ(list.data, std::string("1\0" "2\0" "9", 5));

  // The front end's stand-in started and has taken no event: no part of
  // any model has changed.
  const std::vector<std::string> lines = quenzo_test::file_lines(workdir() + "/httpinterface.txt");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find(" start ") != std::string::npos; }));
  for (const std::string& line : lines) EXPECT_EQ(line.find("TK_EVT_EVENT"), std::string::npos) << line;
}

TEST_F(TillmindModelNode, WithoutAStoreIdEveryPosShowsMinusOne) {
  start_node("");
  for (int pos : {1, 2, 9}) EXPECT_EQ(store_id(pos), "-1") << pos;
}

}  // namespace
