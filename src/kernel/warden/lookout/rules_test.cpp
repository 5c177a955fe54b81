// lookout's rules without a display: the HypervisorMonitor keys as the
// bundle file gives them, the images they name, the unlock codes from a
// given time, and the PERSISTENCE_STARTUP events with each way they can be
// unreadable.
#include "rules.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QImage>
#include <optional>
#include <string>
#include <vector>

#include "almanac/cfgeasy.h"
#include "kitbag/cxx/apr.h"
#include "main_window.h"
#include "support/config_text.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "switchyard/cxx/params.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

using quenzo_test::Group;
using quenzo_test::Key;

// The configuration of a bundle file with the keys of HypervisorMonitor
// (none: the group is empty).
class MonitorConfiguration : public testing::Test {
 protected:
  // Writes the keys to a file, points LOADERCFG at it and lets cfgeasy_Read find it, so a case
  // covers the whole way from text to MonitorConfig. A later call replaces the variable, which
  // lets one test read case after case. The checks are EXPECT because ASSERT may stand only in a
  // function that returns void.
  lookout::MonitorConfig read(const std::vector<Key>& keys) {
    const std::string file = scratch_.write("loader.cfg", quenzo_test::config_text({Group{"HypervisorMonitor", keys, {}}}));
    setenv("LOADERCFG", file.c_str(), 1);
    int status = 0;
    almanac_config* config = cfgeasy_Read(&status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(config, nullptr);
    lookout::MonitorConfig out = lookout::read_monitor_config(config, pool_.get());
    almanac_Release(config);
    return out;
  }
  quenzo_test::ScratchDir scratch_{"lookout-config"};
  kitbag::PoolPtr pool_ = kitbag::make_root_pool();
};

// A missing key means shown, but a key that is present must hold the exact text "true": "TRUE" and
// "yes" both hide the splash.
TEST_F(MonitorConfiguration, ShowSplashOnlyForExactlyTrue) {
  const struct {
    std::vector<Key> keys;
    bool shown;
  } cases[] = {{{}, true}, {{{"ShowSplash", {"true"}}}, true}, {{{"ShowSplash", {"TRUE"}}}, false},
               {{{"ShowSplash", {"yes"}}}, false}, {{{"ShowSplash", {"false"}}}, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.keys).show_splash, c.shown) << (c.keys.empty() ? "(absent)" : c.keys[0].values[0]);
  }
}

// A known type is kept as typed, so "ymdh" stays in lower case, while an unknown or empty one
// falls back to "YMDH". That is why lock_off has to compare without regard to case: both "None"
// and "none" turn the lock off.
TEST_F(MonitorConfiguration, PasswordTypeTurnsTheLockOffOnlyForNoneInAnyCase) {
  const struct {
    std::vector<Key> keys;
    std::string type;
    bool off;
  } cases[] = {{{}, "YMDH", false},
               {{{"PasswordType", {"None"}}}, "None", true},
               {{{"PasswordType", {"none"}}}, "none", true},
               {{{"PasswordType", {"ymdh"}}}, "ymdh", false},
               {{{"PasswordType", {"xyz"}}}, "YMDH", false},
               {{{"PasswordType", {""}}}, "YMDH", false}};
  for (const auto& c : cases) {
    const lookout::MonitorConfig config = read(c.keys);
    const std::string given = c.keys.empty() ? "(absent)" : c.keys[0].values[0];
    EXPECT_EQ(config.password_type, c.type) << given;
    EXPECT_EQ(lookout::lock_off(config.password_type), c.off) << given;
  }
}

TEST_F(MonitorConfiguration, ImagePathsAreExpandedAndTrimmed) {
  setenv("LOOKOUT_TEST_PICTURES", "/srv/pictures", 1);
  unsetenv("LOOKOUT_TEST_UNSET");
  const struct {
    std::string given;
    std::string path;
  } cases[] = {{"{LOOKOUT_TEST_PICTURES}/x.png", "/srv/pictures/x.png"},
               // The reference stays: no such file, so the built-in image.
               {"{LOOKOUT_TEST_UNSET}/x.png", "{LOOKOUT_TEST_UNSET}/x.png"},
               {"   ", ""},
               {"  /a/b.png\t", "/a/b.png"},
               {"", ""}};
  for (const auto& c : cases) {
    // One text goes under three keys in a single read, so that expansion and trimming are checked
    // for the two tray images as well as for the splash.
    const lookout::MonitorConfig config =
        read({{"SplashImage", {c.given}}, {"SysTrayImage", {c.given}}, {"SysTrayDBImage", {c.given}}});
    EXPECT_EQ(config.splash_image, c.path) << c.given;
    EXPECT_EQ(config.tray_image, c.path) << c.given;
    EXPECT_EQ(config.tray_db_image, c.path) << c.given;
  }
  // The environment belongs to the whole process, so the variable would otherwise reach tests that
  // run later.
  unsetenv("LOOKOUT_TEST_PICTURES");
}

TEST_F(MonitorConfiguration, AnImageThatDoesNotLoadGivesTheBuiltInOne) {
  QImage red(5, 3, QImage::Format_RGB32);
  red.fill(Qt::red);
  const std::string picture = scratch_.file("picture.png");
  ASSERT_TRUE(red.save(QString::fromUtf8(picture.c_str()), "PNG"));
  const std::string text = scratch_.write("not-an-image.png", "plain text, not a picture\n");
  const QImage built_in(QStringLiteral(":/lookout/tray.png"));
  // An ASSERT, since the cases tell the images apart by size alone (5 by 3 on disk, 37 by 37 built
  // in). Without the resource built_in would be a null image of 0 by 0, and the cases below would
  // fail for a reason other than the fallback.
  ASSERT_EQ(built_in.size(), QSize(37, 37));
  const struct {
    std::string path;
    QSize size;
  } cases[] = {{picture, QSize(5, 3)},
               {text, QSize(37, 37)},
               {scratch_.file("missing.png"), QSize(37, 37)},
               {"{LOOKOUT_TEST_UNSET}/x.png", QSize(37, 37)},
               {"", QSize(37, 37)}};
  for (const auto& c : cases) {
    EXPECT_EQ(lookout::image_for(c.path, ":/lookout/tray.png").size(), c.size) << c.path;
  }
}

TEST(BuiltInPictures, HaveTheSizesOfTheirRoles) {
  const struct {
    const char* name;
    QSize size;
  } cases[] = {{"tray", {37, 37}},    {"tray_databases", {37, 37}}, {"log", {16, 16}},
               {"audit", {16, 16}},   {"restart", {16, 16}},        {"shutdown", {16, 16}},
               {"locked", {16, 16}},  {"unlocked", {16, 16}},       {"splash", {722, 330}}};
  for (const auto& c : cases) {
    // A picture missing from the resources gives a null QImage of 0 by 0, so this checks presence
    // as well as size.
    EXPECT_EQ(QImage(QStringLiteral(":/lookout/%1.png").arg(QString::fromUtf8(c.name))).size(), c.size) << c.name;
  }
}

// std::tm counts years from 1900 and months from 0, so December 2026 is tm_year 126 and tm_mon 11.
// Fields not set here, such as the weekday, stay 0.
std::tm local(int year, int month, int day, int hour, int minute = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

// Each part gives its value modulo 10: 2026-12-17 at 15:40 gives 6, 2, 7 and 5. The minutes do not
// enter, so 23:59 still counts as hour 23 and ends in 3.
TEST(UnlockCode, DateCodeIsTheLastDigitOfYearMonthDayAndHour) {
  const struct {
    std::tm at;
    const char* code;
  } cases[] = {{local(2026, 12, 17, 15, 40), "6275"}, {local(2030, 10, 10, 0), "0000"},
               {local(2029, 9, 30, 23, 59), "9903"}, {local(2027, 1, 1, 9), "7119"}};
  for (const auto& c : cases) EXPECT_EQ(lookout::date_code(c.at), c.code) << c.code;
}

// The first four hexadecimal digits of the digest are each taken modulo 10: 398d gives 3, 9, 8
// and, as d is 13, 3. In the same way c340 gives 2340 and 501d gives 5013.
TEST(UnlockCode, KeyedCodeComesFromTheDigestOfDateAndHour) {
  // HMAC-MD5("site-key", "2026121715") begins 398d, of "...16" c340, and
  // under "another" 501d.
  EXPECT_EQ(lookout::keyed_code(local(2026, 12, 17, 15, 40), "site-key"), "3983");
  EXPECT_EQ(lookout::keyed_code(local(2026, 12, 17, 16, 0), "site-key"), "2340");
  EXPECT_EQ(lookout::keyed_code(local(2026, 12, 17, 15, 0), "another"), "5013");
}

TEST(UnlockCode, TakesTheLocalTimeAndTheKeyWhenOneIsSet) {
  // Fixes the zone so that the expected codes hold on a machine in any other one; tzset makes the
  // C library take over the changed TZ.
  setenv("TZ", "UTC", 1);
  tzset();
  const std::time_t at = 1797522000;  // 2026-12-17 15:40 UTC
  lookout::MonitorConfig plain;
  EXPECT_EQ(lookout::unlock_code(plain, at), "6275");
  EXPECT_EQ(lookout::unlock_code(plain, at + 20 * 60), "6276");  // the next hour
  lookout::MonitorConfig keyed;
  // A key that is set selects the keyed code; without one the same moment gives the date code
  // 6275.
  keyed.password_key = "site-key";
  EXPECT_EQ(lookout::unlock_code(keyed, at), "3983");
  setenv("TZ", "Europe/Berlin", 1);  // an hour ahead in winter
  tzset();
  // The same moment is 16:40 in Berlin, so the last digit moves from 5 to 6: the code follows
  // local time.
  EXPECT_EQ(lookout::unlock_code(plain, at), "6276");
  setenv("TZ", "UTC", 1);
  tzset();
}

// A TK_EVT_EVENT as the hypervisor delivers it: data, subject, type,
// synchronous, value, time-out, queue.
MB_Message event(const std::string& payload) {
  // The message borrows the payload's bytes, so the string must outlive it. The callers therefore
  // pass a named string or one held in the case table, not a temporary. The size covers zero bytes
  // inside the string too.
  MB_Message message{};
  message.token = TK_EVT_EVENT;
  message.format = FM_PARAM;
  message.size = static_cast<int32_t>(payload.size());
  message.data = const_cast<char*>(payload.data());
  return message;
}

// The defaults describe the event that startup_event reads; a case overrides the subject or the
// type to get one that it must pass over.
std::string payload(const std::string& xml, const std::string& subject = "PERSISTENCE_STARTUP",
                    const std::string& type = "STARTUP_STATUS") {
  switchyard::ParamList list;
  list.add(xml).add(subject).add(type).add("false").add("0").add("-1").add("PERSISTENCE_START_STATUS_QUEUE");
  return list.terminated();
}

// Takes the attribute whole, name and quotes included, so that a case can leave out state by
// giving level="0" in its place.
std::string startup(const std::string& state_attribute) {
  return "<Event subject=\"PERSISTENCE_STARTUP\" type=\"STARTUP_STATUS\"><Persistence><Startup " + state_attribute +
         " message=\"Loading\"/></Persistence></Event>";
}

// The result has three values: true for state 0, false for another number, nothing when the event
// is a different one or cannot be read. Numbers follow C notation, so 0x10 is 16 and 00 is octal.
// Another subject or type, or too few values, is passed over without a log line; unusable XML in
// the right event gives one WARN line.
TEST(StartupEvent, ReadsTheStateOrLogsWhyItCannot) {
  const struct {
    const char* label;
    std::string payload;
    std::optional<bool> initialising;
    const char* log;  // the WARN line, or nullptr for none
  } cases[] = {
      {"state 0", payload(startup("state=\"0\"")), true, nullptr},
      {"state 1", payload(startup("state=\"1\"")), false, nullptr},
      {"0x0 is 0", payload(startup("state=\"0x0\"")), true, nullptr},
      {"0x10 is 16", payload(startup("state=\"0x10\"")), false, nullptr},
      {"blanks around", payload("\n  " + startup("state=\"0\"") + "\n"), true, nullptr},
      {"another subject", payload(startup("state=\"0\""), "PERSISTENCE_STARTUPX"), std::nullopt, nullptr},
      {"another type", payload(startup("state=\"0\""), "PERSISTENCE_STARTUP", "startup_status"), std::nullopt,
       nullptr},
      {"two values", std::string(startup("state=\"0\"")) + '\0' + "PERSISTENCE_STARTUP" + '\0', std::nullopt, nullptr},
      {"no payload", std::string(), std::nullopt, nullptr},
      {"malformed", payload("<Event><Persistence><Startup state=\"0\"></Event>"), std::nullopt,
       "Error parsing event XML (error #"},
      {"empty document", payload(""), std::nullopt, "Error parsing event XML (error #"},
      {"no Persistence", payload("<Event><Other><Startup state=\"0\"/></Other></Event>"), std::nullopt,
       "<Persistence> tag not found"},
      {"Persistence in another case", payload("<Event><persistence><Startup state=\"0\"/></persistence></Event>"),
       std::nullopt, "<Persistence> tag not found"},
      {"no Startup", payload("<Event><Persistence/></Event>"), std::nullopt, "<Startup> tag not found"},
      {"no state", payload(startup("level=\"0\"")), std::nullopt, "'state' attribute not found"},
      // A state that is no number leaves the flag as it was, as unreadable
      // data does, instead of reading as 0 (initialising).
      {"state not a number", payload(startup("state=\"ready\"")), std::nullopt, "'state' attribute is not a number"},
      {"empty state", payload(startup("state=\"\"")), std::nullopt, "'state' attribute is not a number"},
      {"signed state", payload(startup("state=\"-1\"")), std::nullopt, "'state' attribute is not a number"},
      {"state with a tail", payload(startup("state=\"1x\"")), std::nullopt, "'state' attribute is not a number"},
      {"0x alone", payload(startup("state=\"0x\"")), std::nullopt, "'state' attribute is not a number"},
      {"octal 00 is 0", payload(startup("state=\"00\"")), true, nullptr},
      {"past the range, not 0", payload(startup("state=\"99999999999999999999999\"")), false, nullptr},
  };
  for (const auto& c : cases) {
    // Made anew in each turn, so that the lines counted below belong to this case alone.
    quenzo_test::LogCapture log;
    const MB_Message message = event(c.payload);
    EXPECT_EQ(lookout::startup_event(&message), c.initialising) << c.label;
    if (c.log) {
      EXPECT_TRUE(log.contains("WARN", c.log)) << c.label << "\n" << log.text();
      EXPECT_TRUE(log.contains("MainWindow::processEvent")) << log.text();
      EXPECT_EQ(log.lines().size(), 1u) << log.text();
    } else {
      EXPECT_EQ(log.text(), "") << c.label;
    }
  }
}

TEST(StartupEvent, AParseErrorNamesTheParsersStatusAndDescription) {
  quenzo_test::LogCapture log;
  const std::string text = payload("<Event><Persistence>");
  const MB_Message message = event(text);
  EXPECT_EQ(lookout::startup_event(&message), std::nullopt);
  // pugixml's status_end_element_mismatch and its own text.
  EXPECT_TRUE(log.contains("WARN", "Error parsing event XML (error #14: Start-end tags mismatch)")) << log.text();
}

}  // namespace

namespace {

// Numbers in C notation pass if their value fits 32 bits, signed or unsigned: -2147483648 up to
// 4294967295, the top one becoming -1. 0x200003 is 2 * 1048576 + 3 = 2097155, so the first two
// rows are one token. Names match in lower case too. A zero byte inside the text makes it invalid,
// even where the part before it could be read alone.
TEST(ConsoleToken, ANumberIsSentAsItsBitsAndANameLookedUpButNothingIsCutToAnotherToken) {
  struct Case {
    std::string text;
    std::optional<int32_t> token;
  };
  // The explicit lengths keep the zero bytes in the strings. The literal "1\0" "2" is split
  // because \02 would be read as one octal escape.
  const std::vector<Case> cases = {
      {"0x200003", TK_WARDEN_COMPLIST},
      {"2097155", TK_WARDEN_COMPLIST},
      {"tk_warden_complist", TK_WARDEN_COMPLIST},
      {"010", 8},
      {"123456789", 123456789},  // unknown to the table, sent as typed
      {"-1", -1},
      {"0xFFFFFFFF", -1},
      {"-2147483648", INT32_MIN},
      {"4294967296", std::nullopt},  // 33 bits: would be sent as token 0
      {"4294967297", std::nullopt},  // would be sent as token 1
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {std::string("TK_SYS_ACK\0junk", 15), std::nullopt},
      {std::string("1\0" "2", 3), std::nullopt},
      {"no such token", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(lookout::console_token(c.text), c.token) << "'" << c.text << "'";
}

// Two backslashes and a 0 keep the first backslash and turn the rest into a zero byte, so one
// backslash does not escape another. A backslash with no 0 after it stays.
TEST(ConsoleBody, ReplacesBackslashZeroOrDecodesBase64OrSendsTheTextAsTyped) {
  struct Case {
    std::string text;
    bool replace_null, base64;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"a\\0b", true, false, std::string("a\0b", 3)},
      {"\\\\0", true, false, std::string("\\\0", 2)},
      {"\\0\\0", true, true, std::string("\0\0", 2)},  // both checked: the replacement only
      {"end\\", true, false, "end\\"},
      {"YWJj", false, true, "abc"},
      {"Y W\nJj!", false, true, "abc"},  // outside the alphabet: skipped
      {"a\\0b", false, false, "a\\0b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lookout::console_body(c.text, c.replace_null, c.base64), c.body)
        << "'" << c.text << "' " << c.replace_null << c.base64;
  }
}

}  // namespace
