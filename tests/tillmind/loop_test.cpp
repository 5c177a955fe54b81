// The POS controller's message loop and dispatch with test handlers, in
// this process: tokens without a handler, the common request check, the
// state check's refusal, and a request acting on the POS its parameter
// names whichever service it was sent to.
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "controller_fixture.h"
#include "dispatch.h"
#include "support/params.h"
#include "switchyard/cxx/reply.h"

namespace tillmind_test {
namespace {

// Answers TK_SYS_ACK with the POS id of the context it found.
void echo_posid(controller_ctx* ctl, MB_Message* request) {
  poscheck check;
  if (!common_poschecks(ctl, request, 3, 2, &check)) return;
  switchyard::reply(ctl->bus->context, request, TK_SYS_ACK, FM_PARAM, std::to_string(check.ctx->posid));
}

// Refuses TK_POS_USERLOGIN with 22 and a message.
int refuse_login(controller_ctx*, MB_Message* request, char* message, size_t size) {
  if (request->token != TK_POS_USERLOGIN) return 0;
  std::snprintf(message, size, "not now");
  request->token = TK_SYS_NAK;
  return 22;
}

const pos_handler_row kTestHandlers[] = {
    {TK_POS_SETLANG, echo_posid},
    {TK_POS_USERLOGIN, echo_posid},
    {TK_POS_GETSTATE, nullptr},
};

class Dispatch : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    configure({}, {pos_group("POS1"), pos_group("POS2")});
    ASSERT_EQ(start([](controller_ctx* ctl) {
                ctl->handlers = kTestHandlers;
                ctl->handler_count = std::size(kTestHandlers);
                ctl->verify = refuse_login;
              }),
              0)
        << log_.text();
  }
};

TEST_F(Dispatch, EveryRequestIsAnsweredOnceByItsHandlerOrRefused) {
  struct Case {
    const char* label;
    int service;  // the POS service it is sent to
    int32_t token;
    int32_t format;
    std::string data;
    int32_t answer;
    std::string answer_data;
    std::string warning;  // empty: no WARN line
  };
  const Case cases[] = {
      {"served", 1, TK_POS_SETLANG, FM_PARAM, quenzo_test::params({"1", "pt"}), TK_SYS_ACK, "1", ""},
      {"the POS of the parameter", 2, TK_POS_SETLANG, FM_PARAM, quenzo_test::params({"1", "pt"}, true), TK_SYS_ACK, "1", ""},
      {"a row without handler", 1, TK_POS_GETSTATE, FM_PARAM, quenzo_test::params({"1"}), TK_SYS_NAK, "", ""},
      {"a token without row", 1, TK_POS_GETMODEL, FM_PARAM, quenzo_test::params({"1"}), TK_SYS_NAK, "", ""},
      {"another format", 1, TK_POS_SETLANG, FM_STRING, "1", TK_SYS_NAK, "",
       "Received TK_POS_SETLANG with unkown format: " + std::to_string(FM_STRING)},
      {"too few parameters", 1, TK_POS_SETLANG, FM_PARAM, quenzo_test::params({"1"}), TK_SYS_NAK, "",
       "Received TK_POS_SETLANG with only 1 parameter(s). expected 2"},
      {"no data", 1, TK_POS_SETLANG, FM_PARAM, "", TK_SYS_NAK, "",
       "Received TK_POS_SETLANG with only 0 parameter(s). expected 2"},
      {"an unknown POS", 1, TK_POS_SETLANG, FM_PARAM, quenzo_test::params({"5", "pt"}), TK_SYS_NAK, "",
       "TK_POS_SETLANG - could not find context for posid: 5"},
      {"refused by the state check", 1, TK_POS_USERLOGIN, FM_PARAM, quenzo_test::params({"1", "op"}), TK_SYS_NAK,
       std::string("22\0not now", 10), "verify_state returned error code: 22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    log_.clear();
    const Answer a = ask_pos(c.service, c.token, c.data, c.format);
    ASSERT_TRUE(a.arrived) << a.status;
    EXPECT_EQ(a.token, c.answer);
    EXPECT_EQ(a.data, c.answer_data);
    if (c.answer == TK_SYS_NAK && c.answer_data.size() > 0) {
      EXPECT_EQ(a.format, FM_STRING);
    }
    if (!c.warning.empty()) {
      EXPECT_TRUE(log_.contains("WARN", c.warning)) << log_.text();
    } else {
      EXPECT_FALSE(log_.contains("<WARN")) << log_.text();
    }
  }
}

}  // namespace
}  // namespace tillmind_test
