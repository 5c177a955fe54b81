// The running host as a child process against the fake hypervisor, its
// requests sent over loopback to the component's port with a peripheral's
// service name: where each message goes and what answers it; how the
// peripherals start (keys, itf_start's result); and what the dispatch does
// when many messages wait on devices at once, up to the end of the
// component.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "kitbag/sys_err.h"

namespace periph_test {
namespace {

using Calls = std::vector<std::string>;

// The recorded calls holding the text.
Calls calls_with(const Calls& calls, const std::string& text) {
  // Matches plain text anywhere in a line and keeps the recorded order, so callers put spaces
  // around words such as " end " to match only whole words.
  Calls out;
  for (const std::string& line : calls) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

// One request and how it is answered.
struct Route {
  // Shown through SCOPED_TRACE, so a failure names its row.
  const char* label;
  const char* service;  // NULL: the frame names none
  int32_t token;
  std::string data;
  // A request that reaches no peripheral comes back with its own token and no data, so in those
  // rows this equals token.
  int32_t answer;        // the reply's token
  std::string reply;     // the reply's data
  // Checked as the growth of the itf_message count over this one request: 1 or 0.
  bool relayed;          // itf_message saw it
  // The level fills five characters and a space follows, so the text starts at index 6; "WARN"
  // therefore has two spaces after it.
  std::string line;      // a log line ("LEVEL text"), or empty
};

// Sends the rows one after another to a single host with four probes, which differ in the commands
// they support and in how they answer. Each row checks the reply, whether the interface saw the
// message, and the log.
TEST_F(HostTest, EachMessageGoesToItsPeripheralsInterfaceOrForRawAccessToItsDriver) {
  write_bundle({probe("Raw"), probe("Plain", {{"probe_supports", "0x0101"}}),
                probe("Paperless", {{"probe_command", "7011"}}),
                probe("Big", {{"probe_output", std::string(3000, 'x')}, {"probe_outsize", "5000"}})});
  // Goes with the check for memleak.log at the end of the test.
  start({{"WARDENLOGMEMLEAK", "1"}});
  // One drv_supports call for each of the four peripherals; requests are sent only after all have
  // been asked.
  ASSERT_TRUE(eventually([&] { return calls("drv_supports").size() == 4; })) << output();

  const Route routes[] = {
      {"raw access to a driver that takes it", "Raw", TK_DRV_IOCTL, "ping", TK_SYS_ACK, "Raw:0xFFFF:ping", false, ""},
      {"raw access to a driver that does not", "Plain", TK_DRV_IOCTL, "ping", TK_SYS_NAK,
       "SE_DRV_CMDUNSUPPORTED - unsupported driver command", true, ""},
      {"a device token", "Plain", TK_PRN_PRINT, "hello", TK_SYS_ACK, "Plain:0x0101:hello", true, ""},
      {"a failing command", "Paperless", TK_PRN_PRINT, "hi", TK_SYS_NAK, "Paperless:0x0101:hi", true,
       "ERROR Peripheral [Paperless] error (7011 - SE_DRV_OUTOFPAPER - printer is out of paper): Paperless:0x0101:hi"},
      {"a token that is no device command", "Plain", TK_SYS_CHECKFORUPDATES, "", TK_SYS_NAK, "", true,
       "WARN  Peripheral [Plain] warning: token 0x00100003 is not a device command"},
      {"an unknown service", "Nobody", TK_PRN_PRINT, "x", TK_PRN_PRINT, "", false, ""},
      {"a name that differs in case", "raw", TK_PRN_PRINT, "x", TK_PRN_PRINT, "", false, ""},
      {"no service name", nullptr, TK_PRN_PRINT, "x", TK_PRN_PRINT, "", false, ""},
      {"an output size beyond the buffer", "Big", TK_DRV_IOCTL, "", TK_SYS_ACK, std::string(2048, 'x'), false,
       "WARN  Peripheral [Big] driver reported 5000 output bytes for TK_DRV_IOCTL; the reply holds 2048"},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.label);
    // Taken before the request, because the record keeps growing over all the rows.
    const size_t relayed_before = calls("itf_message").size();
    MessagePtr reply = ask(r.token, r.data, FM_STRING, 10'000'000, r.service);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->token, r.answer) << MB_GetTokenName(reply->token);
    EXPECT_EQ(text_of(*reply), r.reply);
    if (!r.reply.empty()) {
      EXPECT_EQ(reply->format, FM_STRING);
    }
    EXPECT_EQ(calls("itf_message").size(), relayed_before + (r.relayed ? 1 : 0));
    if (!r.line.empty()) {
      // Polled, since the log line may show up later than the reply.
      EXPECT_TRUE(eventually([&] { return logged(r.line.substr(0, 5), r.line.substr(6)); })) << output();
    }
  }
  // The host called the driver for raw access only where it said yes.
  EXPECT_EQ(calls_with(calls("drv_command"), "code=0xFFFF begin").size(), 2u);
  // The two raw commands counted above are those of Raw and Big. Plain does not support the code,
  // so its raw request went to itf_message and was refused without a driver call.
  EXPECT_TRUE(calls_with(calls("drv_command name=Plain"), "0xFFFF").empty());
  EXPECT_EQ(stop(), 0);
  // Looked for only after stop(), when the host has ended.
  EXPECT_FALSE(fs::exists(dir + "/memleak.log")) << "every hand-over record was given back";
}

// itf_start's result ends the whole start.
struct StartFailure {
  // Given to the probe as probe_start and expected back as the result of drv_start.
  int32_t code;
  // Padded to five characters, as logged() is given it elsewhere.
  const char* level;
};

// GoogleTest finds this by argument-dependent lookup and prints the code instead of the raw bytes
// of the struct.
void PrintTo(const StartFailure& s, std::ostream* out) { *out << s.code; }

// Joins the host fixture with the parameter, so each result gets a host of its own.
class HostStartFailure : public HostTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(HostStartFailure, EndsTheStartWithNothingServedAndExitZero) {
  const StartFailure& s = GetParam();
  // List order: Alpha (fails to start), then Beta.
  write_bundle({probe("Beta"), probe("Alpha", {{"probe_start", std::to_string(s.code)}})});
  start();
  // A failed start still counts as an orderly end: the exit code is 0 and the failure shows only
  // in the log.
  EXPECT_EQ(exit_code(), 0) << output();
  // The code appears twice: once as the host's error number and once in the text that the probe
  // gave.
  const std::string text = "logical name 'Alpha', error " + std::to_string(s.code) + ": probe start failed (" +
                           std::to_string(s.code) + ")";
  EXPECT_TRUE(logged(s.level, "Error starting peripheral interface '" + library_path("libitfrelay.so") +
                                  "' driver '" + library_path("libdrvprobe.so") + "', " + text))
      << output();
  EXPECT_TRUE(logged("WARN ", "Error starting peripherals"));
  // The whole list is compared, so this also shows that Beta was never started after Alpha failed.
  EXPECT_EQ(calls("drv_start"), (Calls{"drv_start name=Alpha rc=" + std::to_string(s.code)}));
  EXPECT_TRUE(calls("itf_message").empty());
  // Two unloads for one attempted start: Beta is unloaded although it never started.
  EXPECT_EQ(calls("itf_unload").size(), 2u) << "every peripheral is unloaded";
}

// The two results differ only in the level of the log line; the rest of the outcome is the same.
INSTANTIATE_TEST_SUITE_P(Results, HostStartFailure,
                         ::testing::Values(StartFailure{SE_DRV_NOTCONNECTED, "WARN "}, StartFailure{SE_DRV_ERROR, "ERROR"}));

// Color is listed twice, and only blue is passed, at the place of its second listing after Size.
// Model is refused with 7003, so After, listed behind it, never reaches the driver. A warning, as
// for Size, returns 0 and does not end the passing of keys.
TEST_F(HostTest, KeysArePassedOnceInTheirListingOrderUntilOneIsRefused) {
  write_bundle({probe("Alpha", {{"Color", "red"},
                                {"probe_warn", "Size"},
                                {"Size", "9"},
                                {"Color", "blue"},
                                {"probe_reject", "Model"},
                                {"Model", "X"},
                                {"After", "1"}})});
  start();
  // The record is read once below without waiting, so the keys must all have been passed by now;
  // drv_supports comes after them.
  ASSERT_TRUE(eventually([&] { return !calls("drv_supports").empty(); })) << output();
  EXPECT_EQ(calls("drv_param"), (Calls{"drv_param name=Alpha key=Type value=printer rc=0",
                                       "drv_param name=Alpha key=Driver value=drvprobe rc=0",
                                       "drv_param name=Alpha key=Interface value=itfrelay rc=0",
                                       "drv_param name=Alpha key=probe_warn value=Size rc=0",
                                       "drv_param name=Alpha key=Size value=9 rc=0",
                                       "drv_param name=Alpha key=Color value=blue rc=0",
                                       "drv_param name=Alpha key=probe_reject value=Model rc=0",
                                       "drv_param name=Alpha key=Model value=X rc=7003"}));
  EXPECT_TRUE(logged("WARN ", "Parameter 'Size' warning: probe warns about Size"));
  EXPECT_TRUE(logged("ERROR", "Parameter 'Model' error: probe rejects Model"));
  EXPECT_EQ(calls("drv_start"), (Calls{"drv_start name=Alpha rc=0"})) << "a refused key does not stop the start";
  EXPECT_EQ(stop(), 0);
}

// Sends one message more than can run together, each keeping its command busy for two seconds, and
// then works out the overlaps from the begin and end lines that the probe recorded.
TEST_F(HostTest, ThirtyMessagesRunTogetherAndTheNextWaitsForAFreeThread) {
  write_bundle({probe("Slow", {{"probe_sleep", "2000"}})});
  start();
  ASSERT_TRUE(eventually([&] { return !calls("drv_supports").empty(); })) << output();
  // All 31 must succeed: the message beyond the thirty is delayed, not refused.
  for (std::future<MessagePtr>& reply : send_at_once(31, "Slow")) {
    MessagePtr m = reply.get();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->token, TK_SYS_ACK);
  }
  // The record of the overlaps: at most 30 at once, and the one beyond
  // them began only once another had ended.
  const Calls lines = calls_with(calls(), "drv_command name=Slow");
  // Replays the record in order. Each begin overwrites ended_before_last, so after the loop it
  // holds the number of ends seen before the last begin: 30 begins, one end and one more begin
  // give 1.
  int most = 0;
  int ended = 0;
  int ended_before_last = -1;
  Calls begins;
  for (const std::string& line : lines) {
    if (line.find(" end ") != std::string::npos) {
      ++ended;
      continue;
    }
    most = std::max(most, std::stoi(field(line, "running")));
    ended_before_last = ended;
    begins.push_back(line);
  }
  // Exactly 30, so the test fails both when fewer run together and when more do.
  EXPECT_EQ(most, 30);
  ASSERT_EQ(begins.size(), 31u);
  EXPECT_GE(ended_before_last, 1) << "the 31st began after an end";
  // The last command can begin only after one of the first has slept its 2000 ms; 10 ms are left
  // for timing differences.
  EXPECT_GE(std::stoll(field(begins.back(), "t")) - std::stoll(field(begins.front(), "t")), 1990)
      << "the 31st waited for a command of two seconds";
  EXPECT_EQ(stop(), 0);
}

// Fills all thirty threads with commands that end only when their device is stopped, queues one
// more request, then asks the host to stop. The order of the recorded calls then shows that the
// device was stopped first, its commands ended next, and unloading came last.
TEST_F(HostTest, AStopIsServedWhileEveryThreadWaitsOnADeviceAndUnloadingWaitsForThem) {
  // Waiter's commands wait until its device is stopped; its driver runs the
  // main loop.
  write_bundle({probe("Other"), probe("Waiter", {{"Driver", "drvprobe_ml"}, {"probe_wait", "1"}})});
  start();
  ASSERT_TRUE(eventually([&] { return calls("drv_supports").size() == 2; })) << output();
  std::vector<std::future<MessagePtr>> waiting = send_at_once(30, "Waiter");
  // All thirty commands must have begun before the next request is sent; otherwise it could find a
  // free thread and reach Other.
  ASSERT_TRUE(eventually([&] { return calls_with(calls("drv_command name=Waiter"), " begin ").size() == 30; }))
      << output();
  // ask() waits for its reply, which cannot come before the stop, so it runs on a thread of its
  // own.
  std::future<MessagePtr> queued = std::async(std::launch::async, [this] {
    return ask(TK_PRN_PRINT, "late", FM_STRING, 30'000'000, "Other");
  });
  // Orders the two arrivals: the stop comes after the queued request.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const auto asked = std::chrono::steady_clock::now();
  MessagePtr stopped = ask(TK_CMP_TERM_NOW, {}, FM_UNDEFINED, 5'000'000);
  ASSERT_NE(stopped, nullptr) << "the stop is served while every pool thread waits";
  EXPECT_EQ(stopped->token, TK_SYS_ACK);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));

  // The thirty commands are released by the stop of their device and still answer, each with a
  // refusal.
  for (std::future<MessagePtr>& reply : waiting) {
    MessagePtr m = reply.get();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->token, TK_SYS_NAK);
    EXPECT_EQ(text_of(*m), "stopped while waiting");
  }
  // The queued request is answered like one for an unknown service: its own token and no data.
  MessagePtr late = queued.get();
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->token, TK_PRN_PRINT) << "answered with its own token";
  EXPECT_EQ(text_of(*late), "");
  EXPECT_EQ(exit_code(), 0) << output();

  // Read after the host has exited, so the record is complete.
  const Calls all = calls();
  // These are positions in the record: last_end moves on to the latest end of a command, and
  // first_unload shrinks to the earliest unload. rfind(text, 0) == 0 tests whether the line starts
  // with the text.
  size_t last_end = 0;
  size_t first_unload = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].rfind("drv_command", 0) == 0 && all[i].find(" end ") != std::string::npos) last_end = i;
    if (all[i].rfind("itf_unload", 0) == 0) first_unload = std::min(first_unload, i);
  }
  EXPECT_LT(last_end, first_unload) << "no task used a peripheral after its unload";
  // Thirty ends match Waiter's thirty commands, which leaves none for Other.
  EXPECT_EQ(calls_with(calls("drv_command"), " end ").size(), 30u) << "Other's device was never called";
  // The last main loop record is an end, so the loop had returned before the host exited.
  EXPECT_EQ(calls("drv_mainloop").back(), "drv_mainloop lib=libdrvprobe_ml.so mode=1 end");
  // The host stopped the device its tasks waited on before anything was unloaded.
  const auto host_stop = std::find_if(all.begin(), all.end(),
                                      [](const std::string& line) { return line.rfind("drv_stop name=Waiter", 0) == 0; });
  // If no stop was recorded, host_stop is all.end(), whose distance is all.size(); first_unload is
  // never larger than that, so the check fails as it should.
  EXPECT_LT(host_stop - all.begin(), static_cast<std::ptrdiff_t>(first_unload));
}

}  // namespace
}  // namespace periph_test
