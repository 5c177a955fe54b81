// The simulated fiscal printer: the information query and the command
// table, printing under a failure, the slow prints (a character at a time,
// the window alive meanwhile), and the call lock: a print posted during a
// slow print, or an unload, waits for it instead of running inside it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <cctype>
#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "kitbag/sys_err.h"
#include "paper_fixture.h"
#include "support/eventually.h"

namespace mirage_test {
namespace {

constexpr const char* kName = "Fiscal";
using Clock = std::chrono::steady_clock;

bool digits(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
  }
  return true;
}

class FiscalPrinterTest : public PaperTest {
 protected:
  void* fiscal(const std::vector<std::pair<std::string, std::string>>& params = {}) {
    return paper_device("fiscalprinter", kName, params);
  }
  // An information query: the operation and further strings as a
  // parameter list.
  Answer query(void* handle, const std::string& operation, int32_t capacity = 64) {
    return command(handle, 0x0610, operation.empty() ? std::string() : operation + std::string(1, '\0'), capacity);
  }
  int print_callers(void* handle) {
    int count = -1;
    QMetaObject::invokeMethod(static_cast<QObject*>(handle), "print_callers", Qt::DirectConnection,
                              Q_RETURN_ARG(int, count));
    return count;
  }
  // Holds the GUI thread until the returned promise is kept (or 60 s).
  std::shared_ptr<std::promise<void>> hold_gui() {
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto held = std::make_shared<std::promise<void>>();
    std::future<void> holding = held->get_future();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [released, held] {
          held->set_value();
          released.wait_for(60s);
        },
        Qt::QueuedConnection);
    holding.wait_for(30s);
    return release;
  }
};

TEST_F(FiscalPrinterTest, TheInformationQueryAnswersEveryOperation) {
  void* handle = fiscal();
  const std::string dates = std::string("2017-01-01T00:00:00\0" "2017-01-01T00:00:00\0" "1\0", 42);
  const struct {
    const char* operation;
    std::string text;  // the output (without the final NUL)
  } cases[] = {
      {"0", "0.00"}, {"1", "0.00"}, {"2", "0"}, {"3", "0"}, {"4", "0"}, {"5", "0"}, {"6", "0"},
      {"10", "0.00"}, {"11", "0"}, {"12", "0.00"}, {"13", "0.00"}, {"14", ""}, {"16", "EMULATOR"},
      {"17", "1"}, {"18", "1"}, {"19", "0"}, {"20", dates}, {"21", std::string("BRAND\0MODEL\0TYPE\0", 17)},
      {"22", "1.0.0"}, {"23", "1"}, {"24", "20170101"}, {"25", "2017-01-01T00:00:00"}, {"26", "1"},
      {"27", "2017-01-01T00:00:00"}, {"28", "1"}, {"29", "1"}, {"30", "0,1"}, {"0x1E", "0,1"}, {"036", "0,1"},
      {"31", "unknown operation: 31"}, {"", "Invalid parameter count (0) - expected 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    const Answer a = query(handle, c.operation);
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.size, static_cast<int32_t>(c.text.size()));
    EXPECT_EQ(a.output, c.text);
  }
  // Operations 7 to 9 leave the output alone.
  for (const char* operation : {"7", "8", "9"}) {
    const Answer a = query(handle, operation);
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.size, 64);
    EXPECT_EQ(a.output, std::string(64, '\x5A'));
  }
  // The local time; the serial number once set; a further string ignored.
  EXPECT_TRUE(digits(query(handle, "15").output, "99999999999999"));
  EXPECT_EQ(param(handle, "SerialNumber", "FP-2017-0042"), 0);
  EXPECT_EQ(command(handle, 0x0610, std::string("14\0extra\0", 9)).output, "FP-2017-0042");
  // Cut like snprintf: the 42 bytes of operation 20 in a capacity of 10.
  const Answer cut = query(handle, "20", 10);
  EXPECT_EQ(cut.size, 9);
  EXPECT_EQ(cut.output, dates.substr(0, 9));
  // A failure status is the result, and the answer is still written.
  ASSERT_TRUE(pick(kName, "Disconnected"));
  const Answer disconnected = query(handle, "16");
  EXPECT_EQ(disconnected.rc, SE_DRV_NOTCONNECTED);
  EXPECT_EQ(disconnected.output, "EMULATOR");
}

TEST_F(FiscalPrinterTest, TheOtherCommandsAnswerAsTheirTableSays) {
  void* handle = fiscal();
  const Answer zeros = command(handle, 0x0601);
  EXPECT_EQ(zeros.rc, 0);
  EXPECT_EQ(zeros.output, std::string(8, '\0'));
  // Too small for the eight bytes: nothing written.
  const Answer small = command(handle, 0x0601, {}, 4);
  EXPECT_EQ(small.rc, SE_DRV_PARAMINVALID);
  EXPECT_EQ(small.size, 4);
  EXPECT_EQ(small.output, std::string(4, '\x5A'));
  EXPECT_EQ(command(handle, 0x0602).size, 0);
  const Answer now = command(handle, 0x0605);
  EXPECT_EQ(now.rc, 0);
  EXPECT_TRUE(digits(now.output, "9999-99-99T99:99:99")) << now.output;
  const Answer with_input = command(handle, 0x0605, "2020-02-02");
  EXPECT_EQ(with_input.rc, 0);
  EXPECT_EQ(with_input.size, 64);
  const struct {
    int32_t code;
    int supported;
  } codes[] = {{0x0600, 0}, {0x0601, 1}, {0x0602, 1}, {0x0603, 0}, {0x0604, 0}, {0x0605, 1}, {0x0610, 1},
               {0x061A, 1}, {0x061B, 0}, {0x061C, 1}, {0x0622, 1}, {0x0623, 0}, {0x0627, 0}, {0x0628, 1},
               {0x0629, 1}, {0x062A, 0}, {DRV_CMD_PRN_PRINT, 0}, {DRV_CMD_IOCTL, 0}};
  for (const auto& c : codes) EXPECT_EQ(supports(handle, c.code), c.supported) << c.code;
  // Unsupported and unknown codes: only the status step.
  ASSERT_TRUE(pick(kName, "Error"));
  for (int32_t code : {0x0603, 0x0623, 0x0700}) {
    const Answer a = command(handle, code, "x");
    EXPECT_EQ(a.rc, SE_DRV_ERROR) << code;
    EXPECT_EQ(a.size, 64) << code;
  }
  EXPECT_EQ(paper(kName), "");
}

TEST_F(FiscalPrinterTest, PrintingCommandsPrintOnlyWithoutAFailure) {
  void* handle = fiscal();
  const Answer printed = command(handle, 0x0606, utf16le("RECEIPT 1"));
  EXPECT_EQ(printed.rc, 0);
  EXPECT_EQ(printed.size, 0);
  ASSERT_TRUE(pick(kName, "Out of Paper"));
  const Answer refused = command(handle, 0x0629, utf16le("RECEIPT 2"));
  EXPECT_EQ(refused.rc, SE_DRV_OUTOFPAPER);
  EXPECT_EQ(refused.size, 64);
  EXPECT_EQ(paper(kName), "RECEIPT 1");
}

TEST_F(FiscalPrinterTest, AVerySlowPrintShowsOneByteAtATimeAfterALineFeed) {
  void* handle = fiscal();
  EXPECT_EQ(command(handle, 0x0606, utf16le("HEAD")).rc, 0);
  ASSERT_TRUE(pick(kName, "No Error (Very slow)"));
  const auto begin = Clock::now();
  std::future<Answer> print = command_async(handle, 0x0607, "0123456789");
  // The paper grows while the print runs (the window answers meanwhile).
  std::set<int> lengths;
  for (int i = 0; i < 600 && print.wait_for(0s) != std::future_status::ready; ++i) {
    lengths.insert(static_cast<int>(paper(kName).size()));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(print.wait_for(30s), std::future_status::ready);
  const Answer a = print.get();
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.size, 0);
  EXPECT_GE(Clock::now() - begin, 1900ms) << "ten pauses of 200 ms";
  EXPECT_GE(lengths.size(), 3u) << "the characters came one at a time";
  EXPECT_EQ(paper(kName), "HEAD\n0123456789");
  // Slow-down: each byte is one character, nothing decoded.
  ASSERT_TRUE(pick(kName, "No Error (Slow-down)"));
  EXPECT_EQ(command(handle, 0x0608, utf16le("\u4e2d\u4e38")).rc, 0);
  EXPECT_EQ(paper(kName), "HEAD\n0123456789\n-N8N");
}

TEST_F(FiscalPrinterTest, DuringASlowPrintOtherDevicesAnswerAndThisOnesStatusWaits) {
  void* handle = fiscal();
  void* other = paper_device("printer", "Other", {});
  gui([] { window("Other")->move(400, 0); });
  ASSERT_TRUE(pick(kName, "No Error (Very slow)"));
  std::future<Answer> print = command_async(handle, 0x0606, "ABCDEFGHIJKLMNOPQRST");
  ASSERT_TRUE(quenzo_test::eventually([&] { return paper(kName).size() >= 2; }));
  // Another device's crossing is served between the characters.
  EXPECT_EQ(command(other, DRV_CMD_PRN_PRINT, utf16le("meanwhile")).rc, 0);
  EXPECT_EQ(paper("Other"), "meanwhile");
  EXPECT_NE(print.wait_for(0s), std::future_status::ready) << "the print was still running";
  EXPECT_TRUE(screen_until("slow", [](const QImage& image) { return !image.isNull(); }));
  // This device's status step waits for the whole print.
  std::future<Answer> status = command_async(handle, 0x0602);
  ASSERT_EQ(status.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(status.get().rc, 0);
  EXPECT_EQ(paper(kName), "\nABCDEFGHIJKLMNOPQRST") << "the status came after the print";
  ASSERT_EQ(print.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(print.get().rc, 0);
}

TEST_F(FiscalPrinterTest, APrintPostedDuringASlowPrintComesAfterIt) {
  void* handle = fiscal();
  ASSERT_TRUE(pick(kName, "No Error (Slow-down)"));
  // Both callers are past their status step before the first print runs.
  auto release = hold_gui();
  std::future<Answer> first = command_async(handle, 0x0606, "0123456789");
  std::future<Answer> second = command_async(handle, 0x0607, "abcdefghij");
  EXPECT_TRUE(quenzo_test::eventually([&] { return print_callers(handle) == 2; }));
  release->set_value();
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready) << "no deadlock";
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready) << "no deadlock";
  EXPECT_EQ(first.get().rc, 0);
  EXPECT_EQ(second.get().rc, 0);
  const QString text = paper(kName);
  EXPECT_TRUE(text == "\n0123456789\nabcdefghij" || text == "\nabcdefghij\n0123456789") << text.toStdString();
}

TEST_F(FiscalPrinterTest, AnUnloadDuringASlowPrintEndsAfterIt) {
  void* handle = fiscal();
  ASSERT_TRUE(pick(kName, "No Error (Slow-down)"));
  auto release = hold_gui();
  std::future<Answer> print = command_async(handle, 0x0606, "0123456789");
  EXPECT_TRUE(quenzo_test::eventually([&] { return print_callers(handle) == 1; }));
  std::future<int32_t> unloaded = std::async(std::launch::async, [&] { return unload(handle); });
  // Give the unload its chance to reach the device first.
  unloaded.wait_for(300ms);
  release->set_value();
  ASSERT_EQ(unloaded.wait_for(30s), std::future_status::ready) << "no deadlock";
  EXPECT_EQ(unloaded.get(), 0);
  EXPECT_EQ(print.wait_for(0s), std::future_status::ready) << "the print had returned";
  EXPECT_EQ(print.get().rc, 0);
}

}  // namespace
}  // namespace mirage_test
