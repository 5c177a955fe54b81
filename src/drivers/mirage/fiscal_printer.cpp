/*
 * The simulated fiscal printer (see fiscal_printer.h): the status step,
 * the command table, the information query and the (slow) print.
 *
 * Information query 0x0610: the input is a parameter list (NUL-separated
 * strings, at most 64 read); the first string is the operation number
 * (decimal, "0x" hexadecimal or leading-0 octal). Answers: 0, 1, 10, 12, 13
 * "0.00"; 2-6, 11, 19 "0"; 7-9 nothing (output size unchanged); 14 the
 * serial number; 15 the local time "%Y%m%d%H%M%S"; 16 "EMULATOR"; 17, 18,
 * 23, 26, 28, 29 "1"; 20 three strings each ended by a NUL (two dates and
 * "1"); 21 likewise ("BRAND", "MODEL", "TYPE"); 22 "1.0.0"; 24 "20170101";
 * 25, 27 "2017-01-01T00:00:00"; 30 "0,1"; above 30 "unknown operation: N";
 * no string at all "Invalid parameter count (0) - expected 1".
 */
#include "fiscal_printer.h"

#include <QMutexLocker>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "kitbag/sys_err.h"
#include "peripherals/driver.h"

namespace mirage {
namespace {

constexpr int kSlowDown = 4005;
constexpr int kVerySlow = 4;

constexpr StatusEntry kStatuses[] = {
    {"No Error", 0},
    {"No Error (Slow-down)", kSlowDown},
    {"No Error (Very slow)", kVerySlow},
    {"Disconnected", SE_DRV_NOTCONNECTED},
    {"Out of Paper", SE_DRV_OUTOFPAPER},
    {"Error", SE_DRV_ERROR},
};

constexpr int kMaxQueryStrings = 64;

bool unsupported(int cmd) { return cmd == 0x0603 || cmd == 0x0604 || cmd == 0x061B || (cmd >= 0x0623 && cmd <= 0x0627); }

bool printing(int cmd) {
  return (cmd >= 0x0606 && cmd <= 0x060F) || (cmd >= 0x0611 && cmd <= 0x061A) || (cmd >= 0x061C && cmd <= 0x0622) ||
         cmd == 0x0628 || cmd == 0x0629;
}

enum class Stamp {
  iso,      // "%Y-%m-%dT%H:%M:%S"
  compact,  // "%Y%m%d%H%M%S"
};

// The local time; the output size as strftime reports it (0 when it does
// not fit the capacity).
void local_time(void* out, int* sizeout, Stamp stamp) {
  if (!sizeout) return;
  if (!out || *sizeout < 1) {
    *sizeout = 0;
    return;
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char* text = static_cast<char*>(out);
  const size_t capacity = static_cast<size_t>(*sizeout);
  const size_t length = stamp == Stamp::iso ? std::strftime(text, capacity, "%Y-%m-%dT%H:%M:%S", &local)
                                            : std::strftime(text, capacity, "%Y%m%d%H%M%S", &local);
  *sizeout = static_cast<int>(length);
}

}  // namespace

FPPeripheral::FPPeripheral(const char* logical_name)
    : BasePeripheral(logical_name), paper_(kStatuses, Speaker::fiscal_printer, "fiscalprinter.png") {}

// The window is the device's: destroyed with it, on the GUI thread.
FPPeripheral::~FPPeripheral() = default;

int FPPeripheral::supports(int cmd) {
  return cmd >= DRV_CMD_FISCAL_FIRST && cmd <= DRV_CMD_FISCAL_LAST && !unsupported(cmd) ? 1 : 0;
}

void FPPeripheral::command(int* ret, int cmd, void* in, int* sizein, void* out, int* sizeout) {
  int slow = 0;
  {
    QMutexLocker lock(&paper_.mutex());
    const int code = paper_.selected();
    slow = code == kSlowDown ? 1 : code == kVerySlow ? 2 : 0;
    slow_ = slow;
    *ret = slow != 0 ? 0 : code;
  }
  const int input_size = sizein ? *sizein : 0;
  switch (cmd) {
    case 0x0601:
      if (!out || !sizeout || *sizeout < 8) {
        *ret = SE_DRV_PARAMINVALID;
        return;
      }
      std::memset(out, 0, 8);
      *sizeout = 8;
      return;
    case 0x0602:
      if (sizeout) *sizeout = 0;
      return;
    case 0x0605:
      if (input_size == 0) local_time(out, sizeout, Stamp::iso);
      return;
    case 0x0610:
      information(in, sizein, out, sizeout);
      return;
    default:
      break;
  }
  if (!printing(cmd) || *ret != 0) return;
  {
    ++print_callers_;
    QMutexLocker calls(&calls_);
    {
      // This caller's own slow mode, whatever callers came in between.
      QMutexLocker lock(&paper_.mutex());
      slow_ = slow;
    }
    BasePeripheral::command(ret, cmd, in, sizein, out, sizeout);
    --print_callers_;
  }
  if (sizeout) *sizeout = 0;
}

void FPPeripheral::information(const void* in, int* sizein, void* out, int* sizeout) {
  const InputStrings strings(in, sizein, kMaxQueryStrings);
  char text[128];
  if (strings.count() < 1) {
    std::snprintf(text, sizeof(text), "Invalid parameter count (%d) - expected %d", strings.count(), 1);
    write_answer(out, sizeout, text);
    return;
  }
  const int operation = static_cast<int>(std::strtoul(strings.at(0), nullptr, 0));
  using namespace std::string_view_literals;
  switch (operation) {
    case 0: case 1: case 10: case 12: case 13:
      return write_answer(out, sizeout, "0.00");
    case 2: case 3: case 4: case 5: case 6: case 11: case 19:
      return write_answer(out, sizeout, "0");
    case 7: case 8: case 9:
      return;
    case 14: {
      QByteArray serial;
      {
        QMutexLocker lock(&paper_.mutex());
        serial = serial_;
      }
      return write_answer(out, sizeout, std::string_view(serial.constData(), static_cast<size_t>(serial.size())));
    }
    case 15:
      return local_time(out, sizeout, Stamp::compact);
    case 16:
      return write_answer(out, sizeout, "EMULATOR");
    case 17: case 18: case 23: case 26: case 28: case 29:
      return write_answer(out, sizeout, "1");
    case 20:
      return write_answer(out, sizeout, "2017-01-01T00:00:00\0" "2017-01-01T00:00:00\0" "1\0"sv);
    case 21:
      return write_answer(out, sizeout, "BRAND\0MODEL\0TYPE\0"sv);
    case 22:
      return write_answer(out, sizeout, "1.0.0");
    case 24:
      return write_answer(out, sizeout, "20170101");
    case 25: case 27:
      return write_answer(out, sizeout, "2017-01-01T00:00:00");
    case 30:
      return write_answer(out, sizeout, "0,1");
    default:
      std::snprintf(text, sizeof(text), "unknown operation: %d", operation);
      return write_answer(out, sizeout, text);
  }
}

void FPPeripheral::release(int* ret) {
  QMutexLocker calls(&calls_);
  BasePeripheral::release(ret);
}

void FPPeripheral::param_impl(int* ret, const char* name, const char* value, char*, int) {
  *ret = 0;
  if (!name || !value) return;
  if (qstricmp(name, "encoding") == 0) {
    paper_.set_encoding(value);
  } else if (qstricmp(name, "serialnumber") == 0) {
    QMutexLocker lock(&paper_.mutex());
    serial_ = QByteArray(value);
  }
}

void FPPeripheral::start_impl(int* ret, char* err, int errsize) {
  if (paper_.start(logical_name(), err, errsize)) *ret = 0;
}

void FPPeripheral::command_impl(int* ret, int, void* in, int* sizein, void*, int*) {
  if (!paper_.has_window()) {
    *ret = SE_DRV_ERROR;
    return;
  }
  const char* bytes = static_cast<const char*>(in);
  const int size = in && sizein ? std::max(*sizein, 0) : 0;
  QMutexLocker lock(&paper_.mutex());
  if (slow_ == 0) {
    paper_.print(bytes, size);
  } else {
    paper_.print_slowly(bytes, size, slow_ == 1 ? 50 : 200);
  }
  *ret = 0;
}

void FPPeripheral::stop_impl(int*) { paper_.hide(); }

void FPPeripheral::release_impl(int*) { paper_.destroy(); }

}  // namespace mirage
