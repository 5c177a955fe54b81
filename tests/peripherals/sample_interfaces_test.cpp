// The sample interface libraries in the running host, found by type, with
// the probe driver playing the device (operated through TK_DRV_IOCTL, which
// its driver takes itself): the cash drawer's answers and its one event per
// change (following the drawer by waiting or by polling), the bump bar's
// event per key, the buzzer's acknowledgement, and the end of their
// threads at unload.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_fixture.h"
#include "kitbag/sys_err.h"

namespace periph_test {
namespace {

using Texts = std::vector<std::string>;

// Shared base for the tests below: one helper brings the host up, one sends a request and checks
// its acknowledgement, and two read evidence back from the fake hypervisor's requests and the
// probe driver's call record. The tests stop the host before they judge final event counts or
// unload times, so that late events and the unload lines are included.
class SampleInterfaces : public HostTest {
 protected:
  // Starts the host with the peripherals and waits until they started.
  void start_with(const std::vector<Peripheral>& peripherals) {
    // The library links and the bundle are put in place before the start, because the host is to
    // find both when it comes up.
    link_sample_interfaces();
    write_bundle(peripherals);
    start();
    // A peripheral counts as started once the record holds its drv_supports line for code 0xFFFF.
    // The count must equal the number of peripherals exactly: two devices need two such lines. The
    // query is recorded even for a driver set to support nothing, so a "none" device does not hang
    // the wait.
    ASSERT_TRUE(eventually([&] {
      size_t started = 0;
      for (const std::string& line : calls("drv_supports")) started += line.find("code=0xFFFF") != std::string::npos;
      return started == peripherals.size();
    })) << output();
  }
  // The events published so far: their seven values each.
  std::vector<Texts> events() const {
    std::vector<Texts> out;
    for (const quenzo_test::Request& r : hypervisor.requests(TK_EVT_EVENT)) out.push_back(r.texts());
    return out;
  }
  // A request answered TK_SYS_ACK; its data.
  std::string acknowledged(const char* service, int32_t token, const std::string& data = {}) {
    MessagePtr reply = ask(token, data, FM_STRING, 10'000'000, service);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. A missing reply marks the test failed and yields empty text instead of
    // dereferencing null.
    EXPECT_NE(reply, nullptr);
    if (!reply) return {};
    EXPECT_EQ(reply->token, TK_SYS_ACK) << MB_GetTokenName(token) << " " << text_of(*reply);
    return text_of(*reply);
  }
  // Milliseconds from the host's drv_stop of the peripheral to its drv_unload.
  long long unload_time(const std::string& name) const {
    // -1 means not seen yet, and is also the result when either line is missing. Callers therefore
    // check for at least 0 before the upper bound, which -1 would pass.
    long long stopped = -1;
    long long unloaded = -1;
    for (const std::string& line : calls()) {
      // The first stop and the last unload are kept, giving the longest span. The space after the
      // name keeps "Bar" from matching a longer name that begins with it.
      if (line.rfind("drv_stop name=" + name + " ", 0) == 0 && stopped < 0) stopped = std::stoll(field(line, "t"));
      if (line.rfind("drv_unload name=" + name + " ", 0) == 0) unloaded = std::stoll(field(line, "t"));
    }
    return stopped < 0 || unloaded < 0 ? -1 : unloaded - stopped;
  }
};

std::string drawer_event(const std::string& status) {
  return "<Event subject=\"CASH_DRAWER\" type=\"CASH_DRAWER\"><CashDrawer name=\"Drawer\" status=\"" + status +
         "\"/></Event>";
}

// How the drawer library follows the drawer.
struct DrawerMode {
  const char* label;
  // Extra configuration keys, appended to the drawer's own Type and Driver; empty leaves the probe
  // driver at its defaults.
  std::vector<std::pair<std::string, std::string>> keys;
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a parameter instead
// of its raw bytes.
void PrintTo(const DrawerMode& m, std::ostream* out) { *out << m.label; }

class CashDrawerSample : public SampleInterfaces, public ::testing::WithParamInterface<DrawerMode> {};

TEST_P(CashDrawerSample, AnswersItsStateAndPublishesEachChangeOnce) {
  Peripheral drawer{"Drawer", {{"Type", "cashdrawer"}, {"Driver", "drvprobe"}}};
  drawer.keys.insert(drawer.keys.end(), GetParam().keys.begin(), GetParam().keys.end());
  start_with({drawer});

  EXPECT_EQ(acknowledged("Drawer", TK_CDRAWER_GETSTATUS), "CLOSED");
  acknowledged("Drawer", TK_CDRAWER_OPEN);
  // Waiting for the first event before the next request proves that the change was noticed while
  // the drawer was still open; a quick close could otherwise hide it from a polling watcher.
  ASSERT_TRUE(eventually([&] { return events().size() == 1; })) << output();
  EXPECT_EQ(acknowledged("Drawer", TK_CDRAWER_GETSTATUS), "OPENED");
  acknowledged("Drawer", TK_CDRAWER_OPEN);  // already open: no change
  acknowledged("Drawer", TK_DRV_IOCTL, "drawer close");
  ASSERT_TRUE(eventually([&] { return events().size() == 2; })) << output();
  EXPECT_EQ(acknowledged("Drawer", TK_CDRAWER_GETSTATUS), "CLOSED");

  // Stopping first lets a surplus event still on its way show up in the count that follows.
  EXPECT_EQ(stop(), 0);
  const std::vector<Texts> published = events();
  ASSERT_EQ(published.size(), 2u) << "one event per change, none without";
  EXPECT_EQ(published[0], (Texts{drawer_event("OPENED"), "CASH_DRAWER", "CASH_DRAWER", "false", "0", "5",
                                 "CASH_DRAWER_QUEUE"}));
  EXPECT_EQ(published[1][0], drawer_event("CLOSED"));
  const long long unload = unload_time("Drawer");
  EXPECT_GE(unload, 0);
  EXPECT_LT(unload, 2000) << "the watcher ends within its wait";
  EXPECT_FALSE(logged("WARN ", "")) << output();
}

// The same test runs once per mode. "Polls" narrows the codes the probe driver claims to support
// to the three listed, which turns the library from waiting to polling. The label becomes the last
// part of the test's name.
INSTANTIATE_TEST_SUITE_P(Modes, CashDrawerSample,
                         ::testing::Values(DrawerMode{"Waits", {}},
                                           DrawerMode{"Polls", {{"probe_supports", "0x0201,0x0202,0xFFFF"}}}),
                         [](const auto& row) { return std::string(row.param.label); });

TEST_F(SampleInterfaces, BumpBarPublishesEveryKeyInOrder) {
  start_with({{"Bar", {{"Type", "bumpbar"}, {"Driver", "drvprobe"}}}});
  acknowledged("Bar", TK_DRV_IOCTL, "key 98");
  // 98 goes before 10, so the order checked below is that of arrival, not of the key codes.
  acknowledged("Bar", TK_DRV_IOCTL, "key 10");
  ASSERT_TRUE(eventually([&] { return events().size() == 2; })) << output();
  EXPECT_EQ(stop(), 0);
  const std::vector<Texts> published = events();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0], (Texts{"<Event subject=\"BUMP_BAR\" type=\"BUMP_BAR\"><BumpBar name=\"Bar\" keycode=\"98\"/></Event>",
                                 "BUMP_BAR", "BUMP_BAR", "false", "0", "5", "BUMP_BAR_QUEUE"}));
  EXPECT_EQ(published[1][0], "<Event subject=\"BUMP_BAR\" type=\"BUMP_BAR\"><BumpBar name=\"Bar\" keycode=\"10\"/></Event>");
  const long long unload = unload_time("Bar");
  EXPECT_GE(unload, 0);
  EXPECT_LT(unload, 2000) << "the reader ends within its read time-out";
}

TEST_F(SampleInterfaces, BuzzerAcknowledgesItsSoundAndRelaysTheRest) {
  start_with({{"Quiet", {{"Type", "buzzer"}, {"Driver", "drvprobe"}, {"probe_supports", "none"}}},
              {"Loud", {{"Type", "buzzer"}, {"Driver", "drvprobe"}}}});
  // With no driver support the library answers by itself, with empty data. "Loud" returns the
  // probe's echo of name, code and input, which shows that its driver ran the command.
  EXPECT_EQ(acknowledged("Quiet", TK_BUZZER_SOUND), "");
  EXPECT_EQ(acknowledged("Loud", TK_BUZZER_SOUND), "Loud:0x0B01:") << "a driver that can sound it does";
  MessagePtr print = ask(TK_PRN_PRINT, "x", FM_STRING, 10'000'000, "Quiet");
  ASSERT_NE(print, nullptr);
  EXPECT_EQ(print->token, TK_SYS_NAK);
  EXPECT_EQ(stop(), 0);
  // Neither the sound nor the refused print reached the driver of "Quiet".
  EXPECT_TRUE(calls("drv_command name=Quiet").empty());
  EXPECT_EQ(calls("drv_command name=Loud code=0x0B01 begin").size(), 1u);
}

TEST_F(SampleInterfaces, FiscalPrinterCallsTheCommandItsMessageNames) {
  start_with({{"Fiscal", {{"Type", "fiscalprinter"}, {"Driver", "drvprobe"}, {"probe_supports", "0x0606,0x0610"}}}});
  // The data is a command code, a NUL and optional input. Explicit lengths keep the embedded NULs,
  // and the split literal stops "\0" and "14" from merging into one octal escape. Decimal 1542 is
  // 0x0606, so two rows run that command, as the count after the loop expects.
  const struct {
    const char* label;
    std::string data;
    int32_t token;
    std::string answer;
  } cases[] = {
      {"hexadecimal, with input", std::string("0x0610\0" "14\0", 10), TK_SYS_ACK, std::string("Fiscal:0x0610:14\0", 17)},
      {"decimal, without input", std::string("1542\0", 5), TK_SYS_ACK, "Fiscal:0x0606:"},
      {"no NUL after the code", "0x0606", TK_SYS_ACK, "Fiscal:0x0606:"},
      {"a code the driver does not support", std::string("0x0605\0", 7), TK_SYS_NAK, sys_errget(SE_DRV_CMDUNSUPPORTED)},
      {"not a number", std::string("print\0x", 7), TK_SYS_NAK, sys_errget(SE_DRV_PARAMINVALID)},
      {"octal is not taken", std::string("03046\0", 6), TK_SYS_NAK, sys_errget(SE_DRV_CMDUNSUPPORTED)},
      {"empty", "", TK_SYS_NAK, sys_errget(SE_DRV_PARAMINVALID)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MessagePtr reply = ask(TK_FISCAL_CMD, c.data, FM_UNDEFINED, 10'000'000, "Fiscal");
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->token, c.token);
    EXPECT_EQ(text_of(*reply), c.answer);
  }
  // Other tokens are relayed.
  EXPECT_EQ(calls("drv_command name=Fiscal code=0x0606 begin").size(), 2u);
  MessagePtr print = ask(TK_PRN_PRINT, "x", FM_STRING, 10'000'000, "Fiscal");
  ASSERT_NE(print, nullptr);
  EXPECT_EQ(print->token, TK_SYS_NAK) << "the driver does not support 0x0101";
  EXPECT_EQ(stop(), 0);
}

TEST_F(SampleInterfaces, CardReaderAsksForASwipeWaitsForItAndLetsTheWindowGo) {
  start_with({{"Card", {{"Type", "msr"}, {"Driver", "drvprobe"}}},
              {"Stuck", {{"Type", "msr"}, {"Driver", "drvprobe"}, {"probe_command", "7006"}}}});
  // 30000 is 0x7530, so the little-endian bytes are 30 75 00 00; the length is given because the
  // text holds NULs.
  const std::string timeout_bytes("\x30\x75\0\0", 4);  // 30000 as an int32
  const struct {
    const char* label;
    const char* service;
    std::string data;
    int32_t token;
    std::string answer;
    // A good swipe runs 0x0402, 0x0401 and 0x0402 again. "Stuck" fails its first command with
    // 7006, so nothing follows it. Bad time-outs reach no driver command at all; 4294967296 is
    // 2^32, which would wrap to 0 if it were cut to 32 bits.
    std::vector<std::string> codes;  // the driver commands, in order
  } cases[] = {
      {"a swipe", "Card", "30000", TK_SYS_ACK, "Card:0x0401:" + timeout_bytes, {"0x0402", "0x0401", "0x0402"}},
      {"a parameter list", "Card", std::string("30000\0", 6), TK_SYS_ACK, "Card:0x0401:" + timeout_bytes,
       {"0x0402", "0x0401", "0x0402"}},
      {"no card in time", "Stuck", "30000", TK_SYS_NAK, "7006", {"0x0402"}},
      {"no time-out", "Card", "", TK_SYS_NAK, sys_errget(SE_DRV_PARAMINVALID), {}},
      {"not a number", "Card", "soon", TK_SYS_NAK, sys_errget(SE_DRV_PARAMINVALID), {}},
      {"beyond an int32", "Card", "4294967296", TK_SYS_NAK, sys_errget(SE_DRV_PARAMINVALID), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The record grows across the cases, so the lines already there are skipped below.
    const size_t before = calls("drv_command name=").size();
    MessagePtr reply = ask(TK_MSR_REQUESTSWIPE, c.data, FM_STRING, 10'000'000, c.service);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->token, c.token);
    EXPECT_EQ(text_of(*reply), c.answer);
    std::vector<std::string> codes;
    const std::vector<std::string> now = calls("drv_command name=");
    for (size_t i = before; i < now.size(); ++i) {
      // Counting just the begin lines gives one code per command, in the order they were started.
      if (now[i].find(" begin") != std::string::npos) codes.push_back(field(now[i], "code"));
    }
    EXPECT_EQ(codes, c.codes);
  }
  EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace periph_test
