/*
 * The monitor's widget-test fixture and the test program's main(): an
 * Xvfb of its own and a tray host on it before the QApplication, the xcb
 * platform on that display, then the tests on the GUI thread (see
 * monitor_fixture.h).
 */
#include "monitor_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QTest>
#include <cstdio>
#include <thread>

#include "support/desktop.h"
#include "switchyard/cxx/params.h"
#include "switchyard/tokens.h"

namespace lookout_test {

using namespace std::chrono_literals;

namespace {
// Empty until main() has its Xvfb running, and set before the first test.
std::string test_display;
}

const std::string& display() { return test_display; }

// The timer fires inside a dialog's own nested event loop too, so answers still arrive while the
// test's call is blocked in that dialog.
ModalAnswers::ModalAnswers(std::vector<Act> acts) : acts_(std::move(acts)) {
  timer_.setInterval(20);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
  timer_.start();
}

void ModalAnswers::tick() {
  QWidget* modal = QApplication::activeModalWidget();
  // Forgetting the last window here makes the next one count as new, even if it is allocated at
  // the same address.
  if (!modal || !modal->isVisible()) {
    current_ = nullptr;
    return;
  }
  if (modal == current_) {
    if (std::chrono::steady_clock::now() - answered_at_ > 20s) {
      ADD_FAILURE() << "a modal window stayed open after its answer: " << seen_.back();
      modal->close();
    }
    return;
  }
  // Marked as current before its action runs: if the action spins the event loop, a nested tick()
  // finds the same window and does not answer it twice.
  current_ = modal;
  answered_at_ = std::chrono::steady_clock::now();
  // A dialog of any other kind is recorded with nothing after the bar, for example
  // "Confirmation|".
  std::string text = modal->windowTitle().toUtf8().toStdString() + "|";
  if (auto* box = qobject_cast<QMessageBox*>(modal)) text += box->text().toUtf8().toStdString();
  if (auto* input = qobject_cast<QInputDialog*>(modal)) text += input->labelText().toUtf8().toStdString();
  seen_.push_back(text);
  if (next_ < acts_.size()) {
    // The index moves on before the action is called, so a second dialog opened from within it
    // takes the next action.
    acts_[next_++](modal);
  } else {
    ADD_FAILURE() << "a modal window no answer was given for: " << text;
    modal->close();
  }
}

ModalAnswers::Act type_and_confirm(const std::string& text, std::function<void()> before_confirming) {
  return [text, before_confirming](QWidget* modal) {
    QLineEdit* edit = modal->findChild<QLineEdit*>();
    // A failed assertion leaves only this action; the dialog stays open until tick() closes it
    // after 20 s.
    ASSERT_NE(edit, nullptr);
    QTest::keyClicks(edit, QString::fromUtf8(text.c_str()));
    // Runs with the text already entered and the dialog still open, which is the moment to grab
    // the screen.
    if (before_confirming) before_confirming();
    QTest::keyClick(edit, Qt::Key_Return);
  };
}

ModalAnswers::Act cancel() {
  return [](QWidget* modal) { QTest::keyClick(modal, Qt::Key_Escape); };
}

ModalAnswers::Act press(int standard_button) {
  return [standard_button](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    QAbstractButton* button = box->button(static_cast<QMessageBox::StandardButton>(standard_button));
    ASSERT_NE(button, nullptr);
    button->click();
  };
}

MonitorTest::MonitorTest() : port_(quenzo_test::reserve_port(quenzo_test::shared_port_pool())) {
  hypervisor_.locate("Hypervisor", "127.0.0.1", hypervisor_.port());
}

// The window goes first, while the fake hypervisor, the port and the scratch folder still exist.
MonitorTest::~MonitorTest() { window_.reset(); }

// Replaces the whole list, the default ShowSplash included, and takes effect only if called before
// build().
void MonitorTest::configure(std::vector<quenzo_test::Key> keys) { keys_ = std::move(keys); }

void MonitorTest::build() {
  ASSERT_TRUE(port_) << "no free port";
  const std::string file = scratch_.write(
      "loader.cfg", quenzo_test::config_text({quenzo_test::Group{"HypervisorMonitor", keys_, {}}}));
  // The environment must be complete before the window is constructed; the overwrite flag replaces
  // what an earlier test in this process left. WARDENPORT is the fake hypervisor's port,
  // WARDENCOMPPORT the monitor's own, which ask() connects to.
  setenv("LOADERCFG", file.c_str(), 1);
  setenv("WARDENIP", "127.0.0.1", 1);
  setenv("WARDENPORT", std::to_string(hypervisor_.port()).c_str(), 1);
  setenv("WARDENCOMPPORT", std::to_string(port_.port()).c_str(), 1);
  window_ = std::make_unique<lookout::MainWindow>();
  window_->setVisible(false);
}

switchyard::MessagePtr MonitorTest::ask(int32_t token, const std::string& data, int32_t format) {
  switchyard::ServicePtr endpoint(
      MB_CreateService("127.0.0.1", port_.port(), nullptr, __FILE__, __LINE__));
  return switchyard::MessagePtr(hypervisor_.ask(endpoint.get(), token, data, format));
}

std::vector<int32_t> MonitorTest::handshake() {
  std::vector<int32_t> tokens;
  // waitStart() occupies the GUI thread, so the requests need a thread of their own. The join
  // comes before the tokens are read, so they need no lock; a missing reply is recorded as 0.
  std::thread driver([&] {
    for (int32_t token : {TK_CMP_GETSERVICES, TK_CMP_GETDEPENDS, TK_CMP_START}) {
      switchyard::MessagePtr reply = ask(token, token == TK_CMP_START ? "FRESH_STARTUP" : "");
      tokens.push_back(reply ? reply->token : 0);
    }
  });
  window_->waitStart();
  driver.join();
  return tokens;
}

switchyard::MessagePtr MonitorTest::event(const std::string& xml, const std::string& subject,
                                          const std::string& type) {
  switchyard::ParamList list;
  list.add(xml).add(subject).add(type).add("false").add("0").add("-1").add("");
  return ask(TK_EVT_EVENT, list.terminated());
}

int MonitorTest::run_loop(std::chrono::milliseconds limit) {
  // Being local, the guard dies with this call and cannot end a later loop.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  guard.start(static_cast<int>(limit.count()));
  return QApplication::exec();
}

void MonitorTest::grab(const std::string& step) {
  mkdir("screens", 0755);
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  const std::string file = "screens/" + std::string(info->test_suite_name()) + "." + info->name() + "-" + step + ".png";
  // Lets pending paints run before the screen is read.
  QApplication::processEvents();
  EXPECT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromUtf8(file.c_str()), "PNG")) << file;
}

}  // namespace lookout_test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no display, so it works where Xvfb cannot start.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  quenzo_test::Xvfb xvfb;
  if (!xvfb.running()) {
    std::fprintf(stderr, "no X display for the tests: %s\n", xvfb.failure().c_str());
    return 1;
  }
  for (const auto& [name, value] : quenzo_test::desktop_environment(xvfb.display())) {
    setenv(name.c_str(), value.c_str(), 1);
  }
  // Qt picks its platform when the QApplication is constructed, so this has to be set earlier.
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  quenzo_test::TrayHost tray(xvfb.display());
  if (!tray.running()) {
    std::fprintf(stderr, "no tray host for the tests: %s\n", tray.failure().c_str());
    return 1;
  }
  lookout_test::test_display = xvfb.display();
  // Declared after the display and the tray host, so it is destroyed before them.
  QApplication application(argc, argv);
  // Closing or hiding the last window must not end run_loop().
  application.setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}
