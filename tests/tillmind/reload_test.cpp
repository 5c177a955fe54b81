// The POS controller's start-up reload against scripted services, in this
// process: the store id from "StoreWideConfig", the state of the drawer
// CD1 and the current order from "ORDERMGR1", each answer as the services
// give it or refuse it; and the order service absent, asked three times
// before the controller gives up on it.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "controller_fixture.h"
#include "kitbag/cxx/list.h"
#include "kitbag/cxx/lock.h"

namespace tillmind_test {
namespace {

// An order service's answer: code, message and picture, the final NUL
// counted, as the order service sends it.
Reply picture_answer(const std::string& picture) {
  // The explicit length keeps the embedded NULs: "0" and its NUL are 2 bytes, the message 30, its
  // NUL 1, so 33. Built from the bare literal, the string would end after "0". The picture's own
  // NUL is appended separately because the std::string adds only its characters.
  return Reply{TK_SYS_ACK, FM_PARAM, std::string("0\0Request processed successfully\0", 33) + picture + '\0'};
}

// The cases expect orderId 77 and stateId 1 from here as the model's order_id and order_state.
const std::string kPicture = R"(<Order orderId="77" posId="1" stateId="1"><Line id="1"/></Order>)";

// Three scripted answers, then what the context and the log must hold after start-up. An empty
// warnings list is a check too: the test then requires that none of the reload's warnings was
// logged.
struct ReloadCase {
  const char* label;
  Reply store;
  Reply drawer;
  Reply order;
  int store_id;
  bool drawer_open;
  int64_t order_id;
  int order_state;
  const char* picture;  // nullptr: none
  std::vector<std::string> warnings;
  // Compared in both directions, so a case that leaves it out asserts that the INFO line is
  // absent.
  bool no_order_info = false;  // the INFO line of a POS without current order
};

// Found by GoogleTest through argument-dependent lookup, so a failure names the case by its label
// instead of dumping the struct's bytes.
void PrintTo(const ReloadCase& c, std::ostream* os) { *os << c.label; }

class Reload : public ControllerTest, public ::testing::WithParamInterface<ReloadCase> {
 protected:
  quenzo_test::FakeHypervisor drawer_;  // "CD1"
};

TEST_P(Reload, TakesWhatTheServicesAnswerAndLogsTheRest) {
  const ReloadCase& c = GetParam();
  // The handlers must be in place before start(), which sends these requests. Capturing c by
  // reference is fine, as the parameter outlives the test body.
  store_.on(TK_OUTLETBOARD_GET, [&](const quenzo_test::Request&) { return c.store; });
  drawer_.on(TK_CDRAWER_GETSTATUS, [&](const quenzo_test::Request&) { return c.drawer; });
  orders_.on(TK_SLCTRL_OMGR_ORDERPICT, [&](const quenzo_test::Request&) { return c.order; });
  hypervisor_.locate("CD1", "127.0.0.1", drawer_.port());
  // The cashdrawer key names the service asked for the drawer state, and it has to match the name
  // located above.
  configure({}, {pos_group("POS1", {}, {Group{"UsedServices", {Key{"cashdrawer", {"CD1"}}}, {}}})});
  // Start-up succeeds in every case: a refused or unreadable answer costs only a warning or an
  // INFO line.
  ASSERT_EQ(start(), 0) << log_.text();

  const std::vector<quenzo_test::Request> store = store_.requests(TK_OUTLETBOARD_GET);
  // Exactly one request, also where the answer is a NAK: a refusal is final, unlike the
  // unreachable service in the last test.
  ASSERT_EQ(store.size(), 1u);
  EXPECT_EQ(store[0].payload, "Store.Id");  // 8 bytes, no NUL
  EXPECT_EQ(store[0].format, FM_PARAM);
  const std::vector<quenzo_test::Request> drawer = drawer_.requests(TK_CDRAWER_GETSTATUS);
  ASSERT_EQ(drawer.size(), 1u);
  EXPECT_EQ(drawer[0].format, FM_STRING);
  EXPECT_EQ(drawer[0].payload, "");
  const std::vector<quenzo_test::Request> order = orders_.requests(TK_SLCTRL_OMGR_ORDERPICT);
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0].format, FM_PARAM);
  EXPECT_EQ(order[0].texts(), std::vector<std::string>{"1"});
  EXPECT_EQ(order[0].service.value_or(""), "ORDERMGR1");

  posctx* ctx = context(1);
  ASSERT_NE(ctx, nullptr);
  {
    kitbag::AprLockGuard guard(ctx->mutex);
    EXPECT_EQ(ctx->store_id, c.store_id);
    ASSERT_NE(ctx->model->drawers, nullptr);
    // The answer is matched with its case: "opened" leaves the drawer closed, while "OPENED"
    // counts with or without a final NUL.
    EXPECT_EQ(ctx->model->drawers->opened, c.drawer_open ? 1 : 0);
    EXPECT_EQ(ctx->model->order_id, c.order_id);
    EXPECT_EQ(ctx->model->order_state, c.order_state);
    if (c.picture) {
      EXPECT_STREQ(ctx->model->order_picture, c.picture);
    } else {
      EXPECT_EQ(ctx->model->order_picture, nullptr);
    }
  }
  for (const std::string& warning : c.warnings) EXPECT_TRUE(log_.contains("WARN", warning)) << warning << "\n" << log_.text();
  if (c.warnings.empty()) {
    for (const char* text : {"Could not read store-id", "Could not determine", "Could not retrieve"})
      EXPECT_FALSE(log_.contains("WARN", text)) << log_.text();
  }
  // The level matters here: the same text is logged as WARN when a picture came but gave no order
  // id, and as INFO when the service reports no current order.
  EXPECT_EQ(log_.contains("INFO", "Could not retrieve current order id for posid '1'. rc: 0"), c.no_order_info);
}

const Reply kAnswered{TK_SYS_ACK, FM_PARAM, "1234"};
const Reply kOpened{TK_SYS_ACK, FM_STRING, "OPENED"};
const Reply kClosed{TK_SYS_ACK, FM_STRING, "CLOSED"};

// A refused store id leaves -1. The XML declaration is cut from the picture but the newline after
// it stays, hence the leading "\n" expected in AllAnswered. A picture that yields no order id is
// not kept at all, so order_picture is null there.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reload,
    ::testing::Values(
        ReloadCase{"AllAnswered", kAnswered, kOpened,
                   picture_answer(R"(<?xml version="1.0" encoding="UTF-8"?>)" "\n" + kPicture), 1234, true, 77, 1,
                   "\n<Order orderId=\"77\" posId=\"1\" stateId=\"1\"><Line id=\"1\"/></Order>", {}},
        ReloadCase{"PictureWithoutDeclaration", kAnswered, kClosed, picture_answer(kPicture), 1234, false, 77, 1,
                   "<Order orderId=\"77\" posId=\"1\" stateId=\"1\"><Line id=\"1\"/></Order>", {}},
        ReloadCase{"StoreIdRefused", Reply::nak(), Reply{TK_SYS_ACK, FM_STRING, std::string("OPENED\0", 7)},
                   no_current_order(), -1, true, 0, 0, nullptr,
                   {"Could not read store-id from [StoreWideConfig]. rc=0"}, true},
        ReloadCase{"DrawerInOtherCase", kAnswered, Reply{TK_SYS_ACK, FM_STRING, "opened"}, no_current_order(), 1234,
                   false, 0, 0, nullptr, {}, true},
        ReloadCase{"DrawerRefused", kAnswered, Reply::nak(), no_current_order(), 1234, false, 0, 0, nullptr,
                   {"Could not determine current state of the cashdrawer 'CD1' for posid '1'. rc: 0"}, true},
        ReloadCase{"PictureWithoutState", kAnswered, kClosed, picture_answer(R"(<Order posId="1"/>)"), 1234, false, 0,
                   0, nullptr, {"Could not retrieve current order id for posid '1'. rc: 0"}},
        ReloadCase{"PictureUnreadable", kAnswered, kClosed, picture_answer("<Order orderId="), 1234, false, 0, 0,
                   nullptr, {"Could not retrieve current order id for posid '1'. rc: 0"}},
        ReloadCase{"OrderRefused", kAnswered, kClosed, Reply::nak(), 1234, false, 0, 0, nullptr,
                   {"Could not retrieve current order for posid '1'. rc: 0"}}),
    [](const ::testing::TestParamInfo<ReloadCase>& param) { return std::string(param.param.label); });

// The order service's name is located at a port where nothing listens: the
// request fails at once each time, and is sent again after 2 s and after
// 5 s more.
TEST_F(ControllerTest, AnAbsentOrderServiceIsAskedThreeTimesThenLeftWithoutOrder) {
  // Guards located, which the script fills while the fake hypervisor serves requests, outside the
  // test's own flow.
  std::mutex lock;
  std::vector<std::chrono::steady_clock::time_point> located;
  // Each lookup of the name marks one try, since the dead port itself can record nothing.
  // Returning nullopt leaves the answer to the fake's usual handling, so the location set below
  // still applies.
  hypervisor_.script([&](const quenzo_test::Request& r) -> std::optional<Reply> {
    if (r.token == TK_WARDEN_FIND_SERVICE && r.payload == "ORDERMGR1") {
      std::lock_guard<std::mutex> guard(lock);
      located.push_back(std::chrono::steady_clock::now());
    }
    return std::nullopt;
  });
  hypervisor_.locate("ORDERMGR1", "127.0.0.1", quenzo_test::unused_port());
  configure({}, {pos_group("POS1")});
  ASSERT_EQ(start(), 0) << log_.text();
  EXPECT_TRUE(log_.contains("WARN", "Could not retrieve current order for posid '1'. rc: ")) << log_.text();
  std::lock_guard<std::mutex> guard(lock);
  // A lower bound, because the timing checks below tolerate extra lookups.
  ASSERT_GE(located.size(), 3u);
  const auto first = located.front();
  bool second = false;
  // With tries at about 0, 2 and 7 s, only the second falls in this window; the third is covered
  // by the check on the last lookup.
  for (const auto& at : located) second = second || (at - first >= 2s && at - first < 7s);
  EXPECT_TRUE(second) << "no request between 2 s and 7 s after the first";
  EXPECT_GE(located.back() - first, 7s);
  posctx* ctx = context(1);
  ASSERT_NE(ctx, nullptr);
  kitbag::AprLockGuard hold(ctx->mutex);
  EXPECT_EQ(ctx->model->order_id, 0);
}

}  // namespace
}  // namespace tillmind_test
