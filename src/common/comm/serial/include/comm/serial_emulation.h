/*
 * C++ only: the terminal interface emulated over a platform's serial
 * communication calls, for a platform that has no terminal interface of
 * its own. The calls keep their POSIX meaning, flag values and speed codes
 * (the Linux ones, which <termios.h> carries here; a platform without it
 * supplies the same struct termios and constants), and work on descriptors
 * of the emulation's own port table.
 *
 * The platform is reached only through a PortBackend, whose operations are
 * the platform calls the emulation needs: open an existing device
 * exclusively for overlapped I/O, its queue sizes, its settings and
 * time-outs, its error state, modem status, DTR and RTS, event masks and
 * event waits, overlapped reads and writes with their completion, and
 * close. A platform's backend is a thin file over its own calls; tests use
 * a scripted fake.
 *
 * Threads: the port table is process-wide and changed by serial_open and
 * close under its lock; the calls on one descriptor (read, write, ioctl)
 * may run on different threads, but not while another closes it.
 */
#ifndef COMM_SERIAL_EMULATION_H
#define COMM_SERIAL_EMULATION_H

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "comm/serial_terminal.h"

namespace comm_serial {

// The platform's device settings, in its own terms.
struct DeviceSettings {
  uint32_t baud_rate = 0;
  bool binary = true;               // no end-of-file checking
  bool parity_check = false;
  bool cts_output_flow = false;     // output waits for CTS
  bool dsr_output_flow = false;
  bool dsr_sensitivity = false;
  bool continue_after_xoff = false; // transmission goes on after XOFF
  bool xon_xoff_output = false;     // software flow control of output
  bool xon_xoff_input = false;      // ... of input
  enum Dtr : uint8_t { kDtrDisable, kDtrEnable, kDtrHandshake } dtr_control = kDtrEnable;
  enum Rts : uint8_t { kRtsDisable, kRtsEnable, kRtsHandshake, kRtsToggle } rts_control = kRtsEnable;
  uint16_t xon_limit = 0;
  uint16_t xoff_limit = 0;
  uint8_t byte_size = 8;  // 5-8
  enum Parity : uint8_t { kNoParity, kOddParity, kEvenParity, kMarkParity, kSpaceParity } parity = kNoParity;
  enum Stop : uint8_t { kOneStopBit, kOne5StopBits, kTwoStopBits } stop_bits = kOneStopBit;
  char xon_char = 0;
  char xoff_char = 0;
  char eof_char = 0;
  char event_char = 0;
  bool operator==(const DeviceSettings&) const = default;
};

// The device's time-outs in ms; a read interval of kReadAtOnce with both
// read total values 0 makes a read return what has arrived at once.
struct DeviceTimeouts {
  static constexpr uint32_t kReadAtOnce = 0xFFFFFFFF;
  uint32_t read_interval = 0;
  uint32_t read_total_multiplier = 0;
  uint32_t read_total_constant = 0;
  uint32_t write_total_multiplier = 0;
  uint32_t write_total_constant = 0;
  bool operator==(const DeviceTimeouts&) const = default;
};

// The error state read (and cleared) from the device.
struct DeviceErrors {
  static constexpr uint32_t kOverrun = 0x2;
  static constexpr uint32_t kParity = 0x4;
  static constexpr uint32_t kFrame = 0x8;
  static constexpr uint32_t kBreak = 0x10;
  uint32_t errors = 0;  // the bits above
  uint32_t in_queue = 0;   // bytes received, not yet read
  uint32_t out_queue = 0;  // bytes not yet sent
};

class PortBackend {
 public:
  using Device = intptr_t;  // the platform's handle of an open device
  using Event = intptr_t;   // a manual-reset event

  // One overlapped operation: its event and the backend's own record.
  struct Overlapped {
    Event event = 0;
    uintptr_t internal = 0;
  };

  // Results: 0 for success, else the platform's error number; these three
  // have a meaning of their own.
  static constexpr uint32_t kIoPending = 997;
  static constexpr uint32_t kBrokenPipe = 109;
  static constexpr uint32_t kMoreData = 234;
  // wait_event_object: the time passed.
  static constexpr uint32_t kWaitTimeout = 258;

  // Modem status bits and line functions.
  static constexpr uint32_t kCtsOn = 0x10, kDsrOn = 0x20, kRingOn = 0x40, kRlsdOn = 0x80;
  enum LineFunction { kSetRts = 3, kClearRts = 4, kSetDtr = 5, kClearDtr = 6 };
  // Event mask bits.
  static constexpr uint32_t kEventTxEmpty = 0x4, kEventDsr = 0x10;

  virtual ~PortBackend() = default;

  // An existing device, read and write, not shared, overlapped I/O.
  virtual uint32_t open(const std::string& name, Device* device) = 0;
  virtual uint32_t close(Device device) = 0;
  virtual uint32_t setup_queues(Device device, uint32_t in, uint32_t out) = 0;
  virtual uint32_t get_properties(Device device) = 0;
  virtual uint32_t get_settings(Device device, DeviceSettings* settings) = 0;
  virtual uint32_t set_settings(Device device, const DeviceSettings& settings) = 0;
  virtual uint32_t get_timeouts(Device device, DeviceTimeouts* timeouts) = 0;
  virtual uint32_t set_timeouts(Device device, const DeviceTimeouts& timeouts) = 0;
  virtual uint32_t clear_errors(Device device, DeviceErrors* state) = 0;
  virtual uint32_t get_modem_status(Device device, uint32_t* status) = 0;
  virtual uint32_t line_function(Device device, LineFunction function) = 0;
  virtual uint32_t set_event_mask(Device device, uint32_t mask) = 0;
  // Starts a wait for an event of the mask: 0 (happened), kIoPending or an error.
  virtual uint32_t wait_comm_event(Device device, uint32_t* events, Overlapped* overlapped) = 0;
  // Start a read or write: 0 with the bytes moved (done at once),
  // kIoPending (finish with overlapped_result), or another result.
  virtual uint32_t start_read(Device device, void* buffer, uint32_t count, uint32_t* done, Overlapped* overlapped) = 0;
  virtual uint32_t start_write(Device device, const void* buffer, uint32_t count, uint32_t* done,
                               Overlapped* overlapped) = 0;
  // The bytes an overlapped operation moved; `wait` waits for its end.
  virtual uint32_t overlapped_result(Device device, Overlapped* overlapped, uint32_t* done, bool wait) = 0;
  virtual uint32_t create_event(Event* event) = 0;
  virtual uint32_t close_event(Event event) = 0;
  // 0 when the event is set, kWaitTimeout when `timeout_ms` passed first.
  virtual uint32_t wait_event_object(Event event, uint32_t timeout_ms) = 0;
  // The platform's text for an error number.
  virtual std::string message(uint32_t error) = 0;
};

namespace emu {

constexpr int kNonBlocking = 4;           // serial_open's flag
constexpr tcflag_t kKeepFraming = 0x20000;  // tcsetattr leaves speed and framing alone
constexpr long kNotSupported = -515;      // ioctl's answer to a request it does not serve
constexpr size_t kLongestName = 83;

// TIOCGICOUNT's answer (the Linux layout).
struct serial_icounter {
  int cts, dsr, rng, dcd;
  int rx, tx;
  int frame, overrun, parity, brk;
  int buf_overrun;
  int reserved[9];
};

// The backend of every emulated port (must outlive them); null: none.
void set_backend(PortBackend* backend);

// Bit/s of a speed code (B0 .. B4000000 and the layer's own codes but
// 28800), or -1; and the speed code of a rate, or -1.
long rate_of_code(long code);
long code_of_rate(long rate);

int serial_open(const char* name, int flags);
int close(int fd);
ssize_t read(int fd, void* buffer, size_t count);
ssize_t write(int fd, const void* buffer, size_t count);
int tcgetattr(int fd, struct termios* attributes);
int tcsetattr(int fd, int action, const struct termios* attributes);
int cfsetispeed(struct termios* attributes, speed_t speed);
int cfsetospeed(struct termios* attributes, speed_t speed);
long ioctl(int fd, unsigned long request, void* argument);

}  // namespace emu

// The port layer's calls over the emulation (the serial_port_* functions
// on a platform without a terminal interface).
const TerminalCalls& emulated_terminal();

}  // namespace comm_serial

#endif
