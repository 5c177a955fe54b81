// The sample node's stand-ins for the services outside the store system
// (examples/store/data/bundles: i18n, posstates, posactions, httpinterface,
// production), started from their sample bundles together with the sample
// deployment's persistence component on a store node: each registers what
// the POS and kitchen display controllers look for, answers what they send
// as the sample says, records it in the node's working folder with the
// monotonic time, and ends with the node.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "store_node.h"
#include "support/eventually.h"
#include "support/params.h"

namespace {

using namespace std::chrono_literals;
using quenzo_test::Answer;
using quenzo_test::eventually;

// The bytes as the records write them: NUL as \0, backslash as \\.
std::string escaped(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == '\0')
      out += "\\0";
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

// The record line of an event: its data, subject and type as they came.
std::string event_line(const quenzo_test::EventFields& event) {
  return "TK_EVT_EVENT 2 " + escaped(event.data + '\0' + event.subject + '\0' + event.type + '\0');
}

const char* const kStandIns[] = {"i18n", "posstates", "posactions", "httpinterface", "production"};

class StandIns : public quenzo_test::StoreNodeTest {
 protected:
  void start_sample() {
    add_deployment_bundle("larder");
    for (const char* name : kStandIns) add_bundle(name, quenzo_test::sample_bundle(name));
    start_store();
    for (const char* service : {"I18N", "HttpInterface", "ProductionSystem"})
      ASSERT_TRUE(node_.wait_for_service(service, 60s)) << service << "\n" << node_.output_tail();
    // The subscribers have subscribed once their record says they started.
    for (const char* record : {"posstates.txt", "posactions.txt", "httpinterface.txt", "production.txt"})
      ASSERT_TRUE(eventually([&] { return !texts(record).empty(); }, 30s)) << record << "\n" << node_.output_tail();
  }

  // An event published through the hypervisor, as a component publishes it.
  Answer publish(const quenzo_test::EventFields& event) const {
    return ask(TK_EVT_EVENT, quenzo_test::event_payload(event), FM_PARAM, 30'000'000);
  }

  // A record's lines without their time, which must be there and increase.
  std::vector<std::string> texts(const std::string& record) const {
    static const std::regex timed(R"((\d+) (.*))");
    std::vector<std::string> out;
    long long last = 0;
    for (const std::string& line : quenzo_test::file_lines(workdir() + "/" + record)) {
      std::smatch m;
      if (!std::regex_match(line, m, timed)) {
        ADD_FAILURE() << record << ": " << line;
        continue;
      }
      const long long at = std::stoll(m[1]);
      EXPECT_GT(at, last) << record << ": " << line;
      last = at;
      out.push_back(m[2]);
    }
    return out;
  }

  // Waits (bounded) until a line of the record begins with the text.
  bool recorded(const std::string& record, const std::string& start, std::chrono::milliseconds limit = 30s) const {
    return eventually([&] {
      for (const std::string& line : texts(record))
        if (line.rfind(start, 0) == 0) return true;
      return false;
    }, limit);
  }
};

TEST_F(StandIns, StartWithThePersistenceServiceAndPlayTheOutsideServices) {
  start_sample();

  // The synchronous events of the POS controller: the veto round allows
  // the operation (error code 0), an action is executed.
  const std::string state = "<Event subject=\"POS_QUERYCHANGESTATE\" type=\"OPERATORLOGIN\"><POSState posid=\"1\" "
                            "state=\"1\"/></Event>";
  const std::string action = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Event subject=\"POS_ACTION\" "
                             "type=\"print\"><ActionName>print</ActionName><Param>1</Param></Event>";
  struct Case {
    const char* label;
    quenzo_test::EventFields event;
    int32_t format;
    std::string answer;
    std::string record;
  };
  const Case cases[] = {
      {"veto round", {state, "POS_QUERYCHANGESTATE", "OPERATORLOGIN", true, 1, 120, ""}, FM_PARAM, "0",
       "posstates.txt"},
      {"action", {action, "POS_ACTION", "print", true, 1, 900, ""}, FM_XML, "<ActionDone/>", "posactions.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Answer a = publish(c.event);
    ASSERT_TRUE(a.arrived) << a.status;
    EXPECT_EQ(a.token, TK_SYS_ACK);
    EXPECT_EQ(a.format, c.format);
    EXPECT_EQ(a.data, c.answer);
    EXPECT_TRUE(recorded(c.record, event_line(c.event))) << quenzo_test::read_text(workdir() + "/" + c.record);
  }

  // Every model change of a sample POS or display reaches the front end,
  // recorded as it came; a subject it does not take is not recorded.
  std::vector<std::string> changes;
  for (const char* subject : {"POS1", "POS2", "POS9", "KDS1", "KDS2", "KDS3", "KDS5", "POS4"}) {
    const quenzo_test::EventFields change{std::string("<Event subject=\"") + subject +
                                              "\" type=\"STATE\"><PosState/></Event>",
                                          subject, "STATE", false, 1, 45, std::string(subject) + "_MODEL_QUEUE"};
    const Answer a = publish(change);
    EXPECT_TRUE(a.arrived) << subject;
    if (std::string(subject) != "POS4")
      changes.push_back(event_line(change));
  }
  EXPECT_TRUE(eventually([&] {
    std::vector<std::string> got;
    for (const std::string& line : texts("httpinterface.txt")) {
      if (line.rfind("TK_EVT_EVENT", 0) != 0) continue;
      // The line up to the type, as event_line writes it.
      size_t end = line.find("\\0");
      for (int i = 0; i < 2 && end != std::string::npos; ++i) end = line.find("\\0", end + 2);
      got.push_back(end == std::string::npos ? line : line.substr(0, end + 2));
    }
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = changes;
    std::sort(want.begin(), want.end());
    return got == want;
  }, 30s)) << quenzo_test::read_text(workdir() + "/httpinterface.txt");

  // The production system takes the kitchen display controller's commands.
  const std::string command = quenzo_test::params({"GRILL", "1005", "SERVED"});
  const Answer served = ask_service("ProductionSystem", TK_PROD_SETORDERSTATE, command, FM_PARAM);
  ASSERT_TRUE(served.arrived) << served.status;
  EXPECT_EQ(served.token, TK_SYS_ACK);
  EXPECT_TRUE(recorded("production.txt", "TK_PROD_SETORDERSTATE 2 GRILL\\01005\\0SERVED"));

  // Beside them the persistence service answers; the translation service
  // was only looked for.
  EXPECT_EQ(ask_service("Persistence", TK_PERSIST_GETINSTNBR, "", FM_STRING).token, TK_SYS_ACK);

  // Each ends with the node (after the stop's request) and the node ends
  // well.
  stop();
  for (const char* record : {"posstates.txt", "posactions.txt", "httpinterface.txt", "production.txt"}) {
    const std::vector<std::string> lines = texts(record);
    ASSERT_FALSE(lines.empty()) << record;
    EXPECT_EQ(lines.front(), "start 1") << record;
    EXPECT_EQ(lines.back(), "exit 0 stop") << record;
  }
}

}  // namespace
