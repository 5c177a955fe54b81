// The file mover when the destination lies on another file system: a full
// file system and a mover killed with SIGKILL in the middle of its moves
// must both leave every destination file whole, old or new.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "potter_node.h"
#include "support/child.h"
#include "support/private_mount.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using potter_test::PotterNode;

constexpr const char* kPotter = POTTER_PROGRAM;

// The same seed gives the same bytes on each call, so a test can compare a file with content it
// made earlier. Only the low eight bits of each generator value are kept.
std::string bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// The value nullopt takes WARDENLOGFILE out of the child's environment, so a setting of the
// caller's shell can't redirect the mover's log. Output is discarded because the runs started this
// way are judged by exit code and files alone.
quenzo_test::ChildOptions quiet_in(const PotterNode& node) {
  quenzo_test::ChildOptions options;
  options.workdir = node.work();
  options.env["WARDENLOGFILE"] = std::nullopt;
  options.output = quenzo_test::ChildOptions::Output::discard;
  return options;
}

// Directory order is unspecified, hence the sort. Hidden files are listed too, so a temporary file
// left by the mover shows up in the comparison.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The block count is widened to 64 bits before the multiplication, so the product can't overflow a
// narrower type. A failed statvfs gives 0.
uint64_t free_bytes(const std::string& folder) {
  struct statvfs info {};
  return ::statvfs(folder.c_str(), &info) == 0 ? uint64_t{info.f_bavail} * info.f_frsize : 0;
}

// The new file has 2 MiB and the file system 1 MiB, so the copy must fail even if the old 100 KiB
// were given up first.
TEST(PotterAcrossFileSystems, AFullFileSystemKeepsTheOldFileAndAsksForTheRollback) {
  quenzo_test::PrivateMounts mounts;
  if (!mounts.ok()) GTEST_SKIP() << "no private mount namespace: " << mounts.why();
  PotterNode node;
  const std::string install = node.root().file("install");
  // The mount comes before the writes below, since files written earlier would be hidden beneath
  // it.
  ASSERT_TRUE(mounts.mount_small(install, 1 << 20)) << mounts.why();
  const std::string old_content(100 * 1024, 'o');
  node.root().write("install/big.db", old_content);
  node.root().write("install/keep.cfg", "keep");
  node.root().write("updates/bin/big.db", bytes(2 << 20, 1));
  const uint64_t free_before = free_bytes(install);

  quenzo_test::ChildOptions options;
  options.workdir = node.work();
  options.env["WARDENLOGFILE"] = std::nullopt;
  const quenzo_test::ChildResult run = quenzo_test::run_child(
      {kPotter, std::to_string(potter_test::ended_pid()), node.launcher(), "../updates/bin", "../install"},
      std::chrono::seconds(60), options);

  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("Error copying [../updates/bin//big.db] -> [../install//big.db]"), std::string::npos)
      << run.output;
  EXPECT_EQ(node.root().read("install/big.db"), old_content);
  // The exact list also rules out a partial copy under another name.
  EXPECT_EQ(names_in(install), (std::vector<std::string>{"big.db", "keep.cfg"}));
  // Up to 64 KiB may be missing, which leaves room for the file system's own bookkeeping but not
  // for a large partial copy.
  EXPECT_GE(free_bytes(install) + 64 * 1024, free_before) << "the failed copy left its space taken";
  EXPECT_TRUE(fs::exists(node.root().file("updates/bin/big.db")));
  const auto launch = potter_test::wait_for_launch(node.launcher());
  ASSERT_TRUE(launch.has_value());
  EXPECT_EQ(launch->args.back(), "-r");
}

struct TreeFile {
  std::string name;
  std::string old_content;
  std::string new_content;
};

std::vector<TreeFile> make_tree() {
  std::vector<TreeFile> files;
  for (unsigned i = 0; i < 48; ++i) {
    const std::string folder = i % 3 == 0 ? "" : i % 3 == 1 ? "a/" : "a/b/";
    // As 37 and 48 share no factor, the factors 0 to 47 each occur once, in scattered order: file
    // 1 gets 16 + 37 * 32 = 1200 KiB, file 2 gets 16 + 26 * 32 = 848 KiB. The new files add up to
    // 36 MiB, which fits the 256 MiB mount together with the old ones.
    const size_t size = 16 * 1024 + (i * 37 % 48) * 32 * 1024;
    // The old content is about half as long as the new one, so the two are never equal and a file
    // can't count as both.
    files.push_back({folder + "f" + std::to_string(i), std::string(size / 2 + i, static_cast<char>('A' + i % 26)),
                     bytes(size, 1000 + i)});
  }
  return files;
}

void reset(const PotterNode& node, const std::vector<TreeFile>& files) {
  // The folder is emptied but kept, because it is the mount point. This also clears whatever a
  // killed mover left there.
  for (const auto& entry : fs::directory_iterator(node.root().file("install"))) fs::remove_all(entry.path());
  for (const TreeFile& f : files) {
    node.root().write("install/" + f.name, f.old_content);
    node.root().write("updates/bin/" + f.name, f.new_content);
  }
}

TEST(PotterAcrossFileSystems, KilledAtAnyMomentEveryFileIsOldOrNewNeverAMix) {
  quenzo_test::PrivateMounts mounts;
  if (!mounts.ok()) GTEST_SKIP() << "no private mount namespace: " << mounts.why();
  PotterNode node;
  ASSERT_TRUE(mounts.mount_small(node.root().file("install"), 256u << 20)) << mounts.why();
  const std::vector<TreeFile> files = make_tree();
  const std::vector<std::string> args{kPotter, std::to_string(potter_test::ended_pid()), node.launcher(),
                                      "../updates/bin", "../install"};

  // One whole run gives the time span the kills are spread over.
  reset(node, files);
  const auto started = std::chrono::steady_clock::now();
  {
    quenzo_test::Child whole(args, quiet_in(node));
    ASSERT_EQ(whole.exit_code(std::chrono::seconds(60)), 0);
  }
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  for (const TreeFile& f : files) ASSERT_EQ(node.root().read("install/" + f.name), f.new_content) << f.name;

  constexpr unsigned kSeed = 4811;
  std::mt19937 gen(kSeed);
  // Both ends are possible: a kill right after the start, or one after the full measured span. The
  // seed fixes the generator, but the delays still scale with the span of this run.
  std::uniform_int_distribution<int64_t> moment(0, span.count());
  int caught_in_flight = 0;
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " (seed " + std::to_string(kSeed) + ")");
    reset(node, files);
    const auto after = std::chrono::microseconds(moment(gen));
    {
      quenzo_test::Child mover(args, quiet_in(node));
      std::this_thread::sleep_for(after);
      mover.kill_now();
    }
    int fresh = 0;
    for (const TreeFile& f : files) {
      const std::string now = node.root().read("install/" + f.name);
      EXPECT_TRUE(now == f.old_content || now == f.new_content)
          << f.name << " holds " << now.size() << " bytes that are neither its old nor its new content";
      fresh += now == f.new_content ? 1 : 0;
    }
    // This is counted for the report and not asserted, since timing decides it. A kill during the
    // first file leaves fresh at 0 and isn't counted, though the content check above still covers
    // it.
    if (fresh > 0 && fresh < static_cast<int>(files.size())) ++caught_in_flight;
    std::cout << "killed after " << after.count() << " us of " << span.count() << ": " << fresh << " of "
              << files.size() << " files new\n";
  }
  std::cout << caught_in_flight << " of 16 kills caught the mover between its first and last file\n";
}

}  // namespace
