// The serial port layer on a pseudo-terminal: the test holds the master,
// the layer opens the slave. A pseudo-terminal keeps eight data bits and
// no parity whatever it is asked, so the framing table reads what the
// layer handed to tcsetattr (through a table of terminal calls that
// records it) and reads speed, stop bits and the raw flags back from the
// slave itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "comm/serial.h"
#include "comm/serial_terminal.h"
#include "support/eventually.h"
#include "support/pseudo_terminal.h"

namespace {

using namespace std::chrono_literals;
using quenzo_test::PseudoTerminal;

// The attributes of the last tcsetattr the layer made.
std::optional<struct termios> handed;

// Records and applies them. The C library's tcsetattr reads them back and
// fails where a pseudo-terminal kept its own data size or parity, so they
// go to the terminal the way the C library hands them on (its termios
// begins with the kernel's).
int recording_tcsetattr(int fd, int action, const struct termios* attributes) {
  handed = *attributes;
  return action == TCSANOW ? ::ioctl(fd, TCSETS, attributes) : -1;
}

class SerialPort : public testing::Test {
 protected:
  void SetUp() override {
    recording_ = comm_serial::posix_terminal();
    recording_.tcsetattr = recording_tcsetattr;
    comm_serial::set_terminal(&recording_);
    ASSERT_FALSE(pty_.port().empty());
    int error = 1;
    port_ = serial_port_open(pty_.port().c_str(), &error);
    ASSERT_NE(port_, nullptr);
    EXPECT_EQ(error, 0);
  }
  void TearDown() override {
    serial_port_close(port_);
    comm_serial::set_terminal(nullptr);
    handed.reset();
  }

  // The slave's attributes as the terminal keeps them.
  struct termios slave_attributes() const {
    struct termios attributes {};
    const int fd = ::open(pty_.port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::tcgetattr(fd, &attributes), 0);
    ::close(fd);
    return attributes;
  }

  comm_serial::TerminalCalls recording_{};
  PseudoTerminal pty_;
  serial_port* port_ = nullptr;
};

TEST_F(SerialPort, OpensInRawModeAt9600) {
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(handed->c_cflag & (CSIZE | CREAD | CLOCAL | PARENB | CSTOPB), static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
  const struct termios slave = slave_attributes();
  EXPECT_EQ(slave.c_iflag, static_cast<tcflag_t>(INPCK));
  EXPECT_EQ(slave.c_oflag, 0u);
  EXPECT_EQ(slave.c_lflag, 0u);
  EXPECT_EQ(slave.c_cc[VMIN], 0);
  EXPECT_EQ(slave.c_cc[VTIME], 0);
  EXPECT_EQ(cfgetispeed(&slave), static_cast<speed_t>(B9600));
  EXPECT_EQ(cfgetospeed(&slave), static_cast<speed_t>(B9600));
}

TEST_F(SerialPort, ConfiguresFraming) {
  constexpr tcflag_t kFraming = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
  const struct {
    const char* label;
    int speed, databits, stopbits, parity;
    int result;
    tcflag_t framing;  // handed to tcsetattr (when result is 0)
    speed_t speed_after;
    const char* printed;
  } cases[] = {
      {"19200 7E2", 19200, 7, 2, 2, 0, CS7 | PARENB | CSTOPB, B19200, ""},
      {"odd, one stop bit", 4800, 8, 1, 1, 0, CS8 | PARENB | PARODD, B4800, ""},
      {"mark", 115200, 6, 1, 3, 0, CS6 | PARENB | PARODD | CMSPAR, B115200, ""},
      {"space", 57600, 8, 2, 4, 0, CS8 | PARENB | CMSPAR | CSTOPB, B57600, ""},
      {"the layer's own 14400 keeps the speed", 14400, 7, 2, 1, 0, CS7 | PARENB | PARODD | CSTOPB, B9600, ""},
      {"unlisted 12345 keeps the speed", 12345, 6, 1, 0, 0, CS6, B9600, ""},
      {"stop bits 3 select five data bits", 38400, 8, 3, 0, 0, CS5, B38400, ""},
      {"parity 5", 19200, 7, 1, 5, 1, 0, B9600, "Parity missed 5\n"},
      {"data bits 9", 19200, 9, 1, 0, 1, 0, B9600, ""},
      {"data bits 4", 19200, 4, 1, 0, 1, 0, B9600, ""},
      {"stop bits 0", 19200, 8, 0, 0, 1, 0, B9600, ""},
      {"speed 0 without modem lines", 0, 8, 1, 0, 1, 0, B9600, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Back to the state of open.
    ASSERT_EQ(serial_port_configure(port_, 9600, 8, 1, 0), 0);
    handed.reset();
    testing::internal::CaptureStdout();
    EXPECT_EQ(serial_port_configure(port_, c.speed, c.databits, c.stopbits, c.parity), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    const struct termios slave = slave_attributes();
    if (c.result == 0) {
      ASSERT_TRUE(handed.has_value());
      EXPECT_EQ(handed->c_cflag & kFraming, c.framing);
      EXPECT_EQ(slave.c_cflag & CSTOPB, c.framing & CSTOPB);
    } else {
      EXPECT_FALSE(handed.has_value()) << "nothing is applied";
    }
    EXPECT_EQ(cfgetospeed(&slave), c.speed_after);
    EXPECT_EQ(slave.c_lflag, 0u) << "still raw";
  }
}

TEST_F(SerialPort, ANameIsOpenOncePerProcessAndStaleHandlesAreRefused) {
  int error = 0;
  EXPECT_EQ(serial_port_open(pty_.port().c_str(), &error), nullptr);
  EXPECT_EQ(error, -1);
  EXPECT_EQ(serial_port_open("/nonexistent/tty", &error), nullptr);
  EXPECT_EQ(error, -1);
  // Not a terminal: opened, but it cannot be set up, and nothing stays.
  EXPECT_EQ(serial_port_open("/dev/null", &error), nullptr);
  EXPECT_EQ(error, -1);

  PseudoTerminal other;
  serial_port* stale = serial_port_open(other.port().c_str(), &error);
  ASSERT_NE(stale, nullptr);
  serial_port_close(stale);
  char byte = 'x';
  EXPECT_EQ(serial_port_write(stale, &byte, 1), 0);
  EXPECT_EQ(serial_port_read(stale, &byte, 1, 0), -1);
  EXPECT_EQ(serial_port_read_byte(stale, 0), -1);
  EXPECT_EQ(serial_port_configure(stale, 9600, 8, 1, 0), 1);
  serial_port_close(stale);  // ignored
  EXPECT_EQ(other.drain(50ms), "");
  // Closed, the name can be opened again.
  serial_port* again = serial_port_open(other.port().c_str(), &error);
  EXPECT_NE(again, nullptr);
  serial_port_close(again);
}

TEST_F(SerialPort, ReadsWaitForBytesUpToTheirTimeOut) {
  // Nothing comes: -1 once the time-out has passed.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(serial_port_read_byte(port_, 100), -1);
  EXPECT_GE(quenzo_test::seconds_since(start), 0.1);
  EXPECT_EQ(serial_port_next_byte(port_, 0), SERIAL_PORT_TIMEOUT);

  // Without limit: returns when the byte comes.
  std::thread device([&] {
    std::this_thread::sleep_for(200ms);
    pty_.send("\xC8");
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(serial_port_read_byte(port_, -1), 0xC8);
  EXPECT_GE(quenzo_test::seconds_since(start), 0.19);
  device.join();

  // Fewer bytes than asked: what came, after the time-out.
  ASSERT_TRUE(pty_.send("abc"));
  char buffer[8] = {};
  EXPECT_EQ(serial_port_read(port_, buffer, 5, 300), 3);
  EXPECT_EQ(std::string(buffer), "abc");
  ASSERT_TRUE(pty_.send("defgh"));
  EXPECT_EQ(serial_port_read(port_, buffer, 5, -1), 5);
  EXPECT_EQ(std::string(buffer, 5), "defgh");
  EXPECT_EQ(pty_.drain(50ms), "") << "raw mode echoes nothing";
}

TEST_F(SerialPort, WritesReachTheDeviceUnchanged) {
  const std::string bytes("\x16M\r\n\0\xFF" "end", 9);
  EXPECT_EQ(serial_port_write(port_, bytes.data(), static_cast<int>(bytes.size())), 9);
  EXPECT_EQ(pty_.receive(bytes.size()), bytes);
  EXPECT_EQ(serial_port_write(port_, bytes.data(), 0), 0);
}

TEST_F(SerialPort, AHungUpDeviceFailsReadsAtOnce) {
  pty_.close_master();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(serial_port_next_byte(port_, 5000), SERIAL_PORT_FAILED);
  EXPECT_EQ(serial_port_read_byte(port_, -1), -1);
  EXPECT_LT(quenzo_test::seconds_since(start), 4.0) << "not left to the time-out";
  char byte = 'x';
  EXPECT_EQ(serial_port_write(port_, &byte, 1), 0);
}

}  // namespace
