// The sample node started as a store machine starts it (the run command's
// default start), in the test's private network namespace: a working
// folder holding only the launcher `gatherer`, the file mover `potter` and
// "gatherer.cfg" with the sample's update repository as its local update
// folder, the repository holding the node's programs and its bundle files,
// the data folder of the sample (without the device host, which the sample
// node test covers). The first start installs the programs and runs the
// hypervisor through `gatherer --updated`; `warden --restart` brings the
// node back through a pass that finds nothing to do; `warden --stop`
// leaves no process of the node.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "launcher_node.h"
#include "node_harness.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/netns_guard.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPlatform = "linux-redhat-x86_64";
// The programs and plug-ins of the node that the repository installs.
constexpr const char* kInstalled[] = {"warden", "chronicler", "ticker", "kindler", "sower", "galley"};
constexpr const char* kInstalledLibraries[] = {"apr_dbd_stowage-1.so", "libsololoader.so"};

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(SampleLaunch, TheFirstStartInstallsARestartFindsNothingToDoAndTheStopLeavesNoProcess) {
  QUENZO_REQUIRE_PRIVATE_NETNS();
  const quenzo_test::ScratchDir root;
  const fs::path top = root.path();
  const fs::path store = SAMPLE_STORE_DIR;
  const fs::path work = top / "bin";
  const fs::path repo = top / "sprout";
  std::error_code ec;
  for (const fs::path& folder : {work, repo / "bin" / kPlatform, top / "log", top / "python/bin"})
    fs::create_directories(folder);
  fs::copy(store / "data", top / "data", fs::copy_options::recursive, ec);
  ASSERT_FALSE(ec) << ec.message();
  fs::remove_all(top / "data/bundles/peripherals");
  // As the run command: a bundle joins once its program is one of the
  // node's, the monitor only with a display (there is none here).
  quenzo_test::remove_unbuilt_bundles((top / "data/bundles").string(),
                                      std::vector<std::string>(std::begin(kInstalled), std::end(kInstalled)));
  fs::remove_all(top / "data/bundles/lookout");
  fs::copy_file(quenzo_test::program("ember"), top / "data/bundles/kindler/ember");
  for (const auto& entry : fs::recursive_directory_iterator(top / "data/bundles")) {
    if (entry.path().filename() != "loader.cfg") continue;
    const fs::path copy = repo / "data/store1" / fs::relative(entry.path(), top / "data");
    fs::create_directories(copy.parent_path());
    fs::copy_file(entry.path(), copy);
  }
  fs::copy_file(store / "sprout/.sproutversion", repo / ".sproutversion");
  for (const char* name : kInstalled) fs::create_symlink(quenzo_test::program(name), repo / "bin" / kPlatform / name);
  for (const char* name : kInstalledLibraries)
    fs::create_symlink(fs::path(quenzo_test::libraries_folder()) / name, repo / "bin" / kPlatform / name);
  fs::create_symlink(quenzo_test::program("gatherer"), work / "gatherer");
  fs::create_symlink(quenzo_test::program("potter"), work / "potter");
  root.write("bin/gatherer.cfg", "<SproutClient>\n\t<NodeId>store1</NodeId>\n\t<LocalFolder>../sprout</LocalFolder>\n</SproutClient>\n");
  root.write("python/bin/python", std::string("#!/bin/sh\nprintf ") + kPlatform + "\n");
  fs::permissions(top / "python/bin/python", fs::perms::owner_all);

  // As the run command starts it: the build's programs on PATH.
  quenzo_test::ChildOptions options;
  options.workdir = work.string();
  options.output = quenzo_test::ChildOptions::Output::discard;
  options.env["PATH"] = quenzo_test::programs_folder() + ":/usr/bin:/bin";
  options.env["LD_LIBRARY_PATH"] = work.string() + ":" + quenzo_test::libraries_folder();
  options.env["WARDENLOGFILE"] = (top / "log/warden.log").string();
  const std::string log_file = (top / "log/warden.log").string();
  const auto log = [&] { return quenzo_test::read_text(log_file); };
  const auto client = [&](const std::string& command) {
    return quenzo_test::run_child({quenzo_test::program("warden"), command}, 30s);
  };
  const auto chronicler_runs = [&] {
    const quenzo_test::Listed entry = quenzo_test::listed(client("--list").output, "chronicler");
    return entry.found && entry.status == 1;
  };

  // The first launcher stages every program, hands over to the file mover
  // and ends; the mover's launcher runs the hypervisor.
  quenzo_test::Child launcher({(work / "gatherer").string()}, options);
  ASSERT_GT(launcher.pid(), 0);
  EXPECT_EQ(launcher.exit_code(60s), 0) << log();
  ASSERT_TRUE(quenzo_test::eventually(chronicler_runs, 60s)) << log();
  for (const char* name : kInstalled) EXPECT_TRUE(fs::is_symlink(work / name)) << name;
  for (const char* name : kInstalledLibraries) EXPECT_TRUE(fs::is_symlink(work / name)) << name;
  EXPECT_EQ(root.read("bin/.sproutversion"), root.read("sprout/.sproutversion"));
  EXPECT_NE(log().find("Starting potter process"), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(top / "updates"));
  EXPECT_FALSE(fs::exists(top / "sproutbkp"));
  // Started from the working folder (a program there is taken before any
  // on PATH), not from the build.
  std::smatch exe;
  const std::string list = client("--list").output;
  ASSERT_TRUE(std::regex_search(list, exe, std::regex("<component name=\"chronicler\" exename=\"([^\"]*)\""))) << list;
  EXPECT_EQ(exe[1].str(), "chronicler");
  // The hypervisor logs that it runs once its whole start is done, which
  // may be after it already answers and chronicler already runs.
  EXPECT_TRUE(quenzo_test::eventually(
      [&] { return count_of(log(), "- hypervisor service running on address") >= 1; }, 60s))
      << log();
  EXPECT_EQ(count_of(log(), "- hypervisor service running on address"), 1u) << log();

  // A new pass: nothing to do, the hypervisor again.
  EXPECT_EQ(client("--restart").status, 0);
  // (The old hypervisor's last line is "stopping hypervisor service ...".)
  EXPECT_TRUE(quenzo_test::eventually(
      [&] {
        const std::string text = log();
        return count_of(text, "- hypervisor service running on address") == 2 &&
               count_of(text, "Updates not found...") == 1 && chronicler_runs();
      },
      60s))
      << log();
  EXPECT_EQ(count_of(log(), "Starting potter process"), 1u) << log();

  EXPECT_EQ(client("--stop").status, 0);
  std::vector<pid_t> left;
  EXPECT_TRUE(quenzo_test::eventually([&] { return (left = launcher_test::processes_in(top.string())).empty(); }, 60s))
      << left.size() << " processes left\n" << log();
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}

}  // namespace
