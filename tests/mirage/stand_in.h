/*
 * The test bench of the simulated devices: a stand-in for the host
 * `peripherals` in one process, around the real driver library (libmirage,
 * opened by name like the host opens it).
 *
 * The program's main() (stand_in.cpp) starts an Xvfb of its own and sets
 * DISPLAY, opens the driver, runs the GoogleTest cases on a second thread
 * (the scenario thread, which plays the host's message and pool threads)
 * and lends the process's main thread to them: before the event loop runs
 * it serves the fixture's tasks (drv_load, drv_mainloop(ML_CALL_INIT)),
 * then runs drv_mainloop(ML_CALL_BLOCK) until the driver ends its loop,
 * then serves tasks again. So the driver meets the host's threads:
 * devices made and the loop run on the main thread, calls from others.
 *
 * MirageTest, the fixture:
 *   - load / init / start_loop / loop_ended drive the main thread;
 *     `ready` does the three for one device;
 *   - param, start, stop, supports, command call the driver's entry points
 *     on the calling thread, command_async on a thread of its own;
 *   - gui(f) runs f on the GUI thread while the loop runs (a queued call
 *     waited for), where Qt Test (QTest::mouseClick, QTest::keyClick) drives
 *     the widgets; window/button find them by title and text;
 *   - screen(step) grabs the Xvfb screen into
 *     screens/<Suite>.<Test>-<step>.png beside the test's output, and
 *     screen_until waits (bounded) until a grab shows what a check wants;
 *   - waiting and wake_without_change reach the device's test hooks
 *     through its handle (the device's QObject).
 * Every wait for the main thread is bounded: a task or a call on the GUI
 * thread that has not returned after two minutes fails the test and ends
 * the process (the main thread still holds the caller's stack).
 * At the end of each test every device still loaded is stopped and
 * unloaded and the loop must end (bounded): a loop that does not end fails
 * the test and ends the process, whose main thread would be lost in it.
 */
#ifndef MIRAGE_TEST_STAND_IN_H
#define MIRAGE_TEST_STAND_IN_H

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QImage>
#include <QMetaObject>
#include <QString>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <type_traits>

#include "peripherals/driver.h"

namespace mirage_test {

using namespace std::chrono_literals;

// The driver's entry points, looked up by name.
struct Driver {
  drv_load_fn load = nullptr;
  drv_param_fn param = nullptr;
  drv_start_fn start = nullptr;
  drv_command_fn command = nullptr;
  drv_supports_fn supports = nullptr;
  drv_stop_fn stop = nullptr;
  drv_unload_fn unload = nullptr;
  drv_mainloop_fn mainloop = nullptr;
};
const Driver& driver();

// The display the program's Xvfb serves (":N").
const std::string& display();

// A command's answer: the result, the output size on return and the
// output bytes (as many as the output size says, at most the capacity).
struct Answer {
  int32_t rc = -1;
  int32_t size = -1;
  std::string output;
};

// Int32 values as a command's input bytes; the int32 at the start of an
// output.
std::string int32s(std::initializer_list<int32_t> values);
int32_t int32_at(const std::string& bytes);

class MirageTest : public testing::Test {
 protected:
  void TearDown() override;

  // On the main thread. load returns the handle (null when refused); `rc`
  // receives drv_load's result, `preset` is the handle's value on entry.
  void* load(const char* type, const char* name, int32_t* rc = nullptr, void* preset = nullptr);
  int32_t init();
  // Runs the task on the main thread (through the loop while it runs).
  void on_main(const std::function<void()>& task);
  // Starts drv_mainloop(ML_CALL_BLOCK) on the main thread and returns.
  void start_loop();
  // Waits (bounded) until the block has returned.
  bool loop_ended(std::chrono::milliseconds limit = 20s);
  // load, init and start_loop for one device.
  void* ready(const char* type, const char* name);

  // The driver's entry points, on the calling thread.
  int32_t param(void* handle, const char* name, const char* value, std::string* text = nullptr);
  int32_t start(void* handle, std::string* text = nullptr);
  int32_t stop(void* handle);
  int32_t supports(void* handle, int32_t code);
  int32_t unload(void* handle);  // the fixture forgets the handle
  // `capacity` is the output size on entry; the input size is input.size().
  Answer command(void* handle, int32_t code, const std::string& input = {}, int32_t capacity = 64);
  std::future<Answer> command_async(void* handle, int32_t code, const std::string& input = {},
                                    int32_t capacity = 64);

  // The device's test hooks.
  int waiting(void* handle);
  void wake_without_change(void* handle);
  // Waits (bounded) until `count` callers wait in the device.
  bool waiting_reaches(void* handle, int count, std::chrono::milliseconds limit = 15s);

  // Runs f on the GUI thread while the loop runs, and returns its result.
  template <typename F>
  auto gui(F f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      run_on_gui([&] { f(); });
    } else {
      R result{};
      run_on_gui([&] { result = f(); });
      return result;
    }
  }
  // On the GUI thread: the visible or hidden top-level window of that
  // title, and a button of a window by its text (null when none).
  static QWidget* window(const QString& title);
  static QAbstractButton* button(QWidget* window, const QString& text);
  // Clicks the button of the window (QTest::mouseClick on the GUI thread);
  // false when there is no such button.
  bool click(const QString& title, const QString& text);
  // Waits (bounded) until the window of that title is exposed on the
  // display.
  bool exposed(const QString& title, std::chrono::milliseconds limit = 15s);

  // A grab of the whole screen, also saved as a PNG file named after the
  // test and the step.
  QImage screen(const std::string& step);
  // Grabs (bounded, the last one saved) until `shows` holds for a grab.
  bool screen_until(const std::string& step, const std::function<bool(const QImage&)>& shows,
                    std::chrono::milliseconds limit = 15s);
  // On the GUI thread: a widget's rectangle in screen coordinates.
  static QRect on_screen(const QWidget* widget);

 private:
  void run_on_gui(const std::function<void()>& f);

  bool initialised_ = false;
  bool loop_started_ = false;
  std::set<void*> loaded_;
};

// The pixels of the rectangle whose colour lies within `tolerance` of
// `colour` in each channel; the mean colour of the rectangle.
int colour_pixels(const QImage& image, const QRect& area, QColor colour, int tolerance = 12);
QColor mean_colour(const QImage& image, const QRect& area);

}  // namespace mirage_test

#endif
