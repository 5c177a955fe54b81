// inknet's entry points against the fake network printer on loopback: the
// bytes on the wire, the status bytes, one connection shared by the
// printer and the drawer, and the failures (a printer that is off, silent,
// gone away or refusing the pulse).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "kitbag/sys_err.h"
#include "peripherals/driver.h"
#include "peripherals/driver_calls.h"
#include "peripherals/fake_printer.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/ports.h"

namespace {

using periph_test::drv_call;
using periph_test::drv_param_text;
using periph_test::drv_start_text;
using periph_test::FakePrinter;
using quenzo_test::eventually;

const std::string kRequest("\x10\x04\x01", 3);
const std::string kPulse("\x1B\x70\x00\x32\xFA", 5);

// One peripheral on the driver, released at the end.
class Peripheral {
 public:
  explicit Peripheral(const char* name, const char* type = "printer") { EXPECT_EQ(drv_load(type, name, &handle), 0); }
  ~Peripheral() { release(); }
  Peripheral(const Peripheral&) = delete;
  Peripheral& operator=(const Peripheral&) = delete;

  // host 127.0.0.1 and the fake's port, then the start.
  int32_t start_on(const FakePrinter& printer, std::string* text = nullptr) {
    EXPECT_EQ(drv_param_text(handle, "Host", "127.0.0.1"), 0);
    EXPECT_EQ(drv_param_text(handle, "PORT", std::to_string(printer.port()).c_str()), 0);
    return drv_start_text(handle, text);
  }
  periph_test::CommandResult run(int32_t command, std::string_view input = {}) {
    return drv_call(handle, command, input);
  }
  void release() {
    if (handle) {
      EXPECT_EQ(drv_unload(handle), 0);
    }
    handle = nullptr;
  }

  void* handle = nullptr;
};

TEST(InknetWire, APrintSendsTheRequestThenThePayloadAndADrawerOpenThePulse) {
  quenzo_test::LogCapture log;
  FakePrinter printer(0x16);
  Peripheral receipt("Receipt");
  ASSERT_EQ(receipt.start_on(printer), 0);
  EXPECT_EQ(receipt.run(DRV_CMD_CDRAWER_GETSTATUS).rc, DRAWER_CLOSED) << "before any report";

  const std::string payload = periph_test::every_byte(1500);  // NUL and 0xFF among them
  const periph_test::CommandResult printed = receipt.run(DRV_CMD_PRN_PRINT, payload);
  EXPECT_EQ(printed.rc, 0) << printed.text;
  EXPECT_EQ(printed.output_size, 0);
  EXPECT_TRUE(eventually([&] { return printer.received().size() >= kRequest.size() + payload.size(); }));
  EXPECT_EQ(printer.received(), kRequest + payload);

  EXPECT_EQ(receipt.run(DRV_CMD_CDRAWER_OPEN).rc, 0);
  EXPECT_TRUE(eventually([&] { return printer.received().size() >= 2 * kRequest.size() + payload.size() + 5; }));
  EXPECT_EQ(printer.received(), kRequest + payload + kRequest + kPulse);
  EXPECT_EQ(printer.connections(), 1);

  for (int32_t code : {DRV_CMD_PRN_PRINT, DRV_CMD_PRN_GETSTATUS, DRV_CMD_CDRAWER_OPEN, DRV_CMD_CDRAWER_GETSTATUS}) {
    EXPECT_EQ(drv_supports(receipt.handle, code), 1) << code;
  }
  for (int32_t code : {DRV_CMD_CDRAWER_WAITSTATUS, DRV_CMD_IOCTL, 0x0103, 0}) {
    EXPECT_EQ(drv_supports(receipt.handle, code), 0) << code;
  }
  const periph_test::CommandResult unknown = receipt.run(DRV_CMD_IOCTL, "raw");
  EXPECT_EQ(unknown.rc, SE_DRV_CMDUNKNOWN);
  EXPECT_EQ(unknown.output_size, 0);
  EXPECT_TRUE(log.contains("WARN", "[Receipt] reeceived unknown command 65535")) << log.text();
  EXPECT_EQ(drv_stop(receipt.handle), 0);
}

// The status byte against print, the printer status and the drawer state.
struct StatusCase {
  uint8_t status;
  int32_t print;    // and the printer status
  int32_t drawer;
};

TEST(InknetStatus, StatusBytesDecidePrintPrinterStatusAndDrawer) {
  const StatusCase cases[] = {
      {0x12, 0, DRAWER_OPEN},                      // drawer open, ready
      {0x16, 0, DRAWER_CLOSED},                    // drawer closed, ready
      {0x32, SE_DRV_COVEROPENED, DRAWER_OPEN},     // cover open
      {0x1E, SE_DRV_NOTCONNECTED, DRAWER_CLOSED},  // off-line
      {0x28, SE_DRV_NOTCONNECTED, DRAWER_OPEN},    // both bits: off-line wins
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << int{c.status});
    quenzo_test::LogCapture log;
    FakePrinter printer(c.status);
    Peripheral receipt("Receipt");
    ASSERT_EQ(receipt.start_on(printer), 0);
    const periph_test::CommandResult printed = receipt.run(DRV_CMD_PRN_PRINT, "receipt");
    EXPECT_EQ(printed.rc, c.print);
    EXPECT_EQ(receipt.run(DRV_CMD_PRN_GETSTATUS).rc, c.print);
    EXPECT_EQ(receipt.run(DRV_CMD_CDRAWER_GETSTATUS).rc, c.drawer);
    if (c.print == 0) {
      EXPECT_TRUE(eventually([&] { return printer.received() == kRequest + "receipt"; })) << printer.received();
      continue;
    }
    // Refused: nothing but the request went out, the status and its text
    // came back, and the connection was closed for the next command.
    EXPECT_EQ(printed.text, c.print == SE_DRV_COVEROPENED ? "Printer has cover open rc=0" : "Printer not connected rc=0");
    EXPECT_TRUE(log.contains("WARN", "[Receipt] Printer request failed rc=" + std::to_string(c.print))) << log.text();
    EXPECT_TRUE(eventually([&] { return printer.open_connections() == 0; }));
    EXPECT_EQ(printer.received(), kRequest);
    printer.set_status(0x16);
    EXPECT_EQ(receipt.run(DRV_CMD_PRN_PRINT, "again").rc, 0) << "the next print connects again";
    EXPECT_EQ(printer.connections(), 2);
  }
}

TEST(InknetStatus, StatusCommandsAnswerTheLastReportAndSendNothing) {
  FakePrinter printer(0x16);
  Peripheral receipt("Receipt");
  ASSERT_EQ(receipt.start_on(printer), 0);
  ASSERT_EQ(receipt.run(DRV_CMD_PRN_PRINT, "first").rc, 0);
  ASSERT_EQ(printer.requests(), 1);

  // The printer's cover opens and its drawer with it, unreported: the
  // driver knows only what it heard last.
  printer.answer_with(0x32);
  EXPECT_EQ(receipt.run(DRV_CMD_PRN_GETSTATUS).rc, 0);
  EXPECT_EQ(receipt.run(DRV_CMD_CDRAWER_GETSTATUS).rc, DRAWER_CLOSED);
  EXPECT_EQ(printer.requests(), 1) << "a status command asks the printer nothing";

  // The next print asks, hears and refuses; from then on the status
  // commands answer the new report.
  EXPECT_EQ(receipt.run(DRV_CMD_PRN_PRINT, "second").rc, SE_DRV_COVEROPENED);
  EXPECT_EQ(receipt.run(DRV_CMD_PRN_GETSTATUS).rc, SE_DRV_COVEROPENED);
  EXPECT_EQ(receipt.run(DRV_CMD_CDRAWER_GETSTATUS).rc, DRAWER_OPEN);
  EXPECT_EQ(printer.requests(), 2);
  EXPECT_TRUE(eventually([&] { return printer.received() == kRequest + "first" + kRequest; })) << printer.received();
}

TEST(InknetSharing, APrinterAndADrawerShareOneConnectionUntilTheLastRelease) {
  quenzo_test::LogCapture log;
  FakePrinter printer(0x16);
  Peripheral receipt("Receipt");
  Peripheral drawer("Drawer", "cashdrawer");
  EXPECT_EQ(receipt.handle, drawer.handle);
  ASSERT_EQ(receipt.start_on(printer), 0);
  ASSERT_EQ(drawer.start_on(printer), 0) << "the same host is welcome";
  EXPECT_TRUE(eventually([&] { return printer.open_connections() == 1; }));
  EXPECT_TRUE(log.contains("[Receipt] Driver started successfuly")) << log.text();
  EXPECT_FALSE(log.contains("[Drawer]")) << "every line carries the first peripheral's name";

  // A second host would redirect the first printer's receipts: refused.
  std::string text;
  EXPECT_EQ(drv_param_text(drawer.handle, "host", "127.0.0.2", &text), SE_DRV_PARAMINVALID);
  EXPECT_NE(text.find("127.0.0.2"), std::string::npos) << text;
  EXPECT_TRUE(log.contains("ERROR", "peripherals Receipt, Drawer goes to 127.0.0.1")) << log.text();
  std::string empty;
  EXPECT_EQ(drv_param_text(drawer.handle, "host", "", &empty), SE_DRV_PARAMEMPTY);

  // Prints and pulses sent together never interleave on the connection.
  const std::string payload(20000, 'p');
  auto print = std::async(std::launch::async, [&] { return receipt.run(DRV_CMD_PRN_PRINT, payload).rc; });
  auto open = std::async(std::launch::async, [&] { return drawer.run(DRV_CMD_CDRAWER_OPEN).rc; });
  EXPECT_EQ(print.get(), 0);
  EXPECT_EQ(open.get(), 0);
  const std::string wire_size_check = kRequest + payload + kRequest + kPulse;
  ASSERT_TRUE(eventually([&] { return printer.received().size() >= wire_size_check.size(); }));
  const std::string wire = printer.received();
  EXPECT_TRUE(wire == kRequest + payload + kRequest + kPulse || wire == kRequest + kPulse + kRequest + payload);

  // The first release leaves the receiver running for the other.
  receipt.release();
  printer.set_status(0x12);
  EXPECT_TRUE(eventually([&] { return drawer.run(DRV_CMD_CDRAWER_GETSTATUS).rc == DRAWER_OPEN; }));
  EXPECT_EQ(drawer.run(DRV_CMD_CDRAWER_OPEN).rc, 0);
  EXPECT_EQ(printer.connections(), 1);
  EXPECT_EQ(printer.open_connections(), 1);

  // The last one closes the connection.
  drawer.release();
  EXPECT_TRUE(eventually([&] { return printer.open_connections() == 0; }));
  EXPECT_TRUE(log.contains("[Receipt] Socket closed"));
}

TEST(InknetStart, WithoutHostAndWithThePrinterOff) {
  quenzo_test::LogCapture log;
  Peripheral receipt("Receipt");
  std::string text;
  EXPECT_EQ(drv_param_text(receipt.handle, "host", ""), SE_DRV_PARAMEMPTY);
  EXPECT_EQ(drv_start_text(receipt.handle, &text), SE_DRV_PARAMEMPTY);
  EXPECT_EQ(text, "[Receipt] 'Host' parameter is mandatory");
  EXPECT_EQ(drv_param_text(receipt.handle, "port", "91x"), SE_DRV_PARAMNOTINT);

  // A printer that is off at the start starts unconnected (so that the
  // host's other devices start), says so, and connects at a request once
  // it is on.
  const int port = quenzo_test::unused_port();  // nothing listens: the printer is off
  EXPECT_EQ(drv_param_text(receipt.handle, "host", "127.0.0.1"), 0);
  EXPECT_EQ(drv_param_text(receipt.handle, "port", std::to_string(port).c_str()), 0);
  text = "untouched";
  EXPECT_EQ(drv_start_text(receipt.handle, &text), 0);
  EXPECT_TRUE(log.contains("WARN", "[Receipt] Could not connect to 127.0.0.1:" + std::to_string(port) + ". "))
      << log.text();
  EXPECT_TRUE(log.contains("WARN", "[Receipt] Error creating printer socket, check if the printer is OFF: Receipt "
                                   "started unconnected, the first request connects"))
      << log.text();
  EXPECT_FALSE(log.contains("Driver started successfuly"));
  EXPECT_EQ(receipt.run(DRV_CMD_PRN_GETSTATUS).rc, SE_DRV_NOTCONNECTED) << "not the ready of no report";

  const periph_test::CommandResult printed = receipt.run(DRV_CMD_PRN_PRINT, "lost");
  EXPECT_EQ(printed.rc, SE_DRV_NOTCONNECTED);
  EXPECT_EQ(printed.text, "Error creating printer socket, check if the printer is OFF");

  FakePrinter on(0x16, port);
  ASSERT_EQ(on.port(), port);
  EXPECT_EQ(receipt.run(DRV_CMD_PRN_PRINT, "Table 4").rc, 0);
  EXPECT_TRUE(eventually([&] { return on.received() == kRequest + "Table 4"; })) << on.received();
  EXPECT_EQ(receipt.run(DRV_CMD_PRN_GETSTATUS).rc, 0) << "the printer's report";
}

TEST(InknetFailures, APrinterThatStopsAnsweringThenAnswersAgain) {
  quenzo_test::LogCapture log;
  FakePrinter printer(0x16);
  Peripheral receipt("Receipt");
  ASSERT_EQ(receipt.start_on(printer), 0);
  printer.silent(true);
  const periph_test::CommandResult printed = receipt.run(DRV_CMD_PRN_PRINT, "first");
  EXPECT_EQ(printed.rc, SE_DRV_ERROR);
  EXPECT_EQ(printed.text, "Printer timed out");
  EXPECT_TRUE(log.contains("WARN", "[Receipt] Printer has timed out while Waiting for status"));
  EXPECT_TRUE(eventually([&] { return printer.open_connections() == 0; })) << "closed for the next command";

  printer.silent(false);
  EXPECT_EQ(receipt.run(DRV_CMD_PRN_PRINT, "second").rc, 0);
  EXPECT_EQ(printer.connections(), 2);
  EXPECT_TRUE(eventually([&] { return printer.received() == kRequest + kRequest + "second"; })) << printer.received();
}

TEST(InknetFailures, APrintAfterThePrinterClosedTheConnectionConnectsAgain) {
  quenzo_test::LogCapture log;
  FakePrinter printer(0x16);
  Peripheral receipt("Receipt");
  ASSERT_EQ(receipt.start_on(printer), 0);
  ASSERT_TRUE(eventually([&] { return printer.open_connections() == 1; }));
  printer.drop_connections();
  ASSERT_TRUE(eventually([&] { return log.contains("TRACE", "[Receipt] Connection with printer lost"); }))
      << log.text();
  EXPECT_TRUE(eventually([&] { return log.contains("TRACE", "[Receipt] Exiting status thread. Ending flag: 0"); }));
  EXPECT_EQ(receipt.run(DRV_CMD_PRN_PRINT, "after").rc, 0);
  EXPECT_EQ(printer.connections(), 2);
  EXPECT_TRUE(eventually([&] { return printer.received() == kRequest + "after"; })) << printer.received();
}

TEST(InknetFailures, ThreeFailedPulsesCountDown) {
  quenzo_test::LogCapture log;
  FakePrinter printer(0x16);
  // Each connection answers the status request and ends with the answer:
  // the pulse that follows is not sent into it.
  printer.close_after(kRequest.size());
  Peripheral drawer("Drawer", "cashdrawer");
  ASSERT_EQ(drawer.start_on(printer), 0);
  const periph_test::CommandResult opened = drawer.run(DRV_CMD_CDRAWER_OPEN);
  EXPECT_EQ(opened.rc, SE_DRV_ERROR);
  for (int countdown : {3, 2, 1}) {
    EXPECT_EQ(log.count("Retry countdown: " + std::to_string(countdown)), 1u) << log.text();
  }
  EXPECT_TRUE(log.contains("WARN", "[Drawer] Error sending pop drawer command to socket: ")) << log.text();
  EXPECT_EQ(printer.connections(), 3);
}

}  // namespace
