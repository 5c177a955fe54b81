// The terminal emulation over a scripted port backend (tests/serial): the
// mapping of attributes to the device's settings and time-outs and back,
// the port table's descriptors, the ioctl requests, reads and writes, and
// the port layer running on top of it as the scanner driver uses it.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "comm/serial.h"
#include "comm/serial_emulation.h"
#include "fake_port_backend.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using comm_serial::DeviceSettings;
using comm_serial::DeviceTimeouts;
using comm_serial::PortBackend;
using quenzo_test::FakePortBackend;
namespace emu = comm_serial::emu;

// Every test gets four fresh fake devices behind the emulation. The emulation's functions are free
// functions that take only a descriptor, so whatever a test leaves open has to be closed here
// before the next test counts descriptors from 1 again.
class Emulation : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"COM1", "COM2", "COM3", "COM4"}) fake_.add_device(name);
    // The emulation is handed a pointer to a member of the fixture, so it has to be detached again
    // before the fixture is destroyed.
    emu::set_backend(&fake_);
  }
  void TearDown() override {
    // Tests need not close their ports. The sweep covers more numbers than the four devices can
    // take up, and closing a number that is not open just returns -1, which is ignored. It has to
    // run while the fake is still set, because closing a port also closes its device there.
    for (int fd = 1; fd <= 8; ++fd) emu::close(fd);
    emu::set_backend(nullptr);
  }
  // Opens COM1 (blocking unless asked) and returns its descriptor.
  int open_port(int flags = 0) {
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. Descriptors start at 1, so 0 would be wrong here.
    const int fd = emu::serial_open("COM1", flags);
    EXPECT_GT(fd, 0);
    return fd;
  }
  struct termios attributes_of(int fd) {
    struct termios attributes {};
    EXPECT_EQ(emu::tcgetattr(fd, &attributes), 0);
    return attributes;
  }

  FakePortBackend fake_;
};

TEST_F(Emulation, OpenSetsUpTheDeviceInRawModeAt9600) {
  const int fd = open_port();
  // The record is taken as a copy, so the checks below see the device as it was right after
  // opening.
  const FakePortBackend::DeviceRecord device = fake_.record("COM1");
  EXPECT_EQ(device.in_queue_size, 2048u);
  EXPECT_EQ(device.out_queue_size, 1024u);
  EXPECT_EQ(device.settings.baud_rate, 9600u);
  EXPECT_EQ(device.settings.byte_size, 8);
  EXPECT_EQ(device.settings.parity, DeviceSettings::kNoParity);
  EXPECT_EQ(device.settings.stop_bits, DeviceSettings::kOneStopBit);
  // A non-zero end-of-file character switches binary mode off. Clearing VEOF switches it on, which
  // the "no VEOF: binary" case below covers.
  EXPECT_FALSE(device.settings.binary) << "VEOF is set";
  EXPECT_EQ(device.settings.eof_char, 0x04);
  EXPECT_EQ(device.settings.event_char, '\n');
  EXPECT_EQ(device.settings.dtr_control, DeviceSettings::kDtrEnable);
  // With VTIME 0 it is VMIN that decides: 1 gives the default time-outs seen here, while 0 gives
  // kReadAtOnce in the read interval.
  EXPECT_EQ(device.timeouts, DeviceTimeouts{}) << "VMIN 1, VTIME 0: reads wait for their bytes";
  // One open port holds three events. The descriptor test relies on the same figure when it
  // expects nine for three ports.
  EXPECT_EQ(fake_.open_events(), 3);
  const struct termios attributes = attributes_of(fd);
  // The mask includes PARENB and CSTOPB although neither is in the expected value, so the
  // comparison also proves that parity is off and that there is one stop bit.
  EXPECT_EQ(attributes.c_cflag & (CBAUD | CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(B9600 | CS8));
  EXPECT_EQ(attributes.c_lflag, 0u);
  EXPECT_EQ(attributes.c_cc[VMIN], 1);
  EXPECT_EQ(attributes.c_cc[VINTR], 0x03);
  EXPECT_EQ(attributes.c_cc[VEOL2], 0x0A);
}

// Each case changes a copy of the defaults, applies it, and checks three things: what was printed,
// what reached the device, and what tcgetattr makes of the device afterwards. A new mapping needs
// only a new row.
TEST_F(Emulation, AttributesBecomeDeviceSettingsAndReadBackTheSame) {
  const int fd = open_port();
  // Only these control and input bits are compared on reading back. A flag outside the two masks
  // can differ without failing a case.
  constexpr tcflag_t kControl = CBAUD | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
  constexpr tcflag_t kInput = IXON | IXOFF | IXANY | INPCK;
  const struct {
    const char* label;
    // The rows fill these pointers with lambdas, which works only as long as the lambdas capture
    // nothing.
    void (*change)(struct termios&);
    bool (*expected)(const DeviceSettings&, const DeviceTimeouts&);
    const char* printed;
    // False where the device deliberately ends up with something other than the request. Code
    // 0x1000, which the message prints in octal as 010000, leaves the device at 9600, so the speed
    // bits asked for cannot come back.
    bool reads_back = true;
  } cases[] = {
      {"B19200", [](termios& a) { a.c_cflag = (a.c_cflag & ~CBAUD) | B19200; },
       [](const DeviceSettings& s, const DeviceTimeouts&) { return s.baud_rate == 19200; }, ""},
      {"B115200", [](termios& a) { a.c_cflag = (a.c_cflag & ~CBAUD) | B115200; },
       [](const DeviceSettings& s, const DeviceTimeouts&) { return s.baud_rate == 115200; }, ""},
      {"B4000000", [](termios& a) { a.c_cflag = (a.c_cflag & ~CBAUD) | B4000000; },
       [](const DeviceSettings& s, const DeviceTimeouts&) { return s.baud_rate == 4000000; }, ""},
      {"an unlisted code keeps the rate", [](termios& a) { a.c_cflag = (a.c_cflag & ~CBAUD) | 0x1000; },
       [](const DeviceSettings& s, const DeviceTimeouts&) { return s.baud_rate == 9600; },
       "B_to_CBR: invalid baudrate: 010000\n", false},
      {"CS5", [](termios& a) { a.c_cflag = (a.c_cflag & ~CSIZE) | CS5; },
       [](const DeviceSettings& s, const DeviceTimeouts&) { return s.byte_size == 5; }, ""},
      {"CS6", [](termios& a) { a.c_cflag = (a.c_cflag & ~CSIZE) | CS6; },
       [](const DeviceSettings& s, const DeviceTimeouts&) { return s.byte_size == 6; }, ""},
      {"CS7", [](termios& a) { a.c_cflag = (a.c_cflag & ~CSIZE) | CS7; },
       [](const DeviceSettings& s, const DeviceTimeouts&) { return s.byte_size == 7; }, ""},
      {"odd", [](termios& a) { a.c_cflag |= PARENB | PARODD; },
       [](const DeviceSettings& s, const DeviceTimeouts&) { return s.parity == DeviceSettings::kOddParity && s.parity_check; }, ""},
      {"even", [](termios& a) { a.c_cflag |= PARENB; },
       [](const DeviceSettings& s, const DeviceTimeouts&) { return s.parity == DeviceSettings::kEvenParity; }, ""},
      {"mark", [](termios& a) { a.c_cflag |= PARENB | PARODD | CMSPAR; },
       [](const DeviceSettings& s, const DeviceTimeouts&) { return s.parity == DeviceSettings::kMarkParity; }, ""},
      {"space", [](termios& a) { a.c_cflag |= PARENB | CMSPAR; },
       [](const DeviceSettings& s, const DeviceTimeouts&) { return s.parity == DeviceSettings::kSpaceParity; }, ""},
      {"none", [](termios& a) { a.c_cflag &= ~(PARENB | PARODD | CMSPAR); },
       [](const DeviceSettings& s, const DeviceTimeouts&) { return s.parity == DeviceSettings::kNoParity; }, ""},
      {"two stop bits", [](termios& a) { a.c_cflag |= CSTOPB; },
       [](const DeviceSettings& s, const DeviceTimeouts&) { return s.stop_bits == DeviceSettings::kTwoStopBits; }, ""},
      {"CRTSCTS", [](termios& a) { a.c_cflag |= CRTSCTS; },
       [](const DeviceSettings& s, const DeviceTimeouts&) {
         // One flag drives both directions: CTS holds back output, and RTS is handed to the
         // handshake for input.
         return s.cts_output_flow && s.rts_control == DeviceSettings::kRtsHandshake;
       }, ""},
      {"no CRTSCTS", [](termios& a) { a.c_cflag &= ~CRTSCTS; },
       [](const DeviceSettings& s, const DeviceTimeouts&) {
         // RTS only has to be out of handshake mode. Whether it is then held on or off is left
         // open by this case.
         return !s.cts_output_flow && s.rts_control != DeviceSettings::kRtsHandshake;
       }, ""},
      {"IXON IXOFF IXANY", [](termios& a) { a.c_iflag |= IXON | IXOFF | IXANY; },
       [](const DeviceSettings& s, const DeviceTimeouts&) {
         // Software flow control must leave the hardware lines alone, so DSR stays unused and DTR
         // stays enabled.
         return s.xon_xoff_output && s.xon_xoff_input && s.continue_after_xoff && !s.dsr_output_flow &&
                !s.dsr_sensitivity && s.dtr_control == DeviceSettings::kDtrEnable;
       }, ""},
      {"IXOFF alone", [](termios& a) { a.c_iflag = (a.c_iflag & ~(IXON | IXANY)) | IXOFF; },
       [](const DeviceSettings& s, const DeviceTimeouts&) { return !s.xon_xoff_output && s.xon_xoff_input; }, ""},
      {"VSTART VSTOP VEOF", [](termios& a) { a.c_cc[VSTART] = 0x11; a.c_cc[VSTOP] = 0x13; a.c_cc[VEOF] = 0x1A; },
       [](const DeviceSettings& s, const DeviceTimeouts&) {
         return s.xon_char == 0x11 && s.xoff_char == 0x13 && s.eof_char == 0x1A && !s.binary;
       }, ""},
      {"no VEOF: binary", [](termios& a) { a.c_cc[VEOF] = 0; },
       [](const DeviceSettings& s, const DeviceTimeouts&) { return s.binary && s.eof_char == 0; }, ""},
      {"VTIME 5", [](termios& a) { a.c_cc[VTIME] = 5; a.c_cc[VMIN] = 0; },
       [](const DeviceSettings&, const DeviceTimeouts& t) {
         // VTIME counts tenths of a second, so 5 becomes 500 ms. The same limit is used for reads
         // and writes. With the interval and both multipliers at 0, it is a fixed total that does
         // not grow with the number of bytes.
         return t.read_total_constant == 500 && t.write_total_constant == 500 && t.read_interval == 0 &&
                t.read_total_multiplier == 0 && t.write_total_multiplier == 0;
       }, ""},
      {"VTIME 0 VMIN 0: at once", [](termios& a) { a.c_cc[VTIME] = 0; a.c_cc[VMIN] = 0; },
       [](const DeviceSettings&, const DeviceTimeouts& t) {
         // Here the interval carries the special value and the total stays 0, so a read returns
         // with whatever is queued instead of waiting.
         return t.read_interval == DeviceTimeouts::kReadAtOnce && t.read_total_constant == 0;
       }, ""},
      {"bit 0x20000 keeps speed and framing", [](termios& a) { a.c_cflag = (a.c_cflag & ~(CBAUD | CSIZE)) | B300 | CS5 | 0x20000; },
       [](const DeviceSettings& s, const DeviceTimeouts&) { return s.baud_rate == 9600 && s.byte_size == 8; }, "",
       false},
  };
  // Read from the freshly opened device, so this is 9600 baud with 8 data bits.
  const struct termios defaults = attributes_of(fd);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Going back to the defaults keeps the cases independent of their order. Without it, the rows
    // that expect the old rate to be kept would find 4000000 left by the B4000000 row instead of
    // 9600.
    ASSERT_EQ(emu::tcsetattr(fd, TCSANOW, &defaults), 0);
    struct termios wanted = defaults;
    c.change(wanted);
    // Capturing starts after the reset, so only the output of the case's own call is compared. An
    // empty expected text means that nothing may be printed.
    testing::internal::CaptureStderr();
    ASSERT_EQ(emu::tcsetattr(fd, TCSANOW, &wanted), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
    const FakePortBackend::DeviceRecord device = fake_.record("COM1");
    EXPECT_TRUE(c.expected(device.settings, device.timeouts));
    const struct termios read_back = attributes_of(fd);
    if (c.reads_back) {
      EXPECT_EQ(read_back.c_cflag & kControl, wanted.c_cflag & kControl);
      // INPCK reads back as set whether or not it was asked for, so it is added to the expected
      // bits. The other three input flags must match the request.
      EXPECT_EQ(read_back.c_iflag & kInput, (wanted.c_iflag & kInput) | INPCK);
      // VMIN is not in the list, so its value on reading back is not checked here. The index is
      // printed to show which character differs.
      for (const int at : {VTIME, VSTART, VSTOP, VEOF}) EXPECT_EQ(read_back.c_cc[at], wanted.c_cc[at]) << at;
    }
    EXPECT_EQ(read_back.c_lflag, 0u);
  }
  struct termios canonical = attributes_of(fd);
  // The emulation offers raw mode only. A request for line-by-line input is refused with -1 for
  // both ways of applying it.
  canonical.c_lflag |= ICANON;
  EXPECT_EQ(emu::tcsetattr(fd, TCSANOW, &canonical), -1);
  EXPECT_EQ(emu::tcsetattr(fd, TCSADRAIN, &canonical), -1);
}

TEST_F(Emulation, SpeedCodes) {
  const struct {
    long code;
    long rate;
  } codes[] = {{B0, 0}, {B9600, 9600}, {B38400, 38400}, {B57600, 57600}, {B4000000, 4000000},
               {comm_serial::kSpeed14400, 14400}, {comm_serial::kSpeed28800, -1},
               {comm_serial::kSpeed128000, 128000}, {comm_serial::kSpeed256000, 256000}, {0x1000, -1}};
  // An unknown code gives -1, while B0 is a valid code with rate 0, so callers must not treat 0 as
  // a failure. The two lookups are not inverses for 28800: the rate yields kSpeed28800, but that
  // code yields -1.
  for (const auto& c : codes) EXPECT_EQ(emu::rate_of_code(c.code), c.rate) << c.code;
  EXPECT_EQ(emu::code_of_rate(28800), comm_serial::kSpeed28800);
  EXPECT_EQ(emu::code_of_rate(14400), comm_serial::kSpeed14400);
  EXPECT_EQ(emu::code_of_rate(12345), -1);

  // A device running at one of the layer's own rates reads back its code,
  // outside the speed bits.
  const int fd = open_port();
  DeviceSettings settings = fake_.record("COM1").settings;
  settings.baud_rate = 14400;
  // The rate is changed on the device directly, without tcsetattr. The new code can therefore only
  // show up if tcgetattr asks the device instead of returning what was last set.
  fake_.set_settings(1, settings);
  const struct termios attributes = attributes_of(fd);
  EXPECT_EQ(attributes.c_ospeed, static_cast<speed_t>(comm_serial::kSpeed14400));
  // The speed bits say B9600 although the device runs at 14400, so for the layer's own rates
  // c_ospeed is the field to read.
  EXPECT_EQ(attributes.c_cflag & CBAUD, static_cast<tcflag_t>(B9600));

  // cfset*speed: only codes inside the speed bits; B0 stores B9600 there.
  struct termios changed = attributes;
  EXPECT_EQ(emu::cfsetospeed(&changed, B0), 0);
  EXPECT_EQ(changed.c_ospeed, static_cast<speed_t>(B0));
  EXPECT_EQ(changed.c_cflag & CBAUD, static_cast<tcflag_t>(B9600));
  // Setting the input speed changes the same CBAUD bits that the output speed uses, so the two are
  // not independent there.
  EXPECT_EQ(emu::cfsetispeed(&changed, B115200), 0);
  EXPECT_EQ(changed.c_cflag & CBAUD, static_cast<tcflag_t>(B115200));
  const struct termios before = changed;
  // A refused code must leave the structure untouched. Comparing the whole of it also covers the
  // speed fields outside c_cflag.
  EXPECT_EQ(emu::cfsetispeed(&changed, comm_serial::kSpeed14400), -1);
  EXPECT_EQ(std::memcmp(&before, &changed, sizeof changed), 0);
}

TEST_F(Emulation, DescriptorsFillTheFirstGap) {
  EXPECT_EQ(emu::serial_open("COM1", 0), 1);
  EXPECT_EQ(emu::serial_open("COM2", 0), 2);
  EXPECT_EQ(emu::serial_open("COM3", 0), 3);
  // A device can be open only once, even though descriptor 4 would be free.
  EXPECT_EQ(emu::serial_open("COM2", 0), -1) << "already open";
  EXPECT_EQ(emu::close(2), 0);
  EXPECT_EQ(emu::serial_open("COM4", 0), 2);
  EXPECT_EQ(emu::close(1), 0);
  EXPECT_EQ(emu::serial_open("COM1", 0), 1);
  EXPECT_EQ(emu::close(2), 0);
  // COM3 with 3 and COM1 with 1 are open at this point, and COM3 was opened first. The search must
  // still find 2, so it cannot rely on later entries having higher numbers.
  EXPECT_EQ(emu::serial_open("COM2", 0), 2) << "the table's order is not the numbers'";
  EXPECT_EQ(emu::close(7), -1);
  EXPECT_EQ(emu::serial_open(std::string(84, 'C').c_str(), 0), -1);

  // A device that cannot be opened or set up leaves no entry behind.
  for (const char* operation : {"open", "setup_queues", "create_event", "get_settings", "set_settings"}) {
    SCOPED_TRACE(operation);
    // The injected code 31 is 0x1f, which is the number expected in the message below.
    fake_.fail_next(operation, 31);
    testing::internal::CaptureStderr();
    EXPECT_EQ(emu::serial_open("COM4", 0), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error 0x1f at serial_emulation.cpp("), std::string::npos);
    EXPECT_FALSE(fake_.record("COM4").open);
    // COM1, COM2 and COM3 are still open with three events each, which makes nine. A higher count
    // would mean that a failed open kept events it had already created.
    EXPECT_EQ(fake_.open_events(), 9);
  }
  EXPECT_EQ(emu::serial_open("NOPORT", 0), -1);
  // Descriptors 1 to 3 are in use, so getting 4 shows that none of the failed attempts above used
  // up a number. It also shows that COM4 can still be opened after them.
  EXPECT_EQ(emu::serial_open("COM4", 0), 4);
}

TEST_F(Emulation, IoctlRequests) {
  const int fd = open_port();
  fake_.set_modem_status("COM1", PortBackend::kCtsOn | PortBackend::kRlsdOn);
  // RNG and DSR are set beforehand although the device reports neither, so the request has to
  // clear them. 0x1000 is none of the modem lines and must survive.
  int lines = TIOCM_RNG | TIOCM_DSR | 0x1000;
  EXPECT_EQ(emu::ioctl(fd, TIOCMGET, &lines), 0);
  EXPECT_EQ(lines, TIOCM_CTS | TIOCM_CAR | 0x1000) << "other bits stay";

  lines = TIOCM_DTR | TIOCM_RTS;
  EXPECT_EQ(emu::ioctl(fd, TIOCMSET, &lines), 0);
  // TIOCMSET sets the complete state: a line missing from the value is switched off. Each call
  // therefore issues one function for DTR and one for RTS, in that order, which gives four entries
  // for the two calls.
  lines = TIOCM_DTR;
  EXPECT_EQ(emu::ioctl(fd, TIOCMSET, &lines), 0);
  EXPECT_EQ(fake_.record("COM1").line_functions,
            (std::vector<PortBackend::LineFunction>{PortBackend::kSetDtr, PortBackend::kSetRts, PortBackend::kSetDtr,
                                                    PortBackend::kClearRts}));
  // Cleared first, so that DTR can only come from the call and not from the value passed to
  // TIOCMSET.
  lines = 0;
  EXPECT_EQ(emu::ioctl(fd, TIOCMGET, &lines), 0);
  EXPECT_EQ(lines & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR);
  fake_.fail_next("get_modem_status", 5);
  testing::internal::CaptureStderr();
  EXPECT_EQ(emu::ioctl(fd, TIOCMGET, &lines), -1);
  // The text is compared exactly, including its spelling, so changing the message means changing
  // this line too.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "GetCommMOdemStatus failed!\n");

  // Line status: empty once a pending write has left the queue.
  int status = -1;
  // Both requests must behave alike. The first round ends with the pending flag cleared, which is
  // what the second round's opening check needs.
  for (const unsigned long request : {0x5459ul, 0x5453ul}) {
    EXPECT_EQ(emu::ioctl(fd, request, &status), 0);
    EXPECT_EQ(status, 0) << "no write pending";
    ASSERT_EQ(emu::write(fd, "x", 1), 1);
    // One byte left in the output queue means the write is not finished. The answer becomes 1 only
    // when the queue is empty and a write was pending, and giving that answer clears the flag, so
    // each write is reported once.
    fake_.set_out_queue("COM1", 1);
    EXPECT_EQ(emu::ioctl(fd, request, &status), 0);
    EXPECT_EQ(status, 0) << "still sending";
    fake_.set_out_queue("COM1", 0);
    EXPECT_EQ(emu::ioctl(fd, request, &status), 0);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(emu::ioctl(fd, request, &status), 0);
    EXPECT_EQ(status, 0) << "the pending flag was cleared";
  }

  // The error counters count every error-state read.
  fake_.set_errors("COM1", comm_serial::DeviceErrors::kFrame | comm_serial::DeviceErrors::kBreak);
  // Both requests read the error state and need no argument. Frame is set for both reads and
  // counts 2, while break and parity are each set for one read and count 1.
  EXPECT_EQ(emu::ioctl(fd, 0x5454, nullptr), 0);
  fake_.set_errors("COM1", comm_serial::DeviceErrors::kFrame | comm_serial::DeviceErrors::kParity);
  EXPECT_EQ(emu::ioctl(fd, 0x5455, nullptr), 0);
  emu::serial_icounter counters{};
  EXPECT_EQ(emu::ioctl(fd, TIOCGICOUNT, &counters), 0);
  EXPECT_EQ(counters.frame, 2);
  EXPECT_EQ(counters.parity, 1);
  EXPECT_EQ(counters.brk, 1);
  EXPECT_EQ(counters.overrun, 0);

  fake_.feed("COM1", "abc");
  int queued = 0;
  // The number of bytes waiting for a read is stored through the pointer: "abc" gives 3.
  EXPECT_EQ(emu::ioctl(fd, 0x4004667F, &queued), 0);
  EXPECT_EQ(queued, 3);

  // The DSR wait returns 1 once the line changes.
  auto waited = std::async(std::launch::async, [&] { return emu::ioctl(fd, TIOCMIWAIT, reinterpret_cast<void*>(TIOCM_DSR)); });
  // Still waiting after 100 ms shows that the call blocks until the line changes instead of
  // returning the current state.
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
  fake_.raise_events("COM1", PortBackend::kEventDsr);
  EXPECT_EQ(waited.get(), 1);
  // The last mask given to the device holds DSR alone, so no other event could have ended the
  // wait.
  EXPECT_EQ(fake_.record("COM1").event_masks.back(), PortBackend::kEventDsr);
  // A failing wait is answered with kNotSupported, the same result as for a line that cannot be
  // waited for, such as CTS below.
  fake_.fail_next("wait_comm_event", 87);
  EXPECT_EQ(emu::ioctl(fd, TIOCMIWAIT, reinterpret_cast<void*>(TIOCM_DSR)), emu::kNotSupported);
  EXPECT_EQ(emu::ioctl(fd, TIOCMIWAIT, reinterpret_cast<void*>(TIOCM_CTS)), emu::kNotSupported);

  for (const unsigned long request : {0x5409ul, 0x5411ul, 0x5416ul, 0x5417ul, 0x5419ul, 0x541Aul, 0x5425ul, 0x5458ul,
                                      0x545Aul, 0x545Bul, 0x541Bul, 0x1234ul}) {
    EXPECT_EQ(emu::ioctl(fd, request, &status), emu::kNotSupported) << std::hex << request;
  }

  // 22 is 0x16 in the message. A device failure is reported as -1 with a message.
  fake_.fail_next("clear_errors", 22);
  testing::internal::CaptureStderr();
  EXPECT_EQ(emu::ioctl(fd, 0x5454, nullptr), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error 0x16 at serial_emulation.cpp("), std::string::npos);
}

// Sets VTIME and VMIN on the port.
void set_times(int fd, cc_t vtime, cc_t vmin) {
  // The attributes are read first so that only the two times change and the speed and framing stay
  // as they were. A failed assertion leaves only this helper, and the calling test goes on.
  struct termios attributes {};
  ASSERT_EQ(emu::tcgetattr(fd, &attributes), 0);
  attributes.c_cc[VTIME] = vtime;
  attributes.c_cc[VMIN] = vmin;
  ASSERT_EQ(emu::tcsetattr(fd, TCSANOW, &attributes), 0);
}

TEST_F(Emulation, ReadsAndWrites) {
  // Blocking, VTIME 3: nothing comes, the read ends after 300 ms.
  int fd = open_port();
  set_times(fd, 3, 0);
  char buffer[16] = {};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(emu::read(fd, buffer, 4), 0);
  // Only the lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(quenzo_test::seconds_since(start), 0.3);
  // What has come is read at once.
  fake_.feed("COM1", "hi");
  EXPECT_EQ(emu::read(fd, buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "hi");
  // COM1 has to be closed before it is opened again with other flags, because a second open of the
  // same device is refused.
  emu::close(fd);

  // Non-blocking, VTIME 0: nothing queued is 0 at once, without a read.
  fd = open_port(emu::kNonBlocking);
  set_times(fd, 0, 0);
  // The count is kept as a reference point for the checks below. It carries on when the port is
  // closed and reopened.
  const int reads_before = fake_.record("COM1").reads_started;
  EXPECT_EQ(emu::read(fd, buffer, 8), 0);
  EXPECT_EQ(fake_.record("COM1").reads_started, reads_before);
  fake_.feed("COM1", "abc");
  // Eight bytes were asked for, but a non-blocking read takes only the three that are there.
  EXPECT_EQ(emu::read(fd, buffer, 8), 3) << "what is queued";
  EXPECT_EQ(std::string(buffer, 3), "abc");
  emu::close(fd);

  // An overlapped read completed later; a broken-pipe answer read through.
  fd = open_port();
  // With deferral on, the fake starts a read without finishing it, so the emulation has to wait
  // for the completion.
  fake_.defer_reads(true);
  auto later = std::async(std::launch::async, [&] {
    char got[4] = {};
    const ssize_t n = emu::read(fd, got, 4);
    return std::string(got, n > 0 ? static_cast<size_t>(n) : 0);
  });
  // The two reads since the reference count are the one that fetched "abc" and the one now
  // pending; the empty read in between started none. Waiting for this count ensures that the bytes
  // arrive while the read is outstanding.
  EXPECT_TRUE(quenzo_test::eventually([&] { return fake_.record("COM1").reads_started == reads_before + 2; }));
  fake_.feed("COM1", "wxyz");
  EXPECT_EQ(later.get(), "wxyz");
  fake_.defer_reads(false);
  // A broken pipe does not end the read. The "ab" that came with it is kept, and the read goes on
  // for the two missing bytes, giving "abcd". Any other error, such as 5 below, gives -1.
  fake_.answer_next_read(PortBackend::kBrokenPipe, "ab");
  fake_.feed("COM1", "cd");
  EXPECT_EQ(emu::read(fd, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  fake_.answer_next_read(5);
  testing::internal::CaptureStderr();
  EXPECT_EQ(emu::read(fd, buffer, 1), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error 0x5 at"), std::string::npos);

  // Writes: done at once or later, then the transmitter-empty request.
  EXPECT_EQ(emu::write(fd, "one", 3), 3);
  // The caller sees no difference when a write completes later: it still gets the full count of 3.
  fake_.defer_writes(true);
  EXPECT_EQ(emu::write(fd, "two", 3), 3);
  EXPECT_EQ(fake_.record("COM1").written, "onetwo");
  EXPECT_EQ(fake_.record("COM1").event_masks.back(), PortBackend::kEventTxEmpty);
  fake_.fail_next("start_write", 1117);
  testing::internal::CaptureStderr();
  // Cleared so that the 5 checked below must have been set by the failing write. The device's own
  // code 1117 appears only in the message, as 0x45d.
  errno = 0;
  EXPECT_EQ(emu::write(fd, "three", 5), -1);
  EXPECT_EQ(errno, 5);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error 0x45d at serial_emulation.cpp("), std::string::npos);
}

TEST_F(Emulation, ThePortLayerRunsOnIt) {
  // This choice of terminal is global, so it is undone at the end of the test, after the port has
  // been closed through it.
  comm_serial::set_terminal(&comm_serial::emulated_terminal());
  // Starts at a non-zero value so that the 0 checked below must have been written by a successful
  // open.
  int error = 1;
  serial_port* port = serial_port_open("COM3", &error);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(serial_port_configure(port, 19200, 7, 2, SERIAL_PARITY_EVEN), 0);
  const DeviceSettings settings = fake_.record("COM3").settings;
  EXPECT_EQ(settings.baud_rate, 19200u);
  EXPECT_EQ(settings.byte_size, 7);
  EXPECT_EQ(settings.parity, DeviceSettings::kEvenParity);
  EXPECT_EQ(settings.stop_bits, DeviceSettings::kTwoStopBits);
  // The port layer sets the device to return at once, so the waiting in serial_port_read_byte is
  // not left to the device's time-outs.
  EXPECT_EQ(fake_.record("COM3").timeouts.read_interval, DeviceTimeouts::kReadAtOnce);

  // Reads on a second thread, as a scanner's reader would, until the carriage return, an error or
  // time-out, or 32 bytes. The limit keeps the loop finite if the terminator never comes.
  auto code = std::async(std::launch::async, [&] {
    std::string got;
    for (int i = 0; i < 32; ++i) {
      const int byte = serial_port_read_byte(port, 5000);
      if (byte < 0 || byte == '\r') break;
      got.push_back(static_cast<char>(byte));
    }
    return got;
  });
  // Gives the reader time to be waiting before the bytes arrive. If it is late, the bytes are
  // already queued and the result is the same.
  std::this_thread::sleep_for(50ms);
  fake_.feed("COM3", "4006381333931\r");
  EXPECT_EQ(code.get(), "4006381333931");
  EXPECT_EQ(serial_port_write(port, "ok", 2), 2);
  EXPECT_EQ(fake_.record("COM3").written, "ok");
  serial_port_close(port);
  // Closing through the port layer must reach the device and not merely release the port object.
  EXPECT_FALSE(fake_.record("COM3").open);
  comm_serial::set_terminal(nullptr);
}

}  // namespace
