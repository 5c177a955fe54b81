/*
 * The simulated cash drawer: its state, its window, and the wait on the
 * caller's thread (see cash_drawer.h).
 */
#include "cash_drawer.h"

#include <QMutexLocker>
#include <cstdint>
#include <cstring>

#include "kitbag/sys_err.h"
#include "peripherals/driver.h"
#include "window.h"

namespace mirage {

CDPeripheral::CDPeripheral(const char* logical_name) : BasePeripheral(logical_name), state_(DRAWER_CLOSED) {}

// The window is the device's: destroyed with it, on the GUI thread.
CDPeripheral::~CDPeripheral() = default;

int CDPeripheral::supports(int cmd) {
  switch (cmd) {
    case DRV_CMD_CDRAWER_OPEN:
    case DRV_CMD_CDRAWER_GETSTATUS:
      return 1;
    case DRV_CMD_CDRAWER_WAITSTATUS:
      // Poll mode changes only this answer: command does not look at the flag and still waits if
      // the code is sent.
      return poll_.load() ? 0 : 1;
    default:
      return 0;
  }
}

void CDPeripheral::param_impl(int* ret, const char* name, const char* value, char*, int) {
  *ret = 0;
  if (!name || !value || qstricmp(name, "mode") != 0) return;
  poll_.store(qstricmp(value, "poll") == 0);
}

void CDPeripheral::start_impl(int* ret, char* err, int errsize) {
  if (!window_) {
    if (!windows_available(err, errsize)) return;
    window_ = std::make_unique<QFrame>();
    form_.setupUi(window_.get());
    dress_window(window_.get(), logical_name(), QPixmap(), Sizing::fixed);
    connect(form_.drawerButton, &QPushButton::clicked, this, &CDPeripheral::change_state);
  }
  window_->show();
  // Needed even when the state is already closed, because set_state also fills in a newly made
  // window. If the drawer was open, this counts as a change and ends the waits.
  set_state(DRAWER_CLOSED);
  *ret = 0;
}

void CDPeripheral::command(int* ret, int cmd, void* in, int* sizein, void* out, int* sizeout) {
  if (cmd != DRV_CMD_CDRAWER_WAITSTATUS) {
    BasePeripheral::command(ret, cmd, in, sizein, out, sizeout);
    return;
  }
  int32_t input[2] = {0, 0};  // the known state, the time-out
  if (!in || !sizein || *sizein < static_cast<int>(sizeof(input))) {
    *ret = SE_DRV_PARAMINVALID;
    return;
  }
  std::memcpy(input, in, sizeof(input));
  QMutexLocker lock(&waiters_.mutex());
  // Comparing and starting to wait under one lock means no change can slip in between. The outcome
  // is judged by state_, not by what wait returns: known closed and now open gives DRAWER_OPEN,
  // but opened and closed again before this thread resumes gives SE_DRV_TIMEOUT.
  if (state_ == input[0]) waiters_.wait(input[1]);
  *ret = state_ != input[0] ? state_ : SE_DRV_TIMEOUT;
}

void CDPeripheral::command_impl(int* ret, int cmd, void*, int*, void*, int* sizeout) {
  switch (cmd) {
    case DRV_CMD_CDRAWER_OPEN: {
      bool closed = false;
      {
        // The lock covers only the look at state_, since set_state takes the same mutex itself.
        // Changes to the state are made on the GUI thread, where this slot runs, so none can come
        // in between.
        QMutexLocker lock(&waiters_.mutex());
        closed = state_ == DRAWER_CLOSED;
      }
      if (closed) set_state(DRAWER_OPEN);
      if (sizeout) *sizeout = 0;
      *ret = 0;
      return;
    }
    case DRV_CMD_CDRAWER_GETSTATUS: {
      if (sizeout) *sizeout = 0;
      QMutexLocker lock(&waiters_.mutex());
      *ret = state_;
      return;
    }
    default:
      *ret = 0;
      return;
  }
}

void CDPeripheral::stop_impl(int*) {
  {
    QMutexLocker lock(&waiters_.mutex());
    // The state isn't touched, so a wait ended here finds it still equal to the known one and
    // reports a time-out.
    waiters_.stopped();
  }
  if (window_) window_->hide();
}

// state_ outlives the window; the next start sets it to closed again.
void CDPeripheral::release_impl(int*) { window_.reset(); }

void CDPeripheral::change_state() {
  int state = DRAWER_CLOSED;
  {
    QMutexLocker lock(&waiters_.mutex());
    state = state_ == DRAWER_CLOSED ? DRAWER_OPEN : DRAWER_CLOSED;
  }
  // Called after the block has unlocked, because set_state locks the mutex again.
  set_state(state);
}

void CDPeripheral::set_state(int state) {
  {
    QMutexLocker lock(&waiters_.mutex());
    if (state != state_) {
      state_ = state;
      waiters_.changed();
    }
  }
  // Done outside the lock, so that callers reading the state aren't held up by window work, and
  // also when nothing changed, so that the window always matches.
  show_state(state);
}

void CDPeripheral::show_state(int state) {
  // There is no window before the first start or after a release, and form_ has no live widgets
  // then.
  if (!window_) return;
  const bool open = state == DRAWER_OPEN;
  form_.drawerButton->setText(open ? QStringLiteral("Close drawer") : QStringLiteral("Open drawer"));
  form_.statusLabel->setText(open ? QStringLiteral("State: Opened") : QStringLiteral("State: Closed"));
  const QPixmap pixmap = picture(open ? "drawer_open.png" : "drawer_closed.png");
  form_.pictureLabel->setPixmap(pixmap);
  window_->setWindowIcon(pixmap);
  // Changing the flags hides the window: it is shown again.
  window_->setWindowFlags(open ? window_flags() | Qt::WindowStaysOnTopHint : window_flags());
  window_->show();
}

}  // namespace mirage
