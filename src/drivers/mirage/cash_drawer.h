/*
 * The simulated cash drawer (type "cashdrawer"): a window that shows the
 * drawer open or closed, whose button lets a person close (or open) it.
 *
 *   DRV_CMD_CDRAWER_OPEN        opens a closed drawer (an open one stays
 *                               open); result 0, output size 0
 *   DRV_CMD_CDRAWER_GETSTATUS   result DRAWER_OPEN or DRAWER_CLOSED, output
 *                               size 0
 *   DRV_CMD_CDRAWER_WAITSTATUS  on the caller's thread: input = int32 known
 *                               state, int32 time-out in ms; the current
 *                               state at once when it differs from the
 *                               known one, else after a change (the new
 *                               state, or SE_DRV_TIMEOUT when it came back)
 *                               or a stop (SE_DRV_TIMEOUT) or the time-out
 *                               (SE_DRV_TIMEOUT); an input shorter than 8
 *                               bytes SE_DRV_PARAMINVALID. Output untouched.
 *   any other code              result 0, nothing else
 * Parameter "mode" (any case): the value "poll" (any case) makes
 * drv_supports deny DRV_CMD_CDRAWER_WAITSTATUS, any other value allows it.
 *
 * While open the window stays on top of the others. Every start shows the
 * drawer closed. A command that comes before the first start changes the
 * state without a window; the window appears at the start.
 *
 * Threads: the window and the state changes are the GUI thread's; the
 * state is read by callers under the device's mutex; the poll flag is
 * atomic (drv_supports reads it on the caller's thread).
 */
#ifndef MIRAGE_CASH_DRAWER_H
#define MIRAGE_CASH_DRAWER_H

#include <QFrame>
#include <atomic>
#include <memory>

#include "base_peripheral.h"
#include "change_waiters.h"
#include "ui_drawerframe.h"

namespace mirage {

class CDPeripheral : public BasePeripheral {
  Q_OBJECT

 public:
  explicit CDPeripheral(const char* logical_name);
  ~CDPeripheral() override;

  int supports(int cmd) override;
  // DRV_CMD_CDRAWER_WAITSTATUS waits here; every other code crosses.
  void command(int* ret, int cmd, void* in, int* sizein, void* out, int* sizeout) override;

 public slots:
  void param_impl(int* ret, const char* name, const char* value, char* err, int errsize) override;
  void start_impl(int* ret, char* err, int errsize) override;
  void command_impl(int* ret, int cmd, void* in, int* sizein, void* out, int* sizeout) override;
  void stop_impl(int* ret) override;
  void release_impl(int* ret) override;
  // Closed to open, or open to closed (the window's button).
  void change_state();

 protected:
  ChangeWaiters* waiters() override { return &waiters_; }

 private:
  // Sets the state (a change only when it differs: then every wait in
  // progress ends) and shows it in the window, when there is one.
  void set_state(int state);
  void show_state(int state);

  std::unique_ptr<QFrame> window_;
  Ui::DrawerFrame form_;  // its widgets live while window_ does
  ChangeWaiters waiters_;
  int state_;  // under waiters_.mutex()
  std::atomic<bool> poll_{false};
};

}  // namespace mirage

#endif
