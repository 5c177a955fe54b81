// inknet's drawer open against a printer that never answers a status
// request: the retries run out at 10 s from the command's start. Labelled
// slow (about 10 s).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kitbag/sys_err.h"
#include "peripherals/driver.h"
#include "peripherals/driver_calls.h"
#include "peripherals/fake_printer.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace {

TEST(InknetSlow, ASilentPrinterDuringDrawerOpenEndsAfterTenSeconds) {
  quenzo_test::LogCapture log;
  periph_test::FakePrinter printer(0x16);
  // Silenced before the start, so the 0x16 given to the constructor never reaches the driver as an
  // answer.
  printer.silent(true);
  void* handle = nullptr;
  ASSERT_EQ(drv_load("cashdrawer", "Drawer", &handle), 0);
  ASSERT_EQ(periph_test::drv_param_text(handle, "host", "127.0.0.1"), 0);
  ASSERT_EQ(periph_test::drv_param_text(handle, "port", std::to_string(printer.port()).c_str()), 0);
  ASSERT_EQ(periph_test::drv_start_text(handle, nullptr), 0);
  // The clock starts after drv_start, so connecting at the start does not count towards the
  // measured wait.
  const auto begun = std::chrono::steady_clock::now();
  const periph_test::CommandResult opened = periph_test::drv_call(handle, DRV_CMD_CDRAWER_OPEN);
  const double took = quenzo_test::seconds_since(begun);
  EXPECT_EQ(opened.rc, SE_DRV_ERROR) << "every request went out: not a connection failure";
  EXPECT_EQ(opened.text, "Printer timed out");
  // The lower bound catches a driver that gives up after one 5 s wait; the upper one leaves 20 s
  // of slack for a loaded machine.
  EXPECT_GE(took, 10.0);
  EXPECT_LT(took, 30.0);
  EXPECT_EQ(printer.requests(), 2) << "two waits of 5 s fit in the 10 s";
  EXPECT_EQ(log.count("[Drawer] Printer has timed out while Waiting for status"), 2u) << log.text();
  // 1B 70 opens the drawer pulse, and the status request 10 04 01 holds neither byte, so a match
  // could not come from the two requests.
  EXPECT_EQ(printer.received().find("\x1B\x70"), std::string::npos) << "no pulse";
  EXPECT_EQ(drv_unload(handle), 0);
}

}  // namespace
