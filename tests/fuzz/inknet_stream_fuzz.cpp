/*
 * The network printer's command stream (inknet): a run of commands on the
 * peripheral of a driver loaded once per process, against the fake network
 * printer on 127.0.0.1 (made once per process too), whose status byte the
 * input chooses for the run. As in a store, the connection lasts from one
 * run to the next: each run sets the parameters again (the same values)
 * and starts, which connects only when the last run ended the connection.
 *   - The printer receives exactly what the commands owe it, in order: a
 *     print sends the status request, then its bytes unchanged when the
 *     printer is ready; a drawer open sends the request and the pulse;
 *     nothing else goes out.
 *   - A print to a printer off-line (0x08) answers 7009, with the cover
 *     open (0x20) 7013, and closes the connection: the next exchange (or
 *     the next run's start) connects again; the printer counts exactly the
 *     connections owed, and exactly one is open at the end of a run that
 *     did not end it.
 *   - The status commands answer from the printer's last report: before
 *     the run's first exchange the meaning of the byte last answered (in
 *     an earlier run; nothing yet for a fresh driver), after it the chosen
 *     byte's meaning. The printer answers a new byte only when asked.
 *   - A negative size or bytes without a buffer are refused with
 *     SE_BADPARAM and send nothing; another command number answers 7007.
 *   - No command writes output bytes (the size comes back 0); a refusal of
 *     the printer leaves its text NUL-terminated within the buffer, a
 *     success leaves the buffer as it was.
 * A drawer open to a printer that is not ready retries for ten seconds by
 * design, so the run opens the drawer only when the printer is ready. An
 * exchange is a round trip through three threads and a failed print costs
 * a new connection (and its receiving thread), so a run exchanges at most
 * 16 times, and once with a printer that is not ready; the commands past
 * that are read and skipped. Print bytes that hold a status request
 * make the printer answer unasked, and such an answer could meet the next
 * run's first exchange: after such a run the driver is unloaded and loaded
 * afresh. The process keeps to one CPU: there the hand-offs between the
 * threads are direct switches, and a thread's end flushes no other CPU's
 * memory map (several times faster on a loaded machine).
 *
 * Input: the printer's status byte, the output buffer's size (mod 64),
 * then commands, each a byte choosing it (mod 8: 0-1 print, 2 print
 * without a buffer, 3 printer status, 4 drawer status, 5 drawer open,
 * 6 another command number, 7 print of a negative size); a print's
 * length byte and that many bytes (fewer at the end of the input) follow.
 */
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "kitbag/sys_err.h"
#include "peripherals/driver.h"
#include "peripherals/fake_printer.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kRequest("\x10\x04\x01", 3);
const std::string kPulse("\x1B\x70\x00\x32\xFA", 5);
constexpr auto kWaitLimit = std::chrono::seconds(10);
constexpr char kFill = '\x5A';
constexpr int kExchanges = 16;       // a run's exchanges, printer ready
constexpr int kFailedExchanges = 1;  // printer not ready: each ends the connection

// What the driver last heard from the printer.
struct Heard {
  int32_t printer = 0;
  int32_t drawer = DRAWER_CLOSED;
};

periph_test::FakePrinter* g_printer = nullptr;  // lives for the process
void* g_handle = nullptr;                       // the driver, loaded and started
bool g_connected = false;                       // the driver holds a connection
Heard g_heard;

int32_t printer_state(uint8_t status) {
  if (status & 0x08) return SE_DRV_NOTCONNECTED;
  if (status & 0x20) return SE_DRV_COVEROPENED;
  return 0;
}

int32_t drawer_state(uint8_t status) { return (status & 0x04) ? DRAWER_CLOSED : DRAWER_OPEN; }

// The text a refused print leaves, cut to the buffer.
std::string refusal_text(int32_t state) {
  return state == SE_DRV_COVEROPENED ? "Printer has cover open rc=0" : "Printer not connected rc=0";
}

// What the run expects of the printer and the driver.
struct Model {
  uint8_t status = 0;
  bool connected = false;
  int exchanges = 0;
  int connections = 0;  // the printer's count
  std::string wire;
  Heard heard;

  void connect() {
    if (!connected) ++connections;
    connected = true;
  }
  void exchange() {
    connect();
    ++exchanges;
    wire += kRequest;
    heard = {printer_state(status), drawer_state(status)};
  }
};

// One command with an output buffer of exactly `capacity` bytes (so the
// sanitizer sees a write past it).
int32_t run(void* handle, int32_t command, const void* input, int32_t input_size, size_t capacity,
            std::string* output) {
  std::vector<char> buffer(capacity, kFill);
  auto output_size = static_cast<int32_t>(capacity);
  const int32_t rc =
      drv_command(handle, command, input, &input_size, buffer.empty() ? nullptr : buffer.data(), &output_size);
  FUZZ_CHECK(output_size == 0, "command %#x wrote %d output bytes", command, output_size);
  output->assign(buffer.begin(), buffer.end());
  return rc;
}

void check_untouched(const std::string& output, int32_t command) {
  FUZZ_CHECK(output.find_first_not_of(kFill) == std::string::npos, "command %#x wrote into the buffer", command);
}

// A refused print's text: the expected one, cut and NUL-terminated within
// the buffer.
void check_refusal(const std::string& output, int32_t state) {
  if (output.empty()) return;
  const size_t end = output.find('\0');
  FUZZ_CHECK(end != std::string::npos, "the text of %d has no NUL within %zu bytes", state, output.size());
  const std::string expected = refusal_text(state).substr(0, output.size() - 1);
  FUZZ_CHECK(output.compare(0, end, expected) == 0, "text '%s' for %d", output.substr(0, end).c_str(), state);
}

// Waits (bounded) until the printer has accepted every connection owed,
// holds the one open connection owed (or none) and has received every byte
// owed.
void await_printer(int connections, bool connected, size_t bytes) {
  const int open = connected ? 1 : 0;
  const auto deadline = Clock::now() + kWaitLimit;
  while ((g_printer->connections() < connections || g_printer->open_connections() != open ||
          g_printer->received().size() < bytes) &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  FUZZ_CHECK(g_printer->open_connections() == open, "%d connections open for %d owed",
             g_printer->open_connections(), open);
  FUZZ_CHECK(g_printer->connections() == connections, "%d connections for %d owed", g_printer->connections(),
             connections);
}

// Checks the connections and the bytes the printer received in the run.
void check_printer(const Model& model) {
  await_printer(model.connections, model.connected, model.wire.size());
  const std::string received = g_printer->take_received();
  FUZZ_CHECK(received == model.wire, "the printer received %zu bytes for %zu owed", received.size(),
             model.wire.size());
}

// Loads the driver and starts it on the fake printer: a fresh driver has
// heard nothing yet and connects.
void load_driver() {
  const int connections = g_printer->connections();
  FUZZ_CHECK(drv_load("Printer", "fuzz", &g_handle) == 0 && g_handle, "load");
  FUZZ_CHECK(drv_param(g_handle, "Host", "127.0.0.1", nullptr, 0) == 0, "host");
  FUZZ_CHECK(drv_param(g_handle, "Port", std::to_string(g_printer->port()).c_str(), nullptr, 0) == 0, "port");
  char error[128] = "";
  FUZZ_CHECK(drv_start(g_handle, error, sizeof(error)) == 0, "start: %s", error);
  g_connected = true;
  g_heard = Heard();
  await_printer(connections + 1, true, 0);
}

// The last unload closes the connection.
void unload_driver() {
  FUZZ_CHECK(drv_unload(g_handle) == 0, "unload");
  g_handle = nullptr;
  g_connected = false;
  await_printer(g_printer->connections(), false, 0);
}

void remove_printer() {
  if (g_handle) drv_unload(g_handle);
  delete g_printer;
  g_printer = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  // This thread's CPU, for every thread it starts from now on.
  cpu_set_t one;
  CPU_ZERO(&one);
  const int cpu = sched_getcpu();
  CPU_SET(cpu < 0 ? 0 : cpu, &one);
  sched_setaffinity(0, sizeof(one), &one);
  g_printer = new periph_test::FakePrinter(0x16);
  FUZZ_CHECK(g_printer->port() > 0, "the fake printer cannot listen on 127.0.0.1");
  std::atexit(remove_printer);
  load_driver();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Model model;
  model.status = data[0];
  const size_t capacity = data[1] % 64;
  g_printer->answer_with(model.status);
  model.connections = g_printer->connections();
  model.connected = g_connected;
  model.heard = g_heard;
  const int requests = g_printer->requests();
  const int32_t state = printer_state(model.status);
  const int exchange_limit = state == 0 ? kExchanges : kFailedExchanges;

  void* handle = g_handle;
  FUZZ_CHECK(drv_param(handle, "Host", "127.0.0.1", nullptr, 0) == 0, "host");
  FUZZ_CHECK(drv_param(handle, "Port", std::to_string(g_printer->port()).c_str(), nullptr, 0) == 0, "port");
  char error[128] = "";
  FUZZ_CHECK(drv_start(handle, error, sizeof(error)) == 0, "start: %s", error);
  model.connect();

  std::string output;
  for (size_t at = 2; at < size;) {
    const uint8_t choice = data[at++] % 8;
    switch (choice) {
      case 0:
      case 1:
      case 2:
      case 7: {
        const uint8_t length = at < size ? data[at++] : 0;
        const size_t n = choice == 7 ? 0 : std::min<size_t>(length, size - at);
        const void* input = choice == 2 ? nullptr : data + at;
        const int32_t input_size = choice == 7 ? -1 - length : static_cast<int32_t>(n);
        const bool refused = choice == 7 || (choice == 2 && n > 0);
        if (!refused && model.exchanges >= exchange_limit) {
          at += n;
          break;
        }
        const int32_t rc = run(handle, DRV_CMD_PRN_PRINT, input, input_size, capacity, &output);
        if (refused) {
          FUZZ_CHECK(rc == SE_BADPARAM, "a print of %d bytes from %p answered %d", input_size, input, rc);
          check_untouched(output, DRV_CMD_PRN_PRINT);
        } else {
          model.exchange();
          FUZZ_CHECK(rc == state, "a print of %zu bytes to status %#x answered %d", n, model.status, rc);
          if (rc == 0) {
            model.wire.append(reinterpret_cast<const char*>(data + at), n);
            check_untouched(output, DRV_CMD_PRN_PRINT);
          } else {
            model.connected = false;
            check_refusal(output, rc);
          }
        }
        if (choice != 7) at += n;
        break;
      }
      case 3: {
        const int32_t rc = run(handle, DRV_CMD_PRN_GETSTATUS, nullptr, 0, capacity, &output);
        FUZZ_CHECK(rc == model.heard.printer, "printer status %d for %d (status %#x, %d exchanges)", rc,
                   model.heard.printer, model.status, model.exchanges);
        check_untouched(output, DRV_CMD_PRN_GETSTATUS);
        break;
      }
      case 4: {
        const int32_t rc = run(handle, DRV_CMD_CDRAWER_GETSTATUS, nullptr, 0, capacity, &output);
        FUZZ_CHECK(rc == model.heard.drawer, "drawer status %d for %d (status %#x, %d exchanges)", rc,
                   model.heard.drawer, model.status, model.exchanges);
        check_untouched(output, DRV_CMD_CDRAWER_GETSTATUS);
        break;
      }
      case 5: {
        if (state != 0 || model.exchanges >= exchange_limit) break;
        const int32_t rc = run(handle, DRV_CMD_CDRAWER_OPEN, nullptr, 0, capacity, &output);
        model.exchange();
        model.wire += kPulse;
        FUZZ_CHECK(rc == 0, "a drawer open to a ready printer answered %d", rc);
        check_untouched(output, DRV_CMD_CDRAWER_OPEN);
        break;
      }
      default: {
        const int32_t command = 0x0800 + (at < size ? data[at++] : 0);
        const int32_t rc = run(handle, command, nullptr, 0, capacity, &output);
        FUZZ_CHECK(rc == SE_DRV_CMDUNKNOWN, "command %#x answered %d", command, rc);
        check_untouched(output, command);
        break;
      }
    }
  }
  FUZZ_CHECK(drv_stop(handle) == 0, "stop");
  check_printer(model);
  g_connected = model.connected;
  g_heard = model.heard;
  // Every request beyond the exchanges stood in the print bytes, and its
  // answer may still be on its way.
  if (g_printer->requests() - requests > model.exchanges) {
    unload_driver();
    load_driver();
  }
  return 0;
}
