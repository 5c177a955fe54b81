/*
 * The entry points of the mirage driver: the type table, the live-device
 * count and the window event loop on the host's main thread.
 *
 * Order of a host (peripherals/driver.h): drv_load for every device and
 * drv_mainloop(ML_CALL_INIT) on the main thread; then the main thread runs
 * the event loop in drv_mainloop(ML_CALL_BLOCK) while the message thread
 * and the pool threads call the devices, each call crossing to the main
 * thread (base_peripheral.h). drv_unload releases a device, destroys it on
 * the main thread (its windows live there) and counts it down; the unload
 * that leaves no device ends the loop with a queued call, so an end asked
 * for before the loop runs is not lost. A block that begins with no device
 * left returns at once.
 *
 * `app_lock` keeps the application object alive while an unload posts the
 * loop's end to it, and makes "no device left" and "the loop ends" one
 * decision for the main thread.
 *
 * A lost display: the window system's plug-in ends the process with
 * exit() from inside the loop when its X connection breaks. exit() would
 * run the static destructors, the application among them, under the device
 * windows and the host's other threads (a crash that takes every device of
 * the host with it). While the application lives, an exit() ends the
 * process at once instead, with an ERROR line and status 1, so that the
 * hypervisor sees an ended host and its restart policy brings the host
 * back (with the off-screen window system when the display is still gone).
 *
 * No exception leaves an entry point (kitbag::c_entry).
 */
#include <unistd.h>

#include <QApplication>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "base_peripheral.h"
#include "bump_bar.h"
#include "card_reader.h"
#include "cash_drawer.h"
#include "common_peripheral.h"
#include "fiscal_printer.h"
#include "line_display.h"
#include "payment_terminal.h"
#include "printer.h"
#include "kitbag/cxx/c_entry.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "peripherals/driver.h"

namespace {

using mirage::BasePeripheral;

template <typename Device>
std::unique_ptr<BasePeripheral> make_device(const char* logical_name) {
  return std::make_unique<Device>(logical_name);
}

// The device class of each type, compared without regard to case.
const struct {
  const char* type;
  std::unique_ptr<BasePeripheral> (*make)(const char* logical_name);
} kTypes[] = {
    {"cashdrawer", &make_device<mirage::CDPeripheral>},
    {"msr", &make_device<mirage::MSRPeripheral>},
    {"printer", &make_device<mirage::PRNPeripheral>},
    {"bumpbar", &make_device<mirage::BBPeripheral>},
    {"linedisplay", &make_device<mirage::LDPeripheral>},
    {"coin", &make_device<mirage::CommonPeripheral>},
    {"controlunit", &make_device<mirage::CommonPeripheral>},
    {"buzzer", &make_device<mirage::CommonPeripheral>},
    {"eft", &make_device<mirage::EFTPeripheral>},
    {"cashless", &make_device<mirage::EFTPeripheral>},
    {"fiscalprinter", &make_device<mirage::FPPeripheral>},
};

std::atomic<int> live_devices{0};

std::mutex app_lock;
// The application object drv_mainloop(ML_CALL_INIT) made (null when it
// found one already there, or before it ran).
std::unique_ptr<QApplication> own_app;

// The argument list of the application: the program name, and where the
// environment does not choose the window system, the X display with the
// off-screen system behind it, so a node without a display keeps its
// devices (windows nobody sees) instead of ending the whole host. Qt keeps
// references to both while the application lives.
int app_argc = 0;
char app_name[] = "mirage";
char app_platform_option[] = "-platform";
char app_platform[] = "xcb;offscreen";
char* app_argv[4] = {};

// The application made by init_loop lives and has not been destroyed by
// run_loop: an exit() now comes from inside the window system (or a device
// that gives up) and must not run the static destructors.
std::atomic<bool> app_lives{false};

// Registered with atexit once an application exists, so it runs before the
// static destructors of this library.
void end_without_destructors() {
  if (!app_lives.load()) return;
  sys_log_error("The simulated devices' window system ended the process (is the display %s gone?): the "
                "peripherals host ends now with status 1",
                std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "(not set)");
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(1);
}

// The window system says that its X connection broke just before it calls
// exit(): the end comes here already, before the exit handlers that Qt
// registered after ours run under the other threads.
QtMessageHandler earlier_handler = nullptr;  // Qt's own, which still prints every message
void watch_messages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (earlier_handler) earlier_handler(type, context, message);
  if (type == QtWarningMsg && message.startsWith(QLatin1String("The X11 connection broke"))) end_without_destructors();
}

// With app_lock held: asks the running (or next) event loop to end.
void end_loop_locked() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

// Destroys the device on the thread that owns it (its windows with it).
void destroy_device(std::unique_ptr<BasePeripheral> device) {
  QCoreApplication* app = QCoreApplication::instance();
  if (device->thread() == QThread::currentThread() || !app) {
    // Without an application no loop will ever serve a call: the device
    // never had a window.
    device.reset();
    return;
  }
  BasePeripheral* gone = device.release();
  QMetaObject::invokeMethod(app, [gone] { std::unique_ptr<BasePeripheral> owned(gone); }, Qt::BlockingQueuedConnection);
}

int32_t init_loop() {
  std::lock_guard<std::mutex> guard(app_lock);
  if (QCoreApplication::instance()) return 0;
  app_argc = 1;
  app_argv[0] = app_name;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    app_argv[app_argc++] = app_platform_option;
    app_argv[app_argc++] = app_platform;
  }
  app_argv[app_argc] = nullptr;
  static const bool watching = [] {
    earlier_handler = qInstallMessageHandler(watch_messages);
    return true;
  }();
  (void)watching;
  own_app = std::make_unique<QApplication>(app_argc, app_argv);
  static const bool guarded = std::atexit(end_without_destructors) == 0;
  if (!guarded) sys_log_warn("Cannot guard the simulated devices against an exit of the window system");
  app_lives = true;
  // The loop ends when the last device goes, not when a window closes.
  own_app->setQuitOnLastWindowClosed(false);
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
    sys_log_warn("No display for the simulated devices: their windows are not shown (set DISPLAY)");
  }
  return 0;
}

int32_t run_loop() {
  std::unique_lock<std::mutex> guard(app_lock);
  if (!QCoreApplication::instance()) return 0;
  // A loop that ends while devices are left (an exit asked for by someone
  // else) runs again: their calls still need it.
  while (live_devices.load() > 0) {
    guard.unlock();
    QCoreApplication::exec();
    guard.lock();
  }
  app_lives = false;
  own_app.reset();
  return 0;
}

}  // namespace

extern "C" int32_t drv_load(const char* type, const char* name, void** handle) {
  return kitbag::c_entry(int32_t{SE_DRV_ERROR}, [&]() -> int32_t {
    if (!handle) return SE_BADPARAM;
    *handle = nullptr;
    for (const auto& row : kTypes) {
      if (type && qstricmp(type, row.type) == 0) {
        *handle = mirage::handle_of(row.make(name).release());
        ++live_devices;
        return 0;
      }
    }
    return SE_DRV_WRONGTYPE;
  });
}

extern "C" int32_t drv_param(void* handle, const char* name, const char* value, char* error, int32_t size) {
  return kitbag::c_entry(int32_t{SE_DRV_ERROR}, [&]() -> int32_t {
    if (!handle) return SE_BADPARAM;
    int ret = SE_DRV_ERROR;
    mirage::device_of(handle)->param(&ret, name, value, error, size);
    return ret;
  });
}

extern "C" int32_t drv_start(void* handle, char* error, int32_t size) {
  return kitbag::c_entry(int32_t{SE_DRV_ERROR}, [&]() -> int32_t {
    if (!handle) return SE_BADPARAM;
    int ret = SE_DRV_ERROR;
    mirage::device_of(handle)->start(&ret, error, size);
    return ret;
  });
}

extern "C" int32_t drv_command(void* handle, int32_t command, const void* input, int32_t* input_size, void* output,
                               int32_t* output_size) {
  return kitbag::c_entry(int32_t{SE_DRV_ERROR}, [&]() -> int32_t {
    if (!handle) return SE_BADPARAM;
    int ret = SE_DRV_ERROR;
    // The devices only read the input.
    mirage::device_of(handle)->command(&ret, command, const_cast<void*>(input), input_size, output, output_size);
    return ret;
  });
}

extern "C" int32_t drv_supports(void* handle, int32_t command) {
  return kitbag::c_entry(int32_t{0}, [&]() -> int32_t {
    if (!handle) return 0;
    return mirage::device_of(handle)->supports(command);
  });
}

extern "C" int32_t drv_stop(void* handle) {
  return kitbag::c_entry(int32_t{SE_DRV_ERROR}, [&]() -> int32_t {
    if (!handle) return SE_BADPARAM;
    int ret = 0;
    mirage::device_of(handle)->stop(&ret);
    return ret;
  });
}

extern "C" int32_t drv_unload(void* handle) {
  return kitbag::c_entry(int32_t{SE_DRV_ERROR}, [&]() -> int32_t {
    if (!handle) return 0;
    std::unique_ptr<BasePeripheral> device(mirage::device_of(handle));
    int ret = 0;
    device->release(&ret);
    destroy_device(std::move(device));
    std::lock_guard<std::mutex> guard(app_lock);
    if (--live_devices == 0) end_loop_locked();
    return ret;
  });
}

extern "C" int32_t drv_mainloop(int32_t mode) {
  return kitbag::c_entry(int32_t{SE_DRV_ERROR}, [&]() -> int32_t {
    switch (mode) {
      case ML_CALL_INIT:
        return init_loop();
      case ML_CALL_BLOCK:
        return run_loop();
      default:
        return 0;
    }
  });
}
