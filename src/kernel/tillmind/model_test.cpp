// The PosModel part writers: the exact text of each part from small
// models, with and without each optional value; the parts read from hash
// tables compared as sets; the whole document's order; the side effects of
// writing (expired info message, old answered dialogs, finished actions)
// under a clock the test sets; the two text cutters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kitbag/cxx/xml_builder.h"
#include "test_pos.h"

namespace tillmind_test {
namespace {

// Runs one writer on a new builder. Without an encoding the text starts directly with the element;
// with one, an XML prolog comes first.
std::string write_part(xmlmodel_writer writer, posctx* ctx, const char* encoding = nullptr) {
  kitbag::XmlBuilderPtr xml = kitbag::make_xml_builder(encoding);
  EXPECT_TRUE(xml);
  writer(xml.get(), ctx);
  char* text = nullptr;
  xmlstr_getBuffer(xml.get(), &text, nullptr);
  // The text is copied into the returned string before the builder goes out of scope, so the
  // result does not depend on the builder's buffer.
  return text ? text : "";
}

// A newline at the end of the text does not produce an extra empty line, so the count of lines
// equals the count of written rows.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One row of the table: setup fills a new TestPos, then writer runs and its text must equal
// expected. The label becomes part of the test name, so it must be unique and made of letters and
// digits.
struct PartCase {
  const char* label;
  std::function<void(TestPos&)> setup;
  xmlmodel_writer writer;
  const char* expected;
};

// GoogleTest finds this overload by the namespace of PartCase and prints the label in messages
// instead of the raw bytes of the struct.
void PrintTo(const PartCase& c, std::ostream* out) { *out << c.label; }

class PartWriters : public ::testing::TestWithParam<PartCase> {};

// Compares the whole text, so attribute order, tabs and newlines all count. Each case has its own
// TestPos with position id 3, which is where the id 3 in the expected texts comes from.
TEST_P(PartWriters, WriteTheirElementsAndAttributesInOrder) {
  const PartCase& c = GetParam();
  TestPos pos(3);
  c.setup(pos);
  EXPECT_EQ(write_part(c.writer, pos.ctx), c.expected);
}

// Sets values that differ from one another, so an attribute filled from the wrong field shows up
// in the text.
void opened_pos(TestPos& p) {
  p.model()->state = 2;
  p.model()->business_period = 20240131;
  p.model()->booth = 4;
  p.ctx->version = "1.2.3";
  p.ctx->actions_running = 1;
  p.ctx->store_id = 1234;
}

// The expected texts also fix the layout: an element without content closes itself, child elements
// are indented by a tab, and a raw block starts on a new line at the left edge with the closing
// tag right behind it.
const PartCase kParts[] = {
    {"StateWithEveryValue", opened_pos, xmlmodel_state,
     "<PosState id=\"3\" state=\"OPENED\" stateCode=\"2\" period=\"20240131\" booth=\"4\" version=\"1.2.3\" "
     "actionsRunning=\"1\" storeId=\"1234\"/>\n"},
    {"StateOutOfRangeWithoutVersion", [](TestPos& p) { p.model()->state = 7; }, xmlmodel_state,
     "<PosState id=\"3\" state=\"UNDEFINED\" stateCode=\"7\" period=\"0\" booth=\"0\" actionsRunning=\"0\" "
     "storeId=\"-1\"/>\n"},
    {"LanguageNamed", [](TestPos& p) { p.model()->language = dup("en"); }, xmlmodel_language,
     "<Language name=\"en\"/>\n"},
    {"LanguageWithoutOneHasNoName", [](TestPos&) {}, xmlmodel_language, "<Language/>\n"},
    {"LanguageEscaped", [](TestPos& p) { p.model()->language = dup("<&\"'"); }, xmlmodel_language,
     "<Language name=\"&lt;&amp;&quot;&apos;\"/>\n"},
    {"OperatorCurrentThenList",
     [](TestPos& p) {
       // The first argument chooses the current operator over the list. Both entries for 17 carry
       // a stored session id, which is written as it stands.
       p.add_operator(true, 17, "Ann", 2, "10.50", 2, "manager", "s-17");
       p.add_operator(false, 17, "Ann", 2, "10.50", 2, "manager", "s-17");
       // No stored session id, so it is built from position 3, user 5, count 1 and period 0.
       p.add_operator(false, 5, "", 4, "0", 1, "", nullptr);
     },
     xmlmodel_operator,
     "<Operator id=\"17\" name=\"Ann\" state=\"LOGGEDIN\" stateCode=\"2\" sessionId=\"s-17\" initialFloat=\"10.50\" "
     "level=\"manager\"/>\n"
     "<Operators>\n"
     "\t<Operator id=\"17\" name=\"Ann\" state=\"LOGGEDIN\" stateCode=\"2\" sessionId=\"s-17\" "
     "initialFloat=\"10.50\" level=\"manager\"/>\n"
     "\t<Operator id=\"5\" state=\"LOGGEDOUT\" stateCode=\"4\" sessionId=\"pos=3,user=5,count=1,period=0\" "
     "initialFloat=\"0\"/>\n"
     "</Operators>\n"},
    {"OperatorSessionIdUnderTableService",
     [](TestPos& p) {
       // Type 2 drops the position from the built session id. State 9 lies outside the table, so
       // it reads UNDEFINED next to the raw code 9.
       p.ctrl.user_control_type = 2;
       p.model()->business_period = 20240131;
       p.add_operator(true, 8, nullptr, 9, "1", 3, nullptr, nullptr);
     },
     xmlmodel_operator,
     "<Operator id=\"8\" state=\"UNDEFINED\" stateCode=\"9\" sessionId=\"user=8,count=3,period=20240131\" "
     "initialFloat=\"1\"/>\n<Operators/>\n"},
    {"ScreenWithStackOldestFirst",
     [](TestPos& p) {
       p.model()->current_screen = 30;
       p.model()->main_screen = 1;
       // Depth 3 makes the writer read entries 0 to 2 in that order; the current screen 30 comes
       // from its own field and not from the stack.
       p.model()->screen_depth = 3;
       p.model()->screen_stack[0] = 1;
       p.model()->screen_stack[1] = 10;
       p.model()->screen_stack[2] = 20;
     },
     xmlmodel_screen,
     "<Screen id=\"30\" mainId=\"1\">\n\t<Stacked id=\"1\"/>\n\t<Stacked id=\"10\"/>\n\t<Stacked id=\"20\"/>\n"
     "</Screen>\n"},
    {"DrawersNoneIsClosed", [](TestPos&) {}, xmlmodel_drawers, "<CashDrawerStatus>CLOSED</CashDrawerStatus>\n"},
    {"DrawersOneOpenIsOpened",
     [](TestPos& p) {
       // A closed and an open drawer together show that one open drawer is enough for the summary.
       p.add_drawer("CD1", false);
       p.add_drawer("CD2", true);
     },
     xmlmodel_drawers,
     "<CashDrawer name=\"CD1\" status=\"CLOSED\"/>\n<CashDrawer name=\"CD2\" status=\"OPENED\"/>\n"
     "<CashDrawerStatus>OPENED</CashDrawerStatus>\n"},
    {"CurrentOrderNoneIsEmpty", [](TestPos& p) { p.model()->order_picture = dup("<Order posId=\"3\"/>"); },
     xmlmodel_currorder, "<CurrentOrder/>\n"},
    {"CurrentOrderSixtyFourBitIdAndRawPicture",
     [](TestPos& p) {
       // The id is above the 32-bit range; cut to 32 bits it would read 410065409. The picture
       // holds single quotes and an entity, so both escaping and reformatting of the raw block
       // would be noticed.
       p.model()->order_id = 9000000001LL;
       p.model()->order_picture = dup("<Order posId=\"3\" orderId=\"9000000001\"><SaleLine a='&amp;'/></Order>");
     },
     xmlmodel_currorder,
     "<CurrentOrder id=\"9000000001\">\n<Order posId=\"3\" orderId=\"9000000001\"><SaleLine a='&amp;'/></Order>"
     "</CurrentOrder>\n"},
    {"InfoMessageWithTypeAndTimeout",
     [](TestPos& p) {
       // The angle brackets check the escaping. No expiry is set here, only the timeout, which is
       // written out but does not itself remove the message.
       p.model()->info_text = dup("Drawer <open>");
       p.model()->info_type = dup("warn");
       p.model()->info_timeout = 5000;
     },
     xmlmodel_infomessage, "<InfoMessage msg=\"Drawer &lt;open&gt;\" type=\"warn\" timeout=\"5000\"/>\n"},
    {"InfoMessageWithoutType", [](TestPos& p) { p.model()->info_text = dup("Hello"); }, xmlmodel_infomessage,
     "<InfoMessage msg=\"Hello\" timeout=\"0\"/>\n"},
    {"InfoMessageEmpty", [](TestPos& p) { p.model()->info_type = dup("warn"); }, xmlmodel_infomessage,
     "<InfoMessage/>\n"},
    {"DialogsNewestFirst",
     [](TestPos& p) {
       // Added as 30001, 30002, 30003 and expected in reverse, because the writer follows the list
       // and add_dialog puts the newest in front. The first is closed without an answer time, so
       // age does not remove it and only its id is written.
       p.add_dialog(30001, 0, false, "<Ask/>")->closed = 1;
       p.add_dialog(30002, 2000, true, "<Choose a=\"1\"/>");
       p.add_dialog(30003, 0, false, nullptr);
     },
     xmlmodel_dialogbox,
     "<PosDialog id=\"30003\" timeout=\"0\"/>\n"
     "<PosDialog id=\"30002\" timeout=\"2000\" asynch=\"true\">\n<Choose a=\"1\"/></PosDialog>\n"
     "<CloseDialogBox id=\"30001\"/>\n"},
    {"WorkingModeTableService",
     [](TestPos& p) {
       p.ctrl.user_control_type = 2;
       p.model()->pod_type = dup("FC");
       p.model()->pos_function = dup("");
     },
     xmlmodel_workingmode, "<WorkingMode podType=\"FC\" posFunction=\"\" usrCtrlType=\"TS\"/>\n"},
    {"WorkingModeUnknownControlWithoutValues", [](TestPos& p) { p.ctrl.user_control_type = 0; }, xmlmodel_workingmode,
     "<WorkingMode usrCtrlType=\"UNKNOWN\"/>\n"},
    {"UsedServicesInConfigurationOrder",
     [](TestPos& p) {
       // Services keep the order in which they were added, and the default attribute appears only
       // where the flag is set.
       p.add_service("cashdrawer", "CD1", true);
       p.add_service("printer", "Receipt", true);
       p.add_service("printer", "Counter", false);
     },
     xmlmodel_usedservices,
     "<UsedServices>\n\t<Service type=\"cashdrawer\" name=\"CD1\" default=\"true\"/>\n"
     "\t<Service type=\"printer\" name=\"Receipt\" default=\"true\"/>\n"
     "\t<Service type=\"printer\" name=\"Counter\"/>\n</UsedServices>\n"},
    {"ModifiersDataRaw", [](TestPos& p) { p.model()->modifiers_data = dup("<M x=\"<\"/>"); }, xmlmodel_modifiersdata,
     "<ModifiersData>\n<M x=\"<\"/></ModifiersData>\n"},
    {"ModifiersDataNone", [](TestPos&) {}, xmlmodel_modifiersdata, "<ModifiersData/>\n"},
    {"RecallDataRaw", [](TestPos& p) { p.model()->recall_data = dup("<R/>"); }, xmlmodel_recalldata,
     "<RecallData>\n<R/></RecallData>\n"},
    {"RecallDataNone", [](TestPos&) {}, xmlmodel_recalldata, "<RecallData/>\n"},
    {"ActionsOnlyFinishedOnes",
     [](TestPos& p) {
       // Done and processed are separate flags: action 2 is not done and is skipped, while action
       // 3 is done but not processed and is still reported, with "false".
       p.add_action(1, true, true, 2, "QUJD");
       p.add_action(2, false, false, 0, nullptr);
       p.add_action(3, true, false, 6, nullptr);
     },
     xmlmodel_actions,
     "<ActionResult actionId=\"1\" format=\"2\" processed=\"true\">QUJD</ActionResult>\n"
     "<ActionResult actionId=\"3\" format=\"6\" processed=\"false\"/>\n"},
    {"AdditionalEventOfTheCurrentSubject",
     [](TestPos& p) {
       // Two events are stored, but the writer on its own outputs only the one named by
       // current_event.
       p.set_additional_event("LOYALTY", "<Card id=\"7\">x</Card>");
       p.set_additional_event("OTHER", "<Y/>");
       p.model()->current_event = "LOYALTY";
     },
     xmlmodel_addevent, "<LOYALTY>\n<Card id=\"7\">x</Card></LOYALTY>\n"},
};

// Uses the label as the test name in place of the default running number, so a failing case can be
// found and selected by name.
INSTANTIATE_TEST_SUITE_P(Model, PartWriters, ::testing::ValuesIn(kParts),
                         [](const ::testing::TestParamInfo<PartCase>& c) { return std::string(c.param.label); });

// Kept out of the table because hash order is not defined and an exact text could not be expected.
TEST(PartWriters, CustomPropertiesOnePerEntryInAnyOrder) {
  TestPos pos(3);
  pos.set_custom("table", "12");
  pos.set_custom("note", "a<b");
  const std::vector<std::string> lines = lines_of(write_part(xmlmodel_custom, pos.ctx));
  EXPECT_EQ(
      std::set<std::string>(lines.begin(), lines.end()),
      (std::set<std::string>{"<Custom name=\"table\" value=\"12\"/>", "<Custom name=\"note\" value=\"a&lt;b\"/>"}));
  // A set would hide a line written twice, so the number of lines is checked as well.
  EXPECT_EQ(lines.size(), 2u);
}

// Gives each part that depends on data something to write, so every writer leaves at least one
// element and the order can be read from their names.
TEST(WholeDocument, HoldsThePartsInOrderThenEveryAdditionalEvent) {
  TestPos pos(3);
  pos.model()->order_id = 5;
  pos.model()->order_picture = dup("<Order posId=\"3\"/>");
  pos.add_operator(true, 17, "Ann", 2, "10.50", 1, nullptr, nullptr);
  pos.set_custom("table", "12");
  pos.add_dialog(30001, 0, false, "<Ask/>");
  pos.add_action(1, true, true, 2, "QUJD");
  pos.set_additional_event("LOYALTY", "<L/>");
  pos.set_additional_event("WEATHER", "<W/>");

  const std::string text = write_part(xmlmodel_full, pos.ctx, "UTF-8");
  std::vector<std::string> tops;  // the elements one level below PosModel
  for (const std::string& line : lines_of(text)) {
    // Exactly one tab followed by an opening tag marks a direct child of PosModel. Deeper elements
    // have more tabs, and raw blocks start at the left edge, so neither is counted.
    if (line.size() > 2 && line[0] == '\t' && line[1] == '<' && line[2] != '/') {
      // The name runs from after the "<" to the first blank, slash or bracket: in a tab followed
      // by <Screen id="0", the blank is at 8, so six characters from position 2 give Screen.
      tops.push_back(line.substr(2, line.find_first_of(" />", 2) - 2));
    }
  }
  // The 14 parts give 15 elements, since the operator part writes both Operator and Operators, and
  // two events make 17. ASSERT stops the test here, because the iterators below need at least 15
  // entries.
  ASSERT_EQ(tops.size(), 17u) << text;
  EXPECT_EQ(std::vector<std::string>(tops.begin(), tops.begin() + 15),
            (std::vector<std::string>{"PosState", "Language", "Operator", "Operators", "Screen", "CashDrawerStatus",
                                      "CurrentOrder", "InfoMessage", "Custom", "PosDialog", "WorkingMode",
                                      "UsedServices", "ModifiersData", "RecallData", "ActionResult"}));
  // The two events come from a hash table, so they are compared without order; the count above
  // already rules out duplicates.
  EXPECT_EQ(std::set<std::string>(tops.begin() + 15, tops.end()), (std::set<std::string>{"LOYALTY", "WEATHER"}));
  // Searching backwards from position 0 can match only at the very start, which makes this a test
  // of the prefix.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PosModel posId=\"3\">\n", 0), 0u) << text;
  // Shows that the whole-document writer puts back the event field it borrows while writing the
  // additional events.
  EXPECT_EQ(pos.model()->current_event, nullptr);
}

// ---- side effects, under a clock the test sets ----

class SideEffects : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so what one test removes from the model is not
  // missing in the next.
  TestPos pos{3};
};

TEST_F(SideEffects, InfoMessageLastsItsTimeout) {
  // The clock starts 0.4 s into a second, so the dropped fraction takes part in the test:
  // info_clock_ms gives 1,000,000,000 and the expiry becomes 1,000,005,000.
  pos.use_test_clock(1'000'000 * APR_USEC_PER_SEC + 400'000);
  // The text must be a copy made with dup, because the writer frees it when the message expires.
  pos.model()->info_text = dup("Call manager");
  pos.model()->info_timeout = 5000;
  pos.model()->info_expiry = info_clock_ms(pos.ctx->ctl) + 5000;

  // Three seconds on, the clock reads 1,000,003,000, still below the expiry; after three more it
  // reads 1,000,006,000 and the message is cleared.
  test_now_usec += 3 * APR_USEC_PER_SEC;
  EXPECT_NE(write_part(xmlmodel_full, pos.ctx).find("msg=\"Call manager\""), std::string::npos);
  test_now_usec += 3 * APR_USEC_PER_SEC;
  EXPECT_EQ(write_part(xmlmodel_infomessage, pos.ctx), "<InfoMessage/>\n");
  // Checks the model as well as the text: the fields must be reset, not merely left out of the
  // output.
  EXPECT_EQ(pos.model()->info_text, nullptr);
  EXPECT_EQ(pos.model()->info_expiry, 0);
}

TEST_F(SideEffects, AnsweredDialogLeavesTenSecondsAfterItsAnswer) {
  // The start must not be 0, because an answer time of 0 means the dialog has not been answered.
  pos.use_test_clock(50'000'000);
  posdialog* answered = pos.add_dialog(30001, 0, false, "<Ask/>");
  answered->closed = 1;
  answered->answered = 1;
  answered->answered_at = test_now_usec;
  pos.add_dialog(30002, 0, false, "<Open/>");

  // An age of 9,999,999 is not greater than the limit, so the dialog is still written; one
  // microsecond more makes 10,000,000 and it leaves. The unanswered dialog has no age and stays.
  test_now_usec += 9'999'999;
  EXPECT_NE(write_part(xmlmodel_dialogbox, pos.ctx).find("<CloseDialogBox id=\"30001\"/>"), std::string::npos);
  test_now_usec += 1;
  EXPECT_EQ(write_part(xmlmodel_dialogbox, pos.ctx), "<PosDialog id=\"30002\" timeout=\"0\">\n<Open/></PosDialog>\n");
  // The count shows that the old dialog was cut from the list and not just skipped while writing.
  EXPECT_EQ(ll_count(&pos.model()->dialogs), 1);
}

// ---- the text cutters ----

struct CutCase {
  const char* label;
  char* (*cut)(char*);
  const char* input;
  const char* expected;
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.label; }

class TextCutters : public ::testing::TestWithParam<CutCase> {};

TEST_P(TextCutters, CutInPlaceOrLeaveTheText) {
  std::string text = GetParam().input;
  // Makes the terminator an ordinary character of the string, which the cutter may move or
  // overwrite. The string's size does not shrink with the cut, so the comparison goes through
  // c_str and ends at the first zero.
  text.push_back('\0');
  GetParam().cut(text.data());
  EXPECT_STREQ(text.c_str(), GetParam().expected);
}

// The cases fix what is kept: a newline after the prolog stays, text before it goes, and a start
// or end mark without its partner leaves the input unchanged. With nested events the cut runs from
// the first opening tag to the first closing tag, so the inner opening tag remains and everything
// from that closing tag on is dropped.
const CutCase kCuts[] = {
    {"PrologNone", remove_xml_prolog, "<Order/>", "<Order/>"},
    {"PrologOne", remove_xml_prolog, "<?xml version=\"1.0\"?>\n<Order/>", "\n<Order/>"},
    {"PrologWithTextBefore", remove_xml_prolog, "junk<?xml version=\"1.0\"?><Order/>", "<Order/>"},
    {"PrologUnclosed", remove_xml_prolog, "<?xml version=\"1.0\"<Order/>", "<?xml version=\"1.0\"<Order/>"},
    {"PrologEndWithoutStart", remove_xml_prolog, "?><Order/>", "?><Order/>"},
    {"EventNone", remove_surrounding_event, "<Order/>", "<Order/>"},
    {"EventOne", remove_surrounding_event, "<Event subject=\"S\" type=\"T\"><Order a=\"1\"/></Event>",
     "<Order a=\"1\"/>"},
    {"EventWithoutEnd", remove_surrounding_event, "<Event subject=\"S\"><Order/>", "<Event subject=\"S\"><Order/>"},
    {"EventNestedEndsAtTheFirstEnd", remove_surrounding_event,
     "<Event subject=\"A\"><Event subject=\"B\"><X/></Event></Event>", "<Event subject=\"B\"><X/>"},
    {"EventEndBeforeStart", remove_surrounding_event, "</Event><Event subject=\"A\">x",
     "</Event><Event subject=\"A\">x"},
};

INSTANTIATE_TEST_SUITE_P(Model, TextCutters, ::testing::ValuesIn(kCuts),
                         [](const ::testing::TestParamInfo<CutCase>& c) { return std::string(c.param.label); });

}  // namespace
}  // namespace tillmind_test
