/*
 * The parallel-port printer's command stream (inkport): a run of commands
 * on one started instance over the driver's scriptable port, which the
 * input scripts before each command (its status byte or a status query
 * that fails, how many bytes it takes per write attempt and in all,
 * whether it can be opened).
 *   - The port takes exactly the bytes of the prints that the printer's
 *     state lets through, in order: paper empty 7011 (unless IgnorePaper),
 *     a bit of 0x7C 7009 (unless IgnoreStatus), a failed query counting as
 *     ready; a port that cannot be opened 7009.
 *   - A print that wrote nothing at first closes the port and opens it
 *     again once; one that did not write everything answers 7000 with the
 *     counts in its text, NUL-terminated within the buffer. A print of
 *     nothing writes nothing, which the driver reports as such (7000).
 *   - The status command judges the same bits without opening the port.
 *   - A negative size answers SE_BADPARAM and another command 7000, with
 *     nothing written; no command writes output bytes.
 *   - The port is opened and closed exactly as often as the model says,
 *     and the registry holds the one open handle, none after the unload.
 *   - The driver waits exactly what it owes, in order: after each write
 *     call that wrote bytes the printer's pace (200 us a byte), and
 *     within a write call that the port stopped 19 pauses of 10 ms (20
 *     attempts); nothing else. The waits are recorded, not slept.
 *
 * Input: IgnoreStatus and IgnorePaper (a value each from a table, 3 bits
 * apiece), the output buffer's size (mod 80), then commands, each a byte
 * choosing it (mod 8): 0-1 print (1: the status query fails), 2-3 status
 * (3: the query fails), 4 opens refused or allowed, 5 a negative size,
 * 6-7 another command number. A print reads the status byte, the write
 * byte (low 3 bits: bytes per attempt, 0 without limit; bit 7: the port
 * stops after bits 3-6 bytes) and a length byte (mod 33), then the bytes;
 * a status reads its status byte, the others one byte.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <chrono>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kitbag/sys_err.h"
#include "peripherals/driver.h"
#include "port.h"
#include "port_fake.h"

namespace {

using inkport::FakePort;
using Waits = std::vector<std::chrono::microseconds>;

constexpr char kPortName[] = "/dev/fuzz-lp0";
constexpr auto kPace = std::chrono::microseconds(200);  // a byte
constexpr char kFill = '\x5A';
constexpr const char* kFlagValues[] = {"true", "TRUE", "tRuE", "false", "", "yes", "1", "truex"};

bool flag_on(const char* value) {
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "true";
}

// What the run expects of the port and the driver.
struct Model {
  bool ignore_status = false;
  bool ignore_paper = false;
  bool open = false;
  bool refuse_opens = false;
  int opens = 0;
  int closes = 0;
  size_t left = FakePort::kUnlimited;  // bytes the port still takes
  std::string taken;
  Waits owed;  // the waits of the command under way

  bool try_open() {
    if (refuse_opens) return false;
    ++opens;
    open = true;
    return true;
  }
  void close() {
    if (open) ++closes;
    open = false;
  }
  // One write call of the registry: what the port takes of n bytes (it
  // stops at `left`, and then the call gives up after its attempts); -1 for
  // nothing to write.
  long write(const uint8_t* bytes, size_t n) {
    if (n == 0) return -1;
    const size_t count = std::min(n, left);
    taken.append(reinterpret_cast<const char*>(bytes), count);
    if (left != FakePort::kUnlimited) left -= count;
    if (count < n) owed.insert(owed.end(), inkport::kWriteFailures - 1, inkport::kWritePause);
    return static_cast<long>(count);
  }
  // The printer's pace after a write call that wrote bytes.
  void pace(long written) {
    if (written > 0) owed.push_back(kPace * written);
  }
  // The printer's judgement of a status byte, before any write.
  int32_t judge(uint8_t bits) const {
    if (!ignore_paper && (bits & inkport::kPaperEmpty)) return SE_DRV_OUTOFPAPER;
    if (ignore_status) return 0;
    return (bits & inkport::kReadinessMask) ? SE_DRV_NOTCONNECTED : 0;
  }
};

std::string failure_text(size_t to_write, size_t written) {
  char text[128];
  std::snprintf(text, sizeof(text), "Error sending bytes to parallel port (to write=%d, actually written=%d)",
                static_cast<int>(to_write), static_cast<int>(written));
  return text;
}

// One command with an output buffer of exactly `capacity` bytes.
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

// The buffer after a command: the expected text cut and NUL-terminated
// within it, or untouched when no text was due.
void check_output(const std::string& output, const std::string* text) {
  if (!text) {
    FUZZ_CHECK(output.find_first_not_of(kFill) == std::string::npos, "a text where none was due");
    return;
  }
  if (output.empty()) return;
  const size_t end = output.find('\0');
  FUZZ_CHECK(end != std::string::npos, "no NUL within %zu bytes", output.size());
  FUZZ_CHECK(output.compare(0, end, text->substr(0, output.size() - 1)) == 0, "text '%s' for '%s'",
             output.substr(0, end).c_str(), text->c_str());
}

long long microseconds(const Waits& waits) {
  long long total = 0;
  for (const auto& wait : waits) total += wait.count();
  return total;
}

void check_waits(inkport::WaitRecorder& waits, Model& model) {
  const Waits waited = waits.take();
  FUZZ_CHECK(waited == model.owed, "the driver waited %zu times (%lld us) for %zu owed (%lld us)", waited.size(),
             microseconds(waited), model.owed.size(), microseconds(model.owed));
  model.owed.clear();
}

void check_port(const FakePort& port, const Model& model) {
  FUZZ_CHECK(port.taken() == model.taken, "the port took %zu bytes for %zu", port.taken().size(), model.taken.size());
  FUZZ_CHECK(port.opens() == model.opens && port.closes() == model.closes, "opened %d closed %d for %d and %d",
             port.opens(), port.closes(), model.opens, model.closes);
  FUZZ_CHECK(inkport::port_count() == (model.open ? 1u : 0u), "%zu handles registered", inkport::port_count());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  FakePort port;
  inkport::WaitRecorder waits;
  Model model;
  const char* ignore_status = kFlagValues[data[0] & 0x07];
  const char* ignore_paper = kFlagValues[(data[0] >> 3) & 0x07];
  model.ignore_status = flag_on(ignore_status);
  model.ignore_paper = flag_on(ignore_paper);
  const size_t capacity = data[1] % 80;

  void* handle = nullptr;
  FUZZ_CHECK(drv_load("Printer", "fuzz", &handle) == 0 && handle, "load");
  FUZZ_CHECK(drv_param(handle, "Port", kPortName, nullptr, 0) == 0, "port");
  FUZZ_CHECK(drv_param(handle, "IgnoreStatus", ignore_status, nullptr, 0) == 0, "IgnoreStatus");
  FUZZ_CHECK(drv_param(handle, "ignorepaper", ignore_paper, nullptr, 0) == 0, "IgnorePaper");
  char error[128] = "";
  FUZZ_CHECK(drv_start(handle, error, sizeof(error)) == 0, "start: %s", error);
  model.try_open();
  FUZZ_CHECK(port.last_name() == kPortName, "opened '%s'", port.last_name().c_str());

  std::string output;
  auto next = [&](size_t& at) -> uint8_t { return at < size ? data[at++] : 0; };
  for (size_t at = 2; at < size;) {
    const uint8_t choice = data[at++] % 8;
    switch (choice) {
      case 0:
      case 1: {
        const bool query_fails = choice == 1;
        const uint8_t status = next(at);
        const uint8_t writes = next(at);
        const size_t n = std::min(static_cast<size_t>(next(at) % 33), size - std::min(size, at));
        const size_t per_attempt = (writes & 0x07) == 0 ? FakePort::kUnlimited : (writes & 0x07);
        model.left = (writes & 0x80) ? (writes >> 3) & 0x0F : FakePort::kUnlimited;
        port.accept(per_attempt, model.left);
        port.set_status(query_fails ? std::nullopt : std::optional<uint8_t>(status));

        const uint8_t* bytes = data + at;
        at += n;
        const int32_t rc = run(handle, DRV_CMD_PRN_PRINT, bytes, static_cast<int32_t>(n), capacity, &output);
        int32_t expected = 0;
        std::string text;
        if (!model.open && !model.try_open()) {
          expected = SE_DRV_NOTCONNECTED;
        } else if ((expected = model.judge(query_fails ? 0 : status)) == 0) {
          long written = model.write(bytes, n);
          if (written <= 0) {
            model.close();
            written = model.try_open() ? model.write(bytes, n) : 0;
          }
          size_t total = written > 0 ? static_cast<size_t>(written) : 0;
          if (written > 0) {
            model.pace(written);
            while (total < n) {  // the rest, while the port takes bytes
              const long more = model.write(bytes + total, n - total);
              if (more <= 0) break;
              total += static_cast<size_t>(more);
              model.pace(more);
            }
          }
          if (total < n || n == 0) {
            expected = SE_DRV_ERROR;
            text = failure_text(n, total);
          }
        }
        FUZZ_CHECK(rc == expected, "a print of %zu bytes (status %#x%s) answered %d for %d", n, status,
                   query_fails ? ", query failed" : "", rc, expected);
        check_output(output, text.empty() ? nullptr : &text);
        break;
      }
      case 2:
      case 3: {
        const uint8_t status = next(at);
        const bool query_fails = choice == 3;
        port.set_status(query_fails ? std::nullopt : std::optional<uint8_t>(status));
        const int32_t rc = run(handle, DRV_CMD_PRN_GETSTATUS, nullptr, 0, capacity, &output);
        const int32_t expected = model.open ? model.judge(query_fails ? 0 : status) : SE_DRV_NOTCONNECTED;
        FUZZ_CHECK(rc == expected, "status %#x%s answered %d for %d", status, query_fails ? " (query failed)" : "", rc,
                   expected);
        check_output(output, nullptr);
        break;
      }
      case 4:
        model.refuse_opens = next(at) & 1;
        port.refuse_opens(model.refuse_opens);
        break;
      case 5: {
        const int32_t input_size = -1 - next(at);
        const int32_t rc = run(handle, DRV_CMD_PRN_PRINT, data, input_size, capacity, &output);
        FUZZ_CHECK(rc == SE_BADPARAM, "a print of %d bytes answered %d", input_size, rc);
        check_output(output, nullptr);
        break;
      }
      default: {
        const int32_t command = 0x0800 + next(at);
        const int32_t rc = run(handle, command, nullptr, 0, capacity, &output);
        FUZZ_CHECK(rc == SE_DRV_ERROR, "command %#x answered %d", command, rc);
        check_output(output, nullptr);
        break;
      }
    }
    check_waits(waits, model);
    check_port(port, model);
  }
  FUZZ_CHECK(drv_stop(handle) == 0, "stop");
  FUZZ_CHECK(drv_unload(handle) == 0, "unload");
  model.close();
  check_port(port, model);
  return 0;
}
