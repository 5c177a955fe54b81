// The time a node is down while an update is installed: the file mover
// `potter` moving a staged tree of 2,000 files and 300 MB into place, on one
// file system (renames) and across two (copies flushed to disk), against a
// plain rename loop and a plain copy loop (nothing flushed) of the same tree;
// a copy loop that flushes each file shows where the mover's time goes.
//
// The staged tree lies in the disk's temporary folder (one file system) or
// in /dev/shm (the other); the destination, holding the old version, always
// lies on the disk. Before every iteration both are made anew from pristine
// trees by hard links, outside the measured time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 20;
constexpr int kFilesPerFolder = 100;            // 2,000 files
constexpr size_t kTotalBytes = 300u << 20;       // 300 MB
constexpr size_t kFileBytes = kTotalBytes / (kFolders * kFilesPerFolder);

std::string make_temp(const std::string& under) {
  std::string pattern = under + "/quenzo-install-XXXXXX";
  return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

void write_tree(const std::string& root, char fill) {
  std::mt19937 gen(static_cast<unsigned>(fill));
  std::string content(kFileBytes, fill);
  for (int d = 0; d < kFolders; ++d) {
    fs::create_directories(root + "/d" + std::to_string(d));
    for (int f = 0; f < kFilesPerFolder; ++f) {
      for (size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>(gen());
      std::ofstream(root + "/d" + std::to_string(d) + "/f" + std::to_string(f), std::ios::binary) << content;
    }
  }
}

// `to` made anew as hard links of every file of `pristine`.
void link_tree(const std::string& pristine, const std::string& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  fs::copy(pristine, to, fs::copy_options::recursive | fs::copy_options::create_hard_links);
}

struct Trees {
  std::string disk = make_temp(fs::temp_directory_path());
  std::string shm = make_temp("/dev/shm");
  Trees() {
    write_tree(disk + "/new", 'n');
    write_tree(disk + "/old", 'o');
    write_tree(shm + "/new", 'n');
  }
  ~Trees() {
    std::error_code ec;
    fs::remove_all(disk, ec);
    fs::remove_all(shm, ec);
  }
};

Trees& trees() {
  static Trees t;
  return t;
}

void prepare(const std::string& staged_side) {
  link_tree(staged_side + "/new", staged_side + "/staged");
  link_tree(trees().disk + "/old", trees().disk + "/install");
  ::sync();
}

void run_potter(const std::string& staged) {
  std::vector<std::string> args{POTTER_PROGRAM, "999999", "/bin/true", staged, trees().disk + "/install"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  setenv("WARDENLOGFILE", "/dev/null", 1);
  posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

template <typename Move>
void each_file(const std::string& from, const std::string& to, Move move) {
  for (int d = 0; d < kFolders; ++d) {
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const std::string rel = "/d" + std::to_string(d) + "/f" + std::to_string(f);
      move(from + rel, to + rel);
    }
  }
}

void BM_PotterOneFileSystem(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    prepare(trees().disk);
    state.ResumeTiming();
    run_potter(trees().disk + "/staged");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

void BM_PlainRename(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    prepare(trees().disk);
    state.ResumeTiming();
    each_file(trees().disk + "/staged", trees().disk + "/install",
              [](const std::string& a, const std::string& b) { ::rename(a.c_str(), b.c_str()); });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

void BM_PotterAcrossFileSystems(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    prepare(trees().shm);
    state.ResumeTiming();
    run_potter(trees().shm + "/staged");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

void BM_PlainCopy(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    prepare(trees().shm);
    state.ResumeTiming();
    each_file(trees().shm + "/staged", trees().disk + "/install", [](const std::string& a, const std::string& b) {
      fs::remove(b);  // a hard link of the pristine old tree: never written into
      fs::copy_file(a, b);
      fs::remove(a);
    });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

// The plain copy with each file flushed before the next: where the mover's
// time across file systems goes.
void BM_CopyFlushingEachFile(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    prepare(trees().shm);
    state.ResumeTiming();
    each_file(trees().shm + "/staged", trees().disk + "/install", [](const std::string& a, const std::string& b) {
      fs::remove(b);
      fs::copy_file(a, b);
      const int fd = ::open(b.c_str(), O_WRONLY);
      ::fsync(fd);
      ::close(fd);
      fs::remove(a);
    });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

BENCHMARK(BM_PlainRename)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PotterOneFileSystem)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CopyFlushingEachFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PotterAcrossFileSystems)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
