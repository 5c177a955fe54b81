// The monitor's window in the test process against the fake hypervisor, on
// the test's display with its tray host: the start handshake, the form,
// visibility and the tray, the PERSISTENCE_STARTUP events, the end through
// the bus, the splash screen and a configuration that cannot be read.
#include <stdlib.h>

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>
#include <QToolBar>
#include <thread>

#include "monitor_fixture.h"
#include "support/log_capture.h"
#include "switchyard/tokens.h"

namespace lookout_test {
namespace {

using namespace std::chrono_literals;
using quenzo_test::Key;

// The state is pasted in as it stands, without escaping, so callers pass short plain values such
// as 0, 1 or 0x1. The subject inside the document is fixed; the one the event is sent under is a
// separate argument of event(), and a test may let the two differ.
std::string startup(const char* state) {
  return std::string("<Event subject=\"PERSISTENCE_STARTUP\" type=\"STARTUP_STATUS\"><Persistence><Startup state=\"") +
         state + "\" message=\"Loading\"/></Persistence></Event>";
}

// Compares rendered pixels, because two QIcon objects made separately from one picture are not
// equal by themselves. Both sides are drawn at 37 by 37, so a difference in scaling cannot show.
// Two null icons count as the same picture, which is why a missing icon is tested with isNull()
// instead.
bool same_picture(const QIcon& a, const QIcon& b) {
  return a.pixmap(37, 37).toImage() == b.pixmap(37, 37).toImage();
}

using StartUp = MonitorTest;

TEST_F(StartUp, AnswersTheHandshakeWithoutServicesThenSubscribesAndWaitsHiddenInTheTray) {
  build();
  EXPECT_FALSE(window().isVisible());
  EXPECT_TRUE(window().trayIcon()->isVisible());
  EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "the tray host serves the display";
  // The two tray actions mirror the visibility: a hidden window offers Show and not Hide.
  EXPECT_FALSE(window().hideAction()->isEnabled());
  EXPECT_TRUE(window().showAction()->isEnabled());
  EXPECT_TRUE(window().locked());
  EXPECT_EQ(window().trayIcon()->toolTip(), "Hypervisor Monitor");
  EXPECT_TRUE(same_picture(window().trayIcon()->icon(), window().icon(0)));

  // The replies stand in the order of the hypervisor's questions: two are refused and the last is
  // accepted.
  EXPECT_EQ(handshake(), (std::vector<int32_t>{TK_SYS_NAK, TK_SYS_NAK, TK_SYS_ACK}));
  // The monitor sends the subscription by itself after the handshake, so it may arrive a little
  // later. The assertion stops the test here, because the next line reads element 0 of the
  // recorded requests.
  ASSERT_TRUE(hypervisor_.wait_for(TK_EVT_SUBSCRIBE, 1));
  const std::vector<std::string> texts = hypervisor_.requests(TK_EVT_SUBSCRIBE)[0].texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0], "PERSISTENCE_STARTUP");
  // The subscription is the monitor's first request.
  EXPECT_EQ(hypervisor_.requests()[0].token, TK_EVT_SUBSCRIBE);
  QTest::qWait(500);  // the tray host embeds the icon
  grab("tray");
}

TEST_F(StartUp, TheFormHasItsNamesTitlesAndOrder) {
  // The variable has to be gone before build(), because the label is made or left out while the
  // window is built. A value inherited from the shell would make the check for a missing label
  // fail.
  unsetenv("QUENZO_VERSION_STRING");
  build();
  lookout::MainWindow& w = window();
  EXPECT_EQ(w.objectName(), "MainWindow");
  EXPECT_EQ(w.windowTitle(), "Hypervisor Monitor");
  EXPECT_EQ(w.size(), QSize(800, 600));
  ASSERT_NE(w.centralWidget(), nullptr);
  EXPECT_EQ(w.centralWidget()->objectName(), "centralWidget");
  EXPECT_EQ(w.centralWidget()->layout()->objectName(), "mainGridLayout");
  auto* tabs = w.findChild<QTabWidget*>("tabWidget");
  ASSERT_NE(tabs, nullptr);
  // The count is asserted, not just expected, because the loop below takes widget(i) for three
  // fixed indexes and dereferences the result.
  ASSERT_EQ(tabs->count(), 3);
  const std::pair<const char*, const char*> expected_tabs[] = {
      {"tabComp", "Components"}, {"tabLog", "Log"}, {"tabCmd", "Message Console"}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tabs->widget(i)->objectName(), expected_tabs[i].first);
    EXPECT_EQ(tabs->tabText(i), expected_tabs[i].second);
  }
  EXPECT_EQ(tabs->currentIndex(), 0);
  EXPECT_EQ(w.menuBar()->objectName(), "menuBar");
  EXPECT_TRUE(w.menuBar()->actions().isEmpty());
  EXPECT_EQ(w.statusBar()->objectName(), "statusBar");
  EXPECT_EQ(w.statusBar()->findChild<QLabel*>("versionLabel"), nullptr) << "no version without the variable";

  auto* bar = w.findChild<QToolBar*>("toolBar");
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->windowTitle(), "toolBar");
  EXPECT_FALSE(bar->isMovable());
  EXPECT_FALSE(bar->isFloatable());
  EXPECT_EQ(bar->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
  EXPECT_EQ(w.toolBarArea(bar), Qt::TopToolBarArea);
  std::vector<std::string> order;
  for (QAction* action : bar->actions())
    order.push_back(action->isSeparator() ? "|" : (action->objectName() + "=" + action->text()).toStdString());
  // One comparison covers names, texts, order and separators at once. The last text is "Unlock"
  // because the tools start locked and the action names what a click would do.
  EXPECT_EQ(order, (std::vector<std::string>{"actionLog=Log Viewer", "actionAuditLog=Audit Log Viewer", "|",
                                             "actionRestart=Store-wide Restart", "actionShutdown=Shutdown", "|",
                                             "actionLock=Unlock"}));
  // The actions' icons are the built-in ones of their roles.
  EXPECT_TRUE(same_picture(bar->actions()[0]->icon(), QIcon(":/lookout/log.png")));
  // Separators are actions too and take up an index: 0 and 1 are the logs, 2 a separator, 3 and 4
  // restart and shutdown, 5 a separator, 6 the lock.
  EXPECT_TRUE(same_picture(bar->actions()[4]->icon(), QIcon(":/lookout/shutdown.png")));
  EXPECT_TRUE(same_picture(bar->actions()[6]->icon(), QIcon(":/lookout/locked.png")));
  // Centred on the screen's available area.
  const QRect area = w.screen()->availableGeometry();
  // Halving integer widths can shift a centre by a pixel, hence the tolerance of 2.
  EXPECT_NEAR(w.geometry().center().x(), area.center().x(), 2);
}

TEST_F(StartUp, TheVersionLabelComesFromTheVariableAndIsCut) {
  // The whole text is cut at 511 characters, not the value: the prefix "Orvanta Keel Version: "
  // takes 22 of them, so 489 of the 600 nines remain. A variable that is set but empty still gives
  // a label, unlike one that is unset.
  const struct {
    std::string value;
    std::string text;
  } cases[] = {{"4.2.0-beta", "Orvanta Keel Version: 4.2.0-beta"},
               {"", "Orvanta Keel Version: "},
               {std::string(600, '9'), "Orvanta Keel Version: " + std::string(511 - 22, '9')}};
  for (const auto& c : cases) {
    setenv("QUENZO_VERSION_STRING", c.value.c_str(), 1);
    // The window of the previous case is destroyed before the next is built, so that two monitors
    // never exist side by side. The new value must already be in the environment by then.
    window_.reset();
    build();
    auto* label = window().statusBar()->findChild<QLabel*>("versionLabel");
    ASSERT_NE(label, nullptr) << c.value;
    EXPECT_EQ(label->text().toStdString(), c.text);
    // The layout gives the status bar's widgets their real widths when the window is shown, so the
    // width is measured after this.
    window().setVisible(true);
    // The first permanent widget, stretched over the bar.
    EXPECT_GT(label->width(), window().width() / 2);
    window().setVisible(false);
  }
  // The environment belongs to the whole process; a value left behind would reach the tests that
  // run later.
  unsetenv("QUENZO_VERSION_STRING");
}

using Visibility = MonitorTest;

TEST_F(Visibility, ShowCloseAndTheTrayIcon) {
  // The configuration is written before build(), which makes the window that reads it.
  configure({{"ShowSplash", {"false"}}, {"PasswordType", {"None"}}});
  setenv("WARDENLOGFILE", scratch_.write("warden.log", "<INFO > the hypervisor's log\n").c_str(), 1);
  build();
  handshake();
  // A single click on the tray icon does nothing; a double click shows.
  window().iconActivated(QSystemTrayIcon::Trigger);
  EXPECT_FALSE(window().isVisible());
  window().iconActivated(QSystemTrayIcon::DoubleClick);
  EXPECT_TRUE(window().isVisible());
  EXPECT_TRUE(window().hideAction()->isEnabled());
  EXPECT_FALSE(window().showAction()->isEnabled());
  // The grabs below take what is on the screen, so the test first waits until the window system
  // has really exposed the window.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window(), 10000));
  grab("components");
  window().findChild<QTabWidget*>("tabWidget")->setCurrentIndex(1);
  grab("log");
  window().findChild<QTabWidget*>("tabWidget")->setCurrentIndex(2);
  grab("console");

  // Closing hides it into the tray; the program goes on.
  EXPECT_FALSE(window().close());
  EXPECT_FALSE(window().isVisible());
  EXPECT_TRUE(window().trayIcon()->isVisible());
  EXPECT_FALSE(window().hideAction()->isEnabled());
  EXPECT_TRUE(window().showAction()->isEnabled());
  // The tray menu's Show and Hide.
  window().showAction()->trigger();
  EXPECT_TRUE(window().isVisible());
  window().hideAction()->trigger();
  EXPECT_FALSE(window().isVisible());
}

TEST_F(Visibility, ClosingLocksTheToolsAgain) {
  build();
  handshake();
  window().setVisible(true);
  {
    // The answer is prepared first, because unlockTools() returns only when its dialog is finished
    // and nothing after it could type into that dialog. The code depends on the configuration and
    // the current time, so it is computed right before it is used.
    ModalAnswers answers({type_and_confirm(lookout::unlock_code(window().config(), std::time(nullptr)))});
    ASSERT_TRUE(window().unlockTools());
  }
  EXPECT_FALSE(window().locked());
  window().close();
  // Locking is part of closing: the state and the text of the action must go back together, or the
  // toolbar would offer the wrong step.
  EXPECT_TRUE(window().locked());
  EXPECT_EQ(window().findChild<QAction*>("actionLock")->text(), "Unlock");
}

using BusThread = MonitorTest;

TEST_F(BusThread, PersistenceStartupSwitchesTheTrayIconBothWays) {
  build();
  handshake();
  // The spy has to exist before the first event, since it counts just the signals emitted after
  // its creation. The counts below rest on that.
  QSignalSpy changes(window().busThread(), &lookout::MessageBusThread::refreshIconTraySignal);
  QSystemTrayIcon* tray = window().trayIcon();

  switchyard::MessagePtr reply = event(startup("0"));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->token, TK_SYS_ACK);
  // The acknowledgement comes from the bus, while the tray is changed in this thread's event loop.
  // The test therefore has to run the loop until the tool tip follows, and cannot check it right
  // after the reply.
  EXPECT_TRUE(QTest::qWaitFor([&] { return tray->toolTip() == "Hypervisor Monitor - Initializing databases"; }, 10000));
  EXPECT_TRUE(same_picture(tray->icon(), window().icon(1)));
  // Without this check the comparison above would prove nothing: were both icons one picture, the
  // tray would match either of them.
  EXPECT_FALSE(same_picture(window().icon(0), window().icon(1)));
  QTest::qWait(500);
  grab("databases");

  // A second state 0, an event of another subject, one that does not
  // parse: each acknowledged, none changes anything. The request after
  // them is answered only once the bus thread is done with them.
  for (const std::string& xml : {startup("0"), std::string("<Event>")}) {
    reply = event(xml);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->token, TK_SYS_ACK);
  }
  // The document asks for state 1, which would switch the tray back, but it travels under another
  // subject. The subject of the message decides, not the one written in the XML.
  reply = event(startup("1"), "POS_STATECHANGED");
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->token, TK_SYS_ACK);
  reply = ask(TK_WARDEN_COMPLIST);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->token, TK_SYS_NAK) << "a request the monitor does not serve";
  // One signal for four events: the first state 0 changed the icon, and the repeated, the broken
  // and the foreign event added nothing.
  EXPECT_EQ(changes.count(), 1);

  // The hexadecimal spelling is deliberate. A purely decimal reading would stop at the x and give
  // 0, the state already in force, and neither the tool tip nor the count would change.
  reply = event(startup("0x1"));
  ASSERT_NE(reply, nullptr);
  EXPECT_TRUE(QTest::qWaitFor([&] { return tray->toolTip() == "Hypervisor Monitor"; }, 10000));
  EXPECT_TRUE(same_picture(tray->icon(), window().icon(0)));
  EXPECT_EQ(changes.count(), 2);
}

TEST_F(BusThread, TermNowIsAcknowledgedAndTheApplicationQuitsWithZero) {
  build();
  handshake();
  int32_t answer = 0;
  // ask() waits for its reply, while this thread must run the event loop that the message is to
  // end, so the request comes from a second thread. The answer needs no lock, because it is read
  // after the join.
  std::thread hypervisor([&] {
    switchyard::MessagePtr reply = ask(TK_CMP_TERM_NOW, {}, FM_UNDEFINED);
    // A missing reply is recorded as 0, so the comparison at the end fails instead of a null
    // pointer being dereferenced.
    answer = reply ? reply->token : 0;
  });
  EXPECT_EQ(run_loop(), 0);
  hypervisor.join();
  EXPECT_EQ(answer, TK_SYS_ACK);
}

TEST_F(BusThread, TermNowDuringTheHandshakeEndsTheProgramWithZero) {
  build();
  int32_t services = 0, answer = 0;
  // The hypervisor asks its questions and, instead of TK_CMP_START, ends
  // the monitor.
  std::thread hypervisor([&] {
    switchyard::MessagePtr reply = ask(TK_CMP_GETSERVICES);
    services = reply ? reply->token : 0;
    reply = ask(TK_CMP_TERM_NOW, {}, FM_UNDEFINED);
    answer = reply ? reply->token : 0;
  });
  // The zero timer puts waitStart() into the event queue, so it runs inside run_loop(). Called
  // directly, it could ask the application to quit before its loop runs, and Qt ignores such a
  // request.
  QTimer::singleShot(0, &window(), &lookout::MainWindow::waitStart);
  EXPECT_EQ(run_loop(), 0);
  hypervisor.join();
  EXPECT_EQ(services, TK_SYS_NAK);
  EXPECT_EQ(answer, TK_SYS_ACK);
  // The subscription follows the start command, which never came here, so there must be none.
  EXPECT_EQ(hypervisor_.count(TK_EVT_SUBSCRIBE), 0u);
}

using Splash = MonitorTest;

TEST_F(Splash, ShownAtTheStartAndClosedAfterTheHandshakeOrAtAClick) {
  // Two passes, each with a fresh window: in the first the splash screen goes by its own timer, in
  // the second by a click.
  for (const bool click : {false, true}) {
    configure({{"ShowSplash", {"true"}}});
    window_.reset();
    build();
    lookout::CustomSplashScreen* splash = window().splashScreen();
    ASSERT_NE(splash, nullptr);
    EXPECT_TRUE(splash->isVisible());
    EXPECT_EQ(splash->size(), QSize(722, 330));
    EXPECT_TRUE(splash->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(splash->windowType(), Qt::SplashScreen);
    if (!click) grab("splash");
    handshake();
    if (click) {
      QTest::mouseClick(splash, Qt::LeftButton);
      EXPECT_FALSE(splash->isVisible());
    } else {
      // One second is well inside the 5 s, so a splash that closed along with the handshake would
      // be noticed. The wait after it allows up to 15 s more, which leaves a slow machine room.
      QTest::qWait(1000);
      EXPECT_TRUE(splash->isVisible()) << "shown for 5 s after the handshake";
      EXPECT_TRUE(QTest::qWaitFor([&] { return !splash->isVisible(); }, 15000));
    }
  }
}

TEST_F(Splash, OnlyExactlyTrueShowsItAndConfiguredImagesReplaceTheBuiltInOnes) {
  // The pictures have no transparency and PNG loses nothing, so a pixel read back later has
  // exactly the colour filled in here.
  QImage splash_image(300, 120, QImage::Format_RGB32);
  splash_image.fill(Qt::darkGreen);
  QImage tray_image(37, 37, QImage::Format_RGB32);
  tray_image.fill(Qt::magenta);
  ASSERT_TRUE(splash_image.save(QString::fromStdString(scratch_.file("splash.png"))));
  ASSERT_TRUE(tray_image.save(QString::fromStdString(scratch_.file("tray.png"))));
  setenv("LOOKOUT_TEST_PICTURES", scratch_.path().c_str(), 1);
  const std::string not_an_image = scratch_.write("text.png", "not a picture");
  // Four rules in one configuration: "TRUE" is not "true", so the splash exists but stays hidden;
  // a name in braces is replaced by the environment variable; blanks around a path are dropped;
  // and a file that is no picture leaves the built-in one in place.
  configure({{"ShowSplash", {"TRUE"}},
             {"SplashImage", {"{LOOKOUT_TEST_PICTURES}/splash.png"}},
             {"SysTrayImage", {" " + scratch_.file("tray.png") + " "}},
             {"SysTrayDBImage", {not_an_image}}});
  build();
  ASSERT_NE(window().splashScreen(), nullptr);
  EXPECT_FALSE(window().splashScreen()->isVisible());
  // The splash takes the size of its picture even while hidden: 300 by 120 here, against 722 by
  // 330 for the built-in one.
  EXPECT_EQ(window().splashScreen()->size(), QSize(300, 120));
  // (18, 18) is the middle pixel of a 37 by 37 picture.
  EXPECT_EQ(window().icon(0).pixmap(37, 37).toImage().pixelColor(18, 18), QColor(Qt::magenta));
  EXPECT_TRUE(same_picture(window().icon(1), QIcon(":/lookout/tray_databases.png")));
  EXPECT_TRUE(same_picture(window().trayIcon()->icon(), window().icon(0)));
  unsetenv("LOOKOUT_TEST_PICTURES");
}

using BadConfiguration = MonitorTest;

TEST_F(BadConfiguration, IsLoggedTheWindowIsBuiltAndTheProgramEndsWithZero) {
  // The capture starts before the windows are built, because the errors are logged while the
  // second one is being constructed.
  quenzo_test::LogCapture log;
  build();
  // The window from build() is dropped and a second one is made directly, after LOADERCFG names a
  // file in a directory that was never created.
  window_.reset();
  setenv("LOADERCFG", scratch_.file("missing/loader.cfg").c_str(), 1);
  window_ = std::make_unique<lookout::MainWindow>();
  window().setVisible(false);
  // The failure is logged twice: once where the file is read and once by the window's init, each
  // with the name of its own function.
  EXPECT_TRUE(log.contains("ERROR", "Failed to load configuration file. err: ")) << log.text();
  EXPECT_TRUE(log.contains("readConfiguration")) << log.text();
  EXPECT_TRUE(log.contains("ERROR", "Error reading configuration: ")) << log.text();
  EXPECT_TRUE(log.contains("MainWindow::init")) << log.text();
  // What needs the configuration stays empty, while the form and the tray icon are still there in
  // full.
  EXPECT_EQ(window().bus(), nullptr);
  EXPECT_EQ(window().splashScreen(), nullptr);
  EXPECT_TRUE(window().icon(0).isNull());
  EXPECT_TRUE(window().trayIcon()->isVisible());
  EXPECT_EQ(window().findChild<QTabWidget*>("tabWidget")->count(), 3);
  // Without a bus there is nothing to wait for, so waitStart() ends the loop, and it does so with
  // the exit code 0.
  QTimer::singleShot(0, &window(), &lookout::MainWindow::waitStart);
  EXPECT_EQ(run_loop(), 0);
}

}  // namespace
}  // namespace lookout_test
