// Two nodes on one machine: the test's own private network namespace and a
// second one it makes, joined by a veth pair (10.199.0.1 here, 10.199.0.2
// there) with multicast routed over the pair, one `warden --service` in
// each. The wardens find each other's services, route events across,
// restart together and refuse (or demote) a duplicate node id. Skipped
// with the reason when the second namespace or the pair cannot be made.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "kitbag/sys_err.h"
#include "node_harness.h"
#include "support/bus_request.h"
#include "support/config_text.h"
#include "support/eventually.h"
#include "support/netns_guard.h"
#include "support/params.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

using quenzo_test::bundle_text;
using quenzo_test::eventually;
using quenzo_test::Group;
using quenzo_test::Key;
using quenzo_test::params;
using quenzo_test::SecondNamespace;
using quenzo_test::WardenNode;

constexpr int kPort = 14000;

// Announcements repeated every 2 s, so that a peer that missed one learns
// it soon.
const std::vector<Group> kMulticast = {Group{"Multicast", {{"Frequency", {"2"}}}, {}}};

class TwoNodes : public testing::Test {
 protected:
  void SetUp() override {
    QUENZO_REQUIRE_PRIVATE_NETNS();
    std::string why;
    if (!far_.make(&why)) GTEST_SKIP() << "cannot make the second network namespace: " << why;
  }
  void TearDown() override {
    if (!HasFailure()) return;
    std::printf("---- node 1 output (tail) ----\n%s\n", one_.output_tail().c_str());
    std::printf("---- node 2 output (tail) ----\n%s\n", two_.output_tail().c_str());
  }

  // Starts node 1 here and node 2 in the second namespace.
  void start_both() {
    ASSERT_TRUE(one_.start()) << "node 1 did not start";
    ASSERT_TRUE(two_.start({}, {}, far_.holder())) << "node 2 did not start";
  }

  std::string record_path(const std::string& name) const { return two_.scratch().path() + "/" + name + ".record"; }
  std::string record(const std::string& name) const { return two_.scratch().read(name + ".record"); }

  // Declared first: the nodes go before their namespace.
  SecondNamespace far_;
  WardenNode one_{SecondNamespace::kLocalAddress, kPort};
  WardenNode two_{SecondNamespace::kFarAddress, kPort};
};

TEST_F(TwoNodes, FindEachOthersServicesAndDeliverEventsAcross) {
  one_.configure("store1", {}, kMulticast);
  two_.configure("store2", {}, kMulticast);
  two_.add_bundle("remote", bundle_text("remote", WARDEN_TEST_COMPONENT,
                                             {"--name", "remote", "--exit-after", "60", "--service", "R1:POS",
                                              "--subscribe", "NEWS", "--record", record_path("remote")}));
  start_both();
  ASSERT_TRUE(eventually([&] { return record("remote").find("start ") != std::string::npos; })) << record("remote");

  // The component's port as node 2 lists it.
  const std::string list = two_.client({"--list"}).output;
  std::smatch port;
  ASSERT_TRUE(std::regex_search(list, port, std::regex("name=\"remote\"[^>]* port=\"([0-9]+)\""))) << list;
  const std::string expected = quenzo_test::location(SecondNamespace::kFarAddress, std::stoi(port[1]));

  // Node 1 answers the lookup with node 2's address and the component's port.
  quenzo_test::Answer found;
  EXPECT_TRUE(eventually([&] {
    found = one_.ask(TK_WARDEN_FIND_SERVICE, "R1", FM_STRING);
    return found.token == TK_SYS_ACK;
  })) << "token " << found.token;
  EXPECT_EQ(found.data, expected);
  // A local-only lookup on node 1 does not know it.
  EXPECT_EQ(one_.ask(TK_WARDEN_QUERY_SERVICE, "R1", FM_STRING).token, TK_SYS_NAK);
  // Each lists the other among the wardens.
  const std::string wardens = one_.client({"--listwardens"}).output;
  EXPECT_NE(wardens.find("<hypervisor name=\"store2\" ip=\"10.199.0.2\" port=\"14000\" />"), std::string::npos)
      << wardens;

  // An event published on node 1 reaches the subscriber on node 2 (once
  // node 1 has heard of the subscription: published again until then).
  const std::string event = params({"<hello/>", "NEWS", "T", "false", "0", "5", ""}, true);
  EXPECT_TRUE(eventually(
      [&] {
        if (record("remote").find("<hello/>\\0NEWS\\0T\\0false") != std::string::npos) return true;
        one_.ask(TK_EVT_EVENT, event, FM_PARAM);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        return false;
      },
      std::chrono::seconds(20)))
      << record("remote");

  // Node 2 announces its leave: node 1 forgets it and its services.
  EXPECT_EQ(two_.client({"--stop"}).status, 0);
  EXPECT_EQ(two_.wait_exit(), 0);
  EXPECT_TRUE(eventually([&] {
    return one_.client({"--listwardens"}).output.find("name=\"store2\"") == std::string::npos;
  })) << one_.client({"--listwardens"}).output;
  EXPECT_EQ(one_.ask(TK_WARDEN_FIND_SERVICE, "R1", FM_STRING).token, TK_SYS_NAK);
  EXPECT_EQ(one_.client({"--stop"}).status, 0);
  EXPECT_EQ(one_.wait_exit(), 0);
}

TEST_F(TwoNodes, AStoreWideRestartEndsBothWith200) {
  one_.configure("store1", {}, kMulticast);
  two_.configure("store2", {}, kMulticast);
  start_both();
  EXPECT_EQ(one_.client({"--swrestart"}).status, 0);
  EXPECT_EQ(one_.wait_exit(), 200);
  EXPECT_EQ(two_.wait_exit(), 200);
}

TEST_F(TwoNodes, ASecondNodeWithTheSameNodeIdStopsWith2008) {
  one_.configure("store1", {}, kMulticast);
  two_.configure("store1", {{"CheckDupNodes", {"true"}}}, kMulticast);
  ASSERT_TRUE(one_.start()) << "node 1 did not start";
  two_.spawn({}, {}, far_.holder());
  EXPECT_EQ(two_.wait_exit(), SE_MB_DUPLICATED & 0xFF);
  EXPECT_TRUE(two_.log_has("Duplicate hypervisor node: store1. Exiting ...", std::chrono::milliseconds(0)))
      << two_.log();
  EXPECT_NE(two_.output().find("warden --service finished with code: 2008"), std::string::npos);
  // The first node goes on.
  EXPECT_EQ(one_.client({"--list"}).status, 0);
  EXPECT_EQ(one_.client({"--stop"}).status, 0);
  EXPECT_EQ(one_.wait_exit(), 0);
}

TEST_F(TwoNodes, WithTheSlaveFallbackASecondNodeWithTheSameNodeIdBecomesTheSlave) {
  one_.configure("store1", {}, kMulticast);
  two_.configure("store1", {{"CheckDupNodes", {"true"}}, {"OnDupSetSlave", {"true"}}}, kMulticast);
  ASSERT_TRUE(one_.start()) << "node 1 did not start";
  ASSERT_TRUE(two_.start({}, {}, far_.holder())) << "node 2 did not start";
  const std::string wardens = two_.client({"--listwardens"}).output;
  EXPECT_NE(wardens.find("<hypervisor name=\"store1_slave\" ip=\"10.199.0.2\" port=\"14000\" />"), std::string::npos)
      << wardens;
  const quenzo_test::Answer state = two_.ask(TK_WARDEN_GETSTATE, "", FM_UNDEFINED);
  EXPECT_EQ(state.token, TK_SYS_ACK);
  EXPECT_EQ(state.data, "0") << "the slave is inactive";
  EXPECT_EQ(one_.ask(TK_WARDEN_GETSTATE, "", FM_UNDEFINED).data, "1");
  EXPECT_EQ(one_.client({"--stop"}).status, 0);
  EXPECT_EQ(two_.client({"--stop"}).status, 0);
  EXPECT_EQ(one_.wait_exit(), 0);
  EXPECT_EQ(two_.wait_exit(), 0);
}

}  // namespace
