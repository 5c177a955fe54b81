// The kitchen display controller on a real node (warden in the test's
// private network namespace) from the sample's galley bundle, beside a
// test component standing in for the front end "HttpInterface": listed
// running with its service, answering requests; killed with SIGKILL it is
// started again by the bundle's restart policy and answers again; stopped
// on request (TK_CMP_TERM_NOW from the hypervisor) it leaves with code 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "node_harness.h"
#include "support/bus_request.h"
#include "support/eventually.h"
#include "support/params.h"
#include "support/scratch_dir.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

using namespace std::chrono_literals;

class GalleyNode : public quenzo_test::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    add_bundle("galley", quenzo_test::read_text(SAMPLE_GALLEY_BUNDLE));
    add_bundle("frontend", quenzo_test::bundle_text("frontend", quenzo_test::program("test_component"),
                                                     {"--name", "HttpInterface", "--service",
                                                      "HttpInterface:HttpInterface", "--exit-after", "300"}));
  }

  // A request the controller does not serve, answered TK_SYS_NAK by the
  // running controller at its listed port.
  bool answers(int port) const {
    const quenzo_test::Answer a = quenzo_test::ask("127.0.0.1", port, TK_PROD_REFRESHVIEW,
                                                   quenzo_test::params({"GRILL"}, true), FM_PARAM, 10'000'000,
                                                   "KdsController");
    return a.arrived && a.token == TK_SYS_NAK;
  }
};

TEST_F(GalleyNode, RunsFromItsBundleIsRestartedAfterAKillAndStopsOnRequest) {
  start();
  ASSERT_TRUE(node_.wait_for_service("KdsController", 60s)) << node_.output_tail();
  const quenzo_test::Listed first =
      wait_listed("galley", [](const quenzo_test::Listed& l) { return l.status == 1 && l.pid > 0; });
  ASSERT_EQ(first.status, 1) << node_.output_tail();
  const std::string list = client({"--list"}).output;
  EXPECT_NE(list.find(R"(<service name="KdsController" type="KdsController")"), std::string::npos) << list;
  EXPECT_TRUE(log_has("[kds] KDS Controller started with success", 30s)) << node_.output_tail();
  EXPECT_TRUE(answers(first.port));

  ASSERT_EQ(::kill(first.pid, SIGKILL), 0);
  const quenzo_test::Listed again = wait_listed(
      "galley",
      [&](const quenzo_test::Listed& l) { return l.status == 1 && l.pid > 0 && l.pid != first.pid && l.restartcount >= 1; },
      60s);
  ASSERT_NE(again.pid, first.pid) << node_.output_tail();
  EXPECT_GE(again.restartcount, 1);
  EXPECT_TRUE(quenzo_test::eventually([&] { return answers(again.port); }, 60s, 500ms)) << node_.output_tail();

  EXPECT_EQ(client({"--compstop", "galley"}).status, 0);
  // (The bundle's restart policy may start it again afterwards: the
  // hypervisor restarts a stopped component unless it was killed.)
  EXPECT_TRUE(log_has("[kds] KDS Controller leaving with code: 0", 30s)) << node_.output_tail();
  stop();
}

}  // namespace
