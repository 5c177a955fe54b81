// The chronicler program as a child process of the test, against the fake
// hypervisor: events of every kind stored in the files of their periods
// and published as CHRONICLER events (checked byte for byte), the events
// it does not store, the resync over files of several days, and the start
// failures that end it with its FATAL line and status 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "audit_check.h"
#include "support/bus_request.h"
#include "support/child.h"
#include "support/fake_hypervisor.h"
#include "support/fake_peer.h"
#include "support/params.h"
#include "support/scratch_dir.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

using namespace std::chrono_literals;
using quenzo_test::Child;
using quenzo_test::FakeHypervisor;
using quenzo_test::params;

using quenzo_test::MessagePtr;
using quenzo_test::ServicePtr;

// The test's own escapes: every special character in attribute values,
// only &, < and > in element text.
std::string escape(const std::string& text, bool attribute) {
  // Each input character is handled once, so an & that an escape brings in is not escaped again.
  // Text that already holds "&amp;" comes out as "&amp;amp;", which is what a stored fragment with
  // an escaped attribute must look like inside the published element.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // A quote can only end an attribute value, so in element text both kinds of quote stay as
      // they are; the byte for byte comparison depends on this difference.
      case '"': out += attribute ? "&quot;" : "\""; break;
      case '\'': out += attribute ? "&apos;" : "'"; break;
      default: out += c;
    }
  }
  return out;
}

// Builds the exact text expected of a published event. Attribute order and spacing count, because
// callers compare whole strings. rowid, encoded and time go in unescaped, so they must hold no
// special characters; content is escaped as element text.
std::string chronicle(const std::string& type, const std::string& rowid, const std::string& period,
                      const std::string& encoded, const std::string& order, const std::string& created,
                      const std::string& time, const std::string& content) {
  return "<Event subject=\"CHRONICLER\" type=\"" + escape(type, true) + "\"><AuditLog rowId=\"" + rowid +
         "\" period=\"" + escape(period, true) + "\" encoded=\"" + encoded + "\" orderId=\"" + escape(order, true) +
         "\" createdAt=\"" + escape(created, true) + "\" evtTime=\"" + time + "\">" + escape(content, false) +
         "</AuditLog></Event>";
}

// Runs one program at a time against one fake hypervisor. A test may call configure(), then
// launch(), then start() or start_without_loop(), in that order, since each step relies on the one
// before. The members are destroyed in reverse order, so child_ goes before the endpoint, the
// hypervisor and the scratch folder that it uses.
class ChroniclerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(hypervisor_.port(), 0);
    // The same port goes to the program as WARDENCOMPPORT and to the endpoint that ask() uses, so
    // it has to be chosen before both.
    component_port_ = quenzo_test::unused_port();
    endpoint_.reset(MB_CreateService("127.0.0.1", component_port_, nullptr, __FILE__, __LINE__));
    // The placeholder is left for the program to replace with WARDENDATADIR, which environment()
    // sets to <scratch>/data; folder() spells out the resulting path and must change along with
    // it.
    configure("{WARDENDATADIR}/audit_data", "false");
  }
  void TearDown() override {
    // child_ is null when a test fails before launch(), and a program that has already ended
    // cannot answer the stop request, so both are checked first.
    if (child_ && child_->running()) stop();
  }

  // Rewrites the one configuration file, so it has to be called before launch(). Both values go
  // into the XML unescaped and must hold no special characters.
  void configure(const std::string& folder, const std::string& encode) {
    config_ = dir_.write("bundle/loader.cfg",
                         "<?xml version=\"1.0\"?>\n<config version=\"1.0\"><group name=\"Chronicler\">"
                         "<key name=\"output_folder\"><string>" +
                             folder + "</string></key><key name=\"encode\"><string>" + encode +
                             "</string></key></group></config>\n");
  }

  std::string folder() const { return dir_.path() + "/data/audit_data"; }
  std::string file(const std::string& period) const { return folder() + "/quenzo_audit_" + period + ".log"; }

  quenzo_test::Environment environment() const {
    return {{"WARDENIP", "127.0.0.1"},
            {"WARDENPORT", std::to_string(hypervisor_.port())},
            {"WARDENCOMPPORT", std::to_string(component_port_)},
            {"WARDENPID", std::to_string(::getpid())},
            {"WARDENDATADIR", dir_.path() + "/data"},
            {"LOADERCFG", config_},
            {"LD_LIBRARY_PATH", DBD_PLUGIN_DIR}};
  }

  // Starts the program, its output appended to output.txt.
  void launch(quenzo_test::Environment changes = {}) {
    // Counted before the program runs: it subscribes as soon as it is up,
    // which may be before this thread looks again.
    subscriptions_before_ = hypervisor_.count(TK_EVT_SUBSCRIBE);
    quenzo_test::ChildOptions options;
    options.env = environment();
    // Assigned after the defaults, so a test's entry replaces the fixture's value of the same
    // name; std::nullopt is passed for a variable the program is to miss.
    for (const auto& [name, value] : changes) options.env[name] = value;
    options.output = quenzo_test::ChildOptions::Output::file;
    options.output_file = output_path();
    child_ = std::make_unique<Child>(std::vector<std::string>{CHRONICLER_PATH}, options);
    ASSERT_GT(child_->pid(), 0);
  }

  std::string output_path() const { return dir_.path() + "/output.txt"; }
  std::string output() const { return dir_.read("output.txt"); }
  // The program writes the file while the test reads it, so the whole file is read again every 20
  // ms. The text is looked for before the time is checked, so even a tiny limit gives one full
  // look. Lines of an earlier launch match too, as long as the file has not been removed.
  bool output_has(const std::string& text, std::chrono::milliseconds limit = 15s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (output().find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  // The result may be null, so callers check it before they read the token or the data.
  MessagePtr ask(int32_t token, const std::string& data = {}, int32_t format = FM_PARAM,
                 int64_t timeout = 10'000'000) {
    return MessagePtr(hypervisor_.ask(endpoint_.get(), token, data, format, timeout));
  }

  // The handshake as the hypervisor drives it, once the program has
  // subscribed; then the loop runs.
  void start() {
    start_without_loop();
    ASSERT_TRUE(output_has("[CHRONICLER] Waiting for incoming events/requests ...")) << output();
  }
  void start_without_loop() {
    // Ten is the number of subjects the program subscribes to. The count is relative to the one
    // taken in launch(): with 10 subscriptions left from an earlier program, the wait is for 20,
    // so old ones cannot pass for new ones.
    ASSERT_TRUE(hypervisor_.wait_for(TK_EVT_SUBSCRIBE, subscriptions_before_ + 10, 20s)) << output();
    MessagePtr services = ask(TK_CMP_GETSERVICES);
    ASSERT_NE(services, nullptr);
    // The string is built from data and size, without relying on a terminating zero. Only the
    // first 21 characters, the length of the expected text, are compared; whatever follows is left
    // open.
    EXPECT_EQ(std::string(services->data, static_cast<size_t>(services->size)).substr(0, 21),
              "Chronicler:Chronicler");
    MessagePtr depends = ask(TK_CMP_GETDEPENDS);
    ASSERT_NE(depends, nullptr);
    // NAK is the expected answer to this question and does not stop the handshake; the start
    // request still follows.
    EXPECT_EQ(depends->token, TK_SYS_NAK);
    MessagePtr started = ask(TK_CMP_START, params({"FRESH_STARTUP"}));
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(started->token, TK_SYS_ACK);
  }

  void stop() {
    // The order matters: the acknowledgement can only come while the program runs, its exit status
    // only after that, and the last log line is looked for once it has ended.
    MessagePtr reply = ask(TK_CMP_TERM_NOW, {}, FM_UNDEFINED);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->token, TK_SYS_ACK);
    EXPECT_EQ(child_->exit_code(15s), 0);
    EXPECT_TRUE(output_has("[CHRONICLER] finalized successfully."));
  }

  // Delivers an event as a request; the program's answer token.
  int32_t deliver(const std::string& data, const std::string& subject, const std::string& type,
                  const std::string& value = "3") {
    // The fifth parameter is what the tests expect back as the row's pos_id: the POSTransfer event
    // names no posId, yet its row must hold "3".
    MessagePtr reply = ask(TK_EVT_EVENT, params({data, subject, type, "true", value, "60", ""}));
    EXPECT_NE(reply, nullptr);
    // A missing reply has already been recorded as a failure above; 0 spares the callers a null
    // check.
    return reply ? reply->token : 0;
  }

  // The CHRONICLER events the fake hypervisor received, once there are `n`.
  std::vector<quenzo_test::Request> chronicles(size_t n) {
    // Waits for at least n events, and a time-out does not end the test. More or fewer may be
    // returned, so callers that need exactly n check the size themselves.
    EXPECT_TRUE(hypervisor_.wait_for(TK_EVT_EVENT, n, 20s)) << output();
    return hypervisor_.requests(TK_EVT_EVENT);
  }

  quenzo_test::ScratchDir dir_{"chronicler-process"};
  FakeHypervisor hypervisor_;
  int component_port_ = 0;
  ServicePtr endpoint_;
  std::string config_;
  std::unique_ptr<Child> child_;
  size_t subscriptions_before_ = 0;  // the subscriptions the hypervisor had when the program was launched
};

// One event to deliver and what must become of it. Subject and type are sent as request parameters
// of their own, apart from data, so they can differ from the attributes inside the XML.
struct EventCase {
  const char* name;
  const char* subject;
  const char* type;
  std::string data;
  bool stored;
  std::string period;  // stored: the file; not stored: the period that gets no file (may be empty)
  // The part of data expected in the row unchanged, and in the published event after escaping.
  std::string fragment;
  // In these three, std::nullopt means that the row's column must hold no value at all, which is
  // not the same as an empty string.
  std::optional<std::string> order_id;
  std::optional<std::string> created_at;
  std::optional<std::string> session_id;
  const char* unstored_kind = nullptr;  // the kind named by the ERROR line of an event that is not stored
};

// The fragment keeps its escapes as written, while the session id taken from it is expected
// decoded: "pos=3&amp;user=1" in the text, "pos=3&user=1" in the column.
const std::string kOrderEnd =
    "<Order posId=\"3\" orderId=\"41\" stateId=\"1\" businessPeriod=\"20240301\" createdAtGMT=\"2024-03-01T10:00:00\" "
    "sessionId=\"pos=3&amp;user=1\" note='a \"quoted\" &lt;text&gt;'><SaleLine qty=\"1\"/></Order>";

// The cases pin down where a fragment ends: an order stops at its end tag, so <After/> is dropped,
// but a self-closing order runs on through </Event>. A production order keeps the "tail" before
// </Event>. They also pin down which attributes count: of period="19990101" and a later
// businessPeriod="20240304" the later one wins, and the orderId of a card payment or a time punch
// is not stored as order id.
const std::vector<EventCase>& event_cases() {
  // The order of the entries matters, as row ids are counted per period: the two orders of
  // 20240301 must get rows 1 and 2, and the three events stored for 20240307 rows 1, 2 and 3.
  static const std::vector<EventCase> cases = {
      {"order with end tag", "ORDER_MODIFIED", "DO&SALE<1>",
       "<Event subject=\"ORDER_MODIFIED\" type=\"DOSALE\">" + kOrderEnd + "<After/></Event>", true, "20240301",
       kOrderEnd, "41", "2024-03-01T10:00:00", "pos=3&user=1"},
      {"self-closing order", "ORDER_MODIFIED", "PAID",
       "<Event subject=\"ORDER_MODIFIED\" type=\"PAID\"><Order posId=\"3\" orderId=\"42\" businessPeriod=\"20240301\"/>"
       "</Event>",
       true, "20240301", "<Order posId=\"3\" orderId=\"42\" businessPeriod=\"20240301\"/></Event>", "42",
       std::nullopt, std::nullopt},
      {"pos state with period", "POS_STATECHANGED", "BUSINESSBEGIN",
       "<Event subject=\"POS_STATECHANGED\" type=\"BUSINESSBEGIN\"><POSState posId=\"3\" period=\"20240302\" "
       "sessionid=\"s1\"/></Event>",
       true, "20240302", "<POSState posId=\"3\" period=\"20240302\" sessionid=\"s1\"/>", std::nullopt, std::nullopt,
       "s1"},
      {"pos state with businessPeriod and sessionId", "POS_STATECHANGED", "LOGIN",
       "<Event subject=\"POS_STATECHANGED\" type=\"LOGIN\"><POSState posId=\"3\" businessPeriod=\"20240303\" "
       "sessionId=\"s2\"/></Event>",
       true, "20240303", "<POSState posId=\"3\" businessPeriod=\"20240303\" sessionId=\"s2\"/>", std::nullopt,
       std::nullopt, "s2"},
      {"later attribute wins", "POS_ACCOUNT_TRANSFER", "TRANSFER",
       "<Event><POSTransfer period=\"19990101\" sessionId=\"x\" businessPeriod=\"20240304\" sessionid=\"y\">"
       "<Amount v=\"1\"/></POSTransfer></Event>",
       true, "20240304", "<POSTransfer period=\"19990101\" sessionId=\"x\" businessPeriod=\"20240304\" "
                         "sessionid=\"y\"><Amount v=\"1\"/></POSTransfer>",
       std::nullopt, std::nullopt, "y"},
      {"gift card", "POS_GCACTIVITY", "GC",
       "<Event><GiftCardActivity period=\"20240305\" sessionid=\"g\"/></Event>", true, "20240305",
       "<GiftCardActivity period=\"20240305\" sessionid=\"g\"/>", std::nullopt, std::nullopt, "g"},
      {"card payment", "POS_EFTACTIVITY", "EFT", "<Event><EFTActivity period=\"20240305\" orderId=\"9\"/></Event>",
       true, "20240305", "<EFTActivity period=\"20240305\" orderId=\"9\"/>", std::nullopt, std::nullopt,
       std::nullopt},
      {"time punch", "USER_PUNCH", "PUNCHIN",
       "<Event subject=\"USER_PUNCH\" type=\"PUNCHIN\"><TimePunch period=\"20240306\" sessionId=\"z\" orderId=\"1\" "
       "userId=\"17\"/></Event>",
       true, "20240306", "<TimePunch period=\"20240306\" sessionId=\"z\" orderId=\"1\" userId=\"17\"/>", std::nullopt,
       std::nullopt, std::nullopt},
      {"cash drawer", "POS_CASH_DRAWER", "OPENED", "<Event><POSCashDrawer period=\"20240306\" posId=\"3\"/></Event>",
       true, "20240306", "<POSCashDrawer period=\"20240306\" posId=\"3\"/>", std::nullopt, std::nullopt,
       std::nullopt},
      {"hypervisor start-up", "WARDENAUDIT", "WARDENSTARTUP",
       "<Event subject=\"WARDENAUDIT\" type=\"WARDENSTARTUP\"><Hypervisor period=\"20240307\" time=\"10:00:00\" "
       "node=\"store1\"/></Event>",
       true, "20240307", "<Hypervisor period=\"20240307\" time=\"10:00:00\" node=\"store1\"/>", std::nullopt,
       std::nullopt, std::nullopt},
      {"component state", "WARDENAUDIT", "WARDENCOMPSTATE",
       "<Event subject=\"WARDENAUDIT\" type=\"WARDENCOMPSTATE\"><Hypervisor period=\"20240308\"/></Event>", false,
       "20240308", "", std::nullopt, std::nullopt, std::nullopt},
      {"production order", "PRODUCTION_ORDER_EVENT", "BUMP",
       "<Event><ProductionOrderEvent period=\"20240307\" orderId=\"77\"/>tail</Event>", true, "20240307",
       "<ProductionOrderEvent period=\"20240307\" orderId=\"77\"/>tail", "77", std::nullopt, std::nullopt},
      {"custom without end", "CUSTOM_EVENT", "MINE", "<CustomEvent period=\"20240307\" orderId=\"78\">x</CustomEvent>",
       true, "20240307", "<CustomEvent period=\"20240307\" orderId=\"78\">x</CustomEvent>", "78", std::nullopt,
       std::nullopt},
      {"no period", "POS_STATECHANGED", "LOGOUT", "<Event><POSState posId=\"3\"/></Event>", false, "", "",
       std::nullopt, std::nullopt, std::nullopt, "POSSTATE"},
      {"period with a slash", "USER_PUNCH", "PUNCHOUT", "<Event><TimePunch period=\"2024/03\"/></Event>", false,
       "2024", "", std::nullopt, std::nullopt, std::nullopt, "TIMEPUNCH"},
      {"malformed before the element", "ORDER_MODIFIED", "DOSALE",
       "<Event><<Order businessPeriod=\"20240309\"/></Event>", false, "20240309", "", std::nullopt, std::nullopt,
       std::nullopt, "SALE"},
      {"unknown subject", "SOMETHING_ELSE", "X", "<Event><POSState period=\"20240310\"/></Event>", false, "20240310",
       "", std::nullopt, std::nullopt, std::nullopt},
  };
  return cases;
}

// Events go out one at a time, and the file is read only after the matching publication has
// arrived. Reading it earlier could miss the row.
TEST_F(ChroniclerProcessTest, EveryKindIsStoredInItsPeriodAndPublishedAfterItsCommit) {
  launch();
  start();
  std::vector<std::string> subjects;
  for (const quenzo_test::Request& r : hypervisor_.requests(TK_EVT_SUBSCRIBE)) subjects.push_back(r.texts().at(0));
  // Compares the full list in order, which works because this test launches the program once; a
  // second launch would add ten more requests.
  EXPECT_EQ(subjects, (std::vector<std::string>{"ORDER_MODIFIED", "POS_STATECHANGED", "POS_ACCOUNT_TRANSFER",
                                                "POS_GCACTIVITY", "POS_EFTACTIVITY", "USER_PUNCH", "POS_CASH_DRAWER",
                                                "WARDENAUDIT", "PRODUCTION_ORDER_EVENT", "CUSTOM_EVENT"}));
  size_t published = 0;
  std::map<std::string, int64_t> rows_in;  // period -> rows so far
  for (const EventCase& c : event_cases()) {
    SCOPED_TRACE(c.name);
    // The answer is NAK whether or not the event is stored, so it says nothing about the outcome;
    // the log, the published events and the files do.
    EXPECT_EQ(deliver(c.data, c.subject, c.type), TK_SYS_NAK);
    if (!c.stored) {
      if (c.unstored_kind) {
        // The search covers all output so far, so each kind may be named by only one case;
        // otherwise an earlier line would satisfy a later case.
        EXPECT_TRUE(output_has("Unable to get the event Business Period for log type " + std::string(c.unstored_kind) +
                               ". At least this information must be available for audit logger. event received:"));
      }
      // Nothing is waited for here. An event published by mistake shows up in the exact count of
      // the next stored case or in the final one.
      continue;
    }
    // A new map entry starts at 0, so the first row of a period gets id 1.
    const int64_t rowid = ++rows_in[c.period];
    const std::vector<quenzo_test::Request> events = chronicles(++published);
    // With exactly this many events, the last one belongs to the current case; one too many would
    // shift every later comparison.
    ASSERT_EQ(events.size(), published);
    const std::vector<std::string> v = events.back().texts();
    // data, subject, type, asynchronous, value 0, no time-out, no queue
    ASSERT_GE(v.size(), 6u);
    EXPECT_EQ(v[1], "CHRONICLER");
    EXPECT_EQ(v[2], c.type);
    EXPECT_EQ(v[3], "false");
    EXPECT_EQ(v[4], "0");
    EXPECT_EQ(v[5], "-1");
    // The empty queue name at the end may appear as a seventh text or not at all; both are
    // accepted.
    EXPECT_TRUE(v.size() == 6 || (v.size() == 7 && v[6].empty()));
    // The time comes from the program's clock and cannot be known beforehand. Its form is checked
    // here, and the captured value goes into the expected text, so that everything else can be
    // compared exactly.
    std::smatch time;
    ASSERT_TRUE(std::regex_search(v[0], time, std::regex("evtTime=\"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.000)\"")))
        << v[0];
    // Columns without a value are published as empty attributes, hence value_or(""), while the row
    // checks below still tell the two apart.
    EXPECT_EQ(v[0], chronicle(c.type, std::to_string(rowid), c.period, "0", c.order_id.value_or(""),
                              c.created_at.value_or(""), time[1], c.fragment));

    const std::vector<audit_test::StoredRow> rows = audit_test::read_rows(file(c.period));
    // Also keeps back() from being called on an empty list.
    ASSERT_EQ(rows.size(), static_cast<size_t>(rowid));
    const audit_test::StoredRow& row = rows.back();
    EXPECT_EQ(row.pos_id, "3");
    EXPECT_EQ(row.period, c.period);
    EXPECT_EQ(row.type, c.type);
    EXPECT_EQ(row.data, c.fragment);
    EXPECT_EQ(row.order_id, c.order_id);
    EXPECT_EQ(row.created_at, c.created_at);
    EXPECT_EQ(row.session_id, c.session_id);
  }
  // Nothing else was published, the events not stored made no file, and
  // every file verifies.
  EXPECT_EQ(hypervisor_.count(TK_EVT_EVENT), published);
  // Built from the periods that got rows. Comparing whole sets finds a file that should not exist
  // as well as one that is missing.
  std::set<std::string> expected;
  for (const auto& [period, rows] : rows_in) expected.insert("quenzo_audit_" + period + ".log");
  std::set<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder())) {
    found.insert(entry.path().filename());
    const audit_test::ChainReport report = audit_test::check_audit_file(entry.path());
    EXPECT_TRUE(report.intact) << entry.path() << ": " << report.reason;
  }
  EXPECT_EQ(found, expected);
}

TEST_F(ChroniclerProcessTest, EncodedRecordIsPublishedAsStored) {
  // Replaces the file written by SetUp, before the program starts. The test passes only if the
  // upper-case spelling turns encoding on.
  configure("{WARDENDATADIR}/audit_data", "TRUE");
  launch();
  start();
  const std::string order = "<Order businessPeriod=\"20240301\" orderId=\"5\">" + std::string(500, 'x') + "</Order>";
  EXPECT_EQ(deliver("<Event>" + order + "</Event>", "ORDER_MODIFIED", "DOSALE"), TK_SYS_NAK);
  const std::vector<quenzo_test::Request> events = chronicles(1);
  ASSERT_EQ(events.size(), 1u);
  const std::vector<audit_test::StoredRow> rows = audit_test::read_rows(file("20240301"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].encoded, 1);
  EXPECT_EQ(rows[0].decoded, order);
  const std::string data = events[0].texts()[0];
  EXPECT_NE(data.find("encoded=\"1\""), std::string::npos) << data;
  // The event must carry the encoded text of the row, not the decoded order. It is searched for
  // without escaping, so the encoded form must pass through escaping unchanged.
  EXPECT_NE(data.find(">" + rows[0].data + "</AuditLog>"), std::string::npos) << data;
}

// Files of three days with rows of the types A, B, C in turn; each resync
// is followed by a live event whose publication marks its end.
class ChroniclerResyncTest : public ChroniclerProcessTest {
 protected:
  static constexpr int kRows = 12;
  // Row ids start at 1: rows 1, 4, 7 and 10 are A, rows 2, 5, 8 and 11 are B, the rest C. An id
  // below 1 would index outside the string.
  static std::string type_of(int64_t rowid) { return std::string(1, "ABC"[(rowid - 1) % 3]); }

  // Needs a running loop, and must come before the first resync(), which counts from the
  // published_ set here. No file is made for 20240306, a gap that one of the resync cases asks
  // for.
  void fill() {
    for (const char* period : {"20240304", "20240305", "20240307"}) {
      for (int i = 1; i <= kRows; ++i) {
        // Rows are delivered in turn into new files, so orderId equals the row id; the byte for
        // byte check of row 11 relies on that.
        const std::string data = "<Event><CustomEvent period=\"" + std::string(period) + "\" orderId=\"" +
                                 std::to_string(i) + "\">row " + std::to_string(i) + "</CustomEvent></Event>";
        ASSERT_EQ(deliver(data, "CUSTOM_EVENT", type_of(i)), TK_SYS_NAK);
      }
    }
    published_ = chronicles(3 * kRows).size();
    ASSERT_EQ(published_, 3u * kRows);
    // A file named with seven digits holds rows a resync would otherwise
    // publish; it is never read.
    std::filesystem::copy_file(file("20240307"), folder() + "/quenzo_audit_2024031.log");
  }

  // The (period, rowid) of every CHRONICLER event the resync published,
  // once `expected` of them and the sentinel have come, in file then rowid
  // order. The bus acknowledges a one-way message before it queues it, so
  // two events sent one after the other can be taken in swapped order: the
  // order of the files and of the rows is checked where it is made
  // (ChroniclerResyncFiles, the resync read of the audit file tests).
  std::vector<std::pair<std::string, int64_t>> resync(const std::vector<std::string>& values, size_t expected) {
    MessagePtr reply = ask(TK_AUDITLOG_RESYNC, params(values));
    EXPECT_NE(reply, nullptr);
    if (reply) {
      EXPECT_EQ(reply->token, TK_SYS_ACK);
    }
    // The sentinel is stored under a period before those of fill(), so it adds no row to the files
    // whose rows are counted.
    EXPECT_EQ(deliver("<Event><CustomEvent period=\"20230101\"/></Event>", "CUSTOM_EVENT", "SENTINEL"), TK_SYS_NAK);
    // requests() returns everything received since the start, so the sentinels of earlier calls
    // have to be counted too.
    ++sentinels_;
    std::vector<quenzo_test::Request> events;
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      events = hypervisor_.requests(TK_EVT_EVENT);
      size_t seen = 0;
      for (const quenzo_test::Request& e : events) seen += e.texts().at(2) == "SENTINEL" ? 1 : 0;
      // A sentinel may overtake resynced events, so seeing it is not enough; the number of events
      // must be reached as well. After fill() with 36 events and 9 expected, the loop waits for
      // 46. On a time-out it goes on with what has come, and the caller's comparison fails.
      if ((seen == sentinels_ && events.size() >= published_ + expected + 1) || std::chrono::steady_clock::now() > until)
        break;
      std::this_thread::sleep_for(20ms);
    }
    std::vector<std::pair<std::string, int64_t>> out;
    // Starts where the previous call ended, so only events of this resync are looked at.
    for (size_t i = published_; i < events.size(); ++i) {
      if (events[i].texts().at(2) == "SENTINEL") continue;
      const std::string data = events[i].texts().at(0);
      std::smatch m;
      if (std::regex_search(data, m, std::regex("rowId=\"(\\d+)\" period=\"(\\d+)\"")))
        out.emplace_back(m[2], std::stoll(m[1]));
      last_.push_back(events[i]);
    }
    // Moves the starting point for the next call, the sentinel included.
    published_ = events.size();
    // Pairs sort by period, then by row id as a number, so 2 comes before 11. Duplicates stay in,
    // so a row published twice still fails the comparison.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The rows a resync should publish from one file: ids above `after` whose type letter occurs in
  // `types`. For "AB" after 10 that is row 11 alone, because row 12 is a C.
  std::vector<std::pair<std::string, int64_t>> rows(const std::string& period, const std::string& types,
                                                    int64_t after = 0) {
    std::vector<std::pair<std::string, int64_t>> out;
    for (int64_t i = after + 1; i <= kRows; ++i)
      if (types.find(type_of(i)) != std::string::npos) out.emplace_back(period, i);
    return out;
  }

  size_t published_ = 0;
  size_t sentinels_ = 0;
  // Grows with each resync until a test clears it; sentinels are left out.
  std::vector<quenzo_test::Request> last_;
};

TEST_F(ChroniclerResyncTest, RepublishesFromThePeriodOnInFileThenRowOrder) {
  launch();
  start();
  fill();
  // The parts must be given in ascending period, because resync() returns its result sorted and
  // the two lists are compared element by element.
  auto join = [](std::vector<std::vector<std::pair<std::string, int64_t>>> parts) {
    std::vector<std::pair<std::string, int64_t>> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> values;
    std::vector<std::pair<std::string, int64_t>> expected;
  };
  // The values are period, type letters and last row id already known. The row limit holds only
  // for the file of exactly that period: with "20240305" and "10" that file yields row 11, but
  // 20240307 yields all eight of its A and B rows. A period without a file, or a shorter one such
  // as "2024030", sets no limit. Without any type letter nothing is published.
  const std::vector<Case> cases = {
      {"two types after row 10 of the day", {"20240305", "A,B", "10"},
       join({rows("20240305", "AB", 10), rows("20240307", "AB")})},
      {"no file of the day: no row limit", {"20240306", "A,B", "10"}, rows("20240307", "AB")},
      {"no type list", {"20240305"}, {}},
      {"empty type list", {"20240305", "", "10"}, {}},
      {"only separators", {"20240305", ",;.- |", "10"}, {}},
      {"no period", {}, {}},
      {"shorter period: every day it begins, no limit", {"2024030", "C", "5"},
       join({rows("20240304", "C"), rows("20240305", "C"), rows("20240307", "C")})},
      {"mixed separators, negative row id", {"20240305", " A|-C ", "-1"},
       join({rows("20240305", "AC"), rows("20240307", "AC")})},
      {"row id that is no number", {"20240305", "B", "1x"}, join({rows("20240305", "B"), rows("20240307", "B")})},
      {"after the last row", {"20240307", "A;B;C", "12"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resync(c.values, c.expected.size()), c.expected);
  }

  // One republished record byte for byte: the stored columns, the time as
  // stored with milliseconds.
  last_.clear();
  const std::vector<std::pair<std::string, int64_t>> expected = {
      {"20240305", 11}, {"20240307", 2}, {"20240307", 5}, {"20240307", 8}, {"20240307", 11}};
  ASSERT_EQ(resync({"20240305", "B", "10"}, expected.size()), expected);
  // The index is zero-based, so at(10) is the row with id 11.
  const audit_test::StoredRow row = audit_test::read_rows(file("20240305")).at(10);
  ASSERT_TRUE(row.evt_time);
  std::string time = *row.evt_time + ".000";
  // Position 10 follows the ten characters of the date; the published time has a T there.
  time[10] = 'T';
  // Looked up by row id and period, because the order of arrival is not fixed. Rows of the earlier
  // cases would match too if last_ had not been cleared.
  auto first = std::find_if(last_.begin(), last_.end(), [](const quenzo_test::Request& r) {
    return r.texts().at(0).find("rowId=\"11\" period=\"20240305\"") != std::string::npos;
  });
  ASSERT_NE(first, last_.end());
  const std::vector<std::string> v = first->texts();
  EXPECT_EQ(v.at(0), chronicle("B", "11", "20240305", "0", "11", "", time, row.data));
  EXPECT_EQ(v.at(1), "CHRONICLER");
  EXPECT_EQ(v.at(2), "B");
}

// Start failures end the program with its FATAL line and status 0.
TEST_F(ChroniclerProcessTest, StartFailuresEndWithTheirLineAndStatusZero) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    quenzo_test::Environment env;
    // True where the program gets as far as subscribing and still acknowledges its start; the
    // other cases must end without being asked anything.
    bool handshake;
    std::vector<std::string> lines;
  };
  // The first case puts a plain file where a parent folder is needed, so creating the folder fails
  // whatever the user's rights. The last one points the library path at a folder without the
  // plug-in.
  const std::vector<Case> cases = {
      {"folder cannot be created",
       [this] {
         dir_.write("plain", "a file");
         configure(dir_.path() + "/plain/audit", "false");
       },
       {}, false,
       {"<ERROR", "Error creating output folder",
        "[CHRONICLER] Fatal initialization error: unable to read configuration file."}},
      {"folder names an unset variable", [this] { configure("{CHRONICLER_TEST_UNSET}/audit", "false"); }, {}, false,
       {"Error building output folder", "[CHRONICLER] Fatal initialization error: unable to read configuration file."}},
      {"no configuration file named", nullptr, {{"LOADERCFG", std::nullopt}}, false,
       {"Error getting configuration file name from environment variable",
        "[CHRONICLER] Fatal initialization error: unable to read configuration file."}},
      {"no bus address", nullptr, {{"WARDENIP", std::nullopt}}, false, {"[CHRONICLER] MB initialization error (2011)"}},
      {"stowage plug-in not findable", nullptr, {{"LD_LIBRARY_PATH", dir_.path()}}, true,
       {"[CHRONICLER] APR-DBD unable to load driver [stowage] ("}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Output is appended, so the lines of the previous case would otherwise satisfy this one.
    std::filesystem::remove(output_path());
    // Undoes the configuration of the previous case before this one makes its own change.
    configure("{WARDENDATADIR}/audit_data", "false");
    // Calling an empty std::function would throw.
    if (c.setup) c.setup();
    launch(c.env);
    if (c.handshake) start_without_loop();
    // Waiting for the end first means the output is complete, so the short limits below are
    // enough.
    EXPECT_EQ(child_->exit_code(20s), 0) << output();
    for (const std::string& line : c.lines) EXPECT_TRUE(output_has(line, 1s)) << line << "\n" << output();
    EXPECT_TRUE(output_has("[CHRONICLER] Finalizing ...", 1s));
    EXPECT_TRUE(output_has("[CHRONICLER] finalized successfully.", 1s));
    // The message loop must not have been reached in any of these cases.
    EXPECT_EQ(output().find("Waiting for incoming events"), std::string::npos);
    EXPECT_EQ(output().find("driver [sqlite3]"), std::string::npos);
  }
}

}  // namespace
