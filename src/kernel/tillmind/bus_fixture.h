// A bus handle of the controller against a fake hypervisor on 127.0.0.1,
// for the tests of the model changes, block time and the queries.
#ifndef TILLMIND_BUS_FIXTURE_H
#define TILLMIND_BUS_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/fake_hypervisor.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "switchyard/easy.h"
#include "test_pos.h"

namespace tillmind_test {

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("WARDENIP", "127.0.0.1", 1);
    setenv("WARDENPORT", std::to_string(hypervisor_.port()).c_str(), 1);
    setenv("WARDENCOMPPORT", std::to_string(quenzo_test::unused_port()).c_str(), 1);
    int status = 0;
    bus_ = MB_EasyInitialize("POSController", &status, __FILE__, __LINE__);
    ASSERT_NE(bus_, nullptr) << status;
    pos_.ctrl.bus = bus_;
  }
  void TearDown() override {
    if (bus_) MB_EasyFinalize(bus_);
  }

  // The events the hypervisor took, each as its seven texts.
  std::vector<std::vector<std::string>> events() const {
    std::vector<std::vector<std::string>> out;
    for (const quenzo_test::Request& r : hypervisor_.requests(TK_EVT_EVENT)) out.push_back(r.texts());
    return out;
  }

  quenzo_test::LogCapture log_;
  quenzo_test::FakeHypervisor hypervisor_;
  TestPos pos_{3};
  MB_EasyContext* bus_ = nullptr;
};

}  // namespace tillmind_test

#endif
