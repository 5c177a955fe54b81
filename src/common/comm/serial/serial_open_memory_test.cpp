// serial_port_open when memory runs out while it enters the port in its
// registry: the open fails with NULL and error -1, no exception leaves the
// C entry point, and the name stays free for the next open. This test has
// an executable of its own: it replaces the global operator new so that
// the n-th allocation of the calling thread can be made to fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "comm/serial.h"
#include "support/pseudo_terminal.h"

namespace {

// -1: nothing fails; n >= 0: the allocation after n more fails, once.
thread_local long failing_in = -1;
// Allocations made while counting.
thread_local long counted = 0;
thread_local bool counting = false;

}  // namespace

void* operator new(std::size_t size) {
  if (counting) ++counted;
  if (failing_in >= 0 && failing_in-- == 0) throw std::bad_alloc();
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

TEST(SerialPortOpen, AnAllocationThatFailsFailsTheOpenAndLeavesTheNameFree) {
  quenzo_test::PseudoTerminal pty;
  ASSERT_FALSE(pty.port().empty());
  // A name longer than the string's own buffer, so that copying it
  // allocates too.
  const std::string name = "/dev/.." + pty.port();
  int error = 0;
  counting = true;
  serial_port* port = serial_port_open(name.c_str(), &error);
  counting = false;
  const long allocations = counted;
  ASSERT_NE(port, nullptr) << name;
  serial_port_close(port);
  ASSERT_GT(allocations, 0);

  for (long n = 0; n < allocations; ++n) {
    SCOPED_TRACE(n);
    error = 0;
    failing_in = n;
    serial_port* failed = nullptr;
    EXPECT_NO_THROW(failed = serial_port_open(name.c_str(), &error));
    const bool consumed = failing_in < 0;
    failing_in = -1;
    if (!consumed) {  // this open needed fewer allocations
      serial_port_close(failed);
      continue;
    }
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(error, -1);
    serial_port_close(failed);
    // The name is free again.
    serial_port* again = serial_port_open(name.c_str(), &error);
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(error, 0);
    serial_port_close(again);
  }
}

}  // namespace
