// What the launcher's update run costs a node's start: the run against
// the scripted update server of the tests (its list made once, outside the
// measured time), in node folders like a real node's.
//   - deciding that a node of 2,000 files and 300 MB is up to date (Force
//     on, versions equal): with MD5 digests every file is read, with
//     UseTimestamp none; md5sum over the same files for comparison;
//   - staging one 200 MB file through the bus (TK_SPROUT_GETFILE, checked
//     against its size and digest, written to "../updates"), against
//     copying the same file.
// The files are in the page cache after the first iteration.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gatherer.h"
#include "kitbag/cxx/apr.h"
#include "support/bus_request.h"
#include "support/child.h"
#include "support/scratch_dir.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"
#include "update_server.h"
#include "update_tree.h"

namespace gatherer {

int set_system_clock(time_t) { return 0; }

}  // namespace gatherer

namespace {

namespace fs = std::filesystem;
using namespace update_bench;
using namespace std::chrono_literals;

constexpr const char* kPlatform = "linux-bench-x86_64";
// A node ("work", "data", "python/bin/python") and its repository ("repo"),
// with the scripted server over the repository.
class BenchNode {
 public:
  BenchNode() {
    fs::create_directories(dir_.file("work"));
    fs::create_directories(dir_.file("data"));
    fs::create_directories(dir_.file("repo/data/store1"));
    dir_.write("python/bin/python", std::string("#!/bin/sh\nprintf '") + kPlatform + "'\n");
    fs::permissions(dir_.file("python/bin/python"), fs::perms::owner_all);
    dir_.write("repo/.sproutversion", "1");
    dir_.write("work/.sproutversion", "1");
  }
  std::string file(const std::string& relative) const { return dir_.file(relative); }
  std::string bin() const { return "repo/bin/" + std::string(kPlatform) + "/"; }

  // The server's list made now and answered as it is from then on.
  void freeze_list() {
    const quenzo_test::Answer list = quenzo_test::ask("127.0.0.1", server_.port(), TK_SPROUT_LISTFILES,
                                                      std::string("store1\0", 7) + kPlatform, FM_PARAM, 300'000'000);
    server_.list_text(list.data);
  }

  int run(bool timestamps) {
    quenzo_test::WorkingFolder in(dir_.file("work"));
    kitbag::PoolPtr pool = kitbag::make_root_pool();
    gatherer::inst state;
    state.mempool = pool.get();
    state.NodeId = "store1";
    state.Force = 1;
    state.NoTimeSync = 1;
    state.UseTimestamp = timestamps ? 1 : 0;
    MB_Service* record = server_.record();
    const int result = gatherer::update(&state, record);
    MB_ReleaseService(record);
    return result;
  }

 private:
  quenzo_test::ScratchDir dir_{"gatherer-bench"};
  sprout_test::ScriptedUpdateServer server_{dir_.file("repo")};
};

// 2,000 files installed exactly as the repository has them.
BenchNode& up_to_date() {
  static BenchNode node;
  static const bool made = [](BenchNode* n) {
    std::mt19937 gen(11);
    for (const std::string& name : tree_names()) {
      write_file(n->file(n->bin() + name), kFileBytes, gen);
      fs::create_directories(fs::path(n->file("work/" + name)).parent_path());
      fs::copy_file(n->file(n->bin() + name), n->file("work/" + name));
      fs::last_write_time(n->file("work/" + name), fs::last_write_time(n->file(n->bin() + name)));
    }
    n->freeze_list();
    return true;
  }(&node);
  (void)made;
  return node;
}

void BM_UpToDate(benchmark::State& state) {
  BenchNode& node = up_to_date();
  const bool timestamps = state.range(0) != 0;
  for (auto _ : state) {
    if (node.run(timestamps) != gatherer::kUpdateNothing) state.SkipWithError("the node was not up to date");
  }
  state.SetLabel(timestamps ? "UseTimestamp" : "MD5");
}
BENCHMARK(BM_UpToDate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Md5sumOfTheNodesFiles(benchmark::State& state) {
  const std::string work = up_to_date().file("work");
  for (auto _ : state) {
    const quenzo_test::ChildResult r = quenzo_test::run_child(
        {"/bin/sh", "-c", "find \"$0\" -type f -print0 | xargs -0 md5sum > /dev/null", work}, 300s);
    if (r.status != 0) state.SkipWithError("md5sum failed");
  }
}
BENCHMARK(BM_Md5sumOfTheNodesFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BenchNode& one_big_file() {
  static BenchNode node;
  static const bool made = [](BenchNode* n) {
    std::mt19937 gen(13);
    write_file(n->file(n->bin() + "big.bin"), kBigFile, gen);
    n->freeze_list();
    return true;
  }(&node);
  (void)made;
  return node;
}

void BM_StageThroughTheBus(benchmark::State& state) {
  BenchNode& node = one_big_file();
  for (auto _ : state) {
    if (node.run(false) != gatherer::kUpdateStaged) state.SkipWithError("nothing was staged");
  }
}
BENCHMARK(BM_StageThroughTheBus)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CopyTheSameFile(benchmark::State& state) {
  BenchNode& node = one_big_file();
  const std::string copy = node.file("copy.bin");
  for (auto _ : state) {
    fs::copy_file(node.file(node.bin() + "big.bin"), copy, fs::copy_options::overwrite_existing);
  }
  fs::remove(copy);
}
BENCHMARK(BM_CopyTheSameFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
