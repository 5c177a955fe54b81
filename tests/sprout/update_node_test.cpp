// Update distribution end to end with real processes: node A runs
// `warden` with `sower`, node B's launcher finds it by multicast, stages
// the newer version, has the real file mover install it and starts B's
// hypervisor with it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/netns_guard.h"
#include "update_nodes.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using update_test::UpdateNodes;
using update_test::whole;

// Both nodes in the test's namespace: A on 127.0.0.1:14000, B on port 14100.
TEST(UpdateOneNamespace, TheLauncherFindsTheServerInstallsTheUpdateAndStartsTheHypervisor) {
  QUENZO_REQUIRE_PRIVATE_NETNS();
  UpdateNodes nodes("127.0.0.1", "127.0.0.1", 14100);
  ASSERT_TRUE(nodes.a().start()) << nodes.a().output_tail();
  ASSERT_TRUE(nodes.a().wait_for_service("SproutServer")) << nodes.a().log();

  const std::unique_ptr<quenzo_test::Child> launcher = nodes.launch();
  EXPECT_EQ(launcher->exit_code(90s), 0) << nodes.b_log();
  ASSERT_TRUE(nodes.probe_ran(whole("probe", 2))) << nodes.b_log();
  ASSERT_TRUE(nodes.probe_ran(whole("newcomp", 2))) << nodes.b_log();

  EXPECT_EQ(nodes.b_read("work/probe"), update_test::probe_script(2));
  EXPECT_EQ(nodes.b_read("work/probe.lib"), update_test::probe_lib(2));
  EXPECT_EQ(nodes.b_read("work/.sproutversion"), "2");
  EXPECT_EQ(nodes.b_read("data/probe.dat"), update_test::probe_data(2));
  EXPECT_FALSE(fs::exists(nodes.b("data/bundles/retired/loader.cfg")));
  EXPECT_FALSE(fs::exists(nodes.b("updates")));
  EXPECT_FALSE(fs::exists(nodes.b("sproutbkp")));
  EXPECT_NE(nodes.b_read("work/gatherer.cfg").find("<SproutServerWARDEN>127.0.0.1:14000</SproutServerWARDEN>"),
            std::string::npos)
      << nodes.b_read("work/gatherer.cfg");
  EXPECT_EQ(nodes.b_running(), (std::vector<std::string>{"probe", "newcomp"}));
  EXPECT_EQ(nodes.b_read("log/clock.record"), "");

  EXPECT_TRUE(nodes.stop_b()) << "B's launcher ends with its hypervisor";
  EXPECT_EQ(nodes.a().client({"--stop"}).status, 0);
  EXPECT_EQ(nodes.a().wait_exit(), 0);
}

}  // namespace
