// Bump-bar events delivered to a running controller in the test process:
// one table of events in order, each with the change it sends (or none)
// and the DEBUG line or WARN it logs; and the key codes that are numbers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "controller_fixture.h"
#include "support/log_capture.h"

namespace {

using quenzo_test::Group;

// Compares optionals, so a rejected text stays distinct from the valid code 0.
TEST(KeyCode, OnlyAWholeNumberInOneNotationIsAKeyCode) {
  // A leading 0 means octal: "020" is 2 * 8 = 16, while "08" fails because 8 is no octal digit.
  // Length alone does not reject a text: 41 zeros before "17" still give 15, but the long run of
  // nines exceeds unsigned long and gives none.
  const std::vector<std::pair<std::string, std::optional<unsigned long>>> cases = {
      {"16", 16}, {"0x10", 16}, {"0X1f", 31}, {"020", 16}, {"0", 0},  {"2", 2},
      {"08", std::nullopt}, {"12x", std::nullopt}, {"", std::nullopt}, {"0x", std::nullopt}, {" 1", std::nullopt},
      {"-1", std::nullopt}, {"99999999999999999999999", std::nullopt}, {std::string(41, '0') + "17", 15},
      {"0x" + std::string(40, '0') + "1f", 31}};
  for (const auto& [text, value] : cases) EXPECT_EQ(galley::parse_keycode(text), value) << "'" << text << "'";
}

// Inserts its arguments unescaped, so they must already be valid inside an attribute. `extra`
// follows the keycode directly and has to bring its own leading space.
std::string bump(const std::string& name, const std::string& key, const std::string& extra = {}) {
  return "<Event subject=\"BUMP_BAR\" type=\"BUMP_BAR\"><BumpBar name=\"" + name + "\" keycode=\"" + key + "\"" +
         extra + "/></Event>";
}

// An empty `change` means that no event may be sent. `in_change` and the text of `line` are
// matched as substrings, so a case may give only the part it cares about.
struct BumpCase {
  const char* label;
  std::string document;
  std::string change;  // "TYPE" of the change to KDS5, or none
  std::string in_change;
  std::pair<std::string, std::string> line;  // level, text
};

// The cases share one controller and depend on their order, since the zoom level carries over.
// KDS5 starts on level 1; key 16 moves it to level 2, 0x10 wraps to level 1, 17 goes back round to
// level 2 and 0x12 wraps to level 1 again. A zoom case added or moved changes what the later ones
// must expect.
std::vector<BumpCase> bump_cases() {
  // These are the two default levels, which KDS5 gets because its configuration has no ZoomLevels
  // group.
  const std::string level1 = R"(<Layout cols="8" rows="2" hold="-1" total="-1" lines="21")";
  const std::string level2 = R"(<Layout cols="4" rows="2" hold="-1" total="-1" lines="16")";
  // The DEBUG line shows key 0 for a code that is not a number, and display -1 when no enabled
  // display owns the bar.
  return {
      {"key 16: Zoom to the next level", bump("BB1", "16"), "LAYOUT", level2,
       {"DEBUG", "[kds][5] Bump bar event received from [BB1] key [16] command [Zoom] timestamp [none]"}},
      {"key 0x10 from the last level: back to the first", bump("BB1", "0x10"), "LAYOUT", level1,
       {"DEBUG", "[kds][5] Bump bar event received from [BB1] key [16] command [Zoom] timestamp [none]"}},
      {"ZoomPrevious from the first level: to the last", bump("BB1", "17"), "LAYOUT", level2,
       {"DEBUG", "[kds][5] Bump bar event received from [BB1] key [17] command [zoomprevious] timestamp [none]"}},
      {"ZoomNext from the last level: to the first", bump("BB1", "0x12"), "LAYOUT", level1,
       {"DEBUG", "command [ZOOMNEXT]"}},
      {"key 2: the command Bump", bump("BB1", "2", " timestamp=\"T1\""), "COMMAND",
       "<Event subject=\"KDS5\" type=\"COMMAND\">\n\t<Command name=\"Bump\"/>\n</Event>\n",
       {"DEBUG", "[kds][5] Bump bar event received from [BB1] key [2] command [Bump] timestamp [T1]"}},
      {"key 3: no command", bump("BB1", "3"), "", "",
       {"DEBUG", "[kds][5] Bump bar event received from [BB1] key [3] command [none] timestamp [none]"}},
      {"key 08: not a number", bump("BB1", "08"), "", "", {"DEBUG", "[kds][5] Bump bar event received from [BB1] key [0] command [none]"}},
      {"key 12x: not a number", bump("BB1", "12x"), "", "", {"DEBUG", "[BB1] key [0] command [none]"}},
      {"a single zoom level", bump("BB6", "7"), "", "", {"DEBUG", "[kds][6] Bump bar event received from [BB6] key [7] command [Zoom]"}},
      {"a bump bar only of a disabled display", bump("BB8", "1"), "", "",
       {"DEBUG", "[kds][-1] Bump bar event received from [BB8] key [1] command [none] timestamp [none]"}},
      {"BumpBar as the root", R"(<BumpBar name="BB1" keycode="2"/>)", "", "", {"WARN", "[kds] <BumpBar> tag not found!"}},
      {"no keycode", R"(<Event><BumpBar name="BB1"/></Event>)", "", "",
       {"WARN", "[kds] 'name' and 'keycode' attributes are mandatory"}},
      {"malformed XML", "<Event><BumpBar name=\"BB1\" keycode=\"2\"></Event>", "", "",
       {"WARN", "[kds] Error parsing event XML (error #"}},
  };
}

class BumpBars : public galley_test::RunningController {};

TEST_F(BumpBars, AKeyMovesTheZoomOrSendsItsCommand) {
  // Codes are written in mixed notations on purpose of the match by value: Zoom's "0x10" answers
  // key 16, and ZOOMNEXT's "18" answers 0x12. Bump's "1.2" is a list of the codes 1 and 2. KDS6
  // has a single level, so its Zoom lands on the level already shown and sends nothing.
  start({Group{"5", {{"View", {"EXPO"}}},
               {Group{"BumpBars", {}, {Group{"BB1", {{"Bump", {"1.2"}}, {"Zoom", {"0x10"}}, {"zoomprevious", {"0x11"}},
                                                     {"ZOOMNEXT", {"18"}}}, {}}}}}},
         Group{"6", {{"View", {"SIX"}}},
               {Group{"BumpBars", {}, {Group{"BB6", {{"Zoom", {"7"}}}, {}}}},
                Group{"ZoomLevels", {}, {Group{"only", {{"Cols", {"3"}}, {"Rows", {"3"}}}, {}}}}}},
         Group{"8", {{"View", {"EIGHT"}}}, {Group{"BumpBars", {}, {Group{"BB8", {{"Bump", {"1"}}}, {}}}}}}});
  // With its view disabled, KDS8 is passed over in the search for the bar's owner, so BB8 belongs
  // to no display.
  ASSERT_EQ(ask(TK_KDS_DISABLE_VIEW, quenzo_test::params({"EIGHT"})).token, TK_SYS_ACK);
  // Disabling the view sends an event of its own. It must arrive before the loop starts, or it
  // would be counted as the first case's change.
  ASSERT_TRUE(hypervisor_.wait_for(TK_EVT_EVENT, 1));
  for (const BumpCase& c : bump_cases()) {
    SCOPED_TRACE(c.label);
    // A new capture for each case, because the first two cases log the same line and the second
    // must not be satisfied by the first one's.
    quenzo_test::LogCapture log;
    // Taken before the event goes out, so that a quick change cannot slip into the baseline.
    const size_t before = hypervisor_.count(TK_EVT_EVENT);
    quenzo_test::EventFields event;
    event.data = c.document;
    event.subject = "BUMP_BAR";
    event.type = "BUMP_BAR";
    event.queue = "BUMP_BAR_QUEUE";
    const quenzo_test::Answer a = ask(TK_EVT_EVENT, quenzo_test::event_payload(event));
    ASSERT_TRUE(a.arrived);
    // The controller answers a bump bar event with the message's own token, not with an ACK.
    EXPECT_EQ(a.token, TK_EVT_EVENT);
    // The event is answered first: wait for the line written after the change.
    EXPECT_TRUE(quenzo_test::eventually([&] { return log.contains(c.line.first, c.line.second); }, std::chrono::seconds(10)))
        << log.text();
    if (!c.change.empty()) {
      // The change reaches the hypervisor separately from the log line, so it needs its own wait.
      ASSERT_TRUE(hypervisor_.wait_for(TK_EVT_EVENT, before + 1));
      const std::vector<galley_test::Change> all = changes();
      // Exactly one more change than before; this also makes the last entry the one this case
      // caused.
      ASSERT_EQ(all.size(), before + 1);
      EXPECT_EQ(all.back().subject, "KDS5");
      EXPECT_EQ(all.back().type, c.change);
      EXPECT_NE(all.back().data.find(c.in_change), std::string::npos) << all.back().data;
    } else {
      // The count is read only after the wait for the log line, which the controller writes once
      // the step that could send a change is over.
      EXPECT_EQ(hypervisor_.count(TK_EVT_EVENT), before);
    }
  }
}

}  // namespace
