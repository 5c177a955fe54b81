/*
 * The simulated receipt printer (see printer.h).
 */
#include "printer.h"

#include <QMutexLocker>

#include "kitbag/sys_err.h"
#include "peripherals/driver.h"

namespace mirage {
namespace {

// Answers each command on the caller's thread with the code picked from this table, and hands only
// a print with code 0 to the base class, which brings it to command_impl on the GUI thread. There
// the bytes go onto the paper that start_impl opened; stop_impl hides that window and release_impl
// destroys it.
constexpr StatusEntry kStatuses[] = {
    {"No Error", 0},
    {"Disconnected", SE_DRV_NOTCONNECTED},
    {"Out of Paper", SE_DRV_OUTOFPAPER},
    {"Error", SE_DRV_ERROR},
};

}  // namespace

PRNPeripheral::PRNPeripheral(const char* logical_name)
    : BasePeripheral(logical_name), paper_(kStatuses, Speaker::printer, "printer.png") {}

// The window is the device's: destroyed with it, on the GUI thread.
PRNPeripheral::~PRNPeripheral() = default;

int PRNPeripheral::supports(int cmd) {
  return cmd == DRV_CMD_PRN_PRINT || cmd == DRV_CMD_PRN_GETSTATUS || cmd == DRV_CMD_IOCTL ? 1 : 0;
}

void PRNPeripheral::command(int* ret, int cmd, void* in, int* sizein, void* out, int* sizeout) {
  if (sizeout) *sizeout = 0;
  {
    // Held only for this block: command_impl takes the same mutex on the GUI thread, so a caller
    // still holding it while waiting for its print would deadlock.
    QMutexLocker lock(&paper_.mutex());
    *ret = paper_.selected();
  }
  if (cmd == DRV_CMD_PRN_PRINT && *ret == 0) BasePeripheral::command(ret, cmd, in, sizein, out, sizeout);
}

void PRNPeripheral::param_impl(int* ret, const char* name, const char* value, char*, int) {
  *ret = 0;
  if (name && value && qstricmp(name, "encoding") == 0) paper_.set_encoding(value);
}

void PRNPeripheral::start_impl(int* ret, char* err, int errsize) {
  if (paper_.start(logical_name(), err, errsize)) *ret = 0;
}

void PRNPeripheral::command_impl(int* ret, int, void* in, int* sizein, void*, int*) {
  if (!paper_.has_window()) {
    *ret = SE_DRV_ERROR;
    return;
  }
  QMutexLocker lock(&paper_.mutex());
  // A null input, a null size or a negative size such as -5 prints as zero bytes.
  paper_.print(static_cast<const char*>(in), in && sizein ? std::max(*sizein, 0) : 0);
  *ret = 0;
}

void PRNPeripheral::stop_impl(int*) { paper_.hide(); }

void PRNPeripheral::release_impl(int*) { paper_.destroy(); }

}  // namespace mirage
