// The commands forwarded to the production system by a running controller
// in the test process, the production system a fake service: one table of
// requests in order, each with what the production system receives (token,
// format, exact bytes) or nothing, the answer and the WARN line of a
// refusal or a failure.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller_fixture.h"
#include "support/log_capture.h"

namespace {

using quenzo_test::Group;

// Builds the data of an FM_PARAM request from its values. The result is a std::string because the
// values are separated by NULs, which a plain C string could not carry.
std::string nuls(std::initializer_list<std::string> texts) { return quenzo_test::params(texts, false); }

// The one request the fake production system must receive for a row.
struct Sent {
  int32_t token;
  // Bytes with NULs inside are built with an explicit length, since the constructor would
  // otherwise stop at the first NUL. "1005", "GRILL" and an empty state take 5 + 6 + 1 = 12 bytes,
  // and the last NUL is not counted, which leaves 11. Literals such as "GRILL\0" "2" are split
  // because \02 would be read as a single octal escape.
  std::string bytes;
};

struct CommandCase {
  const char* label;
  int32_t token;
  std::string data;
  int32_t format;
  // An ACK does not mean that something was forwarded: refused requests and unknown displays get
  // it too. In this table only the refusals of TK_KDS_REFRESH_VIEW are answered NAK.
  int32_t answer;
  // Without a value, the production system must receive nothing at all for the row.
  std::optional<Sent> sent;  // what the production system receives, in FM_PARAM
  // Only a part of the line is needed: the row that is one byte too long gives just the start of
  // its text. A row without a warning requires that no WARN line is logged.
  std::string warning;       // a WARN line it logs, or none
};

// The rows share one running controller, so their order matters. After display 1 is switched to
// show FRY, its REFRESH sends the current view FRY, while SET_PROD_STATE still sends the
// configured GRILL. After SOUP is disabled, REFRESH of display 7 sends nothing, but REFRESH_VIEW
// still sends SOUP because it searches the list without asking whether a display is enabled. A row
// moved across either change would expect the wrong bytes.
std::vector<CommandCase> command_cases() {
  // The limit counts the final NUL although it is not sent: 1017 + 6 + 1 = 1024 passes, and 1023
  // bytes reach the production system. One more digit gives 1025 and the request is refused whole.
  const std::string fits(1016, '9');   // with "GRILL", the empty state and the NULs: 1024 bytes
  const std::string too_long(1017, '9');
  return {
      {"SET_PROD_STATE, no state", TK_KDS_SET_PROD_STATE, nuls({"3", "1005"}), FM_PARAM, TK_SYS_ACK,
       Sent{TK_PROD_SETORDERSTATE, std::string("1005\0GRILL\0", 11)}, ""},
      {"SET_PROD_STATE with a state", TK_KDS_SET_PROD_STATE, nuls({"3", "1005", "SERVED", "x"}), FM_PARAM, TK_SYS_ACK,
       Sent{TK_PROD_SETORDERSTATE, std::string("1005\0GRILL\0SERVED", 17)}, ""},
      {"REFRESH of display 1", TK_KDS_REFRESH, "1", FM_STRING, TK_SYS_ACK,
       Sent{TK_PROD_REFRESHVIEW, std::string("GRILL\0", 6)}, ""},
      {"display 1 shows FRY", TK_KDS_CHANGE_VIEW, nuls({"1", "5"}), FM_PARAM, TK_SYS_ACK, std::nullopt, ""},
      {"REFRESH of the re-pointed display", TK_KDS_REFRESH, "1", FM_STRING, TK_SYS_ACK,
       Sent{TK_PROD_REFRESHVIEW, std::string("FRY\0", 4)}, ""},
      {"SET_PROD_STATE of the re-pointed display", TK_KDS_SET_PROD_STATE, nuls({"1", "7"}), FM_PARAM, TK_SYS_ACK,
       Sent{TK_PROD_SETORDERSTATE, std::string("7\0GRILL\0", 8)}, ""},
      {"display 7 disabled", TK_KDS_DISABLE_VIEW, nuls({"SOUP"}), FM_PARAM, TK_SYS_ACK, std::nullopt, ""},
      {"REFRESH_VIEW of a disabled display's view", TK_KDS_REFRESH_VIEW, nuls({"SOUP"}), FM_PARAM, TK_SYS_ACK,
       Sent{TK_PROD_REFRESHVIEW, std::string("SOUP\0", 5)}, ""},
      {"REFRESH of a disabled display", TK_KDS_REFRESH, "7", FM_STRING, TK_SYS_ACK, std::nullopt, ""},
      {"REFRESH_VIEW of no display's view", TK_KDS_REFRESH_VIEW, nuls({"NONE"}), FM_PARAM, TK_SYS_ACK, std::nullopt, ""},
      {"UNDO_SERVE", TK_KDS_UNDO_SERVE, nuls({"3"}), FM_PARAM, TK_SYS_ACK, Sent{TK_PROD_UNDOSERVE, "GRILL"}, ""},
      {"UNDO_SERVE with its value", TK_KDS_UNDO_SERVE, nuls({"3", "2"}), FM_PARAM, TK_SYS_ACK,
       Sent{TK_PROD_UNDOSERVE, std::string("GRILL\0" "2", 7)}, ""},
      {"TOGGLE_TAG_LINE", TK_KDS_TOGGLE_TAG_LINE, nuls({"3", "1005", "2"}), FM_PARAM, TK_SYS_ACK,
       Sent{TK_PROD_TOGGLETAGLINE, std::string("1005\0GRILL\0" "2", 12)}, ""},
      {"TOGGLE_TAG_LINE with its value", TK_KDS_TOGGLE_TAG_LINE, nuls({"3", "1005", "2", "on"}), FM_PARAM, TK_SYS_ACK,
       Sent{TK_PROD_TOGGLETAGLINE, std::string("1005\0GRILL\0" "2\0on", 15)}, ""},
      {"GLOBAL_SERVE refused by the production system", TK_KDS_GLOBAL_SERVE, nuls({"3", "1005"}), FM_PARAM, TK_SYS_ACK,
       Sent{TK_PROD_GLOBAL_SERVE, "1005"}, "[kds][3] Could not send command to production. rc: 0"},
      {"values that just fit", TK_KDS_SET_PROD_STATE, nuls({"3", fits}), FM_PARAM, TK_SYS_ACK,
       Sent{TK_PROD_SETORDERSTATE, fits + std::string("\0GRILL\0", 7)}, ""},
      {"values one byte too long", TK_KDS_SET_PROD_STATE, nuls({"3", too_long}), FM_PARAM, TK_SYS_ACK, std::nullopt,
       "[kds] TK_KDS_SET_PROD_STATE refused: its values take 1025 bytes"},
      {"a display that does not exist", TK_KDS_GLOBAL_SERVE, nuls({"4", "1"}), FM_PARAM, TK_SYS_ACK, std::nullopt, ""},
      // The refusals.
      {"REFRESH in FM_PARAM", TK_KDS_REFRESH, nuls({"1"}), FM_PARAM, TK_SYS_ACK, std::nullopt,
       "[kds] Received TK_KDS_REFRESH with unknown format: 0x00000002."},
      {"REFRESH without data", TK_KDS_REFRESH, "", FM_STRING, TK_SYS_ACK, std::nullopt,
       "[kds] TK_KDS_REFRESH unexpected data size (message should contain the kdsid to refresh)."},
      {"REFRESH_VIEW in FM_STRING", TK_KDS_REFRESH_VIEW, "GRILL", FM_STRING, TK_SYS_NAK, std::nullopt,
       "[kds] Format must be FM_PARAM(0x00000002) for TK_KDS_REFRESH_VIEW. received format: 0x00000006."},
      {"REFRESH_VIEW without data", TK_KDS_REFRESH_VIEW, "", FM_PARAM, TK_SYS_NAK, std::nullopt,
       "[kds] TK_KDS_REFRESH_VIEW with data empty (message should contain the kds view name)."},
      {"SET_PROD_STATE in FM_STRING", TK_KDS_SET_PROD_STATE, "3", FM_STRING, TK_SYS_ACK, std::nullopt,
       "[kds] Received set state command with unknown format: 0x00000006."},
      {"SET_PROD_STATE without data", TK_KDS_SET_PROD_STATE, "", FM_PARAM, TK_SYS_ACK, std::nullopt,
       "[kds] Set state - unexpected data size (message should contain the kds_id, order_id and new_state)."},
      {"SET_PROD_STATE of one value", TK_KDS_SET_PROD_STATE, nuls({"3"}), FM_PARAM, TK_SYS_ACK, std::nullopt,
       "[kds] Set state - invalid quantity of parameters received."},
      {"UNDO_SERVE in FM_XML", TK_KDS_UNDO_SERVE, "3", FM_XML, TK_SYS_ACK, std::nullopt,
       "[kds] Received TK_KDS_UNDO_SERVE with unknown format: 0x00000001."},
      {"UNDO_SERVE without data", TK_KDS_UNDO_SERVE, "", FM_PARAM, TK_SYS_ACK, std::nullopt,
       "[kds] TK_KDS_UNDO_SERVE unexpected data size (message should contain the kdsid)."},
      {"TOGGLE_TAG_LINE in FM_STRING", TK_KDS_TOGGLE_TAG_LINE, "3", FM_STRING, TK_SYS_ACK, std::nullopt,
       "[kds] Received toggle tag line command with unknown format: 0x00000006."},
      {"TOGGLE_TAG_LINE without data", TK_KDS_TOGGLE_TAG_LINE, "", FM_PARAM, TK_SYS_ACK, std::nullopt,
       "[kds] Toggle tag line - unexpected data size (message should contain the kds_id, order_id and line_number)."},
      {"TOGGLE_TAG_LINE of two values", TK_KDS_TOGGLE_TAG_LINE, nuls({"3", "1005"}), FM_PARAM, TK_SYS_ACK,
       std::nullopt, "[kds] Toggle tag line - invalid quantity of parameters received."},
      {"GLOBAL_SERVE in FM_STRING", TK_KDS_GLOBAL_SERVE, "3", FM_STRING, TK_SYS_ACK, std::nullopt,
       "[kds] Received command with unknown format: 0x00000006."},
      {"GLOBAL_SERVE without data", TK_KDS_GLOBAL_SERVE, "", FM_PARAM, TK_SYS_ACK, std::nullopt,
       "[kds] unexpected data size (message should contain the kds_id, order_id)."},
      {"GLOBAL_SERVE of one value", TK_KDS_GLOBAL_SERVE, nuls({"3"}), FM_PARAM, TK_SYS_ACK, std::nullopt,
       "[kds] invalid quantity of parameters received."},
  };
}

// Starts the controller against a fake production system that records what it receives. gtest
// builds a new fixture for each test, so views changed or disabled by one test do not reach the
// other.
class GalleyCommands : public galley_test::RunningController {
 protected:
  void SetUp() override {
    production_->otherwise([](const quenzo_test::Request&) { return quenzo_test::Reply{}; });
    // Only this command is refused, which covers a send that works on the bus but is turned down:
    // the WARN line then reports rc: 0 and the cook's request is still answered ACK.
    production_->on(TK_PROD_GLOBAL_SERVE, [](const quenzo_test::Request&) { return quenzo_test::Reply::nak(); });
    hypervisor_.locate("ProductionSystem", "127.0.0.1", production_->port());
    // Displays 1 and 3 share GRILL, so display 1 can be switched to display 5's FRY while 3 keeps
    // sending GRILL. Display 7 is the one the table disables.
    start({Group{"1", {{"View", {"GRILL"}}}, {}}, Group{"3", {{"View", {"GRILL"}}}, {}},
           Group{"5", {{"View", {"FRY"}}}, {}}, Group{"7", {{"View", {"SOUP"}}}, {}}});
  }

  // Held by pointer so that a test can take the production system away while the controller keeps
  // running.
  std::unique_ptr<quenzo_test::FakeHypervisor> production_ = std::make_unique<quenzo_test::FakeHypervisor>();
};

TEST_F(GalleyCommands, EachRequestForwardsItsValuesOrIsRefused) {
  for (const CommandCase& c : command_cases()) {
    SCOPED_TRACE(c.label);
    // A new capture for each row, so that a warning from one row cannot satisfy or spoil the next.
    quenzo_test::LogCapture log;
    // The fake keeps its requests over the whole table, so each row is judged by the growth from
    // this count.
    const size_t before = production_->count();
    const quenzo_test::Answer a = ask(c.token, c.data, c.format);
    // Stops the whole test, not just the row, because later rows depend on changes made by earlier
    // ones.
    ASSERT_TRUE(a.arrived);
    EXPECT_EQ(a.token, c.answer);
    // Can be read without waiting: a handler answers only after its send has returned, so a
    // forwarded request has already been recorded.
    const std::vector<quenzo_test::Request> received = production_->requests();
    if (c.sent) {
      // Fatal on a mismatch, so back() is not called on an empty list.
      ASSERT_EQ(received.size(), before + 1);
      EXPECT_EQ(received.back().token, c.sent->token);
      // Holds for TK_KDS_REFRESH too, which arrives as FM_STRING but is forwarded as FM_PARAM.
      EXPECT_EQ(received.back().format, FM_PARAM);
      EXPECT_EQ(received.back().payload, c.sent->bytes);
    } else {
      EXPECT_EQ(received.size(), before);
    }
    if (c.warning.empty()) {
      EXPECT_FALSE(log.contains("WARN", "")) << log.text();
    } else {
      EXPECT_TRUE(log.contains("WARN", c.warning)) << log.text();
    }
  }
}

// With no service behind the name, the send ends with a bus status other than 0, which is what
// turns the answer into NAK; a refusal by a working production system would leave it ACK.
TEST_F(GalleyCommands, WithoutTheProductionSystemEachCommandIsAnsweredNak) {
  production_.reset();
  hypervisor_.forget("ProductionSystem");
  const std::vector<std::pair<int32_t, std::string>> requests = {
      {TK_KDS_SET_PROD_STATE, nuls({"3", "1005"})}, {TK_KDS_UNDO_SERVE, nuls({"3"})},
      {TK_KDS_TOGGLE_TAG_LINE, nuls({"3", "1005", "2"})}, {TK_KDS_GLOBAL_SERVE, nuls({"3", "1005"})},
      {TK_KDS_REFRESH_VIEW, nuls({"GRILL"})}};
  for (const auto& [token, data] : requests) {
    quenzo_test::LogCapture log;
    EXPECT_EQ(ask(token, data).token, TK_SYS_NAK) << MB_GetTokenName(token);
    // Four of the commands name display 3. REFRESH_VIEW names only a view and stops at the first
    // display showing GRILL, so its line may carry 1 or 3 depending on the order of the display
    // list.
    EXPECT_TRUE(log.contains("WARN", "[kds][3] Could not send") || log.contains("WARN", "[kds][1] Could not send"))
        << log.text();
  }
  // Asked apart from the others because it must be sent as FM_STRING; in another format it would
  // be refused before any send and answered ACK.
  EXPECT_EQ(ask(TK_KDS_REFRESH, "1", FM_STRING).token, TK_SYS_NAK);
}

}  // namespace
