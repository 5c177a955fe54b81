// The retrying request: how often it sends and what it logs between sends.
#include "switchyard/cxx/send.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kitbag/sys_err.h"
#include "support/fake_service.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "switchyard/cxx/handles.h"
#include "switchyard/tokens.h"

namespace {

using quenzo_test::Reply;
using quenzo_test::Request;
using switchyard::MessagePtr;
using switchyard::ServicePtr;

// Leaves the first `misses` requests unanswered, then answers with `token`.
class Answerer : public quenzo_test::FakeService {
 public:
  // Both handlers are in place before start(), so no request finds the service without them. A
  // std::nullopt from the script leaves the request to the second handler: with one miss, request
  // 1 gets no answer and request 2 gets the token.
  Answerer(int misses, int32_t token) : FakeService("RETRIED") {
    script([this, misses](const Request&) -> std::optional<Reply> {
      if (seen_++ < misses) return Reply::no_answer();
      return std::nullopt;
    });
    otherwise([token](const Request&) { return Reply{token, FM_UNDEFINED, {}}; });
    start();
  }
  // Stops here and not only in the base class, because the script reads seen_, which is gone by
  // the time the base destructor runs.
  ~Answerer() override { stop(); }

 private:
  int seen_ = 0;  // under the service's lock
};

// A send that fails with no retry left logs nothing, so `left` has one entry fewer than there were
// failed sends when the retries run out. With two misses and one retry, both sends fail and only
// "Retries left: 1" is logged.
struct RetryCase {
  const char* label;
  std::optional<int> misses;  // none: nobody listens at the port
  int32_t retries;
  int32_t answer;             // the reply's token, 0 for none
  size_t requests;            // requests the service took
  int failed;                 // the status of each send without a reply
  std::vector<int> left;      // "Retries left" of each DEBUG line
};

TEST(SendRetrying, SendsUntilAReplyOrTheRetriesAreSpent) {
  const std::vector<RetryCase> cases = {
      {"nobody listens, no retry", std::nullopt, 0, 0, 0, SE_MB_CONNECT, {}},
      {"nobody listens, two retries", std::nullopt, 2, 0, 0, SE_MB_CONNECT, {2, 1}},
      {"an answer at once", 0, 3, TK_SYS_ACK, 1, 0, {}},
      {"a refusal is an answer too", 0, 3, TK_SYS_NAK, 1, 0, {}},
      {"one request unanswered", 1, 3, TK_SYS_ACK, 2, SE_TIMEOUT, {3}},
      {"unanswered until the retries are spent", 2, 1, 0, 2, SE_TIMEOUT, {1}},
  };
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<Answerer> service;
    ServicePtr target;
    if (c.misses) {
      // A row that expects no answer still needs some token here; it is never sent, since the
      // retries end before the misses do.
      service.emplace(*c.misses, c.answer ? c.answer : TK_SYS_ACK);
      target.reset(service->endpoint());
    } else {
      target.reset(MB_CreateService("127.0.0.1", quenzo_test::unused_port(), "RETRIED", __FILE__, __LINE__));
    }
    ASSERT_TRUE(target);
    quenzo_test::LogCapture log;
    int status = -1;
    // The same number goes into the call and into the expected log text.
    const int line = __LINE__ + 1;
    MessagePtr reply(switchyard::send_retrying(nullptr, c.retries, target.get(), 0, TK_WARDEN_COMPLIST, FM_UNDEFINED,
                                               nullptr, 1'000'000, &status, __FILE__, line,
                                               apr_time_from_msec(10)));
    if (c.answer) {
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->token, c.answer);
      // Each send overwrites the status, so a success after a time-out leaves 0.
      EXPECT_EQ(status, 0);
    } else {
      EXPECT_FALSE(reply);
      EXPECT_EQ(status, c.failed);
    }
    if (service) {
      EXPECT_TRUE(service->wait_for(0, c.requests));
      // The exact count catches a request too many, which waiting for enough of them would not.
      EXPECT_EQ(service->count(), c.requests);
    }
    EXPECT_EQ(log.count("MB_SendMessage failed with status: "), c.left.size()) << log.text();
    for (int left : c.left) {
      const std::string text = "MB_SendMessage failed with status: " + std::to_string(c.failed) +
                               ". From line: " + std::to_string(line) + ". Retries left: " + std::to_string(left) +
                               ".";
      EXPECT_TRUE(log.contains("DEBUG", text)) << text << "\n" << log.text();
    }
  }
}

}  // namespace
