// Update distribution end to end with real processes. Node A runs `warden`
// with `sower`; node B is a working folder with the real launcher (test
// build), file mover and hypervisor, whose bundles run the versioned probe.
//
// - One namespace: B's launcher finds A by multicast, stages the newer
//   version, has the file mover install it and starts B's hypervisor.
// - Two namespaces (B in the second namespace of the node harness, so the
//   lookup and every bus request cross the veth pair): the first update, a
//   restart that picks up a newer version, and failure drills that must
//   leave B running one whole version: the server killed mid-download, a
//   data folder too small for the update (the mover fails, the backup is
//   restored), a staging folder too small, the launcher and the mover
//   killed in flight, two launchers at once, and a repository whose link
//   points out of B's folders. The drills on small file systems run in a
//   private mount namespace and skip with the reason when none can be
//   made. Each starts from fresh nodes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/netns_guard.h"
#include "support/private_mount.h"
#include "update_nodes.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quenzo_test::SecondNamespace;
using update_test::UpdateNodes;
using update_test::whole;

const std::vector<std::string> kVersion1 = {"probe", "retired"};
const std::vector<std::string> kVersion2 = {"probe", "newcomp"};

// Both nodes in the test's namespace: A on 127.0.0.1:14000, B on port 14100.
TEST(UpdateOneNamespace, TheLauncherFindsTheServerInstallsTheUpdateAndStartsTheHypervisor) {
  QUENZO_REQUIRE_PRIVATE_NETNS();
  UpdateNodes nodes("127.0.0.1", "127.0.0.1", 14100);
  ASSERT_TRUE(nodes.a().start()) << nodes.a().output_tail();
  ASSERT_TRUE(nodes.a().wait_for_service("SproutServer")) << nodes.a().log();

  const std::unique_ptr<quenzo_test::Child> launcher = nodes.launch();
  EXPECT_EQ(launcher->exit_code(90s), 0) << nodes.b_log();
  ASSERT_TRUE(nodes.runs(2, kVersion2, 0)) << nodes.b_log();
  EXPECT_EQ(nodes.installed_differs(2), "");
  EXPECT_FALSE(fs::exists(nodes.b("updates")));
  EXPECT_FALSE(fs::exists(nodes.b("sproutbkp")));
  EXPECT_NE(nodes.b_read("work/gatherer.cfg").find("<SproutServerWARDEN>127.0.0.1:14000</SproutServerWARDEN>"),
            std::string::npos)
      << nodes.b_read("work/gatherer.cfg");
  EXPECT_EQ(nodes.b_read("log/clock.record"), "");

  EXPECT_TRUE(nodes.stop_b()) << "B's launcher ends with its hypervisor";
  EXPECT_EQ(nodes.a().client({"--stop"}).status, 0);
  EXPECT_EQ(nodes.a().wait_exit(), 0);
}

// A in the test's namespace at 10.199.0.1, B in the second namespace at
// 10.199.0.2, both on port 14000. A is started with the repository of
// version 2 (or what the test published before SetUpNodes).
class TwoNodeUpdate : public testing::Test {
 protected:
  void SetUp() override {
    QUENZO_REQUIRE_PRIVATE_NETNS();
    if (wants_mounts_) {
      mounts_ = std::make_unique<quenzo_test::PrivateMounts>();
      if (!mounts_->ok()) GTEST_SKIP() << "no private mount namespace: " << mounts_->why();
    }
    std::string why;
    if (!far_.make(&why)) GTEST_SKIP() << "cannot make the second network namespace: " << why;
    nodes_ = std::make_unique<UpdateNodes>(SecondNamespace::kLocalAddress, SecondNamespace::kFarAddress);
  }
  void TearDown() override {
    if (!nodes_) return;
    if (HasFailure()) {
      std::printf("---- B's log ----\n%s\n---- probe record ----\n%s\n", nodes_->b_log().c_str(),
                  nodes_->b_read("log/probe.record").c_str());
    }
    nodes_->end_b();
    for (const std::string& folder : mounted_) mounts_->unmount(folder);
  }

  void start_a() {
    ASSERT_TRUE(nodes_->a().start()) << nodes_->a().output_tail();
    ASSERT_TRUE(nodes_->a().wait_for_service("SproutServer")) << nodes_->a().log();
  }
  std::unique_ptr<quenzo_test::Child> launch_b(const std::vector<std::string>& args = {},
                                               const std::string& logname = "node.log") {
    return nodes_->launch(args, far_.holder(), logname);
  }
  // B's folder (relative) moved onto a small file system of its own, with
  // what it held.
  bool small_disk(const std::string& relative, size_t bytes) {
    const std::string folder = nodes_->b(relative);
    const std::string aside = folder + ".aside";
    std::error_code ec;
    if (fs::exists(folder)) fs::rename(folder, aside, ec);
    if (ec || !mounts_->mount_small(folder, bytes)) return false;
    mounted_.push_back(folder);
    if (fs::exists(aside)) {
      fs::copy(aside, folder, fs::copy_options::recursive, ec);
      fs::remove_all(aside);
    }
    return !ec;
  }
  // The files of a folder of B with their contents ("" for folders).
  std::map<std::string, std::string> tree(const std::string& relative) const {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(nodes_->b(relative), ec)) {
      const std::string name = fs::relative(entry.path(), nodes_->b(relative)).string();
      files[name] = entry.is_regular_file() ? quenzo_test::read_text(entry.path().string()) : "";
    }
    return files;
  }
  size_t records() const { return nodes_->probe_runs().size(); }
  // B's file mover (its process named "potter") killed once a file
  // "blob<i>" of the new version has arrived in B's working folder; what
  // the kill caught is printed.
  void kill_mover_once_a_blob_arrived(int blobs) {
    pid_t mover = 0;
    const auto arrived = [&] {
      for (int i = 0; i < blobs; ++i)
        if (fs::exists(nodes_->b("work/blob" + std::to_string(i)))) return true;
      return false;
    };
    ASSERT_TRUE(quenzo_test::eventually(
        [&] {
          for (pid_t pid : launcher_test::processes_in(nodes_->b_root().path()))
            if (quenzo_test::read_text("/proc/" + std::to_string(pid) + "/comm") == "potter\n") mover = pid;
          return mover > 0 && arrived();
        },
        120s, 1ms))
        << nodes_->b_log();
    ASSERT_EQ(::kill(mover, SIGKILL), 0);
    // What the kill caught: files moved, files not yet moved, copies in
    // flight.
    int moved = 0;
    std::string in_flight;
    for (const auto& entry : fs::directory_iterator(nodes_->b("work"))) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("blob")) ++moved;
      if (name.ends_with(".potter-part")) in_flight += name + " ";
    }
    std::printf("the kill caught %d of %d files moved, in flight: %s, version text %s, installed files not of "
                "version 1: %s\n",
                moved, blobs, in_flight.empty() ? "none" : in_flight.c_str(),
                nodes_->b_read("work/.sproutversion").c_str(), nodes_->installed_differs(1).c_str());
  }

  bool wants_mounts_ = false;
  // Declared in this order: the nodes go before their namespace, the
  // mounts last.
  std::unique_ptr<quenzo_test::PrivateMounts> mounts_;
  std::vector<std::string> mounted_;
  SecondNamespace far_;
  std::unique_ptr<UpdateNodes> nodes_;
};

class TwoNodeUpdateOnSmallDisks : public TwoNodeUpdate {
 protected:
  TwoNodeUpdateOnSmallDisks() { wants_mounts_ = true; }
};

TEST_F(TwoNodeUpdate, TheFirstUpdateAndARestartThatPicksUpTheNextVersion) {
  start_a();
  const std::unique_ptr<quenzo_test::Child> launcher = launch_b();
  EXPECT_EQ(launcher->exit_code(90s), 0) << "the launcher hands over to the file mover";
  ASSERT_TRUE(nodes_->runs(2, kVersion2, 0));
  EXPECT_EQ(nodes_->installed_differs(2), "");
  EXPECT_FALSE(fs::exists(nodes_->b("updates")));
  EXPECT_FALSE(fs::exists(nodes_->b("sproutbkp")));
  EXPECT_NE(nodes_->b_read("work/gatherer.cfg").find("<SproutServerWARDEN>10.199.0.1:14000</SproutServerWARDEN>"),
            std::string::npos)
      << nodes_->b_read("work/gatherer.cfg");
  EXPECT_NE(nodes_->b_log().find("Sprout Server found on: 10.199.0.1:14000"), std::string::npos);

  // A moves on to version 3 while B runs; a restart of B's hypervisor
  // (status 200) makes its launcher install it first.
  nodes_->publish(3);
  ASSERT_TRUE(nodes_->restart_sower());
  const size_t since = records();
  EXPECT_EQ(nodes_->b_client({"--restart"}).status, 0);
  ASSERT_TRUE(nodes_->runs(3, kVersion2, since));
  EXPECT_EQ(nodes_->installed_differs(3), "");
  EXPECT_EQ(nodes_->mixed_runs(), "");
  EXPECT_TRUE(nodes_->stop_b());
}

// sower killed while B downloads; A's hypervisor starts it again. B either
// completes the update (its requests are retried) or starts the version it
// had and installs the update whole at its next pass.
TEST_F(TwoNodeUpdate, TheServerKilledMidDownloadLeavesAWholeVersion) {
  nodes_->publish(2, 40, 512 * 1024);
  start_a();
  const std::unique_ptr<quenzo_test::Child> launcher = launch_b();
  ASSERT_TRUE(nodes_->b_logged("Downloading file")) << nodes_->b_log();
  const pid_t sower = nodes_->sower_pid();
  ASSERT_GT(sower, 0);
  ASSERT_EQ(::kill(sower, SIGKILL), 0);

  const bool installed_at_once = quenzo_test::eventually(
      [&] {
        for (const std::string& run : nodes_->probe_runs())
          if (run == whole("probe", 2) || run == whole("probe", 1)) return true;
        return false;
      },
      150s, 100ms);
  ASSERT_TRUE(installed_at_once) << "B runs no version";
  if (nodes_->probe_runs().front() == whole("probe", 1)) {
    std::printf("the run ended without the update; B runs version 1\n");
    ASSERT_TRUE(nodes_->runs(1, kVersion1, 0));
    EXPECT_EQ(nodes_->installed_differs(1), "");
    EXPECT_NE(nodes_->b_log().find("Gatherer exiting with ERROR..."), std::string::npos);
    ASSERT_TRUE(nodes_->a().wait_for_service("SproutServer"));
    const size_t since = records();
    EXPECT_EQ(nodes_->b_client({"--restart"}).status, 0);
    ASSERT_TRUE(nodes_->runs(2, kVersion2, since));
  } else {
    std::printf("the retried requests completed the update\n");
    ASSERT_TRUE(nodes_->runs(2, kVersion2, 0));
  }
  EXPECT_EQ(nodes_->installed_differs(2), "");
  for (int i = 0; i < 40; ++i) {
    const std::string blob = "work/blob" + std::to_string(i);
    EXPECT_EQ(nodes_->b_read(blob), quenzo_test::read_text(nodes_->repo() + "/bin/" + update_test::kPlatform +
                                                           "/blob" + std::to_string(i)))
        << blob;
  }
  EXPECT_EQ(nodes_->mixed_runs(), "");
  EXPECT_TRUE(nodes_->stop_b());
}

// B's data folder on a file system too small for the update's data: the
// file mover fails, the launcher restores the backup through it, and B
// runs version 1 again with its old components (the bundle the update
// added is deleted by its restored marker before the hypervisor starts).
TEST_F(TwoNodeUpdateOnSmallDisks, AFailedInstallIsRolledBack) {
  ASSERT_TRUE(small_disk("data", 1 << 20));
  update_test::UpdateNodes::write_file(nodes_->repo() + "/data/storeB/big.dat", std::string(2 << 20, 'b'), 0644);
  start_a();
  const std::unique_ptr<quenzo_test::Child> launcher = launch_b();
  EXPECT_EQ(launcher->exit_code(90s), 0);
  ASSERT_TRUE(nodes_->runs(1, kVersion1, 0));
  EXPECT_EQ(nodes_->installed_differs(1), "");
  EXPECT_FALSE(fs::exists(nodes_->b("data/big.dat")));
  EXPECT_TRUE(fs::exists(nodes_->b("work/.sprouterrorflag")));
  EXPECT_FALSE(fs::exists(nodes_->b("updates")));
  EXPECT_FALSE(fs::exists(nodes_->b("sproutbkp")));
  const std::string log = nodes_->b_log();
  EXPECT_NE(log.find("Restoring gatherer backup..."), std::string::npos);
  EXPECT_NE(log.find("Recovery bundle re-synchronization. Deleting flag file: ../data/bundles/newcomp/loader.cfg"),
            std::string::npos);
  EXPECT_EQ(nodes_->mixed_runs(), "");
  EXPECT_TRUE(nodes_->stop_b());
}

// "../updates" on a file system too small for the staged files: the run
// ends with 1, nothing is installed, B runs version 1.
TEST_F(TwoNodeUpdateOnSmallDisks, AFullDiskWhileStagingInstallsNothing) {
  ASSERT_TRUE(small_disk("updates", 256 * 1024));
  nodes_->publish(2, 4, 512 * 1024);
  start_a();
  const std::unique_ptr<quenzo_test::Child> launcher = launch_b();
  ASSERT_TRUE(nodes_->runs(1, kVersion1, 0));
  EXPECT_EQ(nodes_->installed_differs(1), "");
  EXPECT_NE(nodes_->b_log().find("Gatherer exiting with ERROR..."), std::string::npos);
  EXPECT_TRUE(tree("updates").empty());
  EXPECT_FALSE(fs::exists(nodes_->b("sproutbkp")));
  EXPECT_TRUE(launcher->running()) << "the launcher waits for its hypervisor";
  EXPECT_TRUE(nodes_->stop_b());
}

// The launcher killed while it downloads, then started again as a
// service manager would: the new pass clears the staging folder and
// installs whole.
TEST_F(TwoNodeUpdate, ALauncherKilledWhileItDownloadsInstallsWholeWhenStartedAgain) {
  nodes_->publish(2, 20, 256 * 1024);
  start_a();
  std::unique_ptr<quenzo_test::Child> launcher = launch_b();
  ASSERT_TRUE(nodes_->b_logged("Downloading file", 3)) << nodes_->b_log();
  launcher->kill_now();
  std::printf("killed with %zu entries staged\n", tree("updates").size());
  EXPECT_FALSE(tree("updates").empty());
  EXPECT_EQ(nodes_->installed_differs(1), "");
  EXPECT_TRUE(nodes_->probe_runs().empty());

  launcher = launch_b();
  EXPECT_EQ(launcher->exit_code(90s), 0);
  ASSERT_TRUE(nodes_->runs(2, kVersion2, 0));
  EXPECT_EQ(nodes_->installed_differs(2), "");
  EXPECT_FALSE(fs::exists(nodes_->b("updates")));
  EXPECT_EQ(nodes_->mixed_runs(), "");
  EXPECT_TRUE(nodes_->stop_b());
}

// The file mover killed while it moves (the staging folder on another file
// system, so each file is copied and flushed), then the launcher started
// again: B ends up on version 2 with every file whole, and only ever ran
// whole versions.
TEST_F(TwoNodeUpdateOnSmallDisks, AMoverKilledWhileItMovesEndsOnTheNewVersionWhole) {
  ASSERT_TRUE(small_disk("updates", 256 << 20));
  constexpr int kBlobs = 100;
  nodes_->publish(2, kBlobs, 256 * 1024);
  start_a();
  const std::unique_ptr<quenzo_test::Child> launcher = launch_b();
  ASSERT_NO_FATAL_FAILURE(kill_mover_once_a_blob_arrived(kBlobs));
  EXPECT_EQ(nodes_->b_read("work/.sproutversion"), "1") << "the version text moves last";
  EXPECT_TRUE(nodes_->probe_runs().empty());

  const std::unique_ptr<quenzo_test::Child> again = launch_b();
  EXPECT_EQ(again->exit_code(120s), 0);
  ASSERT_TRUE(nodes_->runs(2, kVersion2, 0));
  EXPECT_EQ(nodes_->installed_differs(2), "");
  for (int i = 0; i < kBlobs; ++i) {
    const std::string blob = "work/blob" + std::to_string(i);
    EXPECT_EQ(nodes_->b_read(blob), quenzo_test::read_text(nodes_->repo() + "/bin/" + update_test::kPlatform +
                                                           "/blob" + std::to_string(i)))
        << blob;
  }
  for (const auto& entry : fs::recursive_directory_iterator(nodes_->b("work")))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".potter-part")) << entry.path();
  EXPECT_EQ(nodes_->mixed_runs(), "");
  EXPECT_TRUE(nodes_->stop_b());
}

// The file mover killed while it moves, then the next install fails (a
// folder stands where the repository now has a data file, so the mover
// refuses to start moving): the node goes back to version 1 whole, every
// file and bundle of it, the ones the killed install had already replaced
// or removed included, and runs only whole versions.
TEST_F(TwoNodeUpdateOnSmallDisks, AMoverKilledAndThenAFailedInstallRollBackToTheOldVersionWhole) {
  ASSERT_TRUE(small_disk("updates", 256 << 20));
  constexpr int kBlobs = 100;
  nodes_->publish(2, kBlobs, 256 * 1024);
  start_a();
  const std::unique_ptr<quenzo_test::Child> launcher = launch_b();
  ASSERT_NO_FATAL_FAILURE(kill_mover_once_a_blob_arrived(kBlobs));
  EXPECT_TRUE(nodes_->probe_runs().empty());

  UpdateNodes::write_file(nodes_->repo() + "/data/storeB/extra.dat", "extra", 0644);
  fs::create_directories(nodes_->b("data/extra.dat/in the way"));
  const std::unique_ptr<quenzo_test::Child> again = launch_b();
  EXPECT_EQ(again->exit_code(120s), 0) << "the launcher hands over to the file mover";
  ASSERT_TRUE(nodes_->runs(1, kVersion1, 0));
  EXPECT_EQ(nodes_->installed_differs(1), "");
  EXPECT_TRUE(fs::is_directory(nodes_->b("data/extra.dat")));
  EXPECT_TRUE(fs::exists(nodes_->b("work/.sprouterrorflag")));
  EXPECT_TRUE(tree("updates").empty()) << "a mount point stays, emptied";
  EXPECT_FALSE(fs::exists(nodes_->b("sproutbkp")));
  const std::string log = nodes_->b_log();
  EXPECT_NE(log.find("An earlier install did not complete"), std::string::npos);
  EXPECT_NE(log.find("extra.dat is not writable. Aborting copy process."), std::string::npos);
  EXPECT_NE(log.find("Restoring gatherer backup..."), std::string::npos);
  EXPECT_EQ(nodes_->mixed_runs(), "");
  EXPECT_TRUE(nodes_->stop_b());
}

// Two launchers at once in B's working folder: while the first stages
// (held stopped in the middle of its downloads, the update lock still
// its), the second's passes end locked after their pauses and touch
// neither the staging nor the backup folder; the first's update is then
// installed whole.
TEST_F(TwoNodeUpdate, ASecondLauncherWaitsWhileTheFirstStages) {
  nodes_->publish(2, 20, 256 * 1024);
  start_a();
  const std::unique_ptr<quenzo_test::Child> first = launch_b();
  ASSERT_TRUE(nodes_->b_logged("Downloading file", 2)) << nodes_->b_log();
  ASSERT_TRUE(first->signal(SIGSTOP));
  const std::map<std::string, std::string> staging = tree("updates");
  const std::map<std::string, std::string> backup = tree("sproutbkp");
  EXPECT_FALSE(staging.empty());

  const std::unique_ptr<quenzo_test::Child> second = launch_b({}, "second.log");
  ASSERT_TRUE(nodes_->b_logged("Aborting Sprout Client", 2, 60s, "second.log")) << nodes_->b_log("second.log");
  EXPECT_EQ(tree("updates"), staging);
  EXPECT_EQ(tree("sproutbkp"), backup);
  const std::string second_log = nodes_->b_log("second.log");
  EXPECT_NE(second_log.find("Error locking file [.gatherer-lock]"), std::string::npos);
  EXPECT_EQ(second_log.find("Downloading file"), std::string::npos);
  EXPECT_EQ(second_log.find("Starting warden process"), std::string::npos);
  second->kill_now();
  ASSERT_TRUE(first->signal(SIGCONT));

  EXPECT_EQ(first->exit_code(120s), 0);
  ASSERT_TRUE(nodes_->runs(2, kVersion2, 0));
  EXPECT_EQ(nodes_->installed_differs(2), "");
  EXPECT_EQ(nodes_->mixed_runs(), "");
  EXPECT_TRUE(nodes_->stop_b());
}

// A repository whose "evil.symlink" leads out of B's folders, beside a
// folder "evil" with a file: whatever order A's scan gives, B's run writes
// nothing outside its folders; it fails and B runs version 1.
TEST_F(TwoNodeUpdate, ARepositoryLinkPointingOutsideWritesNothingOutside) {
  const std::string bin = nodes_->repo() + "/bin/" + update_test::kPlatform + "/";
  UpdateNodes::write_file(bin + "evil.symlink", nodes_->b("outside"), 0644);
  UpdateNodes::write_file(bin + "evil/x", "written through the link", 0644);
  start_a();
  const std::unique_ptr<quenzo_test::Child> launcher = launch_b();
  ASSERT_TRUE(nodes_->runs(1, kVersion1, 0));
  EXPECT_EQ(nodes_->installed_differs(1), "");
  EXPECT_TRUE(tree("outside").empty());
  EXPECT_FALSE(fs::exists(nodes_->b("work/evil")));
  EXPECT_NE(nodes_->b_log().find("Gatherer exiting with ERROR..."), std::string::npos);
  EXPECT_TRUE(nodes_->stop_b());
}

}  // namespace
