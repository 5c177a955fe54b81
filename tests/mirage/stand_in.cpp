/*
 * The host stand-in of the simulated devices' tests (see stand_in.h): the
 * program's main(), the main thread's task queue and the fixture.
 */
#include "stand_in.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <QApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWindow>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "support/eventually.h"
#include "support/desktop.h"

namespace mirage_test {
namespace {

// Filled by open_driver() before the scenario thread starts and only read after that, so the tests
// use it without a lock.
Driver loaded_driver;
std::string xvfb_display;

// How long the main thread may take over one task or one call of the
// scenario: far longer than any of them takes, so only a main thread that
// is stuck meets it. The task still holds the caller's stack then, so the
// process cannot go on: the test fails and the process ends.
constexpr auto kMainThreadLimit = 120s;

// The streams are flushed by hand because _Exit runs no destructors or exit handlers and need not
// flush them; without it the failure message could be lost.
[[noreturn]] void main_thread_stuck(const char* what) {
  ADD_FAILURE() << what << " did not return within " << kMainThreadLimit.count() << " s";
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

// The process's main thread while it is lent to the tests: a queue of
// tasks it runs in order until the tests have ended, and whether it is
// inside drv_mainloop(ML_CALL_BLOCK).
class MainThread {
 public:
  void post(std::function<void()> task) {
    std::lock_guard<std::mutex> guard(lock_);
    tasks_.push_back(std::move(task));
    // The serve() loop and wait_block_returned() wait on the same condition variable, so waking
    // just one waiter could pick the wrong one.
    changed_.notify_all();
  }
  // Runs the task on the main thread and waits (bounded) until it has run.
  void run(const std::function<void()>& task) {
    // The promise and the task are captured by reference from this stack frame, so run() must not
    // return before the task has finished. Called from the main thread itself, it would wait for a
    // task queued behind the current one until the limit ends the process.
    std::promise<void> done;
    std::future<void> ran = done.get_future();
    post([&] {
      task();
      done.set_value();
    });
    if (ran.wait_for(kMainThreadLimit) != std::future_status::ready) main_thread_stuck("a task on the main thread");
  }
  // Closing drops nothing: tasks queued before it still run, and serve() returns once the queue is
  // empty.
  void close() {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    changed_.notify_all();
  }
  // The main thread's loop: every task, until closed.
  void serve() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [&] { return closed_ || !tasks_.empty(); });
        // The wait ends on a task or on closing, so an empty queue here means closed.
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs with the lock released, so a task can itself call post() or block_returned(), which
      // take the same lock.
      task();
    }
  }

  void block_begins() {
    std::lock_guard<std::mutex> guard(lock_);
    block_returned_ = false;
  }
  void block_returned() {
    std::lock_guard<std::mutex> guard(lock_);
    block_returned_ = true;
    changed_.notify_all();
  }
  bool block_has_returned() {
    std::lock_guard<std::mutex> guard(lock_);
    return block_returned_;
  }
  // Returns at once when no block is running, and false when the limit passes first.
  bool wait_block_returned(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return block_returned_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
  // Starts true because no block has begun; block_begins() clears it for each run of the loop.
  bool block_returned_ = true;
};

// One queue for the whole program: main() serves it, and the fixture of each test posts to it in
// turn.
MainThread main_thread;

// Reports the missing name and returns false, which stops the chain of && in open_driver() at the
// first entry point not found.
template <typename Fn>
bool look_up(void* library, const char* name, Fn* entry) {
  *entry = reinterpret_cast<Fn>(dlsym(library, name));
  if (!*entry) std::fprintf(stderr, "the driver does not export %s\n", name);
  return *entry != nullptr;
}

bool open_driver() {
  // RTLD_NOW makes unresolved functions fail here instead of in the middle of a test. The library
  // is not closed again, so the pointers in loaded_driver stay valid until the process ends.
  void* library = dlopen(MIRAGE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "cannot open %s: %s\n", MIRAGE_LIBRARY, dlerror());
    return false;
  }
  Driver& d = loaded_driver;
  return look_up(library, "drv_load", &d.load) && look_up(library, "drv_param", &d.param) &&
         look_up(library, "drv_start", &d.start) && look_up(library, "drv_command", &d.command) &&
         look_up(library, "drv_supports", &d.supports) && look_up(library, "drv_stop", &d.stop) &&
         look_up(library, "drv_unload", &d.unload) && look_up(library, "drv_mainloop", &d.mainloop);
}

std::string test_name() {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  if (!info) return "outside";
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) {
    // Parameterised tests have slashes in their names, which would read as folders in a file name:
    // "Devices/SpuriousWakeUps" becomes "Devices_SpuriousWakeUps".
    if (c == '/') c = '_';
  }
  return name;
}

}  // namespace

const Driver& driver() { return loaded_driver; }
const std::string& display() { return xvfb_display; }

// Each value takes four bytes in the machine's own byte order, so two values give an input of
// eight bytes.
std::string int32s(std::initializer_list<int32_t> values) {
  std::string bytes;
  for (int32_t v : values) bytes.append(reinterpret_cast<const char*>(&v), sizeof(v));
  return bytes;
}

int32_t int32_at(const std::string& bytes) {
  int32_t v = 0;
  // Fewer than four bytes give 0, which a caller cannot tell from a real zero. The copy also
  // avoids reading an int32 from an unaligned address.
  if (bytes.size() >= sizeof(v)) std::memcpy(&v, bytes.data(), sizeof(v));
  return v;
}

int colour_pixels(const QImage& image, const QRect& area, QColor colour, int tolerance) {
  // Clipping keeps pixelColor() within the image; an area wholly outside it counts 0.
  const QRect inside = area.intersected(image.rect());
  int near = 0;
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // The comparison adds 1 or 0. With a tolerance of 12, a wanted red of 200 accepts 188 to
      // 212, and green and blue must fit as well.
      near += std::abs(c.red() - colour.red()) <= tolerance && std::abs(c.green() - colour.green()) <= tolerance &&
              std::abs(c.blue() - colour.blue()) <= tolerance;
    }
  }
  return near;
}

QColor mean_colour(const QImage& image, const QRect& area) {
  const QRect inside = area.intersected(image.rect());
  // An empty overlap gives an invalid colour and keeps the divisions below from dividing by zero.
  if (inside.isEmpty()) return QColor();
  long r = 0, g = 0, b = 0;
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      r += c.red();
      g += c.green();
      b += c.blue();
    }
  }
  const long n = static_cast<long>(inside.width()) * inside.height();
  // Integer division drops the fraction: two pixels with red 10 and 11 have a mean red of 10.
  return QColor(static_cast<int>(r / n), static_cast<int>(g / n), static_cast<int>(b / n));
}

// ---- the fixture ----

void MirageTest::TearDown() {
  if (!loaded_.empty()) {
    // A test may have loaded devices without ever running the loop. It is brought up here in the
    // usual order, so that the devices are stopped and unloaded while the loop runs and the last
    // unload can end it.
    if (!initialised_) init();
    if (!loop_started_) start_loop();
    // Iterates over a copy because unload() erases the handle from loaded_.
    for (void* handle : std::set<void*>(loaded_)) {
      stop(handle);
      unload(handle);
    }
  }
  // A block that finds no device left returns at once and destroys the
  // application object.
  if (initialised_ && !loop_started_) start_loop();
  if (loop_started_ && !loop_ended()) {
    ADD_FAILURE() << "the driver's event loop did not end after the last unload";
    std::fflush(stdout);
    std::_Exit(1);
  }
}

void* MirageTest::load(const char* type, const char* name, int32_t* rc, void* preset) {
  void* handle = preset;
  int32_t result = -1;
  on_main([&] { result = driver().load(type, name, &handle); });
  if (rc) *rc = result;
  // Only an accepted device is remembered for TearDown(). After a refusal the caller gets null,
  // whatever the driver left in the handle.
  if (result == 0 && handle) loaded_.insert(handle);
  return result == 0 ? handle : nullptr;
}

int32_t MirageTest::init() {
  int32_t result = -1;
  on_main([&] { result = driver().mainloop(ML_CALL_INIT); });
  // Set whatever the result, so TearDown() does not initialise a second time after a failed call.
  initialised_ = true;
  return result;
}

void MirageTest::on_main(const std::function<void()>& task) {
  // While the loop runs the main thread serves only the loop.
  if (loop_started_ && !main_thread.block_has_returned()) {
    run_on_gui(task);
  } else {
    main_thread.run(task);
  }
}

void MirageTest::start_loop() {
  loop_started_ = true;
  // Must come before the post: otherwise loop_ended() or on_main(), called right after
  // start_loop(), could still see the block as returned.
  main_thread.block_begins();
  // Posted rather than run, because the call comes back only when the loop ends and run() would
  // wait for that.
  main_thread.post([] {
    driver().mainloop(ML_CALL_BLOCK);
    main_thread.block_returned();
  });
}

bool MirageTest::loop_ended(std::chrono::milliseconds limit) { return main_thread.wait_block_returned(limit); }

// The loop is started even when the load is refused; the caller then gets null and TearDown()
// still expects the loop to end.
void* MirageTest::ready(const char* type, const char* name) {
  void* handle = load(type, name);
  init();
  start_loop();
  return handle;
}

int32_t MirageTest::param(void* handle, const char* name, const char* value, std::string* text) {
  // Zero-filled, so a driver that writes no text yields an empty string.
  char buffer[PERIPH_TEXT_SIZE] = {};
  const int32_t rc = driver().param(handle, name, value, buffer, sizeof(buffer));
  if (text) *text = buffer;
  return rc;
}

int32_t MirageTest::start(void* handle, std::string* text) {
  char buffer[PERIPH_TEXT_SIZE] = {};
  const int32_t rc = driver().start(handle, buffer, sizeof(buffer));
  if (text) *text = buffer;
  return rc;
}

int32_t MirageTest::stop(void* handle) { return driver().stop(handle); }

int32_t MirageTest::supports(void* handle, int32_t code) { return driver().supports(handle, code); }

int32_t MirageTest::unload(void* handle) {
  // Forgotten before the call and whatever its result, so TearDown() does not unload the same
  // handle twice.
  loaded_.erase(handle);
  return driver().unload(handle);
}

Answer MirageTest::command(void* handle, int32_t code, const std::string& input, int32_t capacity) {
  // The output buffer starts filled with a mark, so what was written shows.
  std::string buffer(static_cast<size_t>(std::max(capacity, 0)), '\x5A');
  int32_t in_size = static_cast<int32_t>(input.size());
  int32_t out_size = capacity;
  Answer answer;
  answer.rc = driver().command(handle, code, input.empty() ? nullptr : input.data(), &in_size,
                               buffer.empty() ? nullptr : buffer.data(), &out_size);
  answer.size = out_size;
  // The size is kept as reported but the output is cut to the buffer: with a capacity of 64, a
  // reported 100 gives size 100 and 64 bytes, and a reported -1 gives no bytes.
  answer.output = buffer.substr(0, static_cast<size_t>(std::clamp(out_size, 0, std::max(capacity, 0))));
  return answer;
}

std::future<Answer> MirageTest::command_async(void* handle, int32_t code, const std::string& input,
                                              int32_t capacity) {
  // The input is captured by copy, so the caller's string may go away first. The fixture must
  // outlive the call, and the destructor of the returned future blocks until the command has
  // returned, so a wait without limit needs a change or a stop first.
  return std::async(std::launch::async,
                    [this, handle, code, input, capacity] { return command(handle, code, input, capacity); });
}

int MirageTest::waiting(void* handle) {
  // Stays -2 when the hook cannot be invoked. The direct connection runs the hook on the calling
  // thread, so it works while the GUI thread is busy.
  int count = -2;
  QMetaObject::invokeMethod(static_cast<QObject*>(handle), "waiting_callers", Qt::DirectConnection,
                            Q_RETURN_ARG(int, count));
  return count;
}

void MirageTest::wake_without_change(void* handle) {
  QMetaObject::invokeMethod(static_cast<QObject*>(handle), "wake_without_change", Qt::DirectConnection);
}

bool MirageTest::waiting_reaches(void* handle, int count, std::chrono::milliseconds limit) {
  // Asks for exactly this count; more callers than that do not satisfy it.
  return quenzo_test::eventually([&] { return waiting(handle) == count; }, limit, 10ms);
}

void MirageTest::run_on_gui(const std::function<void()>& f) {
  QCoreApplication* app = QCoreApplication::instance();
  // A queued call is delivered only by a running loop. The failure is not fatal: gui() then
  // returns a value-initialised result, such as false or null.
  if (!app || !loop_started_) {
    ADD_FAILURE() << "gui() needs the driver's event loop";
    return;
  }
  // A queued call and a bounded wait for it (a blocking queued call would
  // wait without end for a GUI thread that is stuck).
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  QMetaObject::invokeMethod(
      app,
      [f, done] {
        f();
        done->set_value();
      },
      Qt::QueuedConnection);
  if (ran.wait_for(kMainThreadLimit) != std::future_status::ready) main_thread_stuck("a call on the GUI thread");
}

QWidget* MirageTest::window(const QString& title) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->isWindow() && widget->windowTitle() == title) return widget;
  }
  return nullptr;
}

QAbstractButton* MirageTest::button(QWidget* window, const QString& text) {
  // Accepts null so that the result of window() can be passed straight in.
  if (!window) return nullptr;
  for (QAbstractButton* b : window->findChildren<QAbstractButton*>()) {
    // The text must match exactly, including the mnemonic mark: "&Recall" is not found as
    // "Recall".
    if (b->text() == text) return b;
  }
  return nullptr;
}

bool MirageTest::click(const QString& title, const QString& text) {
  // Finding and clicking happen in one call on the GUI thread, so the loop cannot remove the
  // button in between.
  return gui([&] {
    QAbstractButton* b = button(window(title), text);
    if (!b) return false;
    QTest::mouseClick(b, Qt::LeftButton);
    return true;
  });
}

bool MirageTest::exposed(const QString& title, std::chrono::milliseconds limit) {
  return quenzo_test::eventually(
      [&] {
        // Each attempt is a call of its own, which leaves the GUI thread free in between to handle
        // the expose event being waited for. A widget has no window handle until its native window
        // is made.
        return gui([&] {
          QWidget* w = window(title);
          return w && w->isVisible() && w->windowHandle() && w->windowHandle()->isExposed();
        });
      },
      limit, 20ms);
}

QRect MirageTest::on_screen(const QWidget* widget) {
  return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
}

QImage MirageTest::screen(const std::string& step) {
  const QImage image = gui([] {
    QScreen* s = QGuiApplication::primaryScreen();
    return s ? s->grabWindow(0).toImage() : QImage();
  });
  // The result is ignored because the folder usually exists from an earlier grab; if it could not
  // be made, saving the image fails and is reported.
  mkdir("screens", 0755);
  const std::string file = "screens/" + test_name() + "-" + step + ".png";
  if (!image.save(QString::fromStdString(file), "PNG")) ADD_FAILURE() << "cannot save " << file;
  return image;
}

bool MirageTest::screen_until(const std::string& step, const std::function<bool(const QImage&)>& shows,
                              std::chrono::milliseconds limit) {
  // Each attempt overwrites the same file. The check itself runs on the calling thread, not the
  // GUI thread, so it should look only at the image.
  return quenzo_test::eventually([&] { return shows(screen(step)); }, limit, 100ms);
}

}  // namespace mirage_test

// The stand-in's main thread: Xvfb, the driver, the tests on a second
// thread while this one serves them.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs neither a display nor the driver, so it works where those cannot
  // start.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  quenzo_test::Xvfb xvfb;
  if (!xvfb.running()) {
    std::fprintf(stderr, "no X display for the tests: %s\n", xvfb.failure().c_str());
    return 1;
  }
  mirage_test::xvfb_display = xvfb.display();
  for (const auto& [name, value] : quenzo_test::desktop_environment(xvfb.display())) {
    // The environment is set before the driver is opened and before the second thread exists,
    // since setenv is not safe against other threads reading it.
    setenv(name.c_str(), value.c_str(), 1);
  }
  if (!mirage_test::open_driver()) return 1;
  int status = 1;
  std::thread scenario([&] {
    status = RUN_ALL_TESTS();
    // Lets serve() return once the tests are over; without it the main thread would wait for tasks
    // forever.
    mirage_test::main_thread.close();
  });
  mirage_test::main_thread.serve();
  scenario.join();
  // Read only after the join, so the scenario thread's write to it is complete.
  return status;
}
