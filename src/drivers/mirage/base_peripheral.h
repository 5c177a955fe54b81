/*
 * The base of every simulated device, and how a call crosses from the
 * host's worker threads to the one thread that owns the windows.
 *
 * A device object belongs to the thread that made it in drv_load: the
 * host's main thread, which later runs the window event loop
 * (drv_mainloop). The entry points call the device's operations on the
 * caller's thread; each operation but `supports` emits a signal connected
 * (at construction, blocking queued) to the matching *_impl slot of the
 * same object, so the slot runs on the GUI thread while the caller waits,
 * using the caller's buffers directly, and the result travels back through
 * `ret`. A call made on the GUI thread itself runs the slot directly (a
 * blocking post to one's own thread would never be served). A call that
 * arrives before the event loop runs waits until drv_mainloop starts it.
 *
 * Devices whose commands wait for a person (a key press, a drawer closed)
 * override `command` to wait on the caller's thread, on their
 * ChangeWaiters, and cross only to fetch the result. Waits never run on
 * the GUI thread.
 *
 * The driver handle the host holds is the device's QObject (see
 * handle_of/device_of), so the test bench can reach the two test hooks
 * below through Qt's meta-object system.
 */
#ifndef MIRAGE_BASE_PERIPHERAL_H
#define MIRAGE_BASE_PERIPHERAL_H

#include <QObject>
#include <QString>
#include <string_view>
#include <vector>

#include "switchyard/cxx/params.h"

namespace mirage {

class ChangeWaiters;

class BasePeripheral : public QObject {
  Q_OBJECT

 public:
  explicit BasePeripheral(const char* logical_name);
  ~BasePeripheral() override;

  // The logical name; every device window shows it as its title.
  const QString& logical_name() const { return logical_name_; }

  // 1 when the device handles the command code, else 0. Answered on the
  // calling thread: it reads only what is safe to read from any thread.
  virtual int supports(int cmd) = 0;
  // Each emits its signal (or, on the GUI thread, calls the slot).
  virtual void param(int* ret, const char* name, const char* value, char* err, int errsize);
  virtual void start(int* ret, char* err, int errsize);
  virtual void command(int* ret, int cmd, void* in, int* sizein, void* out, int* sizeout);
  virtual void stop(int* ret);
  virtual void release(int* ret);

  // Test hooks. The callers now waiting in a command of the device (-1
  // for a device whose commands never wait), and a wake-up of those
  // callers without any change, as the platform's wait condition may give.
  Q_INVOKABLE int waiting_callers();
  Q_INVOKABLE void wake_without_change();

 public slots:
  virtual void param_impl(int* ret, const char* name, const char* value, char* err, int errsize) = 0;
  virtual void start_impl(int* ret, char* err, int errsize) = 0;
  virtual void command_impl(int* ret, int cmd, void* in, int* sizein, void* out, int* sizeout) = 0;
  virtual void stop_impl(int* ret) = 0;
  virtual void release_impl(int* ret) = 0;

 signals:
  void sigparam(int* ret, const char* name, const char* value, char* err, int errsize);
  void sigstart(int* ret, char* err, int errsize);
  void sigcommand(int* ret, int cmd, void* in, int* sizein, void* out, int* sizeout);
  void sigstop(int* ret);
  void sigrelease(int* ret);

 protected:
  // Whether the caller runs on the thread that owns the device.
  bool on_gui_thread() const;
  // The waits of a device whose commands wait; null for the others.
  virtual ChangeWaiters* waiters() { return nullptr; }

 private:
  QString logical_name_;
};

// The driver handle of a device and back.
inline void* handle_of(BasePeripheral* device) { return static_cast<QObject*>(device); }
inline BasePeripheral* device_of(void* handle) {
  return static_cast<BasePeripheral*>(static_cast<QObject*>(handle));
}

// Writes `text` into a caller's buffer of `size` bytes, cut to fit and
// ended with a NUL; nothing for a null buffer or a size below 1.
void write_text(char* buffer, int size, const QString& text);

// Writes the bytes into a command's output like snprintf: at most the
// capacity (*sizeout) less one, then a NUL; *sizeout becomes the bytes
// written before the NUL (0 for a null output or a capacity below 1).
// Nothing for a null sizeout.
void write_answer(void* out, int* sizeout, std::string_view bytes);

// The NUL-separated strings of a command's input (a parameter list), at
// most `most` of them, copied; the copies live as long as the object.
class InputStrings {
 public:
  InputStrings(const void* in, const int* sizein, int most);
  int count() const { return static_cast<int>(strings_.size()); }
  // The string at `index`, or null when the input holds fewer.
  const char* at(int index) const {
    return index < count() ? strings_[static_cast<size_t>(index)]->c_str() : nullptr;
  }

 private:
  switchyard::ParamValues strings_;
};

}  // namespace mirage

#endif
