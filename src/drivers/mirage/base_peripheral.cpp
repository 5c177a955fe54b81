/*
 * The device base: the five crossings to the GUI thread and the test hooks.
 * The connections use the function-pointer form, so the pointer arguments
 * need no registration with Qt's type system; a blocking queued call
 * hands the slot the caller's own argument values while the caller waits.
 */
#include "base_peripheral.h"

#include <QByteArray>
#include <QMutexLocker>
#include <QThread>
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "change_waiters.h"
#include "switchyard/params.h"

namespace mirage {

BasePeripheral::BasePeripheral(const char* logical_name)
    : QObject(nullptr), logical_name_(QString::fromUtf8(logical_name ? logical_name : "")) {
  // Blocking queued connections make the emitting thread wait until the slot has run in this
  // object's thread. Emitted from that thread itself, such a signal would deadlock, which is why
  // each public call checks on_gui_thread() first and calls the slot directly there.
  connect(this, &BasePeripheral::sigparam, this, &BasePeripheral::param_impl, Qt::BlockingQueuedConnection);
  connect(this, &BasePeripheral::sigstart, this, &BasePeripheral::start_impl, Qt::BlockingQueuedConnection);
  connect(this, &BasePeripheral::sigcommand, this, &BasePeripheral::command_impl, Qt::BlockingQueuedConnection);
  connect(this, &BasePeripheral::sigstop, this, &BasePeripheral::stop_impl, Qt::BlockingQueuedConnection);
  connect(this, &BasePeripheral::sigrelease, this, &BasePeripheral::release_impl, Qt::BlockingQueuedConnection);
}

BasePeripheral::~BasePeripheral() = default;

// Compares with the thread this object lives in, so the object has to belong to the GUI thread for
// the name to hold.
bool BasePeripheral::on_gui_thread() const { return QThread::currentThread() == thread(); }

void BasePeripheral::param(int* ret, const char* name, const char* value, char* err, int errsize) {
  if (on_gui_thread()) {
    param_impl(ret, name, value, err, errsize);
  } else {
    // Returns only after param_impl has finished, so ret and err may point to the caller's stack
    // and are filled in by then.
    emit sigparam(ret, name, value, err, errsize);
  }
}

void BasePeripheral::start(int* ret, char* err, int errsize) {
  if (on_gui_thread()) {
    start_impl(ret, err, errsize);
  } else {
    emit sigstart(ret, err, errsize);
  }
}

void BasePeripheral::command(int* ret, int cmd, void* in, int* sizein, void* out, int* sizeout) {
  if (on_gui_thread()) {
    command_impl(ret, cmd, in, sizein, out, sizeout);
  } else {
    emit sigcommand(ret, cmd, in, sizein, out, sizeout);
  }
}

void BasePeripheral::stop(int* ret) {
  if (on_gui_thread()) {
    stop_impl(ret);
  } else {
    emit sigstop(ret);
  }
}

void BasePeripheral::release(int* ret) {
  if (on_gui_thread()) {
    release_impl(ret);
  } else {
    emit sigrelease(ret);
  }
}

// Returns -1 when the device has no waiters object, which keeps that case apart from 0, nobody
// waiting. The count is read under the waiters' own mutex.
int BasePeripheral::waiting_callers() {
  ChangeWaiters* w = waiters();
  if (!w) return -1;
  QMutexLocker lock(&w->mutex());
  return w->waiting();
}

void BasePeripheral::wake_without_change() {
  if (ChangeWaiters* w = waiters()) w->wake_without_change();
}

// The size includes the terminator and counts UTF-8 bytes, not characters: "hello" into a size of
// 4 leaves "hel" and the NUL. A null buffer or a size below 1 is left untouched, which also keeps
// size - 1 from wrapping around as size_t.
void write_text(char* buffer, int size, const QString& text) {
  if (!buffer || size < 1) return;
  const QByteArray bytes = text.toUtf8();
  const size_t n = std::min(static_cast<size_t>(bytes.size()), static_cast<size_t>(size) - 1);
  std::memcpy(buffer, bytes.constData(), n);
  buffer[n] = '\0';
}

InputStrings::InputStrings(const void* in, const int* sizein, int most) {
  // A null buffer, a null size or a negative size all count as an empty input.
  const int size = in && sizein ? std::max(*sizein, 0) : 0;
  strings_ = switchyard::read_buffer_params(static_cast<const char*>(in), size, static_cast<size_t>(std::max(most, 0)));
  strings_.resize(switchyard::param_count(strings_));
}

// On entry *sizeout is the capacity, on return the bytes written without the terminator. With a
// capacity of 20, an answer of 25 bytes is cut to 19, the NUL goes to index 19 and *sizeout
// becomes 19. Without sizeout the capacity is unknown, so nothing is written.
void write_answer(void* out, int* sizeout, std::string_view bytes) {
  if (!sizeout) return;
  if (!out || *sizeout < 1) {
    *sizeout = 0;
    return;
  }
  const size_t n = std::min(bytes.size(), static_cast<size_t>(*sizeout) - 1);
  // An empty view may carry a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n > 0) std::memcpy(out, bytes.data(), n);
  static_cast<char*>(out)[n] = '\0';
  *sizeout = static_cast<int>(n);
}

}  // namespace mirage
