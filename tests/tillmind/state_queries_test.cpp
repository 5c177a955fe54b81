// The state and user queries of the POS controller, in this process over
// the sample databases: GETSTATE's record byte for byte (a POS with a
// current operator opened twice, one without, a session id longer than the
// record holds), its refusals, and LISTUSERS's openings (open ones of every
// POS and period, or those of the POS's period) with their attributes in
// the query layer's order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/xml_read.h"
#include "state_fixture.h"

namespace tillmind_test {
namespace {

const std::string P = kPeriodText;
// Shared by operator 17's open opening and the session row S-17. The closed opening of 08:00 has
// no session of its own time and is listed without a sessionId.
const std::string kOpen = "2026-12-18 10:00:00.000";

// Unlike opening() of the fixture, this takes the name, the period and the open time, so one test
// can mix days and operators. The texts are quoted without escaping and must hold no apostrophe; a
// null `closed` writes NULL, an opening still open.
std::string row(int pos, int oper, const char* name, const char* flt, const char* period, const char* open,
                const char* closed, int last) {
  return "INSERT INTO tillmind.UserCount(PosId,BusinessPeriod,OperatorId,OperatorName,InitialFloat,OpenTime,CloseTime,"
         "LastState) VALUES(" +
         std::to_string(pos) + "," + period + "," + std::to_string(oper) + ",'" + name + "','" + flt + "','" + open +
         "'," + (closed ? "'" + std::string(closed) + "'" : std::string("NULL")) + "," + std::to_string(last) + ")";
}

class StateQueries : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    ASSERT_EQ(start_with({Key{"userControlType", {"QSR"}}}), 0) << log_.text();
    // Operator 17 opened twice on POS 1 (the first opening closed) and
    // logged in; operator 18 open on POS 2 in the day before.
    set_rows(1, {opened_pos(1, 17, 2),
                 row(1, 17, "bob", "50.00", P.c_str(), "2026-12-18 08:00:00.000", "2026-12-18 09:00:00.000", 4),
                 row(1, 17, "bob", "100.00", P.c_str(), kOpen.c_str(), nullptr, 0),
                 "INSERT INTO tillmind.UserSession(POSId,OperatorId,BusinessPeriod,OpenTime,SessionId) VALUES(1,17," +
                     P + ",'" + kOpen + "','S-17')",
                 row(2, 18, "ann", "20", "20261217", "2026-12-17 10:00:00.000", nullptr, 0),
                 "UPDATE tillmind.PosState SET State=2,BusinessPeriod=20261217 WHERE PosId=2"});
    // The rows of POS 2 were written by the call above, which makes just POS 1 load again. This
    // one has no statements and does the same for POS 2.
    set_rows(2, {});
    // The queries read the model as loaded.
    for (int pos : {1, 2}) ASSERT_EQ(ask_pos(pos, TK_POS_GETSTATE, std::to_string(pos), FM_STRING).token, TK_SYS_ACK);
  }
  // The User elements of a PosUsers document, one line each.
  static std::vector<std::string> users(const std::string& document) {
    std::vector<std::string> out;
    // Each element is cut from "<User " through its "/>", the + 2 taking in those two characters.
    // This relies on the elements being empty and on no attribute value containing "/>".
    for (size_t at = document.find("<User "); at != std::string::npos; at = document.find("<User ", at + 1))
      out.push_back(document.substr(at, document.find("/>", at) + 2 - at));
    return out;
  }
};

TEST_F(StateQueries, TheStateRecordOfAPos) {
  struct Case {
    const char* label;
    int pos;
    std::string data;
    int32_t format;
    int32_t token;
    std::string answer;
  };
  // Appended as a string because a literal such as "7\0" would end at its NUL when converted to
  // std::string.
  const std::string nul(1, '\0');
  // The record holds period, POS state, operator, operator state, number of openings and session
  // id. Operator 17's count is 2 because the closed opening counts too. The POS is taken from the
  // data: "5" is refused though POS 1 is asked, and "1x" is not read as 1. Missing data answers 7,
  // an unusable id 2.
  const Case cases[] = {
      {"an OPENED POS whose operator is logged in and was opened twice", 1, values({"1"}), FM_PARAM, TK_SYS_ACK,
       values({P, "2", "17", "2", "2", "S-17"})},
      {"the POS id as a string", 1, "1", FM_STRING, TK_SYS_ACK, values({P, "2", "17", "2", "2", "S-17"})},
      {"a POS never opened", 9, values({"9"}), FM_PARAM, TK_SYS_ACK,
       values({"0", "0", "0", "0", "0", "pos=9,user=0,count=0,period=0"})},
      {"no data", 1, "", FM_PARAM, TK_SYS_NAK, "7" + nul},
      {"an unknown POS", 1, values({"5"}), FM_PARAM, TK_SYS_NAK, "2" + nul},
      {"a POS id that is not a number", 1, values({"1x"}), FM_PARAM, TK_SYS_NAK, "2" + nul},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Answer a = ask_pos(c.pos, TK_POS_GETSTATE, c.data, c.format);
    EXPECT_EQ(a.token, c.token);
    EXPECT_EQ(a.data, c.answer);
  }
  EXPECT_TRUE(log_.contains("WARN", "Received a TK_POS_GETSTATE with no data")) << log_.text();
  EXPECT_TRUE(log_.contains("WARN", "Received a TK_POS_GETSTATE for an unknown POS id: 5")) << log_.text();
}

TEST_F(StateQueries, ASessionIdLongerThanTheRecordIsCutAndStillEndsWithANul) {
  // No WHERE is needed, as SetUp stored a single session row.
  set_rows(1, {"UPDATE tillmind.UserSession SET SessionId='" + std::string(600, 's') + "'"});
  const Answer a = ask_pos(1, TK_POS_GETSTATE, values({"1"}));
  EXPECT_EQ(a.token, TK_SYS_ACK);
  // These five values with their NULs take 9 + 2 + 3 + 2 + 2 = 18 bytes. The 512-byte record then
  // has room for 493 of the 600 characters and the closing NUL.
  const std::string head = values({P, "2", "17", "2", "2"});
  // Stops the test on a wrong size, since substr below throws when its start lies beyond the end
  // of the data.
  ASSERT_EQ(a.data.size(), 512u);
  EXPECT_EQ(a.data.substr(0, head.size()), head);
  EXPECT_EQ(a.data.substr(head.size(), 511 - head.size()), std::string(511 - head.size(), 's'));
  EXPECT_EQ(a.data.back(), '\0');
}

TEST_F(StateQueries, TheOpeningsOfTheUserList) {
  const std::string bob_open =
      "<User lastOpState=\"0\" userControlType=\"QSR\" sessionId=\"S-17\" id=\"17\" name=\"bob\" "
      "initialFloat=\"100.00\" openTime=\"" +
      kOpen + "\" posId=\"1\"/>";
  const std::string bob_closed =
      "<User lastOpState=\"4\" userControlType=\"QSR\" id=\"17\" name=\"bob\" initialFloat=\"50.00\" "
      "openTime=\"2026-12-18 08:00:00.000\" closeTime=\"2026-12-18 09:00:00.000\" posId=\"1\"/>";
  // Operator 18 has no session row, so there is no sessionId, and an open opening has no
  // closeTime.
  const std::string ann_open =
      "<User lastOpState=\"0\" userControlType=\"QSR\" id=\"18\" name=\"ann\" initialFloat=\"20\" "
      "openTime=\"2026-12-17 10:00:00.000\" posId=\"2\"/>";
  struct Case {
    const char* label;
    int pos;
    std::string data;
    std::vector<std::string> users;
  };
  // The flag is read without regard to case, as "TRUE" shows. With "yes" the list falls back to
  // the period of POS 2, 20261217, which holds ann alone; taken as true, it would also bring bob's
  // open one. The earlier opening is expected first.
  const Case cases[] = {
      {"open ones of every POS and period", 1, values({"1", "TRUE"}), {ann_open, bob_open}},
      {"those of the POS's period", 1, values({"1"}), {bob_closed, bob_open}},
      {"a flag other than true", 2, values({"2", "yes"}), {ann_open}},
  };
  kitbag::PoolPtr pool = kitbag::make_root_pool();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Answer a = ask_pos(c.pos, TK_POS_LISTUSERS, c.data);
    EXPECT_EQ(a.token, TK_SYS_ACK);
    EXPECT_EQ(a.format, FM_XML);
    const kitbag::XmlDocument doc = kitbag::xml_parse(pool.get(), a.data);
    ASSERT_TRUE(doc.ok()) << doc.error << "\n" << a.data;
    EXPECT_STREQ(doc.root()->name, "PosUsers");
    // Compared as text, so the order of the attributes counts; the parse above checks just that
    // the document is well formed and has the right root.
    EXPECT_EQ(users(a.data), c.users) << a.data;
  }
  // POS 5 is not among the configured ones, so the request is refused although POS 1 is asked.
  EXPECT_EQ(ask_pos(1, TK_POS_LISTUSERS, values({"5"})).token, TK_SYS_NAK);
}

}  // namespace
}  // namespace tillmind_test
