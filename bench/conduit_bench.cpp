// Put-to-get round trip between two processes: this process puts a message
// on one queue, a forked echo process takes it and puts it on a second
// queue, and this process takes it back. Sizes 256 B, 64 KiB and 32 MiB.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "conduit/conduit.h"

namespace {

// Runs in the forked child and never returns. It leaves through _exit, so the exit handlers and
// stdio buffers inherited from the parent are not run or flushed twice. The exit code tells the
// parent what failed: 2 opening, 3 getting, 4 putting.
void echo(const std::string& in_name, const std::string& out_name) {
  // Ends the child after ten minutes if no signal reaches it.
  alarm(600);
  ConduitQueue* in = nullptr;
  ConduitQueue* out = nullptr;
  if (conduit_initialize(in_name.c_str(), 0, 0, &in, nullptr, 0) != 0) _exit(2);
  if (conduit_initialize(out_name.c_str(), 0, 0, &out, nullptr, 0) != 0) _exit(2);
  for (;;) {
    ConduitMessage* m = nullptr;
    const int rc = conduit_get(in, -1, &m);
    if (rc == CONDUIT_SIGNALED) break;
    if (rc != 0) _exit(3);
    void* data = nullptr;
    int length = 0;
    conduit_message(m, &data, &length);
    // The data belongs to m, so m is released only after the put.
    const int put = conduit_put(out, data, length);
    conduit_release(m);
    if (put != 0) _exit(4);
  }
  conduit_finalize(in);
  conduit_finalize(out);
  _exit(0);
}

void BM_RoundTrip(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const std::string base = "cbench" + std::to_string(getpid()) + "_" + std::to_string(size);
  // Process id and size keep the names apart: process 1234 with 256 bytes uses cbench1234_256in
  // and cbench1234_256out.
  const std::string in_name = base + "in", out_name = base + "out";
  ConduitQueue* in = nullptr;
  ConduitQueue* out = nullptr;
  if (conduit_initialize(in_name.c_str(), getpid(), 1, &in, nullptr, 0) != 0 ||
      conduit_initialize(out_name.c_str(), getpid(), 1, &out, nullptr, 0) != 0) {
    state.SkipWithError("queues could not be opened");
    return;
  }
  // Both queues are opened before the fork, so the child finds them in place.
  const pid_t child = fork();
  if (child == 0) echo(in_name, out_name);
  std::vector<unsigned char> message(size, 0x5A);
  for (auto _ : state) {
    if (conduit_put(in, message.data(), static_cast<int>(size)) != 0) {
      state.SkipWithError("put failed");
      break;
    }
    ConduitMessage* m = nullptr;
    if (conduit_get(out, -1, &m) != 0) {
      state.SkipWithError("get failed");
      break;
    }
    conduit_release(m);
  }
  // This makes the child's blocking get return CONDUIT_SIGNALED, which ends its loop. It must come
  // before waitpid, which would otherwise wait for a child that is still blocked.
  conduit_signal(in);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("echo process failed");
  // Each payload travels there and back, so 256 bytes count as 512.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size) * 2);
  conduit_finalize(in);
  conduit_finalize(out);
}
BENCHMARK(BM_RoundTrip)->Arg(256)->Arg(64 << 10)->Arg(32 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
