/*
 * The waits of a simulated device: wait for a counted change or stop under
 * the device's mutex, with a deadline fixed at the start so that wake-ups
 * without a change neither end the wait nor lengthen it.
 */
#include "change_waiters.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

namespace mirage {

ChangeWaiters::Woken ChangeWaiters::wait(int timeout_ms) {
  if (timeout_ms == 0) return Woken::timeout;
  const quint64 changes = changes_;
  const quint64 stops = stops_;
  const QDeadlineTimer deadline =
      timeout_ms < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(static_cast<qint64>(timeout_ms));
  ++waiting_;
  Woken woken = Woken::timeout;
  for (;;) {
    if (changes_ != changes) {
      woken = Woken::change;
      break;
    }
    if (stops_ != stops) {
      woken = Woken::stop;
      break;
    }
    if (deadline.hasExpired()) break;
    condition_.wait(&mutex_, deadline);
  }
  --waiting_;
  return woken;
}

void ChangeWaiters::changed() {
  ++changes_;
  condition_.wakeAll();
}

void ChangeWaiters::stopped() {
  ++stops_;
  condition_.wakeAll();
}

void ChangeWaiters::wake_without_change() {
  QMutexLocker lock(&mutex_);
  condition_.wakeAll();
}

}  // namespace mirage
