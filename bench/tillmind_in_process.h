/*
 * The POS controller in the benchmark's own process (tillmindcore_bench,
 * tillmind_screens_bench): its environment (the configuration file with
 * the given POS groups written into a scratch folder, the fake
 * hypervisor's address) and the controller itself, started on a thread of
 * its own at a port of its own (its real start, message loop and stop)
 * and driven through the start handshake as the hypervisor does. Every
 * wait is bounded. Header only.
 */
#ifndef QUENZO_BENCH_TILLMIND_IN_PROCESS_H
#define QUENZO_BENCH_TILLMIND_IN_PROCESS_H

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/bus_request.h"
#include "support/config_text.h"
#include "support/eventually.h"
#include "support/ports.h"
#include "support/scratch_dir.h"
#include "switchyard/tokens.h"
#include "tillmind.h"

namespace quenzo_bench {

// Writes the controller's configuration (a PosController group and the
// POS group holding `pos_groups`) into `dir` and sets the environment a
// component reads at its start, with the hypervisor at 127.0.0.1:`port`.
inline void tillmind_environment(const quenzo_test::ScratchDir& dir, const std::vector<quenzo_test::Group>& pos_groups,
                                 int hypervisor_port) {
  const std::string config = dir.write(
      "tillmind.cfg", quenzo_test::config_text({quenzo_test::Group{"PosController", {}, {}},
                                                quenzo_test::Group{"POS", {}, pos_groups}}));
  setenv("LOADERCFG", config.c_str(), 1);
  setenv("WARDENIP", "127.0.0.1", 1);
  setenv("WARDENPORT", std::to_string(hypervisor_port).c_str(), 1);
  setenv("WARDENDATADIR", dir.path().c_str(), 1);
  setenv("BUNDLEDIR", dir.path().c_str(), 1);
  setenv("QUENZO_VERSION_STRING", "bench", 1);
}

// One controller started in this process with the environment set before:
// the constructor starts it, waits (up to 30 s) until it answers, sends
// its start message and waits up to `start_limit` for the end of its
// start; the destructor stops a started controller and joins its thread.
class InProcessTillmind {
 public:
  using Clock = std::chrono::steady_clock;

  explicit InProcessTillmind(std::chrono::milliseconds start_limit) : port_(quenzo_test::unused_port()) {
    setenv("WARDENCOMPPORT", std::to_string(port_).c_str(), 1);
    thread_ = std::thread([this] {
      controller_ctx* ctl = nullptr;
      const int rc = tillmind_start(&ctl);
      ended_ = Clock::now().time_since_epoch().count();
      code_ = rc;
      tillmind_stop(ctl, rc == 0 ? tillmind_messageloop(ctl) : rc);
    });
    quenzo_test::eventually(
        [&] {
          return quenzo_test::ask("127.0.0.1", port_, TK_CMP_GETSERVICES, {}, FM_PARAM, 2'000'000).arrived ||
                 code_ != -1;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(1));
    start_sent_ = Clock::now();
    quenzo_test::ask("127.0.0.1", port_, TK_CMP_START, std::string("FRESH_STARTUP\0", 14), FM_PARAM);
    quenzo_test::eventually([&] { return code_ != -1; }, start_limit, std::chrono::milliseconds(1));
  }
  ~InProcessTillmind() {
    if (code_ == 0) quenzo_test::ask("127.0.0.1", port_, TK_CMP_TERM_NOW, {}, FM_UNDEFINED);
    // Without a start the controller stops by itself at the end of its start.
    if (thread_.joinable()) thread_.join();
  }
  InProcessTillmind(const InProcessTillmind&) = delete;
  InProcessTillmind& operator=(const InProcessTillmind&) = delete;

  bool running() const { return code_ == 0; }
  int port() const { return port_; }
  // The time from the start message to the end of the start in
  // microseconds; negative when the controller did not start.
  double start_micros() const {
    if (code_ != 0) return -1;
    return std::chrono::duration<double, std::micro>(Clock::time_point(Clock::duration(ended_.load())) - start_sent_)
        .count();
  }

 private:
  int port_;
  std::atomic<int> code_{-1};
  std::atomic<Clock::rep> ended_{0};
  Clock::time_point start_sent_;
  std::thread thread_;
};

}  // namespace quenzo_bench

#endif
