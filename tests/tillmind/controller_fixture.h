/* Test fixture of the POS controller in this process: its configuration in
 * a scratch folder, the fake hypervisor, the outside services it asks at
 * start ("StoreWideConfig", the order services "ORDERMGR1" to "ORDERMGR9",
 * scripted and located through the fake hypervisor), and the controller
 * itself, started on a thread of its own (its real start, message loop and
 * stop) and driven through the start handshake as the hypervisor does. A
 * test may change the controller between its start and its loop (test
 * handlers, another state check). */
#ifndef TILLMIND_CONTROLLER_FIXTURE_H
#define TILLMIND_CONTROLLER_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/bus_request.h"
#include "support/config_text.h"
#include "support/eventually.h"
#include "support/fake_hypervisor.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "support/scratch_dir.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"
#include "tillmind.h"

namespace tillmind_test {

using quenzo_test::Answer;
using quenzo_test::FakeHypervisor;
using quenzo_test::Group;
using quenzo_test::Key;
using quenzo_test::Reply;
using namespace std::chrono_literals;

// The order service's answer for a POS without current order.
inline Reply no_current_order() {
  return Reply{TK_SYS_ACK, FM_PARAM, std::string("0\0Request processed successfully\0", 33)};
}

// A POS group with its keys.
inline Group pos_group(const std::string& name, std::vector<Key> keys = {}, std::vector<Group> groups = {}) {
  return Group{name, std::move(keys), std::move(groups)};
}

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = quenzo_test::unused_port();
    setenv("WARDENIP", "127.0.0.1", 1);
    setenv("WARDENPORT", std::to_string(hypervisor_.port()).c_str(), 1);
    setenv("WARDENCOMPPORT", std::to_string(port_).c_str(), 1);
    setenv("WARDENDATADIR", dir_.path().c_str(), 1);
    setenv("BUNDLEDIR", dir_.path().c_str(), 1);
    setenv("QUENZO_VERSION_STRING", "7.1.0", 1);
    store_.on(TK_OUTLETBOARD_GET, [](const quenzo_test::Request&) { return Reply{TK_SYS_ACK, FM_PARAM, "1"}; });
    orders_.on(TK_SLCTRL_OMGR_ORDERPICT, [](const quenzo_test::Request&) { return no_current_order(); });
    hypervisor_.locate("StoreWideConfig", "127.0.0.1", store_.port());
    for (int pos = 1; pos <= 9; ++pos) hypervisor_.locate("ORDERMGR" + std::to_string(pos), "127.0.0.1", orders_.port());
  }

  void TearDown() override { stop(); }

  // Writes the configuration file (LOADERCFG).
  void configure(const std::vector<Group>& groups) {
    setenv("LOADERCFG", dir_.write("tillmind.cfg", quenzo_test::config_text(groups)).c_str(), 1);
  }
  // A PosController group with its keys and a POS group with the POS groups.
  void configure(std::vector<Key> controller, std::vector<Group> pos) {
    configure({Group{"PosController", std::move(controller), {}}, Group{"POS", {}, std::move(pos)}});
  }

  // Starts the controller on a thread of this process and drives its start
  // handshake; `prepare` runs on that thread between the start and the
  // loop. The start's code (-1 when it did not end within the limit).
  int start(std::function<void(controller_ctx*)> prepare = {}) {
    prepare_ = std::move(prepare);
    start_code_ = -1;
    stop_code_ = -1;
    thread_ = std::thread([this] {
      controller_ctx* ctl = nullptr;
      const int code = tillmind_start(&ctl);
      ctl_ = ctl;
      if (code == 0 && prepare_) prepare_(ctl);
      start_code_ = code;
      const int ended = code == 0 ? tillmind_messageloop(ctl) : code;
      ctl_ = nullptr;
      stop_code_ = tillmind_stop(ctl, ended);
    });
    const bool asked = quenzo_test::eventually([&] {
      return ask_port(TK_CMP_GETSERVICES, {}, FM_PARAM, 2'000'000).arrived || start_code_ != -1;
    });
    if (asked && start_code_ == -1) {
      services_ = ask_port(TK_CMP_GETSERVICES, {}, FM_PARAM).data.c_str();
      depends_ = ask_port(TK_CMP_GETDEPENDS, {}, FM_PARAM).data.c_str();
      ask_port(TK_CMP_START, std::string("FRESH_STARTUP\0", 14), FM_PARAM);
    }
    quenzo_test::eventually([&] { return start_code_ != -1; }, 60s);
    return start_code_;
  }

  // TK_CMP_TERM_NOW when the loop runs, then the thread is joined; the
  // stop's code (-1 when nothing ran).
  int stop() {
    if (!thread_.joinable()) return stop_code_;
    if (start_code_ == 0) {
      EXPECT_EQ(ask_port(TK_CMP_TERM_NOW, {}, FM_UNDEFINED).token, TK_SYS_ACK);
    }
    thread_.join();
    return stop_code_;
  }

  // Whether the controller's thread has stopped within the limit (then it
  // is joined); the stop's code in *code.
  bool wait_stopped(std::chrono::milliseconds limit, int* code) {
    if (!quenzo_test::eventually([&] { return stop_code_ != -1; }, limit)) return false;
    thread_.join();
    *code = stop_code_;
    return true;
  }

  Answer ask_port(int32_t token, const std::string& data, int32_t format, int64_t timeout = 10'000'000) const {
    return quenzo_test::ask("127.0.0.1", port_, token, data, format, timeout);
  }
  // A request to the service "POS<pos>".
  Answer ask_pos(int pos, int32_t token, const std::string& data, int32_t format = FM_PARAM,
                 int64_t timeout = 10'000'000) const {
    const std::string service = "POS" + std::to_string(pos);
    return quenzo_test::ask("127.0.0.1", port_, token, data, format, timeout, service.c_str());
  }

  // The POS ids of the contexts in list order (while the controller runs).
  std::vector<int> context_ids() const {
    std::vector<int> ids;
    controller_ctx* ctl = ctl_;
    for (posctx* ctx = ctl ? ctl->contexts : nullptr; ctx; ctx = reinterpret_cast<posctx*>(ctx->link.next))
      ids.push_back(ctx->posid);
    return ids;
  }
  posctx* context(int pos) const { return ctl_ ? find_posctx(ctl_, pos) : nullptr; }

  quenzo_test::LogCapture log_;
  quenzo_test::ScratchDir dir_{"tillmind"};
  FakeHypervisor hypervisor_;
  FakeHypervisor store_;   // "StoreWideConfig"
  FakeHypervisor orders_;  // "ORDERMGR1" .. "ORDERMGR9"
  int port_ = 0;
  std::string services_;
  std::string depends_;
  std::atomic<controller_ctx*> ctl_{nullptr};

 private:
  std::thread thread_;
  std::atomic<int> start_code_{-1};
  std::atomic<int> stop_code_{-1};
  std::function<void(controller_ctx*)> prepare_;
};

}  // namespace tillmind_test

#endif
