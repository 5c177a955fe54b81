// POS actions of the controller running in this process, with the fake
// hypervisor standing in for the executors of POS_ACTION (answering from
// a script per action name, or not at all): the event an action makes,
// what the requester of TK_POS_EXECUTEACTION gets for each answer, the
// actions-running counter while an executor works, TK_POS_ASYNCACTION's
// ids and results (each reported once, binary data through Base64), the
// refusals, and a stop while an action waits.
#include <apr_base64.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "actions.h"
#include "controller_fixture.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/list.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/cxx/xml_read.h"
#include "support/params.h"

namespace tillmind_test {
namespace {

using Texts = std::vector<std::string>;

// A binary answer: every byte value once, NULs included.
std::string every_byte() {
  std::string bytes;
  // The counter is an int because a char cannot reach 256 and the loop would not end.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

std::string base64_decoded(const std::string& coded) {
  // The length function gives an upper bound that does not allow for padding exactly, so the
  // buffer is made that large first and cut to the count the decoder returns.
  std::string plain(static_cast<size_t>(apr_base64_decode_len(coded.c_str())), '\0');
  const int n = apr_base64_decode_binary(reinterpret_cast<unsigned char*>(plain.data()), coded.c_str());
  plain.resize(static_cast<size_t>(n));
  return plain;
}

// The script set up here answers events from executors_, so a test decides by filling that map who
// takes an action. An action without an entry counts as taken by nobody, and Reply::no_answer() as
// an executor that stays silent.
class Actions : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    hypervisor_.script([this](const quenzo_test::Request& r) -> std::optional<Reply> {
      if (r.token != TK_EVT_EVENT) return std::nullopt;
      const Texts t = r.texts();
      // The values of an event are its data, subject and type in this order, so at least three are
      // needed before t[2] may be read.
      if (t.size() < 3 || t[1] != "POS_ACTION") return std::nullopt;
      // The map is read when an event arrives and can be written by the test at the same time,
      // hence the lock on both sides.
      std::lock_guard<std::mutex> lock(executors_lock_);
      const auto found = executors_.find(t[2]);
      // Nobody took the event: the hypervisor answers with the event's token.
      if (found == executors_.end()) return Reply{TK_EVT_EVENT, FM_UNDEFINED, {}};
      return found->second;
    });
    configure({Key{"userControlType", {"QSR"}}}, {pos_group("POS1"), pos_group("POS2"), pos_group("POS3")});
    // No persistence service runs here: the contexts are taken as loaded.
    ASSERT_EQ(start([](controller_ctx* ctl) {
                for (posctx* ctx : kitbag::ll_items<posctx>(ctl->contexts)) {
                  kitbag::AprLockGuard guard(ctx->mutex);
                  // The flag is set under the context's own mutex, as the controller's threads
                  // share the contexts.
                  ctx->loaded = 1;
                }
              }),
              0)
        << log_.text();
  }
  void TearDown() override {
    ControllerTest::TearDown();
    // The time-out is not tied to one controller, so it would reach into the next test. It is put
    // back only after the base class has taken its controller down.
    action_timeout_replace(0);
  }

  // How the executor of an action answers.
  void executor(const std::string& action, Reply reply) {
    std::lock_guard<std::mutex> lock(executors_lock_);
    executors_[action] = std::move(reply);
  }
  // The POS_ACTION events published (their values).
  std::vector<Texts> actions_published() const {
    std::vector<Texts> out;
    for (const quenzo_test::Request& r : hypervisor_.requests(TK_EVT_EVENT)) {
      Texts t = r.texts();
      if (t.size() > 1 && t[1] == "POS_ACTION") out.push_back(std::move(t));
    }
    // The whole history is returned, oldest first, so a caller who wants one request's events
    // compares the count before and after.
    return out;
  }
  // The model changes of the POS of one type (their data).
  Texts changes(int pos, const std::string& type) const {
    Texts out;
    for (const quenzo_test::Request& r : hypervisor_.requests(TK_EVT_EVENT)) {
      const Texts t = r.texts();
      if (t.size() > 2 && t[1] == "POS" + std::to_string(pos) && t[2] == type) out.push_back(t[0]);
    }
    return out;
  }
  std::string model_of(int pos) {
    // The NUL is added as a string of length one, because a literal holding only a NUL would be
    // taken as empty.
    const Answer a = ask_pos(pos, TK_POS_GETMODEL, std::to_string(pos) + std::string(1, '\0'));
    EXPECT_EQ(a.token, TK_SYS_ACK);
    return a.data;
  }

  std::mutex executors_lock_;
  std::map<std::string, Reply> executors_;
  kitbag::PoolPtr pool_ = kitbag::make_root_pool();
};

struct ExecuteCase {
  const char* label;
  // The first value is the action name, the second the POS id, and the rest are the action's own
  // parameters.
  Texts request;
  Reply executor;
  Answer expected;  // token, format, data
};

TEST_F(Actions, ExecuteRelaysWhateverTheRoundBrought) {
  // The value is in microseconds: 2'000'000 shows up as 2 seconds in the event, and the silent
  // executor costs the test that long.
  action_timeout_replace(2'000'000);
  // An executor's NAK reaches the requester as ACK with its format and data, and so does an event
  // nobody took, with no data. Only silence until the time-out gives NAK. The explicit length 8
  // keeps the NUL inside the busy text.
  const ExecuteCase cases[] = {
      {"the executor's acknowledgement with XML", {"print", "3", "a", "b"},
       Reply{TK_SYS_ACK, FM_XML, "<Printed copies=\"2\"/>"}, Answer{TK_SYS_ACK, FM_XML, "<Printed copies=\"2\"/>"}},
      {"the executor's refusal with data", {"drawer", "1"}, Reply{TK_SYS_NAK, FM_STRING, std::string("busy\0now", 8)},
       Answer{TK_SYS_ACK, FM_STRING, std::string("busy\0now", 8)}},
      {"no executor at all", {"nobody", "2", "x"}, Reply{}, Answer{TK_SYS_ACK, FM_UNDEFINED, ""}},
      {"an executor that stays silent", {"silent", "1"}, Reply::no_answer(), Answer{TK_SYS_NAK, FM_UNDEFINED, ""}},
  };
  for (const ExecuteCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The case without an executor must leave the map untouched, so that the event comes back with
    // its own token.
    if (c.label != std::string("no executor at all")) executor(c.request[0], c.executor);
    const size_t before = actions_published().size();
    // The requester waits 30 seconds, far longer than the 2 of the action, so the NAK of the
    // silent case is the controller's answer and not a time-out on this side.
    const Answer a = ask_pos(std::stoi(c.request[1]), TK_POS_EXECUTEACTION, quenzo_test::params(c.request, true),
                             FM_PARAM, 30'000'000);
    ASSERT_TRUE(a.arrived);
    EXPECT_EQ(a.token, c.expected.token);
    EXPECT_EQ(a.format, c.expected.format);
    EXPECT_EQ(a.data, c.expected.data);

    // The event: synchronous, the action name as type, the POS id, 900 s.
    const std::vector<Texts> published = actions_published();
    ASSERT_EQ(published.size(), before + 1);
    const Texts& e = published.back();
    ASSERT_GE(e.size(), 6u);
    EXPECT_EQ(e[2], c.request[0]);
    EXPECT_EQ(e[3], "true");
    EXPECT_EQ(e[4], c.request[1]);
    EXPECT_EQ(e[5], "2");  // the time-out of this test
    EXPECT_EQ(e[0].rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << e[0];
    const kitbag::XmlDocument doc = kitbag::xml_parse(pool_.get(), e[0]);
    ASSERT_TRUE(doc.ok()) << doc.error << "\n" << e[0];
    EXPECT_STREQ(doc.root()->name, "Event");
    EXPECT_STREQ(kitbag::xml_attr(doc.root(), "subject"), "POS_ACTION");
    EXPECT_STREQ(kitbag::xml_attr(doc.root(), "type"), c.request[0].c_str());
    EXPECT_EQ(kitbag::xml_text(kitbag::xml_child(doc.root(), "ActionName")), c.request[0]);
    Texts params;
    for (const apr_xml_elem* p : kitbag::xml_children(doc.root(), "Param")) params.push_back(kitbag::xml_text(p));
    // The action name is not repeated among the parameters, but the POS id is: print, 3, a, b
    // gives 3, a, b.
    EXPECT_EQ(params, Texts(c.request.begin() + 1, c.request.end()));
  }
  EXPECT_TRUE(log_.contains("WARN", "TK_POS_EXECUTEACTION - Action [silent] not processed for POS id: [1]"));
  EXPECT_TRUE(log_.contains("DEBUG", "TK_POS_EXECUTEACTION - Action [print] for POS id: [3] executed in ["));
}

TEST_F(Actions, ThePosShowsTheActionRunningWhileItsExecutorWorks) {
  action_timeout_replace(10'000'000);
  executor("slow", Reply::no_answer());
  // The request blocks until the action ends, so it runs on its own thread while this one reads
  // the model.
  auto waiting = std::async(std::launch::async, [this] {
    return ask_pos(1, TK_POS_EXECUTEACTION, quenzo_test::params({"slow", "1"}), FM_PARAM, 30'000'000);
  });
  // The model is polled because the request may not have reached the controller yet. The 10 second
  // time-out leaves room to see the counter at 1.
  EXPECT_TRUE(quenzo_test::eventually(
      [&] { return model_of(1).find("actionsRunning=\"1\"") != std::string::npos; }))
      << model_of(1);
  EXPECT_NE(model_of(2).find("actionsRunning=\"0\""), std::string::npos);
  EXPECT_EQ(waiting.get().token, TK_SYS_NAK);
  // The counter must be down again by the time the requester has its answer, so this check does
  // not poll.
  EXPECT_NE(model_of(1).find("actionsRunning=\"0\""), std::string::npos);
}

TEST_F(Actions, AsynchronousActionsAnswerTheirIdAtOnceAndReportEachResultOnce) {
  action_timeout_replace(3'000'000);
  executor("slow", Reply::no_answer());
  executor("scan", Reply{TK_SYS_ACK, FM_STRING, every_byte()});
  const Answer first = ask_pos(2, TK_POS_ASYNCACTION, quenzo_test::params({"slow", "2"}));
  // The second action gets its id while the first is still waiting for its silent executor, which
  // shows that one does not hold up the other.
  const Answer second = ask_pos(2, TK_POS_ASYNCACTION, quenzo_test::params({"scan", "2", "code"}));
  EXPECT_EQ(first.token, TK_SYS_ACK);
  EXPECT_EQ(first.format, FM_STRING);
  EXPECT_EQ(first.data, "1");
  EXPECT_EQ(second.token, TK_SYS_ACK);
  EXPECT_EQ(second.data, "2");

  // Both results come, in ACTION_RESULT changes or in a model written first.
  std::map<std::string, int> reported;
  std::map<std::string, const apr_xml_elem*> results;
  // The parsed documents are kept for the whole test, since results holds pointers to elements
  // inside them.
  std::vector<kitbag::XmlDocument> documents;
  auto collect = [&](const std::string& text) {
    documents.push_back(kitbag::xml_parse(pool_.get(), text));
    if (!documents.back().ok()) return;
    for (const apr_xml_elem* r : kitbag::xml_children(documents.back().root(), "ActionResult")) {
      // Counting instead of just noting the id is what reveals a result delivered twice.
      ++reported[kitbag::xml_attr(r, "actionId")];
      results[kitbag::xml_attr(r, "actionId")] = r;
    }
  };
  // The slow action has a result only after its 3 second time-out, so both changes are waited for
  // before anything is collected.
  ASSERT_TRUE(quenzo_test::eventually([&] { return changes(2, "ACTION_RESULT").size() == 2; }));
  for (const std::string& change : changes(2, "ACTION_RESULT")) collect(change);
  // The model is read after both changes: a result still listed there would raise its count to 2
  // and fail the next check.
  collect(model_of(2));
  EXPECT_EQ(reported, (std::map<std::string, int>{{"1", 1}, {"2", 1}}));
  ASSERT_EQ(results.size(), 2u);
  // An action that ran into its time-out is still reported, marked as not processed and with empty
  // text.
  EXPECT_STREQ(kitbag::xml_attr(results["1"], "processed"), "false");
  EXPECT_EQ(kitbag::xml_text(results["1"]), "");
  EXPECT_STREQ(kitbag::xml_attr(results["2"], "processed"), "true");
  EXPECT_STREQ(kitbag::xml_attr(results["2"], "format"), std::to_string(FM_STRING).c_str());
  // Raw control bytes and NULs cannot stand in XML text, so the answer travels as Base64 and must
  // come back with all 256 values intact.
  EXPECT_EQ(base64_decoded(kitbag::xml_text(results["2"])), every_byte());
  EXPECT_TRUE(changes(1, "ACTION_RESULT").empty());
}

TEST_F(Actions, RefusedRequestsPublishNothing) {
  struct Case {
    const char* label;
    int32_t token;
    std::string data;
    int32_t format;
    Answer expected;  // token, format, data
    const char* warning;
  };
  // The same short request is refused differently by token: the synchronous one gets a string with
  // data, the asynchronous one a NAK without any. In the last case the request goes to POS 1, but
  // the id 7 inside it decides.
  const Case cases[] = {
      {"the wrong format", TK_POS_EXECUTEACTION, quenzo_test::params({"print", "1"}), FM_STRING, Answer{TK_SYS_NAK, FM_UNDEFINED, ""},
       "Received TK_POS_EXECUTEACTION with unknown format: 0x00000006."},
      {"one value, refused by the state check", TK_POS_EXECUTEACTION, quenzo_test::params({"print"}), FM_PARAM,
       Answer{TK_SYS_NAK, FM_STRING, std::string("7\0", 2)}, "invalid parameters, expected 2, got 1"},
      {"one value, asynchronous", TK_POS_ASYNCACTION, quenzo_test::params({"print"}), FM_PARAM,
       Answer{TK_SYS_NAK, FM_UNDEFINED, ""}, "Received TK_POS_EXECUTEACTION with only 1 parameter(s)."},
      {"a POS this controller does not know", TK_POS_ASYNCACTION, quenzo_test::params({"print", "7"}), FM_PARAM,
       Answer{TK_SYS_NAK, FM_UNDEFINED, ""}, "Could not find context for posid: 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Answer a = ask_pos(1, c.token, c.data, c.format);
    EXPECT_EQ(a.token, c.expected.token);
    EXPECT_EQ(a.format, c.expected.format);
    EXPECT_EQ(a.data, c.expected.data);
    EXPECT_TRUE(log_.contains("WARN", c.warning)) << log_.text();
  }
  // Checked once at the end, this covers all the cases, as the list of events is never emptied.
  EXPECT_TRUE(actions_published().empty());
}

TEST_F(Actions, AStopWhileAnActionWaitsEndsCleanlyWithoutAnswer) {
  // Two minutes is longer than the requester's 60 seconds, so only the stop can end the wait early
  // and no time-out can pass for it.
  action_timeout_replace(120'000'000);
  executor("slow", Reply::no_answer());
  auto waiting = std::async(std::launch::async, [this] {
    return ask_pos(1, TK_POS_EXECUTEACTION, quenzo_test::params({"slow", "1"}), FM_PARAM, 60'000'000);
  });
  // Stopping before the event is out would test an idle controller, so the test first makes sure
  // that the action is waiting for its executor.
  ASSERT_TRUE(quenzo_test::eventually([&] { return actions_published().size() == 1; }));
  EXPECT_EQ(stop(), 0);
  const Answer a = waiting.get();
  // No reply at all is expected, not a NAK: a stop leaves the requester without an answer.
  EXPECT_FALSE(a.arrived) << a.token;
}

}  // namespace
}  // namespace tillmind_test
