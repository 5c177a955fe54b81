/*
 * The monitor's widget tests: the window in the test process, on the
 * display of the test program's own Xvfb with a tray host (main.cpp), the
 * fake hypervisor as its hypervisor. The fixture writes the monitor's
 * bundle file, gives the window the environment a hypervisor gives a
 * component, drives the start handshake from a second thread while the GUI
 * thread waits in it, answers the modal windows from a timer and grabs the
 * screen into screens/.
 */
#ifndef LOOKOUT_TEST_MONITOR_FIXTURE_H
#define LOOKOUT_TEST_MONITOR_FIXTURE_H

#include <gtest/gtest.h>

#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "main_window.h"
#include "support/config_text.h"
#include "support/fake_hypervisor.h"
#include "support/ports.h"
#include "support/scratch_dir.h"
#include "switchyard/cxx/handles.h"

namespace lookout_test {

// The test program's display (":N"), set by main().
const std::string& display();

// Answers the modal windows as they open, one action each in order, from a
// timer on the GUI thread, and records each one as "title|text". A modal
// window beyond the actions, or one still open 20 s after its action, is
// rejected with a failure, so that no test waits on a dialog for ever.
class ModalAnswers : public QObject {
 public:
  using Act = std::function<void(QWidget*)>;
  explicit ModalAnswers(std::vector<Act> acts);
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  void tick();

  std::vector<Act> acts_;
  size_t next_ = 0;
  QWidget* current_ = nullptr;
  std::chrono::steady_clock::time_point answered_at_{};
  std::vector<std::string> seen_;
  QTimer timer_;
};

// Actions for ModalAnswers.
// Types the text into the dialog's line edit, runs `before_confirming`
// and presses Return.
ModalAnswers::Act type_and_confirm(const std::string& text, std::function<void()> before_confirming = {});
// Presses Escape.
ModalAnswers::Act cancel();
// Clicks a message box's button.
ModalAnswers::Act press(int standard_button);

class MonitorTest : public testing::Test {
 protected:
  MonitorTest();
  ~MonitorTest() override;

  // The bundle's HypervisorMonitor keys (ShowSplash "false" unless given).
  void configure(std::vector<quenzo_test::Key> keys);
  // Builds the window as the program does (init, form, hidden, tools
  // locked, tray icon shown).
  void build();
  // The start handshake as the hypervisor drives it, while the GUI thread
  // waits in waitStart(); the replies' tokens in order.
  std::vector<int32_t> handshake();
  // A request to the monitor from the hypervisor; the reply (may be empty).
  switchyard::MessagePtr ask(int32_t token, const std::string& data = {}, int32_t format = FM_PARAM);
  // A TK_EVT_EVENT with the payload's texts.
  switchyard::MessagePtr event(const std::string& xml, const std::string& subject = "PERSISTENCE_STARTUP",
                               const std::string& type = "STARTUP_STATUS");
  // Runs the application's event loop until it quits; its result, or 99
  // when it did not quit within `limit`.
  int run_loop(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The whole screen saved as screens/<suite>-<step>.png.
  void grab(const std::string& step);

  lookout::MainWindow& window() { return *window_; }

  quenzo_test::ScratchDir scratch_{"lookout-window"};
  quenzo_test::FakeHypervisor hypervisor_;
  quenzo_test::ReservedPort port_;
  std::unique_ptr<lookout::MainWindow> window_;
  std::vector<quenzo_test::Key> keys_{{"ShowSplash", {"false"}}};
};

}  // namespace lookout_test

#endif
