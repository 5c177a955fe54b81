/* Test fixture of the POS controller's state machine: the controller in
 * this process (controller_fixture.h) over the sample databases behind the
 * test persistence service, POS 1, 2 and 9 configured. The database rows
 * are set directly and the context is then loaded again; the listeners of
 * the state events are the fake hypervisor's script, which records every
 * event it is given. */
#ifndef TILLMIND_STATE_FIXTURE_H
#define TILLMIND_STATE_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controller_fixture.h"
#include "kitbag/cxx/lock.h"
#include "sample_persistence.h"
#include "support/params.h"

namespace tillmind_test {

constexpr int kPeriod = 20261218;
inline const std::string kPeriodText = std::to_string(kPeriod);

// An event as the hypervisor took it.
struct SeenEvent {
  std::string subject;
  std::string type;
  std::string data;
  bool sync = false;
  std::string value;
  std::string timeout;
};

// A request's values with a NUL after each.
inline std::string values(std::initializer_list<std::string> texts) {
  std::string out;
  for (const std::string& t : texts) out += t + '\0';
  return out;
}

class StateTest : public ControllerTest {
 protected:
  // The listeners' answer to an event of the subject; none: the
  // hypervisor's default.
  using Listener = std::function<std::optional<Reply>(const SeenEvent&)>;

  void SetUp() override {
    ControllerTest::SetUp();
    db_ = std::make_unique<SamplePersistence>(hypervisor_);
    hypervisor_.script([this](const quenzo_test::Request& r) -> std::optional<Reply> {
      if (r.token != TK_EVT_EVENT) return std::nullopt;
      const std::vector<std::string> t = quenzo_test::split_params(r.payload);
      if (t.size() < 6) return std::nullopt;
      SeenEvent e{t[1], t[2], t[0], t[3] == "true", t[4], t[5]};
      std::lock_guard<std::mutex> guard(events_lock_);
      events_.push_back(e);
      if (listener_) return listener_(e);
      return std::nullopt;
    });
  }
  void TearDown() override {
    stop();
    db_.reset();
    ControllerTest::TearDown();
  }

  int start_with(std::vector<Key> controller, std::function<void(controller_ctx*)> prepare = {}) {
    configure(std::move(controller), {pos_group("POS1"), pos_group("POS2"), pos_group("POS9")});
    return start(std::move(prepare));
  }

  void listen(Listener l) {
    std::lock_guard<std::mutex> guard(events_lock_);
    listener_ = std::move(l);
  }
  // The events of the subjects the state machine sends, and the model
  // changes of "POS<pos>", in the order the hypervisor took them.
  std::vector<SeenEvent> events() {
    std::lock_guard<std::mutex> guard(events_lock_);
    return events_;
  }
  std::vector<SeenEvent> events_of(const std::string& subject) {
    std::vector<SeenEvent> out;
    for (const SeenEvent& e : events())
      if (e.subject == subject) out.push_back(e);
    return out;
  }
  void forget_events() {
    std::lock_guard<std::mutex> guard(events_lock_);
    events_.clear();
  }

  // Runs the statements on the database, then makes the POS load again.
  void set_rows(int pos, const std::vector<std::string>& statements) {
    for (const std::string& s : statements) ASSERT_EQ(db_->script(s), 0) << s;
    posctx* ctx = context(pos);
    ASSERT_NE(ctx, nullptr);
    kitbag::AprLockGuard guard(ctx->mutex);
    ctx->loaded = 0;
  }
  void set_order_state(int pos, int state) {
    posctx* ctx = context(pos);
    kitbag::AprLockGuard guard(ctx->mutex);
    ctx->model->order_state = state;
  }
  std::vector<std::string> stored(const std::string& sql) { return db_->stored(sql); }

  std::unique_ptr<SamplePersistence> db_;

 private:
  std::mutex events_lock_;
  std::vector<SeenEvent> events_;
  Listener listener_;
};

// The POS row of an opened day with a current operator.
inline std::string opened_pos(int pos, int oper, int opstate, const char* name = "bob") {
  return "UPDATE tillmind.PosState SET State=2,BusinessPeriod=" + kPeriodText + ",OperatorId=" + std::to_string(oper) +
         ",OperatorName='" + name + "',OpState=" + std::to_string(opstate) + " WHERE PosId=" + std::to_string(pos);
}
// An opening of the operator in the period, open when `closed` is NULL.
inline std::string opening(int pos, int oper, const char* flt, const char* closed = nullptr, int last = 0) {
  return "INSERT INTO tillmind.UserCount(PosId,BusinessPeriod,OperatorId,OperatorName,InitialFloat,OpenTime,"
         "CloseTime,LastState) VALUES(" +
         std::to_string(pos) + "," + kPeriodText + "," + std::to_string(oper) + ",'bob','" + flt +
         "','2026-12-18 08:00:00.000'," + (closed ? "'" + std::string(closed) + "'" : std::string("NULL")) + "," +
         std::to_string(last) + ")";
}

}  // namespace tillmind_test

#endif
