// The back-office component `Bursar` as a process against the fake
// hypervisor of the test support and the test persistence service, which
// runs its statements on the sample deployment's databases (punch and users
// seeded as the sample store ships them): punches, their rows, SQL and
// USER_PUNCH events; reports byte for byte; password checks against digests
// made by the deployment's users_digest.sh (openssl); the user information
// documents; the services text, foreign tokens and the exit statuses.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "component_process.h"
#include "support/params.h"
#include "switchyard/tokens.h"

namespace {

using namespace std::chrono_literals;
using quenzo_test::Answer;
using quenzo_test::Group;
using Table = std::vector<std::vector<std::string>>;

// One value serves both sides: it goes to the digest script and, through bursar_groups, into the
// component's PasswordKeyAddend. If the two differed, a correct password would be refused.
constexpr const char* kAddend = "1357924680";
// The services text for user control enabled. The test that disables it passes a shorter text
// without the UserControl entry.
constexpr const char* kServices = "Bursar:BackOffice|TimePunch:TimePunch|UserControl:UserControl";

std::string nuls(std::initializer_list<std::string> texts) { return quenzo_test::params(texts, false); }

// The digest the deployment's script makes (openssl, apart from Bursar).
std::string script_digest(const std::string& user, const std::string& password) {
  // The values stand in single quotes so that the shell passes spaces and dollar signs through
  // unchanged. A user or password given here must therefore hold no single quote itself.
  const std::string command = "sh '" + std::string(DEPLOYMENT_DIR) + "/users_digest.sh' '" + user + "' " + kAddend +
                              " '" + password + "'";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    // fgets takes at most 127 characters at a time; a longer line arrives in pieces, which the
    // loop joins.
    char buffer[128];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  // The trailing newline is gone by now, so the digest can be placed directly inside an SQL
  // literal. When the pipe could not be opened the result is the empty string.
  return out;
}

// Every row of a query on a database file of the deployment, NULL as "<null>".
Table query(const std::string& file, const std::string& sql) {
  // A statement that cannot be prepared is reported as a test failure and yields an empty table,
  // and so does a file that cannot be opened, but without a report. Callers that index [0][0] thus
  // rely on a query that returns a row.
  Table out;
  // The handle is closed outside the success branch because SQLite usually hands one out even when
  // opening fails, and it still has to be released.
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
    // Stays null when the prepare fails; finalizing a null statement does nothing, so both
    // branches share the finalize below.
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          // SQLite returns a null pointer for an SQL NULL, and the text it points to lasts only
          // until the next step or finalize. It is copied into the row at once for that reason.
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
          row.emplace_back(text ? text : "<null>");
        }
        out.push_back(std::move(row));
      }
    } else {
      ADD_FAILURE() << sqlite3_errmsg(db) << ": " << sql;
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

// Changes a deployment database directly, past the component and the persistence service, so these
// statements do not show up among the recorded requests.
void execute(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  // A fatal assertion leaves this helper alone, not the calling test, which goes on after the
  // failure has been recorded.
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
  // The message is allocated by SQLite and must be released with its own function; a null pointer
  // is accepted when there was no error.
  sqlite3_free(error);
  sqlite3_close(db);
}

// The statements of recorded Request documents, unescaped.
std::vector<std::string> statements(const std::vector<quenzo_test::Request>& requests) {
  std::vector<std::string> out;
  // Stopping at the next "<" is enough because a "<" inside a statement is escaped as "&lt;" in
  // the payload.
  const std::regex stmt("<STMT>([^<]*)</STMT>");
  for (const quenzo_test::Request& r : requests) {
    for (std::sregex_iterator it(r.payload.begin(), r.payload.end(), stmt), end; it != end; ++it) {
      std::string text = (*it)[1];
      // The ampersand entity has to come last. Were it first, "&amp;lt;" would turn into "&lt;"
      // and then into "<", although the statement contained the literal text "&lt;".
      for (const auto& [entity, c] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"},
                                      {"&amp;", "&"}}) {
        // The search resumes one character behind the replacement, so a character just put in is
        // not read again: "&amp;amp;" becomes "&amp;" and stays so.
        for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
          text.replace(at, std::string(entity).size(), c);
      }
      out.push_back(text);
    }
  }
  return out;
}

// With addend false the key is left out of the group altogether, rather than being present with an
// empty value. The disable text is passed on as written, so a test can try other spellings.
std::vector<Group> bursar_groups(const std::string& disable = "false", bool addend = true) {
  std::vector<quenzo_test::Key> keys = {{"DisableUserControl", {disable}}};
  if (addend) keys.push_back({"PasswordKeyAddend", {kAddend}});
  return {{"Bursar", keys, {}}};
}

// Tests normally call start, then ask for answers and compare them with what hypervisor_ and
// persistence_ recorded, and end with stop, whose result is the exit status. Those two recorders
// are the only view of what the component sent, which is why many checks take a count first and
// compare afterwards.
class BursarProcess : public deployment_test::ComponentProcessTest {
 protected:
  // Starts the program without any handshake, for a run that is expected to end before it could
  // answer. The names in unset are removed from its environment.
  void launch(const std::vector<Group>& groups, const quenzo_test::Environment& changes = {},
              const std::vector<std::string>& unset = {}) {
    launch_component(BURSAR_PROGRAM, "Bursar", groups, changes, unset);
  }

  // The start handshake as the hypervisor drives it.
  void start(const std::vector<Group>& groups = bursar_groups(), const std::string& expected = kServices,
             const quenzo_test::Environment& changes = {}) {
    launch(groups, changes);
    // The order is fixed: services, dependencies, then the start token. A failed assertion here
    // returns from start only, so the test body continues.
    const Answer answer = services();
    ASSERT_EQ(answer.token, TK_SYS_ACK) << output();
    // Comparing through c_str() stops at the first NUL, so a terminator at the end of the data
    // makes no difference.
    EXPECT_EQ(answer.data.c_str(), expected);
    const Answer depends = ask(TK_CMP_GETDEPENDS);
    EXPECT_EQ(depends.token, TK_SYS_ACK);
    EXPECT_EQ(depends.data.c_str(), std::string("Persistence"));
    // The explicit length keeps the NUL in the data: 13 characters and the terminator make 14.
    // Built from the plain literal, the string would end before it.
    ASSERT_EQ(ask(TK_CMP_START, std::string("FRESH_STARTUP\0", 14)).token, TK_SYS_ACK);
  }

  std::string punch_db() const { return dir_ + "/data/punch.db"; }
  std::string users_db() const { return dir_ + "/data/users.db"; }

  // A stored time as Bursar reads it back: local time, whole seconds.
  std::string local(const std::string& stored) const {
    // SQLite does the conversion so that the expected text follows the same time zone rules as the
    // component's own strftime selects. No table is read; the database merely evaluates the
    // expression. The stored text is pasted into a literal and must hold no quote.
    return query(punch_db(), "SELECT strftime('%Y-%m-%dT%H:%M:%S','" + stored + "','localtime')")[0][0];
  }

  std::vector<std::string> events() const {
    std::vector<std::string> out;
    // Payloads keep the order in which the hypervisor recorded them, so the newest event is at the
    // back.
    for (const quenzo_test::Request& r : hypervisor_.requests(TK_EVT_EVENT)) out.push_back(r.payload);
    return out;
  }

  // Wraps the XML in the full event payload, so that subject, type, value and timeout are compared
  // along with the document.
  static std::string punch_event(const std::string& data) {
    quenzo_test::EventFields fields;
    fields.data = data;
    fields.subject = "USER_PUNCH";
    fields.type = "USER_PUNCH";
    fields.value = 1;
    fields.timeout_s = -1;  // none
    return quenzo_test::event_payload(fields, false);
  }
};

TEST_F(BursarProcess, APunchIsStoredOnceAsAskedAndPublished) {
  start();
  struct Case {
    const char* label;
    std::string request;
    std::string answer;  // "0" acknowledged, else the NAK's status
    // The stored row: UserId, Period, ManagerId, ReasonCode, Type,
    // BreakPenalty, DepartmentCode, TipAmt; empty when nothing is stored.
    std::vector<std::string> row;
    // Empty for a user without a Users row: the left join still returns the punch, and the event
    // then carries an empty operatorName.
    std::string name;  // the event's operatorName
    // Begins with a blank because it is inserted straight after the dateTime attribute. It is
    // empty when the manager is 0, and then reasonCode is missing too.
    std::string manager;  // the event's manager attributes
    // Holds the XML-escaped form, whereas row holds the same code as stored.
    std::string dept;     // the event's deptCode
    int fail = 0;         // the persistence service refuses the insert with this rc
  };
  // A request gives period, user, type, manager, reason, break penalty, department and tip, an
  // order different from that of row. Missing or empty values take the defaults 0, 0, -1, "-1" and
  // "0" from the manager on. Numbers are read leniently: " 20261217x" is stored as 20261217 and
  // "+4" as 4.
  const std::vector<Case> cases = {
      {"three values: the defaults", nuls({"20261217", "1", "1"}), "0",
       {"1", "20261217", "0", "0", "1", "-1", "-1", "0"}, "Ann Manager", "", "-1"},
      {"a manager", nuls({"20261217", "4", "2", "5", "3", "10", "K1", "2.50"}), "0",
       {"4", "20261217", "5", "3", "2", "10", "K1", "2.50"}, "Dee Cashier", " managerId=\"5\" reasonCode=\"3\"", "K1"},
      {"a department code with a quote", nuls({" 20261217x", "+4", "1", "", "", "", "Bar's <1>", "1"}), "0",
       {"4", "20261217", "0", "0", "1", "-1", "Bar's <1>", "1"}, "Dee Cashier", "", "Bar&apos;s &lt;1&gt;"},
      {"two values", nuls({"20261217", "1"}), "7", {}, "", "", ""},
      {"a user without a Users row", nuls({"20261217", "77", "1"}), "0",
       {"77", "20261217", "0", "0", "1", "-1", "-1", "0"}, "", "", "-1"},
      {"a database refusal", nuls({"20261217", "1", "1"}), "3005", {}, "", "", "", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Rows, events and statements pile up over the cases in one process, so the checks compare
    // against counts taken just before the request.
    const size_t rows_before = query(punch_db(), "SELECT Id FROM TimePunch").size();
    const size_t events_before = hypervisor_.count(TK_EVT_EVENT);
    const size_t sql_before = persistence_->count(TK_PERSIST_QUERYEXEC);
    // The answer does not repeat this code: 5 here, 1 in the report test and a missing reply all
    // come back as status 3005.
    if (c.fail) persistence_->fail_next(TK_PERSIST_QUERYEXEC, c.fail, "database is locked");
    const Answer a = ask(TK_TIMEPUNCH_OPER, c.request);
    EXPECT_EQ(a.token, c.answer == "0" ? TK_SYS_ACK : TK_SYS_NAK);
    EXPECT_EQ(a.format, FM_PARAM);
    EXPECT_EQ(a.data, c.answer);
    // Ordering by Id puts the new punch last, and Datetime stands last in the row so that it can
    // be split off.
    const Table rows = query(punch_db(),
                             "SELECT UserId, Period, ManagerId, ReasonCode, Type, BreakPenalty, DepartmentCode, TipAmt, "
                             "Datetime FROM TimePunch ORDER BY Id");
    if (c.row.empty()) {
      EXPECT_EQ(rows.size(), rows_before);
      // The refusal's insert was sent; nothing was sent for two values.
      EXPECT_EQ(persistence_->count(TK_PERSIST_QUERYEXEC), sql_before + (c.fail ? 1 : 0));
      EXPECT_EQ(hypervisor_.count(TK_EVT_EVENT), events_before);
      continue;
    }
    ASSERT_EQ(rows.size(), rows_before + 1);
    std::vector<std::string> stored = rows.back();
    // The insert names no Datetime, so its value cannot be known beforehand. It is taken out here,
    // copied before the pop, and used later for the event's dateTime.
    const std::string when = stored.back();
    stored.pop_back();
    EXPECT_EQ(stored, c.row);
    // The SQL as sent: the insert with the literals escaped, then the name
    // and time select exactly as it stands.
    const std::vector<std::string> sent = statements(persistence_->requests(TK_PERSIST_QUERYEXEC));
    // Indexing by sql_before works because a recorded request carries one statement. A stored
    // punch adds two: the insert at sql_before and the select behind it.
    ASSERT_EQ(sent.size(), sql_before + 2);
    std::string dept = c.row[6];
    // Doubles each quote as SQL requires, so "Bar's <1>" becomes "Bar''s <1>". The step of 2
    // passes both quotes; a step of 1 would find the same one again and never end.
    for (size_t at = dept.find('\''); at != std::string::npos; at = dept.find('\'', at + 2)) dept.insert(at, "'");
    EXPECT_EQ(sent[sql_before],
              "INSERT INTO punch.TimePunch(UserId,Period,ManagerId,ReasonCode,Type,BreakPenalty,DepartmentCode,TipAmt) "
              "VALUES(" + c.row[0] + "," + c.row[1] + "," + c.row[2] + "," + c.row[3] + "," + c.row[4] + "," +
                  c.row[5] + ",'" + dept + "','" + c.row[7] + "')");
    // The insert returns no time, so the select fetches the user's latest punch time together with
    // the name, both of which the event needs.
    EXPECT_EQ(sent[sql_before + 1],
              "SELECT Users.LongName,strftime('%Y-%m-%dT%H:%M:%S',MAX(TimePunch.Datetime),'localtime') AS DateTime "
              "FROM punch.TimePunch TimePunch LEFT JOIN users.Users Users   ON TimePunch.UserId=Users.UserId WHERE "
              "TimePunch.UserId=\"" + c.row[0] + "\"");
    // The event went out before the answer, byte for byte. It is sent one
    // way: its acknowledgement says it is queued at the hypervisor, whose
    // getter may take it after the answer has arrived.
    EXPECT_TRUE(hypervisor_.wait_for(TK_EVT_EVENT, events_before + 1));
    const std::vector<std::string> sent_events = events();
    // After the wait for at least one more event, this makes sure there is exactly one.
    ASSERT_EQ(sent_events.size(), events_before + 1);
    EXPECT_EQ(sent_events.back(),
              punch_event("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Event subject=\"USER_PUNCH\" type=\"USER_PUNCH\">"
                          "<TimePunch operatorId=\"" + c.row[0] + "\" operatorName=\"" + c.name +
                          "\" businessPeriod=\"" + c.row[1] + "\" type=\"" + c.row[4] + "\" breakPenalty=\"" +
                          c.row[5] + "\" dateTime=\"" + local(when) + "\"" + c.manager + " deptCode=\"" + c.dept +
                          "\" tipAmt=\"" + c.row[7] + "\"/></Event>"));
  }
  EXPECT_EQ(stop(), 0);
}

// A persistence service that takes a request and never answers it (as one
// that is killed or restarting can): the punch is still answered, with the
// failure, once Bursar's wait for the service has passed, and the next
// punch is served as usual.
TEST_F(BursarProcess, APunchIsAnsweredWhenThePersistenceServiceNeverAnswers) {
  start();
  // Held by a shared pointer because the callback is const and may be copied; the copies must see
  // the same flag.
  auto used = std::make_shared<bool>(false);
  persistence_->script([used](const quenzo_test::Request& r) -> std::optional<quenzo_test::Reply> {
    // Returning nullopt leaves a request to the service's normal handling. Only the first
    // statement request is swallowed, so the second punch goes through.
    if (r.token != TK_PERSIST_QUERYEXEC || *used) return std::nullopt;
    *used = true;
    return quenzo_test::Reply::no_answer();
  });
  // The answer comes only after Bursar's own wait of 20000 ms, so this call passes a large last
  // argument where the others rely on the default.
  const Answer lost = ask(TK_TIMEPUNCH_OPER, nuls({"20261217", "1", "1"}), FM_PARAM, 120'000'000);
  ASSERT_TRUE(lost.arrived) << output();
  EXPECT_EQ(lost.token, TK_SYS_NAK);
  EXPECT_EQ(lost.data, "3005");
  EXPECT_TRUE(logged("The Persistence service did not answer within 20000 ms")) << output();
  const Answer next = ask(TK_TIMEPUNCH_OPER, nuls({"20261217", "1", "1"}));
  EXPECT_EQ(next.token, TK_SYS_ACK) << output();
  EXPECT_EQ(next.data, "0");
  // One row for two requests: the unanswered insert was not run, nor sent again later.
  EXPECT_EQ(query(punch_db(), "SELECT Id FROM TimePunch").size(), 1u);
  EXPECT_EQ(stop(), 0);
}

TEST_F(BursarProcess, AReportListsThePunchesOfThePeriodsInUserAndTimeOrder) {
  // The rows are chosen so that Id order and report order differ: user 1's punch 3 is earlier than
  // punch 2 despite its higher Id and later period. Punch 5 lies outside the requested periods,
  // and user 77 has no Users row.
  execute(punch_db(),
          "INSERT INTO TimePunch (Id, Period, UserId, ManagerId, ReasonCode, Type, BreakPenalty, DepartmentCode, TipAmt, "
          "Datetime) VALUES "
          "(1, 20261216, 4, 0, 0, 1, -1, '-1', '0', '2026-12-16 08:00:00.000'),"
          "(2, 20261216, 1, 5, 2, 2, 15, 'K', '5&5', '2026-12-16 09:00:00.000'),"
          "(3, 20261217, 1, 0, 0, 1, -1, '-1', '0', '2026-12-16 07:00:00.500'),"
          "(4, 20261217, 77, 0, 0, 1, -1, '-1', '\"x\"', '2026-12-17 06:00:00.000'),"
          "(5, 20261220, 1, 0, 0, 1, -1, '-1', '0', '2026-12-20 06:00:00.000')");
  start();
  // The stored time of punch 3 ends in .500, but the report shows whole seconds, so t3 is built
  // without the fraction.
  const std::string t1 = local("2026-12-16 08:00:00"), t2 = local("2026-12-16 09:00:00"),
                    t3 = local("2026-12-16 07:00:00"), t4 = local("2026-12-17 06:00:00");
  const std::string e3 = "\t<entry Id=\"3\" Period=\"20261217\" UserId=\"1\" LongName=\"Ann Manager\" ManagerId=\"0\" "
                         "ReasonCode=\"0\" Type=\"1\" BreakPenalty=\"-1\" TipAmt=\"0\" Datetime=\"" + t3 + "\"/>\n";
  const std::string e2 = "\t<entry Id=\"2\" Period=\"20261216\" UserId=\"1\" LongName=\"Ann Manager\" ManagerId=\"5\" "
                         "ReasonCode=\"2\" Type=\"2\" BreakPenalty=\"15\" TipAmt=\"5&amp;5\" Datetime=\"" + t2 + "\"/>\n";
  const std::string e1 = "\t<entry Id=\"1\" Period=\"20261216\" UserId=\"4\" LongName=\"Dee Cashier\" ManagerId=\"0\" "
                         "ReasonCode=\"0\" Type=\"1\" BreakPenalty=\"-1\" TipAmt=\"0\" Datetime=\"" + t1 + "\"/>\n";
  // A user without a Users row is listed as "Undefined" here, while the punch event leaves the
  // name empty. The quotes in the tip must arrive escaped, since they stand inside an attribute.
  const std::string e4 = "\t<entry Id=\"4\" Period=\"20261217\" UserId=\"77\" LongName=\"Undefined\" ManagerId=\"0\" "
                         "ReasonCode=\"0\" Type=\"1\" BreakPenalty=\"-1\" TipAmt=\"&quot;x&quot;\" Datetime=\"" + t4 +
                         "\"/>\n";
  // The operatorId is "0" both when the request names operator 0 and when it names none.
  auto head = [](const std::string& first, const std::string& last, const std::string& user) {
    return "<?xml version=\"1.0\"?>\n<TimePunchReport periodBegin=\"" + first + "\" periodEnd=\"" + last +
           "\" operatorId=\"" + user + "\">\n";
  };
  const std::string tail = "</TimePunchReport>\n";
  struct Case {
    const char* label;
    std::string request;
    std::string document;
    std::string where;  // the select's operator and user
  };
  // The expected order e3, e2, e1, e4 is user 1 at 07:00 and 09:00, then user 4, then user 77. A
  // range without punches still gives an opening and a closing tag with nothing between them.
  const std::vector<Case> cases = {
      {"every user", nuls({"20261216", "20261217"}), head("20261216", "20261217", "0") + e3 + e2 + e1 + e4 + tail,
       "!=\"0\""},
      {"operator 0", nuls({"20261216", "20261217", "0"}), head("20261216", "20261217", "0") + e3 + e2 + e1 + e4 + tail,
       "!=\"0\""},
      {"one operator", nuls({"20261216", "20261217", "4"}), head("20261216", "20261217", "4") + e1 + tail, "=\"4\""},
      {"no punch", nuls({"20250101", "20250131"}), head("20250101", "20250131", "0") + tail, "!=\"0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t before = persistence_->count(TK_PERSIST_QUERYEXEC);
    const Answer a = ask(TK_TIMEPUNCH_REPORT, c.request);
    EXPECT_EQ(a.token, TK_SYS_ACK);
    EXPECT_EQ(a.format, FM_XML);
    EXPECT_EQ(a.data, c.document);
    const std::vector<std::string> sent = statements(persistence_->requests(TK_PERSIST_QUERYEXEC));
    ASSERT_EQ(sent.size(), before + 1);
    // The period texts come from the request itself, because the select is expected to contain
    // them exactly as sent.
    const std::vector<std::string> texts = quenzo_test::split_params(c.request);
    EXPECT_EQ(sent.back(),
              "SELECT TimePunch.Id AS Id,TimePunch.Period AS Period,TimePunch.UserId AS UserId,COALESCE(Users.LongName, "
              "'Undefined') AS LongName,TimePunch.ManagerId AS ManagerId,TimePunch.ReasonCode AS ReasonCode,"
              "TimePunch.Type AS Type,TimePunch.BreakPenalty AS BreakPenalty,TimePunch.TipAmt AS TipAmt,"
              "strftime('%Y-%m-%dT%H:%M:%S',TimePunch.Datetime,'localtime') AS Datetime FROM punch.TimePunch TimePunch "
              "LEFT JOIN users.Users Users ON Users.UserId=TimePunch.UserId WHERE TimePunch.Period BETWEEN \"" +
                  texts[0] + "\" AND \"" + texts[1] + "\" AND TimePunch.UserId" + c.where +
                  " ORDER by TimePunch.UserId, TimePunch.Datetime;");
  }
  // A single value lacks the end of the range and gets status 7, the same as a punch with too few
  // values.
  const Answer one = ask(TK_TIMEPUNCH_REPORT, "20261216");
  EXPECT_EQ(one.token, TK_SYS_NAK);
  EXPECT_EQ(one.data, "7");
  persistence_->fail_next(TK_PERSIST_QUERYEXEC, 1, "no such table");
  const Answer refused = ask(TK_TIMEPUNCH_REPORT, nuls({"20261216", "20261217"}));
  EXPECT_EQ(refused.token, TK_SYS_NAK);
  EXPECT_EQ(refused.data, "3005");
  // The requester sees just the status; the database's own message is found in the log.
  EXPECT_TRUE(logged("no such table")) << output();
  EXPECT_EQ(stop(), 0);
}

// Rows of the test's own beside the sample seed: a digest in capitals, a
// row without a password, a validity set by the test, users admitted
// tomorrow, terminated today and admitted today.
void add_users(const std::string& file) {
  // The digest is made from the user id, not the user name, so the first argument must match the
  // UserId of the row it is stored in.
  std::string upper = script_digest("20", "Upper-Secret");
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // The dates come from SQLite's date('now'), the same function the component's select uses, so
  // "today" means the same day on both sides.
  execute(file,
          "INSERT INTO Users (UserId, UserName, LongName, Password, PasswordValidity, Level, Status, AdmissionDate, "
          "TerminationDate, BadgeNumber) VALUES "
          "(20, 'upper', 'Upper Case', '" + upper + "', '2099-01-01 00:00:00', 2, 0, NULL, NULL, NULL),"
          "(22, 'nopass', 'No Password', NULL, NULL, 1, 0, NULL, NULL, NULL),"
          "(23, 'now', 'Valid Now', '" + script_digest("23", "Now-Secret") + "', NULL, 1, 0, NULL, NULL, NULL),"
          "(30, 'later', 'Starts Tomorrow', NULL, NULL, 1, 0, date('now', '+1 day'), NULL, 3000),"
          "(31, 'leaving', 'Leaves Today', NULL, NULL, 1, 0, '2020-01-01', date('now'), 3001),"
          "(32, 'new', 'Starts Today', NULL, NULL, 1, 0, date('now'), NULL, 3002)");
}

std::string answer_params(std::initializer_list<std::string> texts) { return quenzo_test::params(texts, true); }

TEST_F(BursarProcess, APasswordIsCheckedAgainstTheDigestOfItsUser) {
  add_users(users_db());
  start();
  struct Case {
    const char* label;
    std::string request;
    std::string answer;  // the acknowledgement's data, or the NAK's status
    bool acknowledged;
    // False where the request is refused by its values alone; the test then checks that the
    // persistence service received no request of any kind.
    bool sql;  // a database request is made
  };
  // An unusable user id and a wrong password share status 15, while an unknown user, an inactive
  // one, an expired password and a missing digest have their own. In the last case 1000000000 +
  // 1357924680 = 2357924680, which is beyond 2147483647, the largest signed 32-bit value.
  const std::vector<Case> cases = {
      {"right password, validity ahead", nuls({"1", "1234"}), answer_params({"3", "ann", "Ann Manager"}), true, true},
      {"a digest stored in capitals", nuls({"20", "Upper-Secret"}), answer_params({"2", "upper", "Upper Case"}), true,
       true},
      {"user id 0", nuls({"0", "1234"}), "15", false, false},
      {"a user id that is no number", nuls({"abc", "1234"}), "15", false, false},
      {"one value", "1", "7", false, false},
      {"an inactive user", nuls({"2", "2222"}), "11", false, true},
      {"an expired password", nuls({"3", "3333"}), "16", false, true},
      {"no validity", nuls({"4", "4444"}), answer_params({"1", "dee", "Dee Cashier"}), true, true},
      {"a wrong password", nuls({"1", "Wrong-Pass"}), "15", false, true},
      {"an unknown user", nuls({"99", "1234"}), "2", false, true},
      {"a row without a password", nuls({"22", "x"}), "10", false, true},
      {"the key's sum wraps", nuls({"1000000000", "9999"}), answer_params({"2", "wrap", "Wrap Around"}), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t before = persistence_->count();
    const Answer a = ask(TK_USERCTRL_AUTHENTICATE, c.request);
    EXPECT_EQ(a.token, c.acknowledged ? TK_SYS_ACK : TK_SYS_NAK);
    EXPECT_EQ(a.format, FM_PARAM);
    EXPECT_EQ(a.data, c.answer);
    if (!c.sql) {
      EXPECT_EQ(persistence_->count(), before);
    } else {
      const std::vector<std::string> sent = statements(persistence_->requests(TK_PERSIST_QUERYEXEC));
      ASSERT_FALSE(sent.empty());
      // The select must carry the id as it stood in the request, here the first of the two values.
      const std::string id = quenzo_test::split_params(c.request)[0];
      EXPECT_EQ(sent.back(),
                "SELECT Status,Level,UserName,LongName,Password,strftime('%Y-%m-%dT%H:%M:%S',PasswordValidity,"
                "'localtime') AS PasswordValidity FROM users.Users WHERE UserId =\"" + id + "\";");
    }
  }

  // A validity of the current second is still valid: asked within the
  // second it names (a few tries, should the second turn meanwhile). The
  // second is read as precisely as the component reads it: time() follows
  // the system clock a tick late, so a second it still names may already
  // have ended for the component.
  const auto this_second = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  bool tried = false;
  for (int attempt = 0; attempt < 5 && !tried; ++attempt) {
    const auto now = this_second();
    // Written in UTC, as SQLite's 'unixepoch' yields it; the component's select converts to local
    // time when reading.
    execute(users_db(), "UPDATE Users SET PasswordValidity = datetime(" + std::to_string(now) +
                            ", 'unixepoch') WHERE UserId = 23");
    const Answer a = ask(TK_USERCTRL_AUTHENTICATE, nuls({"23", "Now-Secret"}));
    // If the second has turned, the password may rightly have expired by the time it was checked,
    // so the answer is not judged and another attempt follows.
    if (this_second() != now) continue;
    tried = true;
    EXPECT_EQ(a.token, TK_SYS_ACK);
    EXPECT_EQ(a.data, answer_params({"1", "now", "Valid Now"}));
  }
  // Without this check, five unlucky attempts would pass the test with nothing verified.
  EXPECT_TRUE(tried) << "no attempt fitted in one second";

  // The log is taken after all requests, so it covers accepted and refused passwords alike.
  const std::string log = output();
  for (const char* secret : {"Upper-Secret", "Wrong-Pass", "Now-Secret"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  EXPECT_NE(log.find("invalid user or password"), std::string::npos) << log;
  EXPECT_EQ(stop(), 0);
}

TEST_F(BursarProcess, WithoutTheAddendAPasswordIsNeverCheckedAndTheRestWorks) {
  start(bursar_groups("false", false));
  // The missing key is named in the log, yet the handshake in start has succeeded.
  EXPECT_TRUE(logged("Bursar.PasswordKeyAddend")) << output();
  const Answer a = ask(TK_USERCTRL_AUTHENTICATE, nuls({"1", "1234"}));
  EXPECT_EQ(a.token, TK_SYS_NAK);
  EXPECT_EQ(a.data, "6002");
  // The refusal comes before the user's row is read, so no statement may have been sent at this
  // point. The check has to stand before the punch below, which does send some.
  EXPECT_EQ(persistence_->count(TK_PERSIST_QUERYEXEC), 0);
  EXPECT_EQ(ask(TK_TIMEPUNCH_OPER, nuls({"20261217", "1", "1"})).data, "0");
  EXPECT_EQ(ask(TK_USERCTRL_GETINFO, "1").token, TK_SYS_ACK);
  EXPECT_EQ(stop(), 0);
}

TEST_F(BursarProcess, InformationListsTheUsersEmployedTodayWithoutDigestOrBadge) {
  add_users(users_db());
  start();
  auto ids = [](const std::string& document) {
    std::vector<std::string> out;
    const std::regex id("<user UserId=\"([0-9]+)\"");
    // The ids are collected in document order, so the comparison with listed also covers the order
    // of the users.
    for (std::sregex_iterator it(document.begin(), document.end(), id), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
  };
  const std::string empty = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<UserInfo/>\n";
  // A bare date counts as midnight UTC, so its local form depends on the zone: five hours behind
  // UTC it is 2021-02-28T19:00:00. Hence it is computed rather than written out.
  const std::string admitted = query(users_db(), "SELECT strftime('%Y-%m-%dT%H:%M:%S','2021-03-01','localtime')")[0][0];
  // PasswordValidity and TerminationDate are selected but have no attribute here, so the expected
  // document shows how columns without a value are left out.
  const std::string dee = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<UserInfo>\n\t<user UserId=\"4\" "
                          "UserName=\"dee\" LongName=\"Dee Cashier\" Level=\"1\" Status=\"0\" AdmissionDate=\"" +
                          admitted + "\"/>\n</UserInfo>\n";
  // Of the added users, 20, 22 and 23 are missing because their AdmissionDate is NULL and BETWEEN
  // is then not true; 30 starts tomorrow. 31 and 32 are listed because both ends of the range
  // count.
  const std::vector<std::string> everyone = {"1", "2", "3", "4", "31", "32", "1000000000"};
  struct Case {
    const char* label;
    int32_t token;
    std::string data;
    std::vector<std::string> listed;
    std::string document;  // checked byte for byte when not empty
    std::string where;     // the select's condition
  };
  // Empty data means different things for the two tokens: as a user id it selects everyone, as a
  // badge it becomes "0" and finds nobody.
  const std::vector<Case> cases = {
      {"every user", TK_USERCTRL_GETINFO, "", everyone, "", "UserId !=\"0\";"},
      {"user 0 means every user", TK_USERCTRL_GETINFO, "0", everyone, "", "UserId !=\"0\";"},
      {"one user", TK_USERCTRL_GETINFO, "4", {"4"}, dee, "UserId =\"4\";"},
      {"a terminated user", TK_USERCTRL_GETINFO, "5", {}, empty, "UserId =\"5\";"},
      {"by badge", TK_USERCTRL_GETINFO_BADGE, "1004", {"4"}, dee, "BadgeNumber=\"1004\";"},
      {"an unknown badge", TK_USERCTRL_GETINFO_BADGE, "999", {}, empty, "BadgeNumber=\"999\";"},
      {"no badge", TK_USERCTRL_GETINFO_BADGE, "", {}, empty, "BadgeNumber=\"0\";"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Answer a = ask(c.token, c.data, FM_STRING);
    EXPECT_EQ(a.token, TK_SYS_ACK);
    EXPECT_EQ(a.format, FM_XML);
    EXPECT_EQ(ids(a.data), c.listed) << a.data;
    if (!c.document.empty()) {
      EXPECT_EQ(a.data, c.document);
    }
    // "Password=" is searched with its equals sign so that a PasswordValidity attribute does not
    // count as a hit.
    for (const char* hidden : {"Password=", "Badge", "6730ea60", "e6973833"})
      EXPECT_EQ(a.data.find(hidden), std::string::npos) << hidden;
    const std::vector<std::string> sent = statements(persistence_->requests(TK_PERSIST_QUERYEXEC));
    ASSERT_FALSE(sent.empty());
    // For a user without a TerminationDate the coalesce puts today's date as the upper end, so the
    // row passes as long as the admission date is not in the future.
    EXPECT_EQ(sent.back(),
              "SELECT UserId,UserName,LongName,strftime('%Y-%m-%dT%H:%M:%S',PasswordValidity,'localtime') AS "
              "PasswordValidity,Level,Status,strftime('%Y-%m-%dT%H:%M:%S',AdmissionDate,'localtime') AS AdmissionDate,"
              "strftime('%Y-%m-%dT%H:%M:%S',TerminationDate,'localtime') AS TerminationDate FROM users.Users WHERE "
              "date('now') BETWEEN AdmissionDate and coalesce(TerminationDate, date('now')) AND " + c.where);
  }
  EXPECT_EQ(stop(), 0);
}

// With user control disabled the service is not registered, yet its tokens
// are answered; tokens Bursar does not serve are refused without data.
TEST_F(BursarProcess, DisabledUserControlLeavesTheServiceOutButAnswersItsTokens) {
  // The value is given in capitals, in contrast to the lowercase default of bursar_groups, and
  // must still disable the service.
  start(bursar_groups("TRUE"), "Bursar:BackOffice|TimePunch:TimePunch");
  const Answer a = ask(TK_USERCTRL_AUTHENTICATE, nuls({"1", "1234"}));
  EXPECT_EQ(a.token, TK_SYS_ACK);
  EXPECT_EQ(a.data, answer_params({"3", "ann", "Ann Manager"}));
  // Unlike refusals of served tokens, whose data holds a status, these come back with empty data.
  for (const int32_t token : {TK_TIMEPUNCH_GETJOBCODES, TK_OUTLETBOARD_GET}) {
    const Answer refused = ask(token, "1");
    EXPECT_EQ(refused.token, TK_SYS_NAK);
    EXPECT_EQ(refused.data, "");
  }
  EXPECT_EQ(stop(), 0);
}

// The exit statuses: the stop, the hypervisor's end, a start without its
// configuration (100004, of which the system keeps the low byte).
TEST_F(BursarProcess, ExitStatusesTellHowTheComponentEnded) {
  start();
  EXPECT_EQ(stop(), 0);

  quenzo_test::ChildOptions options;
  // A sleeping process takes the hypervisor's place so that it can be killed while the fake
  // hypervisor of the test keeps answering.
  quenzo_test::Child hypervisor_stand_in({"sleep", "600"}, options);
  ASSERT_GT(hypervisor_stand_in.pid(), 0);
  // Starts a second component within the same test, after the first has been stopped. Its
  // handshake must succeed before the process behind WARDENPID is killed.
  start(bursar_groups(), kServices, {{"WARDENPID", std::to_string(hypervisor_stand_in.pid())}});
  hypervisor_stand_in.kill_now();
  // Losing the hypervisor gives status 1, which sets it apart from the 0 of an orderly stop. The
  // component is given up to 30 seconds to notice.
  EXPECT_EQ(child_->exit_code(30s), 1) << output();

  // Uses launch rather than start, since a component without its configuration ends before it
  // could answer the handshake.
  launch(bursar_groups(), {}, {"LOADERCFG"});
  // 100004 is 390 * 256 + 164, so the status seen by the parent is 164.
  EXPECT_EQ(child_->exit_code(20s), 100004 & 0xFF);
  EXPECT_TRUE(logged("Error getting configuration file name from environment variable")) << output();
  EXPECT_TRUE(logged("error reading configuration")) << output();
  EXPECT_EQ(persistence_->count(TK_PERSIST_GETINSTNBR), 0);
}

}  // namespace
