// inkport against a FIFO that is full and never drained, with the real
// time-outs: two write calls of 20 attempts of 2 s each, then the failure.
// Labelled slow (about 80 s).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "kitbag/sys_err.h"
#include "peripherals/driver.h"
#include "peripherals/driver_calls.h"
#include "port.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"

namespace {

TEST(InkportSlow, AFullPortThatIsNeverDrainedFailsAfterTheRealTimeOuts) {
  quenzo_test::ScratchDir scratch("inkport-slow");
  const std::string fifo = scratch.file("lp0");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The test holds the FIFO open (so it keeps what it holds) and fills it.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string page(4096, 'x');
  while (::write(fd, page.data(), page.size()) > 0) {
  }

  void* handle = nullptr;
  ASSERT_EQ(drv_load("printer", "Kitchen", &handle), 0);
  ASSERT_EQ(periph_test::drv_param_text(handle, "Port", fifo.c_str()), 0);
  ASSERT_EQ(periph_test::drv_start_text(handle, nullptr), 0);
  const auto begun = std::chrono::steady_clock::now();
  const periph_test::CommandResult printed = periph_test::drv_call(handle, DRV_CMD_PRN_PRINT, "hello");
  const double took = quenzo_test::seconds_since(begun);
  EXPECT_EQ(printed.rc, SE_DRV_ERROR);
  EXPECT_EQ(printed.text, "Error sending bytes to parallel port (to write=5, actually written=0)");
  const double attempts = 2.0 * inkport::kWriteFailures;
  EXPECT_GE(took, attempts * std::chrono::duration<double>(inkport::kWriteTimeout).count() - 0.5);
  EXPECT_LT(took, 150.0);
  EXPECT_EQ(drv_unload(handle), 0);
  ::close(fd);
}

}  // namespace
