// What the update server costs its clients: the real `sower` program, run
// as a child against the fake hypervisor, serving a repository of 2,000
// files and 300 MB.
//   - TK_SPROUT_LISTFILES of the whole repository (every file read for its
//     digest) against the client's 180 s time-out, and md5sum over the same
//     files;
//   - four clients asking for the list at once: the server takes one
//     request at a time, so the last one waits for all four;
//   - TK_SPROUT_GETFILE of a 200 MB file, sent as one reply read whole into
//     memory: the time, and the server's peak resident memory during it.
// The files are in the page cache after the first iteration, for the
// server and md5sum alike.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/bus_request.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/fake_hypervisor.h"
#include "support/fake_peer.h"
#include "support/params.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"
#include "update_tree.h"

namespace {

namespace fs = std::filesystem;
using namespace update_bench;
using namespace std::chrono_literals;

constexpr const char* kPlatform = "linux-redhat-x86_64";
// The repository, the server and the fake hypervisor, made once.
class Server {
 public:
  Server() {
    std::string pattern = (fs::temp_directory_path() / "quenzo-sower-bench-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    std::mt19937 gen(7);
    const std::string bin = dir_ + "/sprout/bin/" + kPlatform;
    for (const std::string& name : tree_names()) write_file(bin + "/" + name, kFileBytes, gen);
    fs::create_directories(dir_ + "/sprout/data/store1");
    write_file(dir_ + "/sprout/big/" + kPlatform + "/big.bin", kBigFile, gen);
    fs::create_directories(dir_ + "/work");
    fs::create_directories(dir_ + "/data/bundles/sower");
    std::ofstream(dir_ + "/data/bundles/sower/loader.cfg")
        << "<?xml version=\"1.0\"?>\n<config version=\"1.0\"><group name=\"SproutServer\"><key name=\"rootFolder\">"
           "<string>../sprout</string></key></group></config>\n";
    port_ = quenzo_test::unused_port();
    quenzo_test::ChildOptions options;
    options.env = {{"WARDENIP", "127.0.0.1"},
                   {"WARDENPORT", std::to_string(hypervisor_.port())},
                   {"WARDENCOMPPORT", std::to_string(port_)},
                   {"WARDENDATADIR", dir_ + "/data"},
                   {"BUNDLEDIR", dir_ + "/data/bundles/sower"},
                   {"LOADERCFG", dir_ + "/data/bundles/sower/loader.cfg"},
                   {"CURNODEID", "store1"}};
    options.workdir = dir_ + "/work";
    options.output = quenzo_test::ChildOptions::Output::discard;
    child_ = std::make_unique<quenzo_test::Child>(std::vector<std::string>{SOWER_PROGRAM}, options);
    quenzo_test::eventually([&] { return ask(TK_CMP_GETSERVICES, {}, FM_UNDEFINED, 2'000'000).arrived; });
    ask(TK_CMP_START, std::string("FRESH_STARTUP\0", 14), FM_PARAM);
  }
  ~Server() {
    ask(TK_CMP_TERM_NOW, {}, FM_UNDEFINED);
    child_->exit_code(20s);
    child_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  quenzo_test::Answer ask(int32_t token, const std::string& data, int32_t format, int64_t timeout = 180'000'000) const {
    return quenzo_test::ask("127.0.0.1", port_, token, data, format, timeout, "SproutServer");
  }
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return child_->pid(); }

 private:
  quenzo_test::FakeHypervisor hypervisor_;
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<quenzo_test::Child> child_;
};

Server& server() {
  static Server s;
  return s;
}

const std::string kListRequest = quenzo_test::params({"store1", kPlatform});

void BM_ListFiles(benchmark::State& state) {
  Server& s = server();
  for (auto _ : state) {
    const quenzo_test::Answer list = s.ask(TK_SPROUT_LISTFILES, kListRequest, FM_PARAM);
    if (list.token != TK_SYS_ACK) state.SkipWithError("the list was refused");
  }
  state.counters["files"] = kFolders * kFilesPerFolder;
  state.counters["MB"] = static_cast<double>(kTotalBytes >> 20);
}
BENCHMARK(BM_ListFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Md5sumOfTheSameFiles(benchmark::State& state) {
  const std::string bin = server().dir() + "/sprout/bin/" + kPlatform;
  for (auto _ : state) {
    const quenzo_test::ChildResult r = quenzo_test::run_child(
        {"/bin/sh", "-c", "find \"$0\" -type f -print0 | xargs -0 md5sum > /dev/null", bin}, 300s);
    if (r.status != 0) state.SkipWithError("md5sum failed");
  }
}
BENCHMARK(BM_Md5sumOfTheSameFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Four clients at once; the time is until the last has its list, and each
// client's own wait is reported from the first to the last answered.
void BM_FourClientsAtOnce(benchmark::State& state) {
  Server& s = server();
  std::vector<double> waits(4);
  for (auto _ : state) {
    std::vector<std::thread> clients;
    const auto begin = std::chrono::steady_clock::now();
    for (size_t i = 0; i < waits.size(); ++i) {
      clients.emplace_back([&, i] {
        s.ask(TK_SPROUT_LISTFILES, kListRequest, FM_PARAM);
        waits[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      });
    }
    for (std::thread& t : clients) t.join();
    std::sort(waits.begin(), waits.end());
    state.counters["first_s"] = waits.front();
    state.counters["last_s"] = waits.back();
  }
}
BENCHMARK(BM_FourClientsAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Peak resident memory of a process since its peak was last reset, in MB.
double peak_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

void BM_GetFile200MB(benchmark::State& state) {
  Server& s = server();
  const std::string path = std::string("big/") + kPlatform + "/big.bin";
  double peak = 0;
  double before = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Resets the process's peak resident size to its current size.
    std::ofstream(std::string("/proc/") + std::to_string(s.pid()) + "/clear_refs") << "5";
    before = peak_mb(s.pid());
    state.ResumeTiming();
    const quenzo_test::Answer file = s.ask(TK_SPROUT_GETFILE, path, FM_STRING);
    if (file.token != TK_SYS_ACK || file.data.size() != kBigFile) state.SkipWithError("the file was not sent whole");
    peak = std::max(peak, peak_mb(s.pid()));
  }
  state.counters["sower_rss_before_MB"] = before;
  state.counters["sower_peak_MB"] = peak;
}
BENCHMARK(BM_GetFile200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
