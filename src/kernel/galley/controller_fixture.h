/* Test fixture: the controller running in the test process against the
 * fake hypervisor, from a configuration the test writes. start() runs the
 * start steps, drives the start handshake and runs the message loop on a
 * thread of its own; requests go to the controller's port; the change
 * events it publishes are the fake hypervisor's records. TearDown stops it
 * with TK_CMP_TERM_NOW and frees it. Buzzers and other services are fake
 * services the hypervisor locates. */
#ifndef GALLEY_CONTROLLER_FIXTURE_H
#define GALLEY_CONTROLLER_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "galley.h"
#include "support/bus_request.h"
#include "support/config_text.h"
#include "support/eventually.h"
#include "support/fake_hypervisor.h"
#include "support/params.h"
#include "support/ports.h"
#include "support/scratch_dir.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

namespace galley_test {

// One change event as the hypervisor took it.
struct Change {
  std::string subject;
  std::string type;
  std::string data;
};

class RunningController : public testing::Test {
 protected:
  void start(const std::vector<quenzo_test::Group>& displays, const galley::Options& options = {}) {
    using namespace std::chrono_literals;
    const std::string config =
        scratch_.write("loader.cfg", quenzo_test::config_text({quenzo_test::Group{"KDS", {}, displays}}));
    setenv("WARDENIP", "127.0.0.1", 1);
    setenv("WARDENPORT", std::to_string(hypervisor_.port()).c_str(), 1);
    setenv("WARDENCOMPPORT", std::to_string(port_).c_str(), 1);
    setenv("LOADERCFG", config.c_str(), 1);
    std::future<int> started =
        std::async(std::launch::async, [&] { return galley::controller_start(options, &controller_); });
    quenzo_test::ServicePtr component(MB_CreateService("127.0.0.1", port_, nullptr, __FILE__, __LINE__));
    ASSERT_TRUE(quenzo_test::eventually([&] {
      quenzo_test::MessagePtr services(hypervisor_.ask(component.get(), TK_CMP_GETSERVICES, {}, FM_PARAM, 2'000'000));
      return services != nullptr;
    }, 30s));
    quenzo_test::MessagePtr begin(hypervisor_.ask(component.get(), TK_CMP_START, std::string("FRESH_STARTUP\0", 14)));
    ASSERT_NE(begin, nullptr);
    ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(started.get(), 0);
    loop_ = std::async(std::launch::async, [this] { return galley::messageloop(*controller_); });
  }

  void TearDown() override {
    if (!controller_) return;
    if (loop_.valid()) {
      quenzo_test::ask("127.0.0.1", port_, TK_CMP_TERM_NOW, {}, FM_UNDEFINED, 10'000'000);
      EXPECT_EQ(loop_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      loop_.get();
    }
    galley::controller_stop(controller_);
    controller_ = nullptr;
  }

  quenzo_test::Answer ask(int32_t token, const std::string& data, int32_t format = FM_PARAM) const {
    return quenzo_test::ask("127.0.0.1", port_, token, data, format, 30'000'000);
  }

  // The change events published so far, in order.
  std::vector<Change> changes() const {
    std::vector<Change> out;
    for (const quenzo_test::Request& r : hypervisor_.requests(TK_EVT_EVENT)) {
      const std::vector<std::string> v = quenzo_test::split_params(r.payload);
      if (v.size() >= 3) out.push_back(Change{v[1], v[2], v[0]});
    }
    return out;
  }

  quenzo_test::ScratchDir scratch_{"galley-controller"};
  quenzo_test::FakeHypervisor hypervisor_;
  int port_ = quenzo_test::unused_port();
  galley::KdsController* controller_ = nullptr;
  std::future<int> loop_;
};

}  // namespace galley_test

#endif
