// The POS controller's database of the sample deployment through the real
// persistence component on a store node: one file for every POS, created
// (with the sample's POS rows) at the first start and found current at the
// second, attached on the connections of both instances; and what the
// controller's statements rely on: a property replaced, one open opening
// per POS, operator and period, openings of one second kept apart and in
// order, the POS table found without its schema.
#include <regex>
#include <string>
#include <vector>

#include "larder_node.h"
#include "support/eventually.h"

namespace persistence_test {
namespace {

using quenzo_test::Answer;
using quenzo_test::eventually;

class TillmindDatabase : public LarderNodeTest {
 protected:
  // One statement run as a script on the instance; the Response's rc
  // (INT32_MIN when the answer is no script answer).
  int run(const std::string& statement, const std::string& instance = "0") const {
    const Answer a = sql(TK_PERSIST_SCRIPTEXEC, RequestDocument()
                                                    .stmt(statement)
                                                    .element("INSTANCE", instance)
                                                    .component("tester.(1:0x1)"));
    return a.token == TK_PERSIST_SCRIPTEXEC ? response_rc(a.data) : INT32_MIN;
  }
  std::vector<std::string> rows(const std::string& statement, const std::string& instance = "0") const {
    return response_rows(query(statement, instance));
  }
  // Whether the record holds a "ready" start-up event after its first
  // `from` lines.
  static bool ready_after(const std::string& record, size_t from) {
    const std::vector<std::string> lines = quenzo_test::file_lines(record);
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].find(R"(<Startup state="1")") != std::string::npos) return true;
    return false;
  }
};

// The opening of an operator as the controller writes it.
std::string open_operator(int pos, int period, int operator_id) {
  return "INSERT INTO tillmind.UserCount(PosId,BusinessPeriod,OperatorId,OperatorName,InitialFloat,OperatorLevel) "
         "VALUES(" + std::to_string(pos) + "," + std::to_string(period) + "," + std::to_string(operator_id) +
         ",'op" + std::to_string(operator_id) + "','100.00',NULL)";
}

TEST_F(TillmindDatabase, CreatedOnceWithTheSamplePosAndSharedByBothInstances) {
  const std::string record = scratch().file("watcher.txt");
  add_watcher({"PERSISTENCE_STARTUP", "DATAFILE_MODIFIED"}, record);
  add_bundle("larder", larder_after_watcher(quenzo_test::renamed_bundle(quenzo_test::deployment_bundle("larder"),
                                                                       larder_name())));
  start_store();
  ASSERT_TRUE(eventually([&] { return ready_after(record, 0); }, 30s));
  const std::string file = datadir() + "/tillmind.db";
  const auto created = [&] {
    size_t n = 0;
    for (const std::string& line : recorded_events(record, "DATAFILE_MODIFIED"))
      if (line.find("name=\"" + file + "\"") != std::string::npos) ++n;
    return n;
  };
  EXPECT_EQ(created(), 1u);

  // One file on the connections of both instances, holding the sample's
  // POS as their first load stores them; the table is found without its
  // schema, as the opening select names it.
  const std::vector<std::string> seeded = {"1|0|0|<null>|<null>|0|FC||1", "2|0|0|<null>|<null>|0|FC||1",
                                           "9|0|0|<null>|<null>|0|FC||1"};
  for (const char* instance : {"0", "1"}) {
    SCOPED_TRACE(instance);
    EXPECT_EQ(database_file("tillmind", instance), file);
    EXPECT_EQ(rows("SELECT PosId,State,BusinessPeriod,OperatorId,OperatorName,OpState,PodType,PosFunction,"
                   "UserControlType FROM PosState ORDER BY PosId",
                   instance),
              seeded);
  }

  // The second start finds it current: no event, the rows not seeded again.
  const size_t before = quenzo_test::file_lines(record).size();
  stop();
  start_store();
  ASSERT_TRUE(eventually([&] { return ready_after(record, before); }, 30s));
  const std::vector<std::string> after = quenzo_test::file_lines(record);
  for (size_t i = before; i < after.size(); ++i) EXPECT_EQ(after[i].find("DATAFILE_MODIFIED"), std::string::npos);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM tillmind.PosState"), std::vector<std::string>{"3"});
  stop();
}

TEST_F(TillmindDatabase, HoldsWhatTheControllersStatementsRelyOn) {
  start_sample();

  // A property stored again replaces its value, per POS.
  for (const char* value : {"'first'", "'second'"})
    ASSERT_EQ(run(std::string("INSERT OR REPLACE INTO tillmind.CustomModel(PosId,PropName,PropValue) VALUES(1,'tray',") +
                  value + ")"),
              0);
  ASSERT_EQ(run("INSERT OR REPLACE INTO tillmind.CustomModel(PosId,PropName,PropValue) VALUES(2,'tray','other')"), 0);
  EXPECT_EQ(rows("SELECT PosId,PropName,PropValue FROM tillmind.CustomModel ORDER BY PosId"),
            (std::vector<std::string>{"1|tray|second", "2|tray|other"}));

  // A POS row exists once: a first load that raced another fails.
  EXPECT_NE(run("INSERT INTO tillmind.PosState(PosId,State,BusinessPeriod,OperatorId,OperatorName,OpState,PodType,"
                "PosFunction,UserControlType) VALUES(1,0,0,NULL,NULL,0,'FC','',1)"),
            0);

  // One open opening per POS, operator and period; the same operator
  // elsewhere, in another period or after the logout opens again.
  const int period = 20261218;
  struct Case {
    const char* label;
    std::string statement;
    bool stored;
  };
  const Case cases[] = {
      {"first opening", open_operator(1, period, 7), true},
      {"second open opening", open_operator(1, period, 7), false},
      {"on another POS", open_operator(2, period, 7), true},
      {"in another period", open_operator(1, period + 1, 7), true},
      {"logout", "UPDATE tillmind.UserCount SET CloseTime=DATETIME('NOW'), LastState=4 WHERE PosId=1 AND "
                 "BusinessPeriod=" + std::to_string(period) + " AND OperatorId=7 AND CloseTime IS NULL", true},
      {"opening after the logout", open_operator(1, period, 7), true},
      {"another operator", open_operator(1, period, 8), true},
      {"and a third", open_operator(1, period, 9), true},
  };
  for (const Case& c : cases) {
    const int rc = run(c.statement);
    EXPECT_EQ(rc == 0, c.stored) << c.label << " rc " << rc;
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM tillmind.UserCount WHERE PosId=1 AND BusinessPeriod=" +
                 std::to_string(period) + " AND OperatorId=7"),
            std::vector<std::string>{"2"});

  // The opening select of a POS: newest first by the opening time, which
  // keeps milliseconds, so openings made within one second stay apart and
  // in the order they were made.
  const std::vector<std::string> openings = rows(
      "SELECT CASE WHEN A.CloseTime IS NULL THEN COALESCE((SELECT PosId FROM PosState WHERE "
      "OperatorId=A.OperatorId),A.PosId) ELSE A.PosId END AS posId, A.OpenTime AS openTime, A.OperatorId AS id, "
      "B.SessionId AS sessionId, CASE WHEN S.UserControlType=2 THEN 'TS' ELSE 'QSR' END AS userControlType, "
      "A.LastState AS lastOpState FROM tillmind.UserCount A JOIN tillmind.PosState S ON S.PosId=A.PosId "
      "LEFT JOIN tillmind.UserSession B ON B.POSId=A.PosId AND B.OperatorId=A.OperatorId AND "
      "B.BusinessPeriod=A.BusinessPeriod AND B.OpenTime=A.OpenTime WHERE A.BusinessPeriod=" +
      std::to_string(period) + " AND A.PosId=1 AND S.UserControlType=1 ORDER BY A.OpenTime DESC");
  ASSERT_EQ(openings.size(), 4u);
  const std::regex row(R"(1\|(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\|(\d+)\|<null>\|QSR\|(\d))");
  std::vector<std::string> times, ids, states;
  for (const std::string& r : openings) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r, m, row)) << r;
    times.push_back(m[1]);
    ids.push_back(m[2]);
    states.push_back(m[3]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"9", "8", "7", "7"}));
  EXPECT_EQ(states, (std::vector<std::string>{"0", "0", "0", "4"}));
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i - 1], times[i]);
  stop();
}

}  // namespace
}  // namespace persistence_test
