// inkport's entry points against the scriptable port (status bytes and
// flags, the write loop, the reopen) and against a FIFO through the Linux
// port (pacing, every byte in order, two prints at once never mixed).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <initializer_list>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kitbag/sys_err.h"
#include "peripherals/driver.h"
#include "peripherals/driver_calls.h"
#include "peripherals/fifo_reader.h"
#include "port.h"
#include "port_fake.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"

namespace {

using inkport::FakePort;
using periph_test::drv_call;
using periph_test::drv_param_text;
using periph_test::drv_start_text;
using namespace std::chrono_literals;

// The text of a print that did not write everything.
std::string failure_text(int to_write, int written) {
  return "Error sending bytes to parallel port (to write=" + std::to_string(to_write) +
         ", actually written=" + std::to_string(written) + ")";
}

// One instance of the driver, unloaded at the end; no port handle is left.
class Instance {
 public:
  Instance() { EXPECT_EQ(drv_load("printer", "Kitchen", &handle), 0); }
  ~Instance() {
    EXPECT_EQ(drv_unload(handle), 0);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  void param(const char* name, const char* value) { EXPECT_EQ(drv_param_text(handle, name, value), 0); }
  int32_t start(std::string* text = nullptr) { return drv_start_text(handle, text); }
  periph_test::CommandResult print(std::string_view bytes, int32_t capacity = PERIPH_OUTPUT_SIZE) {
    return drv_call(handle, DRV_CMD_PRN_PRINT, bytes, capacity);
  }
  int32_t status() { return drv_call(handle, DRV_CMD_PRN_GETSTATUS).rc; }

  void* handle = nullptr;
};

TEST(InkportContract, SupportsPrintAndStatusOnlyAndRefusesOtherCodes) {
  FakePort port;
  Instance printer;
  for (int32_t code : {DRV_CMD_PRN_PRINT, DRV_CMD_PRN_GETSTATUS}) EXPECT_EQ(drv_supports(printer.handle, code), 1);
  for (int32_t code : {DRV_CMD_CDRAWER_OPEN, DRV_CMD_IOCTL, 0}) EXPECT_EQ(drv_supports(printer.handle, code), 0);
  printer.param("port", "lpt1");
  ASSERT_EQ(printer.start(), 0);
  EXPECT_EQ(drv_call(printer.handle, DRV_CMD_CDRAWER_OPEN).rc, SE_DRV_ERROR);
  EXPECT_EQ(drv_stop(printer.handle), 0);
  EXPECT_EQ(port.last_name(), "lpt1") << "parameter names compare without regard to case";
}

TEST(InkportStart, WithoutPortOrWhenThePortCannotBeOpened) {
  FakePort port;
  Instance printer;
  std::string text;
  EXPECT_EQ(printer.start(&text), SE_DRV_ERROR);
  EXPECT_EQ(text, "Port parameter is incorrect");
  printer.param("Port", "/dev/lp9");
  port.refuse_opens(true);
  EXPECT_EQ(printer.start(&text), SE_DRV_ERROR);
  EXPECT_EQ(text, "Error opening port /dev/lp9 (-1)");
  EXPECT_EQ(inkport::port_count(), 0u);
}

// The status byte and the two flags against what print and status return.
struct StatusCase {
  const char* label;
  std::optional<uint8_t> status;  // nullopt: the query fails
  const char* ignore_status;      // nullptr: not set
  const char* ignore_paper;
  int32_t print;
  int32_t status_result;
};

TEST(InkportStatus, StatusBytesAndFlagsDecidePrintAndStatus) {
  const StatusCase cases[] = {
      {"ready", 0x00, nullptr, nullptr, 0, 0},
      {"bits outside the five are not judged", 0x83, nullptr, nullptr, 0, 0},
      {"paper empty", 0x04, nullptr, nullptr, SE_DRV_OUTOFPAPER, SE_DRV_OUTOFPAPER},
      {"paper empty, IgnorePaper TRUE: the readiness mask still holds 0x04", 0x04, nullptr, "TRUE",
       SE_DRV_NOTCONNECTED, SE_DRV_NOTCONNECTED},
      {"paper empty, IgnoreStatus true: the paper test comes first", 0x04, "true", nullptr, SE_DRV_OUTOFPAPER,
       SE_DRV_OUTOFPAPER},
      {"paper empty, both flags: straight to the write", 0x04, "true", "True", 0, 0},
      {"off-line", 0x08, nullptr, nullptr, SE_DRV_NOTCONNECTED, SE_DRV_NOTCONNECTED},
      {"power off", 0x10, nullptr, nullptr, SE_DRV_NOTCONNECTED, SE_DRV_NOTCONNECTED},
      {"not connected", 0x20, nullptr, nullptr, SE_DRV_NOTCONNECTED, SE_DRV_NOTCONNECTED},
      {"busy", 0x40, nullptr, nullptr, SE_DRV_NOTCONNECTED, SE_DRV_NOTCONNECTED},
      {"busy, IgnoreStatus tRuE", 0x40, "tRuE", nullptr, 0, 0},
      {"busy, IgnoreStatus yes: any other value keeps the test", 0x40, "yes", nullptr, SE_DRV_NOTCONNECTED,
       SE_DRV_NOTCONNECTED},
      {"every bit, both flags", 0xFF, "true", "true", 0, 0},
      {"a status query that fails counts as ready", std::nullopt, nullptr, nullptr, 0, 0},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.label);
    FakePort port;
    port.set_status(c.status);
    Instance printer;
    printer.param("Port", "lpt1");
    if (c.ignore_status) printer.param("IgnoreStatus", c.ignore_status);
    if (c.ignore_paper) printer.param("IgnorePaper", c.ignore_paper);
    ASSERT_EQ(printer.start(), 0);
    const periph_test::CommandResult printed = printer.print("receipt");
    EXPECT_EQ(printed.rc, c.print);
    EXPECT_EQ(printed.output_size, 0);
    EXPECT_EQ(port.taken(), c.print == 0 ? "receipt" : "") << "a refused print writes nothing";
    EXPECT_EQ(printer.status(), c.status_result);
  }
}

TEST(InkportStatus, BeforeAnyOpenIsNotConnectedAndPrintOpensOnDemand) {
  FakePort port;
  Instance printer;
  printer.param("Port", "lpt1");
  EXPECT_EQ(printer.status(), SE_DRV_NOTCONNECTED);
  EXPECT_EQ(port.opens(), 0) << "status does not open the port";
  EXPECT_EQ(printer.print("first").rc, 0);
  EXPECT_EQ(port.opens(), 1);
  EXPECT_EQ(port.taken(), "first");
  EXPECT_EQ(printer.status(), 0);
}

using Waits = std::vector<std::chrono::microseconds>;

// The write loop's pauses between attempts that wrote nothing.
Waits pauses(int count) { return Waits(static_cast<size_t>(count), inkport::kWritePause); }

// The printer's pace after a write of `bytes`.
Waits pace(size_t bytes) { return {std::chrono::microseconds(200) * bytes}; }

Waits in_order(std::initializer_list<Waits> parts) {
  Waits all;
  for (const Waits& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The write loop against a port that takes a given number of bytes per
// attempt and in all; after each case the printer takes everything again
// and the next print must go through. The driver's waits are recorded, not
// slept: each case owes its pauses and its pace exactly.
struct WriteCase {
  const char* label;
  size_t per_attempt;
  size_t in_all;
  bool refuse_reopen;  // opens fail once the print has begun
  std::string input;
  int32_t capacity;
  int32_t rc;
  std::string text;
  std::string taken;
  int attempts;
  int opens;  // the start's and the print's
  Waits waits;
};

TEST(InkportWrite, WriteLoopAttemptsAndReopen) {
  const WriteCase cases[] = {
      {"one byte per attempt: one pace for the write call", 1, FakePort::kUnlimited, false, "abcdef", 2048, 0, "",
       "abcdef", 6, 1, pace(6)},
      {"a port that takes nothing: two write calls of 20 attempts", 0, FakePort::kUnlimited, false, "hello", 2048,
       SE_DRV_ERROR, failure_text(5, 0), "", 40, 2, pauses(38)},
      {"a port that takes part and stops: the remainder gives up after 20 attempts", 2, 3, false, "0123456789", 2048,
       SE_DRV_ERROR, failure_text(10, 3), "012", 2 + 20 + 20, 1, in_order({pauses(19), pace(3), pauses(19)})},
      {"a reopen that fails", 0, FakePort::kUnlimited, true, "hello", 2048, SE_DRV_ERROR, failure_text(5, 0), "",
       20, 1, pauses(19)},
      {"the text is cut to the output capacity", 0, FakePort::kUnlimited, false, "hello", 20, SE_DRV_ERROR,
       "Error sending bytes", "", 40, 2, pauses(38)},
      {"an empty print writes nothing and fails", FakePort::kUnlimited, FakePort::kUnlimited, false, "", 2048,
       SE_DRV_ERROR, failure_text(0, 0), "", 0, 2, {}},
  };
  inkport::WaitRecorder waits;
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.label);
    FakePort port;
    Instance printer;
    printer.param("Port", "lpt1");
    ASSERT_EQ(printer.start(), 0);
    port.accept(c.per_attempt, c.in_all);
    port.refuse_opens(c.refuse_reopen);
    const periph_test::CommandResult printed = printer.print(c.input, c.capacity);
    EXPECT_EQ(printed.rc, c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(printed.text, c.text);
    }
    EXPECT_EQ(printed.output_size, 0);
    EXPECT_EQ(port.taken(), c.taken);
    EXPECT_EQ(port.attempts(), c.attempts);
    EXPECT_EQ(port.opens(), c.opens);
    EXPECT_EQ(waits.take(), c.waits);
    if (c.refuse_reopen) {
      EXPECT_EQ(inkport::port_count(), 0u) << "the port stays closed";
      EXPECT_EQ(printer.status(), SE_DRV_NOTCONNECTED);
    }

    port.accept(FakePort::kUnlimited);
    port.refuse_opens(false);
    EXPECT_EQ(printer.print("next").rc, 0);
    EXPECT_EQ(port.taken(), c.taken + "next");
    EXPECT_EQ(waits.take(), pace(4));
    EXPECT_EQ(inkport::port_count(), 1u);
  }
  EXPECT_EQ(inkport::port_count(), 0u) << "every unload closed its port";
}

TEST(InkportLinux, LinePrinterStatusMapsOntoTheFiveBits) {
  const struct {
    int lp;
    uint8_t bits;
  } cases[] = {
      {0x98, 0x00},                    // not busy, selected, no error
      {0x98 | 0x40 | 0x07, 0x00},      // acknowledge and the low bits are not judged
      {0x98 | 0x20, inkport::kPaperEmpty},
      {0x88, inkport::kOffLine},
      {0x90, inkport::kPowerOff},
      {0x18, inkport::kBusy},
      {0x20, inkport::kPaperEmpty | inkport::kOffLine | inkport::kPowerOff | inkport::kBusy},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inkport::status_from_line_printer(c.lp), c.bits) << "register 0x" << std::hex << c.lp;
  }
}

class InkportFifo : public testing::Test {
 protected:
  quenzo_test::ScratchDir scratch{"inkport-test"};
  std::string fifo = scratch.file("lp0");
};

TEST_F(InkportFifo, EveryByteArrivesInOrderPacedByTheByte) {
  periph_test::FifoReader reader(fifo);
  Instance printer;
  printer.param("Port", fifo.c_str());
  ASSERT_EQ(printer.start(), 0);
  EXPECT_EQ(printer.status(), 0) << "a FIFO has no printer status: the query fails and counts as ready";

  const std::string receipt = periph_test::every_byte(5000);
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(printer.print(receipt).rc, 0);
  EXPECT_GE(quenzo_test::seconds_since(begun), 1.0) << "5000 bytes at 200 us each";
  ASSERT_TRUE(quenzo_test::eventually([&] { return reader.size() >= receipt.size(); }));
  EXPECT_EQ(reader.bytes(), receipt);

  // The port is not shared: a second peripheral on it cannot start.
  Instance other;
  other.param("Port", fifo.c_str());
  std::string text;
  EXPECT_EQ(other.start(&text), SE_DRV_ERROR);
  EXPECT_EQ(text, "Error opening port " + fifo + " (-1)");
}

TEST_F(InkportFifo, PrintsSentTogetherArriveOneAfterTheOther) {
  // A one-page pipe: each print needs several writes, which prints without
  // the instance's lock would take turns at (whoever the drained pipe wakes
  // first takes the next page). The reader holds back while the prints
  // begin, so that one fills the pipe and the others have come to their
  // write (or to the lock) before any byte drains.
  periph_test::FifoReader reader(fifo, 4096);
  reader.hold();
  Instance printer;
  printer.param("Port", fifo.c_str());
  ASSERT_EQ(printer.start(), 0);

  constexpr int kPrints = 3;
  constexpr size_t kSize = 12000;
  std::latch together(kPrints);
  std::vector<std::future<int32_t>> prints;
  for (int i = 0; i < kPrints; ++i) {
    prints.push_back(std::async(std::launch::async, [&, i] {
      together.arrive_and_wait();
      return printer.print(std::string(kSize, static_cast<char>('A' + i))).rc;
    }));
  }
  std::this_thread::sleep_for(300ms);  // a pause, not a goal: the prints wait on the full pipe
  reader.release();
  for (auto& p : prints) EXPECT_EQ(p.get(), 0);
  ASSERT_TRUE(quenzo_test::eventually([&] { return reader.size() >= kPrints * kSize; }));
  const std::string got = reader.bytes();
  ASSERT_EQ(got.size(), kPrints * kSize);
  for (size_t at = 0; at < got.size(); at += kSize) {
    EXPECT_EQ(got.substr(at, kSize), std::string(kSize, got[at])) << "the print at byte " << at << " was mixed";
  }
}

}  // namespace
