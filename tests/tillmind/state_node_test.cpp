// The POS controller's state operations on a real store node: `warden` in
// a private network namespace, the sample deployment's `larder`,
// `outletboard`, sale controls `tabulon1`, `tabulon2` (its purge enabled)
// and `tabulon9`, the sample node's stand-ins of I18N and of the front end,
// and `tillmind`. A business day stored through the real persistence
// service survives a stop and a start of the controller, its state record
// the same byte for byte; a listener of POS_QUERYCHANGESTATE (the test
// component) vetoes an operator opening; and the business end of POS 2
// reaches the purge of POS 2's sale control, which does not acknowledge the
// change, while the requester is acknowledged.
#include <string>
#include <vector>

#include "controller_node.h"
#include "kitbag/cxx/xml.h"

namespace tillmind_test {
namespace {

const std::string kPeriod = "20261218";

class TillmindStateNode : public ControllerNodeTest {
 protected:
  void SetUp() override {
    ControllerNodeTest::SetUp();
    add_bundle("i18n", quenzo_test::sample_bundle("i18n"));
    add_bundle("httpinterface", quenzo_test::sample_bundle("httpinterface"));
  }
  // A listener of POS_QUERYCHANGESTATE answering as `answers` say.
  void add_veto_listener(const std::vector<std::string>& answers) {
    std::vector<std::string> args = {"--name", "VetoListener", "--subscribe", "POS_QUERYCHANGESTATE"};
    for (const std::string& a : answers) args.insert(args.end(), {"--answer", kitbag::xml_escaped(a)});
    args.insert(args.end(), {"--exit-after", "600"});
    add_bundle("vetolistener", quenzo_test::bundle_text("VetoListener", quenzo_test::program("test_component"), args));
  }
  std::string state_record(int pos) const {
    const Answer a = ask_pos(pos, TK_POS_GETSTATE, params({std::to_string(pos)}));
    EXPECT_EQ(a.token, TK_SYS_ACK);
    return a.data;
  }
};

TEST_F(TillmindStateNode, ADaySurvivesARestartOfTheController) {
  ASSERT_NO_FATAL_FAILURE(start_sample());
  EXPECT_EQ(ask_pos(1, TK_POS_BUSINESSBEGIN, params({"1", kPeriod})).token, TK_SYS_ACK) << node_.output_tail();
  EXPECT_EQ(ask_pos(1, TK_POS_USEROPEN, params({"1", "17", "100", "Alice"})).token, TK_SYS_ACK);
  EXPECT_EQ(ask_pos(1, TK_POS_USERLOGIN, params({"1", "17", "Alice"})).token, TK_SYS_ACK);
  const std::string before = state_record(1);
  EXPECT_EQ(before, params({kPeriod, "2", "17", "2", "1", "pos=1,user=17,count=1,period=" + kPeriod}));

  restart_controller();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(state_record(1), before);
  EXPECT_EQ(stored("SELECT State,BusinessPeriod,OperatorId,OperatorName,OpState FROM PosState WHERE PosId=1"),
            std::vector<std::string>{"2|" + kPeriod + "|17|Alice|2"});
  EXPECT_EQ(stored("SELECT PosId,OperatorId,InitialFloat,CloseTime FROM UserCount"),
            std::vector<std::string>{"1|17|100|<null>"});
  stop();
}

TEST_F(TillmindStateNode, AListenerVetoesAndTheBusinessEndReachesThePurge) {
  add_veto_listener({"POS_QUERYCHANGESTATE/OPERATOROPEN=PARAM:1234\\0nope", "POS_QUERYCHANGESTATE=PARAM:0"});
  ASSERT_NO_FATAL_FAILURE(start_sample());
  EXPECT_EQ(ask_pos(2, TK_POS_BUSINESSBEGIN, params({"2", kPeriod})).token, TK_SYS_ACK) << node_.output_tail();

  const Answer vetoed = ask_pos(2, TK_POS_USEROPEN, params({"2", "18", "20"}));
  EXPECT_EQ(vetoed.token, TK_SYS_NAK);
  EXPECT_EQ(vetoed.format, FM_STRING);
  EXPECT_EQ(vetoed.data, std::string("1234\0nope", 9));
  EXPECT_EQ(stored("SELECT COUNT(*) FROM UserCount"), std::vector<std::string>{"0"});

  EXPECT_EQ(ask_pos(2, TK_POS_BUSINESSEND, params({"2"})).token, TK_SYS_ACK) << node_.output_tail();
  EXPECT_TRUE(log_has("Requesting Persistence component to purge data of OrderDB instance (2) ...", 60s))
      << node_.output_tail();
  EXPECT_EQ(stored("SELECT State,BusinessPeriod FROM PosState WHERE PosId=2"),
            std::vector<std::string>{"3|" + kPeriod});
  EXPECT_EQ(stored("SELECT PosId,State,BusinessPeriod,UserId,UserState FROM PosHistory ORDER BY rowid"),
            (std::vector<std::string>{"2|0|0|<null>|0", "2|2|" + kPeriod + "|<null>|0"}));
  stop();
}

}  // namespace
}  // namespace tillmind_test
