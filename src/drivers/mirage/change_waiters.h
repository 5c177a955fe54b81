/*
 * The waits of one simulated device: the device's mutex, its wait
 * condition, and two counts kept under the mutex, one of changes (a key
 * pressed, a new drawer state) and one of stops. A caller waits until
 * either count moves or its time-out passes; a wake-up of the condition
 * that moved neither (the platform allows spurious ones) never ends a
 * wait. The GUI thread counts changes and stops; any number of callers
 * wait at once, and one change or stop ends every wait in progress.
 */
#ifndef MIRAGE_CHANGE_WAITERS_H
#define MIRAGE_CHANGE_WAITERS_H

#include <QMutex>
#include <QWaitCondition>
#include <QtGlobal>

namespace mirage {

class ChangeWaiters {
 public:
  enum class Woken { change, stop, timeout };

  // The device's mutex: it also guards the values the device shares with
  // its callers.
  QMutex& mutex() { return mutex_; }

  // With the mutex held: waits until a change or a stop is counted after
  // the call began, or until `timeout_ms` passes (0: gives up at once;
  // negative: without limit). A change counted together with a stop
  // answers `change`.
  Woken wait(int timeout_ms);
  // With the mutex held: counts a change, or a stop, and wakes every
  // waiting caller.
  void changed();
  void stopped();
  // With the mutex held: the callers now inside wait().
  int waiting() const { return waiting_; }

  // Wakes every waiting caller without counting anything (test hook).
  void wake_without_change();

 private:
  QMutex mutex_;
  QWaitCondition condition_;
  quint64 changes_ = 0;
  quint64 stops_ = 0;
  int waiting_ = 0;
};

}  // namespace mirage

#endif
