/*
 * The terminal interface emulated over a port backend (comm/
 * serial_emulation.h).
 *
 * Each open port is one entry of the process-wide port table: its name,
 * descriptor, device, the attributes last set, serial information, error
 * counters, event mask, write-pending and non-blocking flags, the layer's
 * record of DTR and RTS, and three overlapped records (read, write,
 * modem-line wait) with their events. A descriptor is the lowest positive
 * number no open entry holds, so numbers are reused and never shared.
 *
 * Every failing backend call writes "Error 0x%x at %s(%d): %s\n" (error
 * number, source location, the platform's text) to standard error and
 * makes the call fail with -1.
 */
#include "comm/serial_emulation.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kitbag/cxx/source_location.h"

namespace comm_serial {
namespace {

using Clock = std::chrono::steady_clock;

struct SerialInfo {
  int baud_base = 115200;
  int rest[8] = {};
};

// Entries live on the heap through unique_ptr, so a pointer handed out by entry_of stays good
// while the table grows. The struct has no destructor that closes the device or its events:
// release has to run before the entry is erased.
struct EmulatedPort {
  std::string name;
  int fd = 0;
  PortBackend::Device device = 0;
  struct termios attributes {};
  SerialInfo info;
  int frame_errors = 0, parity_errors = 0, breaks = 0, overruns = 0;
  uint32_t event_mask = 0;
  bool write_pending = false;
  bool nonblocking = false;
  int modem_lines = 0;  // DTR and RTS as last set
  PortBackend::Overlapped read_io, write_io, wait_io;
};

// Guards the table itself, not the fields of an entry. The lock is dropped before the device is
// used, so a read that blocks on one port does not hold up opening or closing another.
std::mutex table_lock;
std::vector<std::unique_ptr<EmulatedPort>> table;  // in the order of opening
PortBackend* backend = nullptr;

// The pointer outlives the lock, so it is good only as long as no other thread closes the same
// descriptor during the call.
EmulatedPort* entry_of(int fd) {
  std::lock_guard<std::mutex> guard(table_lock);
  for (const auto& port : table) {
    if (port->fd == fd) return port.get();
  }
  return nullptr;
}

// The open entry of the descriptor; null with errno EBADF when there is
// none (or the call's pointer argument is missing).
EmulatedPort* port_of(int fd, const void* argument = "") {
  // The default argument is a non-null string, so a call without a pointer argument passes this
  // test and depends on the descriptor alone.
  EmulatedPort* port = argument ? entry_of(fd) : nullptr;
  if (!port) errno = EBADF;
  return port;
}

// Writes the error line of a failing backend call; -1.
int failed(uint32_t error, kitbag::source_location where = kitbag::source_location::current()) {
  const char* file = std::strrchr(where.file_name(), '/');
  std::fprintf(stderr, "Error 0x%x at %s(%d): %s\n", error, file ? file + 1 : where.file_name(),
               static_cast<int>(where.line()), backend->message(error).c_str());
  return -1;
}

// Reads and clears the device's error state, counting framing and parity
// errors and breaks.
bool read_errors(EmulatedPort& port, DeviceErrors& state) {
  // Reading the state also clears it on the device, so each error bit has to be counted here or it
  // is lost. A bit adds one per call, however many errors it stands for. The queue counts in the
  // same answer serve read and ioctl.
  if (const uint32_t error = backend->clear_errors(port.device, &state)) {
    failed(error);
    return false;
  }
  if (state.errors & DeviceErrors::kFrame) ++port.frame_errors;
  if (state.errors & DeviceErrors::kParity) ++port.parity_errors;
  if (state.errors & DeviceErrors::kBreak) ++port.breaks;
  return true;
}

// The device's settings and time-outs.
bool read_device(const EmulatedPort& port, DeviceSettings& settings, DeviceTimeouts& timeouts) {
  uint32_t error = backend->get_settings(port.device, &settings);
  if (!error) error = backend->get_timeouts(port.device, &timeouts);
  if (error) failed(error);
  return error == 0;
}

// Also cleans up after an open that stopped halfway: handles still 0 were not obtained and are
// skipped. Setting them back to 0 keeps a second call from closing them twice.
void release(EmulatedPort& port) {
  for (PortBackend::Overlapped* io : {&port.read_io, &port.write_io, &port.wait_io}) {
    if (io->event) backend->close_event(io->event);
    io->event = 0;
  }
  if (port.device) backend->close(port.device);
  port.device = 0;
}

// Erasing the entry destroys the port, so the caller's pointer is dead afterwards. From here on
// the descriptor number and the name can be used by another open.
void remove_entry(EmulatedPort* port) {
  std::lock_guard<std::mutex> guard(table_lock);
  std::erase_if(table, [&](const auto& entry) { return entry.get() == port; });
}

// Searched in both directions. The layer's own codes in the last rows lie outside CBAUD, so the
// masked lookup in tcsetattr cannot reach them; they give tcgetattr a code for a device already
// running at such a rate.
constexpr struct {
  long code;
  long rate;
} kRates[] = {
    {B0, 0},           {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
    {B150, 150},       {B200, 200},         {B300, 300},         {B600, 600},         {B1200, 1200},
    {B1800, 1800},     {B2400, 2400},       {B4800, 4800},       {B9600, 9600},       {B19200, 19200},
    {B38400, 38400},   {B57600, 57600},     {B115200, 115200},   {B230400, 230400},   {B460800, 460800},
    {B500000, 500000}, {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000},
    {B4000000, 4000000}, {kSpeed14400, 14400}, {kSpeed128000, 128000}, {kSpeed256000, 256000},
};

// The index is the byte size minus 5, which tcsetattr and tcgetattr both use: CS7 at index 2
// stands for 7 bits.
constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};

}  // namespace

namespace emu {

// Ports keep no backend of their own, so a change here also redirects the ports already open. It
// has to be set before the first serial_open, which otherwise fails with EINVAL.
void set_backend(PortBackend* calls) {
  std::lock_guard<std::mutex> guard(table_lock);
  backend = calls;
}

// Rate 0 is a valid answer (B0), so callers have to test for a negative result, not for zero.
long rate_of_code(long code) {
  for (const auto& entry : kRates) {
    if (entry.code == code) return entry.rate;
  }
  return -1;
}

long code_of_rate(long rate) {
  // The rate table carries 28800 as well; the other way it is missing.
  if (rate == 28800) return kSpeed28800;
  for (const auto& entry : kRates) {
    if (entry.rate == rate) return entry.code;
  }
  return -1;
}

// Enters the name in the table first and opens the device after the lock is released. The early
// entry makes a second open of the same name fail with EBUSY while the first is still under way;
// each later failure has to take the entry out again.
int serial_open(const char* name, int flags) {
  if (!backend || !name || std::strlen(name) > kLongestName) {
    errno = EINVAL;
    return -1;
  }
  EmulatedPort* port = nullptr;
  {
    std::lock_guard<std::mutex> guard(table_lock);
    // Looks for the first free number: with 1, 2 and 4 in use, the new port gets 3. Search and
    // insertion share one lock, so two opens cannot pick the same number.
    int fd = 1;
    for (;; ++fd) {
      const bool taken = std::any_of(table.begin(), table.end(), [&](const auto& e) { return e->fd == fd; });
      if (!taken) break;
    }
    for (const auto& entry : table) {
      if (entry->name == name) {
        errno = EBUSY;
        return -1;
      }
    }
    auto made = std::make_unique<EmulatedPort>();
    made->name = name;
    made->fd = fd;
    // Taken before the move below empties `made`; the object itself does not change its address.
    port = made.get();
    table.push_back(std::move(made));
  }
  // Only shows that the device answers a settings request; the values are dropped, and tcsetattr
  // reads them again before it changes them.
  DeviceSettings settings;
  uint32_t error = backend->open(name, &port->device);
  if (error) {
    // Whatever a failed open left in the handle is not ours to close; 0 makes release skip it.
    port->device = 0;
    failed(error);
  } else if ((error = backend->setup_queues(port->device, 2048, 1024)) ||
             (error = backend->create_event(&port->read_io.event)) ||
             (error = backend->create_event(&port->write_io.event)) ||
             (error = backend->create_event(&port->wait_io.event)) ||
             (error = backend->get_properties(port->device)) ||
             (error = backend->get_settings(port->device, &settings))) {
    failed(error);
  }
  if (error) {
    release(*port);
    remove_entry(port);
    // Set after the clean-up, so that no call made there can overwrite it.
    errno = EIO;
    return -1;
  }

  // Raw mode at 9600 bit/s, eight data bits.
  struct termios attributes {};
  // tcsetattr takes the speed from the CBAUD bits of c_cflag, not from the two speed fields, so
  // B9600 has to be here as well.
  attributes.c_cflag = CS8 | B9600;
  attributes.c_ispeed = B9600;
  attributes.c_ospeed = B9600;
  attributes.c_cc[VINTR] = 0x03;
  attributes.c_cc[VQUIT] = 0x1C;
  attributes.c_cc[VERASE] = 0x7F;
  attributes.c_cc[VKILL] = 0x15;
  attributes.c_cc[VEOF] = 0x04;
  attributes.c_cc[VTIME] = 0;
  // VMIN 1 with VTIME 0 leaves all device time-outs at 0. Reads that return at once need VMIN 0,
  // which the caller sets with a tcsetattr of its own.
  attributes.c_cc[VMIN] = 1;
  attributes.c_cc[VSUSP] = 0x1A;
  attributes.c_cc[VEOL] = 0x0D;
  attributes.c_cc[VREPRINT] = 0x12;
  attributes.c_cc[VWERASE] = 0x17;
  attributes.c_cc[VLNEXT] = 0x16;
  attributes.c_cc[VEOL2] = 0x0A;
  port->info = SerialInfo{};
  // Works through the descriptor, so the entry must already be in the table. A failure undoes the
  // open completely, as above.
  if (emu::tcsetattr(port->fd, TCSANOW, &attributes) != 0) {
    release(*port);
    remove_entry(port);
    errno = EIO;
    return -1;
  }
  port->nonblocking = (flags & kNonBlocking) != 0;
  return port->fd;
}

int close(int fd) {
  EmulatedPort* port = port_of(fd);
  if (!port) return -1;
  // The device and events are closed before the entry goes, because removal frees the object that
  // holds their handles.
  release(*port);
  remove_entry(port);
  return 0;
}

int tcsetattr(int fd, int action, const struct termios* attributes) {
  EmulatedPort* port = port_of(fd, attributes);
  if (!port) return -1;
  if (action != TCSANOW || (attributes->c_lflag & ICANON)) {
    errno = EINVAL;
    return -1;
  }
  // Starts from what the device has now, so that whatever the attributes do not decide, such as
  // speed and framing under kKeepFraming, goes back unchanged.
  DeviceSettings settings;
  DeviceTimeouts timeouts;
  if (!read_device(*port, settings, timeouts)) return -1;

  const tcflag_t control = attributes->c_cflag;
  if (!(control & kKeepFraming)) {
    settings.parity_check = true;
    const long code = static_cast<long>(control & CBAUD);
    const long rate = rate_of_code(code);
    // An unlisted code only writes a message: the device keeps its rate and the other settings
    // still apply.
    if (rate < 0) {
      std::fprintf(stderr, "B_to_CBR: invalid baudrate: %#lo\n", static_cast<unsigned long>(code));
    } else {
      settings.baud_rate = static_cast<uint32_t>(rate);
    }
    // CSIZE has just the four values of kSizes, so the search always finds one: CS8 is at index 3
    // and gives 5 + 3 = 8.
    settings.byte_size = static_cast<uint8_t>(5 + (std::find(std::begin(kSizes), std::end(kSizes), control & CSIZE) -
                                                   std::begin(kSizes)));
    // Without PARENB the other parity bits are ignored. PARODD together with CMSPAR has to be
    // tested before PARODD alone, or mark parity would come out as odd.
    if (!(control & PARENB)) {
      settings.parity = DeviceSettings::kNoParity;
    } else if ((control & PARODD) && (control & CMSPAR)) {
      settings.parity = DeviceSettings::kMarkParity;
    } else if (control & PARODD) {
      settings.parity = DeviceSettings::kOddParity;
    } else if (control & CMSPAR) {
      settings.parity = DeviceSettings::kSpaceParity;
    } else {
      settings.parity = DeviceSettings::kEvenParity;
    }
    settings.stop_bits = (control & CSTOPB) ? DeviceSettings::kTwoStopBits : DeviceSettings::kOneStopBit;
    const bool rts_cts = (control & CRTSCTS) != 0;
    settings.cts_output_flow = rts_cts;
    settings.rts_control = rts_cts ? DeviceSettings::kRtsHandshake : DeviceSettings::kRtsEnable;
  }
  // From here on the settings apply under kKeepFraming too.
  const tcflag_t input = attributes->c_iflag;
  settings.xon_xoff_output = (input & IXON) != 0;
  settings.xon_xoff_input = (input & IXOFF) != 0;
  settings.continue_after_xoff = (input & IXANY) != 0;
  settings.dsr_output_flow = false;
  settings.dsr_sensitivity = false;
  settings.dtr_control = DeviceSettings::kDtrEnable;
  settings.xon_char = static_cast<char>(attributes->c_cc[VSTART]);
  settings.xoff_char = static_cast<char>(attributes->c_cc[VSTOP]);
  settings.eof_char = static_cast<char>(attributes->c_cc[VEOF]);
  settings.binary = attributes->c_cc[VEOF] == 0;
  settings.event_char = '\n';
  settings.xon_limit = 0;
  settings.xoff_limit = 0;
  if (const uint32_t error = backend->set_settings(port->device, settings)) return failed(error);

  // VTIME counts tenths of a second, the device milliseconds: 5 becomes 500, and the largest
  // value, 255, becomes 25500.
  const uint32_t total = attributes->c_cc[VTIME] * 100u;
  timeouts = DeviceTimeouts{};
  timeouts.read_total_constant = total;
  timeouts.write_total_constant = total;
  if (attributes->c_cc[VMIN] == 0 && attributes->c_cc[VTIME] == 0) timeouts.read_interval = DeviceTimeouts::kReadAtOnce;
  if (const uint32_t error = backend->set_timeouts(port->device, timeouts)) return failed(error);

  // Recorded only after the device took both settings and time-outs. read takes its time limit
  // from this copy, and tcgetattr the bits the device does not know.
  port->attributes = *attributes;
  return 0;
}

int tcgetattr(int fd, struct termios* attributes) {
  EmulatedPort* port = port_of(fd, attributes);
  if (!port) return -1;
  DeviceSettings settings;
  DeviceTimeouts timeouts;
  if (!read_device(*port, settings, timeouts)) return -1;
  // The last attributes set are the base, and what the device reports is laid over them; c_lflag
  // and VMIN, for example, come back as they were set.
  struct termios read_back = port->attributes;

  read_back.c_iflag &= ~(INPCK | IGNPAR | IXON | IXOFF | IXANY);
  read_back.c_iflag |= settings.parity_check ? INPCK : IGNPAR;
  if (settings.xon_xoff_output) read_back.c_iflag |= IXON;
  if (settings.xon_xoff_input) read_back.c_iflag |= IXOFF;
  if (settings.continue_after_xoff) read_back.c_iflag |= IXANY;

  tcflag_t control = read_back.c_cflag & ~(CSTOPB | PARENB | PARODD | CMSPAR | CSIZE | CRTSCTS);
  if (settings.stop_bits == DeviceSettings::kTwoStopBits) control |= CSTOPB;
  switch (settings.parity) {
    case DeviceSettings::kOddParity: control |= PARENB | PARODD; break;
    case DeviceSettings::kEvenParity: control |= PARENB; break;
    case DeviceSettings::kMarkParity: control |= PARENB | PARODD | CMSPAR; break;
    case DeviceSettings::kSpaceParity: control |= PARENB | CMSPAR; break;
    default: break;
  }
  if (settings.byte_size >= 5 && settings.byte_size <= 8) control |= kSizes[settings.byte_size - 5];
  if (settings.cts_output_flow || settings.rts_control == DeviceSettings::kRtsHandshake) control |= CRTSCTS;

  const long code = code_of_rate(static_cast<long>(settings.baud_rate));
  // A rate without a code leaves the speed of the last tcsetattr in place.
  if (code >= 0) {
    // A code outside CBAUD would spill into other flags of c_cflag, so it goes to the speed fields
    // only: at 14400 they hold kSpeed14400 while c_cflag keeps its earlier speed bits.
    if ((code & ~static_cast<long>(CBAUD)) == 0) control = (control & ~CBAUD) | static_cast<tcflag_t>(code);
    read_back.c_ispeed = static_cast<speed_t>(code);
    read_back.c_ospeed = static_cast<speed_t>(code);
  }
  read_back.c_cflag = control;
  read_back.c_cc[VTIME] = static_cast<cc_t>(timeouts.read_total_constant / 100);
  read_back.c_cc[VSTART] = static_cast<cc_t>(settings.xon_char);
  read_back.c_cc[VSTOP] = static_cast<cc_t>(settings.xoff_char);
  read_back.c_cc[VEOF] = static_cast<cc_t>(settings.eof_char);
  *attributes = read_back;
  return 0;
}

namespace {
int set_speed(struct termios* attributes, speed_t speed) {
  // Refuses the layer's own codes such as kSpeed14400, which do not fit in CBAUD.
  if (!attributes || (speed & ~static_cast<speed_t>(CBAUD)) != 0) {
    errno = EINVAL;
    return -1;
  }
  attributes->c_ispeed = speed;
  attributes->c_ospeed = speed;
  // B0 stays visible in the speed fields, but c_cflag gets B9600, so that a following tcsetattr
  // does not set the device to rate 0.
  attributes->c_cflag = (attributes->c_cflag & ~CBAUD) | (speed == B0 ? B9600 : speed);
  return 0;
}
}  // namespace

int cfsetispeed(struct termios* attributes, speed_t speed) { return set_speed(attributes, speed); }
int cfsetospeed(struct termios* attributes, speed_t speed) { return set_speed(attributes, speed); }

ssize_t read(int fd, void* buffer, size_t count) {
  EmulatedPort* port = port_of(fd, buffer);
  if (!port) return -1;
  const Clock::time_point start = Clock::now();
  const auto limit = std::chrono::milliseconds(port->attributes.c_cc[VTIME] * 100);
  const bool timed = port->attributes.c_cc[VTIME] != 0;
  // Without VTIME this is never true, so the loops below then end only through data or an error.
  auto passed = [&] { return timed && Clock::now() - start >= limit; };
  DeviceErrors state;

  if (port->nonblocking && !timed) {
    // What is queued, at once, as the POSIX call does.
    if (!read_errors(*port, state)) return -1;
    if (state.in_queue == 0) return 0;
    // The read loop below goes on until `count` bytes are in, and without VTIME no time limit ends
    // it. With 10 asked and 3 queued, cutting the count to 3 keeps it from waiting for the other
    // 7.
    count = std::min<size_t>(count, state.in_queue);
  } else if (port->nonblocking) {
    // Waits for the whole request: with 4 asked and 3 queued when the time is up, the result is 0
    // and the 3 stay in the device's queue. A request for one byte goes straight to the device
    // read, which has its own time-out.
    do {
      if (!read_errors(*port, state)) return -1;
      if (state.in_queue >= count || count <= 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (passed()) return 0;
    } while (true);
  } else {
    // Until something arrives or the time-out passes (then nothing came).
    for (;;) {
      if (!read_errors(*port, state)) return -1;
      if (state.in_queue > 0 || !timed) break;
      if (passed()) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t got = 0;
  for (;;) {
    uint32_t done = 0;
    const uint32_t error =
        backend->start_read(port->device, bytes + got, static_cast<uint32_t>(count - got), &done, &port->read_io);
    if (error == 0) return static_cast<ssize_t>(got + done);
    if (error == PortBackend::kBrokenPipe || error == PortBackend::kMoreData) {
      got += done;
      continue;
    }
    if (error != PortBackend::kIoPending) return failed(error);
    // The count comes from the finished operation, not from the call that started it.
    done = 0;
    if (const uint32_t result = backend->overlapped_result(port->device, &port->read_io, &done, true)) {
      return failed(result);
    }
    got += done;
    // A short piece is followed by a read for the rest: with 8 asked and 5 in, the next one asks
    // for 3 and stores them behind the first 5.
    if (got >= count || passed()) return static_cast<ssize_t>(got);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ssize_t write(int fd, const void* buffer, size_t count) {
  EmulatedPort* port = port_of(fd, buffer);
  if (!port) return -1;
  uint32_t done = 0;
  uint32_t error = backend->start_write(port->device, buffer, static_cast<uint32_t>(count), &done, &port->write_io);
  if (error == PortBackend::kIoPending) {
    // Not a limit on the write: the answer is not looked at, and the next call waits until the
    // operation ends.
    backend->wait_event_object(port->write_io.event, 100);
    error = backend->overlapped_result(port->device, &port->write_io, &done, true);
  }
  if (error) {
    failed(error);
    errno = EIO;
    return -1;
  }
  port->event_mask = PortBackend::kEventTxEmpty;
  backend->set_event_mask(port->device, port->event_mask);
  // Lets the TIOCSERGETLSR request tell that this write has left the queue.
  port->write_pending = true;
  return static_cast<ssize_t>(done);
}

long ioctl(int fd, unsigned long request, void* argument) {
  EmulatedPort* port = port_of(fd);
  if (!port) return -1;
  DeviceErrors state;
  // Runs for every request, so pending device errors are counted even by a modem-line call. The
  // queue counts it fetches answer two of the requests below.
  if (!read_errors(*port, state)) return -1;
  int* value = static_cast<int*>(argument);
  switch (request) {
    case TIOCMGET: {
      uint32_t status = 0;
      if (backend->get_modem_status(port->device, &status) != 0) {
        std::fprintf(stderr, "GetCommMOdemStatus failed!\n");
        return -1;
      }
      const struct {
        uint32_t device;
        int line;
      } kLines[] = {{PortBackend::kRlsdOn, TIOCM_CAR},
                    {PortBackend::kRingOn, TIOCM_RNG},
                    {PortBackend::kDsrOn, TIOCM_DSR},
                    {PortBackend::kCtsOn, TIOCM_CTS}};
      // Sets or clears only the bits of these lines; other bits of the caller's value stay, so it
      // should be initialised before the call.
      for (const auto& line : kLines) *value = (status & line.device) ? (*value | line.line) : (*value & ~line.line);
      // The device's status covers only the incoming lines, so DTR and RTS come from the record
      // TIOCMSET keeps.
      for (const int own : {TIOCM_DTR, TIOCM_RTS}) {
        *value = (port->modem_lines & own) ? (*value | own) : (*value & ~own);
      }
      return 0;
    }
    case TIOCMSET: {
      // Both lines are set on each call: a missing bit drops its line. To change one line, get the
      // value with TIOCMGET first.
      const bool dtr = (*value & TIOCM_DTR) != 0;
      const bool rts = (*value & TIOCM_RTS) != 0;
      if (const uint32_t error = backend->line_function(port->device, dtr ? PortBackend::kSetDtr : PortBackend::kClearDtr)) {
        return failed(error);
      }
      if (const uint32_t error = backend->line_function(port->device, rts ? PortBackend::kSetRts : PortBackend::kClearRts)) {
        return failed(error);
      }
      // Reached only when both line calls succeeded, so a failure leaves the record as it was.
      port->modem_lines = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
      return 0;
    }
    case TIOCSERGETLSR:
    case 0x5453: {
      // A drained queue is reported once per write: the first request that finds it empty gets 1,
      // later ones 0 until the next write.
      const bool empty = port->write_pending && state.out_queue == 0;
      if (empty) port->write_pending = false;
      *value = empty ? 1 : 0;
      return 0;
    }
    case 0x5454:
    case 0x5455:
      return 0;
    case TIOCMIWAIT: {
      // The argument is the line mask itself, not a pointer to it, and only DSR alone is served.
      if (reinterpret_cast<uintptr_t>(argument) != TIOCM_DSR) return kNotSupported;
      port->event_mask = PortBackend::kEventDsr;
      uint32_t events = 0;
      uint32_t done = 0;
      if (backend->set_event_mask(port->device, port->event_mask) != 0) return kNotSupported;
      const uint32_t started = backend->wait_comm_event(port->device, &events, &port->wait_io);
      if (started == PortBackend::kIoPending) {
        // Blocks without a time limit until the awaited event or an error ends the operation.
        if (backend->overlapped_result(port->device, &port->wait_io, &done, true) != 0) return kNotSupported;
      } else if (started != 0) {
        return kNotSupported;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 1;
    }
    case TIOCGICOUNT: {
      // Four fields are filled in; the others keep what the caller had there.
      auto* counters = static_cast<serial_icounter*>(argument);
      counters->frame = port->frame_errors;
      counters->overrun = port->overruns;
      counters->parity = port->parity_errors;
      counters->brk = port->breaks;
      return 0;
    }
    case 0x4004667F:  // FIONREAD of the platform
      *value = static_cast<int>(state.in_queue);
      return 0;
    default:
      return kNotSupported;
  }
}

}  // namespace emu

namespace {

int open_emulated(const char* name, int flags) {
  // O_NONBLOCK is the one flag passed on, translated to the emulation's own value; the others are
  // dropped.
  return emu::serial_open(name, (flags & O_NONBLOCK) ? emu::kNonBlocking : 0);
}
// The port layer expects 0 or -1, so kNotSupported is turned into -1 as well.
int get_modem_lines(int fd, int* lines) { return emu::ioctl(fd, TIOCMGET, lines) == 0 ? 0 : -1; }
int set_modem_lines(int fd, int lines) { return emu::ioctl(fd, TIOCMSET, &lines) == 0 ? 0 : -1; }

}  // namespace

const TerminalCalls& emulated_terminal() {
  // The last entry, wait_readable, is null, so the port layer sleeps 1 ms after an empty read
  // instead of waiting on the descriptor.
  static const TerminalCalls calls{
      open_emulated,     emu::close,       emu::read,       emu::write,      emu::tcgetattr, emu::tcsetattr,
      emu::cfsetispeed,  emu::cfsetospeed, get_modem_lines, set_modem_lines, nullptr,
  };
  return calls;
}

}  // namespace comm_serial
