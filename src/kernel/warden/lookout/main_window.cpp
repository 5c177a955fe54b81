/*
 * lookout's main window (see main_window.h): construction in the order the
 * monitor is built (members, MainWindow::init with the configuration, the
 * splash and the bus, the form, the icons, the tray, the connections, the
 * password dialog, the version label, the lock), the start handshake on the
 * GUI thread, the bus thread, the window's visibility rules, the tray
 * icon, the splash screen and the destruction order (the bus first, so
 * that the bus thread's wait ends, then the refresh thread).
 *
 * Text between the bus or the environment and Qt is UTF-8 at every
 * conversion.
 */
#include "main_window.h"

#include <apr_general.h>

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QMenuBar>
#include <QMutexLocker>
#include <QPainter>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "almanac/cfgeasy.h"
#include "kitbag/sys_log.h"
#include "switchyard/cxx/reply.h"
#include "switchyard/tokens.h"

namespace lookout {

namespace {

constexpr const char* kBusName = "HypervisorMonitor";
constexpr const char* kTrayToolTip = "Hypervisor Monitor";
constexpr const char* kTrayInitialisingToolTip = "Hypervisor Monitor - Initializing databases";

// The built-in images, by role; icons 0 to 7, then the splash.
constexpr const char* kBuiltIn[] = {":/lookout/tray.png",    ":/lookout/tray_databases.png", ":/lookout/log.png",
                                    ":/lookout/audit.png",   ":/lookout/restart.png",        ":/lookout/shutdown.png",
                                    ":/lookout/locked.png",  ":/lookout/unlocked.png"};
constexpr const char* kBuiltInSplash = ":/lookout/splash.png";

// Does nothing without a screen. The available area leaves out panels and task bars. On a free
// 1920x1080 area at the origin, an 800x600 widget goes to (959,539) - (399,299) = (560,240).
void centre_on(QWidget* widget, QScreen* screen) {
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  widget->move(area.center() - widget->rect().center());
}

}  // namespace

QImage image_for(const std::string& path, const char* built_in) {
  QImage image;
  // An empty path skips the load; a missing or unreadable file falls through to the built-in
  // image, which overwrites whatever the failed load left.
  if (!path.empty() && image.load(QString::fromUtf8(path.c_str())) && !image.isNull()) return image;
  image.load(QString::fromUtf8(built_in));
  return image;
}

// ---- splash screen ----

CustomSplashScreen::CustomSplashScreen(const QPixmap& image)
    : QFrame(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint), image_(image) {
  setAttribute(Qt::WA_TranslucentBackground);
  // The fixed size keeps rect() equal to the image's size, so paintEvent draws it unscaled.
  setFixedSize(image_.size());
}

void CustomSplashScreen::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.drawPixmap(rect(), image_);
}

// close() only hides the splash, because delete-on-close is not set. The object stays valid for
// the timer in waitStart() and for the window's destructor, which deletes it.
void CustomSplashScreen::mouseReleaseEvent(QMouseEvent*) { close(); }

// ---- bus thread ----

void MessageBusThread::run() {
  // The wait has no time limit of its own here. It ends with a message, or with NULL once the
  // destructor has finalized the bus, and NULL ends the loop.
  while (MB_Message* message = MB_EasyGetMessage(window_->bus_, __FILE__, __LINE__)) {
    if (message->token == TK_CMP_TERM_NOW) {
      switchyard::reply(window_->bus_, message, TK_SYS_ACK);
      break;
    }
    if (message->token == TK_EVT_EVENT) {
      // This thread is the flag's only writer, so comparing the value before and after
      // processEvent() is reliable. The tray is signalled only on a real change, not on a repeated
      // or unreadable event.
      const bool before = window_->databasesInitialising();
      window_->processEvent(message);
      // Every event is acknowledged, whether or not it could be read.
      switchyard::reply(window_->bus_, message, TK_SYS_ACK);
      if (window_->databasesInitialising() != before) emit refreshIconTraySignal();
      continue;
    }
    // Anything that is neither the termination nor an event is refused, so its sender still gets
    // an answer.
    switchyard::reply(window_->bus_, message, TK_SYS_NAK);
  }
  // Reached both after TK_CMP_TERM_NOW and at the end of the bus. init() connects the signal to
  // the application's quit(), which runs on the GUI thread.
  emit quitSignal();
}

// ---- refresh thread ----

void RefreshCompThread::run() {
  MainWindow& w = *window_;
  // The mutex is held for the whole loop and released only inside the two waits, so the stop flag,
  // the slots and the position are read and changed together.
  QMutexLocker guard(&w.schedule_mutex_);
  while (!w.refresh_stop_) {
    const int delay = w.refresh_schedule_[w.schedule_position_];
    // -1 marks an idle schedule: sleep until something wakes the condition, then test the stop
    // flag again before reading a slot.
    if (delay == -1) {
      w.schedule_condition_.wait(&w.schedule_mutex_);
      continue;
    }
    // A wake-up (a new schedule, the stop) changes nothing here: the loop
    // reads the schedule again from its position.
    if (w.schedule_condition_.wait(&w.schedule_mutex_, QDeadlineTimer(delay))) continue;
    // Emitted with the mutex held. The window lives on the GUI thread, so the call is queued and
    // compRefresh() does not run under this lock.
    emit refreshCompSignal();
    ++w.schedule_position_;
    // The bound is tested first, so that slot 10 is not read after a full schedule. With slots
    // 500, 2000, -1 the thread refreshes after 500 ms, moves to slot 1, refreshes 2000 ms later,
    // finds -1 in slot 2 and returns to position 0, which is -1 by then, so it goes idle.
    if (w.schedule_position_ > 9 || w.refresh_schedule_[w.schedule_position_] == -1) w.schedule_position_ = 0;
    w.refresh_schedule_[0] = -1;  // a finished schedule does not run again
  }
}

// ---- main window ----

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
  init();  // what failed is logged; waitStart() ends the program then
  // Must come before the connections below: it creates the tool bar actions and the tab widget
  // they use.
  buildForm();
  // Icons 0 and 1 are left out because init() loads them from configurable paths; the others have
  // built-in images only.
  for (int i = 2; i < 8; ++i) icons_[i] = QIcon(QString::fromUtf8(kBuiltIn[i]));

  hide_action_ = new QAction(QStringLiteral("&Hide"), this);
  show_action_ = new QAction(QStringLiteral("&Show"), this);
  tray_menu_ = new QMenu(this);
  tray_menu_->addAction(hide_action_);
  tray_menu_->addAction(show_action_);
  tray_icon_ = new QSystemTrayIcon(this);
  tray_icon_->setContextMenu(tray_menu_);

  connect(tray_icon_, &QSystemTrayIcon::activated, this, &MainWindow::iconActivated);
  connect(action_log_, &QAction::triggered, this, &MainWindow::launchQuillscope);
  connect(action_audit_log_, &QAction::triggered, this, &MainWindow::launchVellumscope);
  // Connected after the tabs were added and selected, so building the form triggers no refresh.
  // The pending flags start true, and the first refresh comes when the window is shown.
  connect(tab_widget_, &QTabWidget::currentChanged, this, &MainWindow::checkAutoRefresh);
  connect(action_lock_, &QAction::triggered, this, &MainWindow::toggleLockTools);
  connect(action_restart_, &QAction::triggered, this, &MainWindow::restart);
  connect(action_shutdown_, &QAction::triggered, this, &MainWindow::shutdown);
  // hide() and show() both go through the virtual setVisible(), so the menu entries get the same
  // locking and refreshing as any other way of hiding or showing the window.
  connect(hide_action_, &QAction::triggered, this, &QWidget::hide);
  connect(show_action_, &QAction::triggered, this, &QWidget::show);
  action_log_->setIcon(icons_[2]);
  action_audit_log_->setIcon(icons_[3]);
  action_restart_->setIcon(icons_[4]);
  action_shutdown_->setIcon(icons_[5]);

  password_dialog_ = new QInputDialog(this);
  password_dialog_->setWindowTitle(QStringLiteral("Unlock tools"));
  password_dialog_->setLabelText(QStringLiteral("Please enter the password"));
  password_dialog_->setTextEchoMode(QLineEdit::Password);

  setWindowIcon(icons_[0]);
  password_dialog_->setWindowIcon(icons_[0]);
  tray_icon_->setIcon(icons_[0]);
  tray_icon_->setToolTip(QString::fromUtf8(kTrayToolTip));
  tray_icon_->setVisible(true);

  if (const char* version = std::getenv("QUENZO_VERSION_STRING")) {
    product_version_ = version;
    char text[512];
    // The label text is cut to 511 bytes, while product_version_ keeps the whole value.
    std::snprintf(text, sizeof text, "%s: %s", "Orvanta Keel Version", version);
    auto* label = new QLabel(QString::fromUtf8(text), statusBar());
    label->setObjectName(QStringLiteral("versionLabel"));
    statusBar()->insertPermanentWidget(0, label, 1);
  }

  // Removing the action takes it off the tool bar without deleting it; the window still owns it
  // and action_lock_ stays valid.
  if (lock_off(config_.password_type)) tool_bar_->removeAction(action_lock_);
  lockTools(true);
  centre_on(this, screen());
}

MainWindow::~MainWindow() {
  if (bus_) MB_EasyFinalize(bus_);  // MB_EasyGetMessage returns NULL: the bus thread ends
  if (bus_thread_) {
    // Returns at once for a thread that was never started, as when the start handshake failed.
    bus_thread_->wait();
    delete bus_thread_;
  }
  {
    // The flag is set under the mutex. Otherwise the refresh thread could test it, miss the
    // wake-up and then sleep for good, and the wait below would not end.
    QMutexLocker guard(&schedule_mutex_);
    refresh_stop_ = 1;
    schedule_condition_.wakeAll();
  }
  if (refresh_thread_) {
    refresh_thread_->wait();
    delete refresh_thread_;
  }
  // The splash has no parent, so Qt does not delete it with the window. It is null when init()
  // stopped early.
  delete splash_;
  reap_viewers();
  if (pool_) apr_pool_destroy(pool_);
}

int MainWindow::init() {
  // Done before any early return, so the schedule reads as idle from the start.
  for (int& slot : refresh_schedule_) slot = -1;
  apr_status_t rv = apr_initialize();
  if (rv == APR_SUCCESS) rv = apr_pool_create(&pool_, nullptr);
  if (rv != APR_SUCCESS) {
    // Keeps the destructor from destroying a pool that was not created.
    pool_ = nullptr;
    sys_logimpl(SYS_LOG_ERROR, "MainWindow::init", kLogFile, __LINE__, "Error %d creating memory pool",
                static_cast<int>(rv));
    return 100000;
  }
  if (const int rc = readConfiguration(); rc != 0) {
    sys_logimpl(SYS_LOG_ERROR, "MainWindow::init", kLogFile, __LINE__, "Error reading configuration: %d", rc);
    return rc;
  }
  // Created even when it is not to be shown; show_splash decides only about showing it.
  splash_ = new CustomSplashScreen(QPixmap::fromImage(image_for(config_.splash_image, kBuiltInSplash)));
  icons_[0] = QIcon(QPixmap::fromImage(image_for(config_.tray_image, kBuiltIn[0])));
  icons_[1] = QIcon(QPixmap::fromImage(image_for(config_.tray_db_image, kBuiltIn[1])));
  if (config_.show_splash) {
    centre_on(splash_, QGuiApplication::primaryScreen());
    splash_->show();
    QCoreApplication::processEvents();  // painted before the bus is joined
  }
  int status = 0;
  bus_ = MB_EasyInitialize(kBusName, &status, __FILE__, __LINE__);
  if (!bus_) {
    sys_logimpl(SYS_LOG_ERROR, "MainWindow::init", kLogFile, __LINE__, "error %d initializing switchyard", status);
    // A failure reported with status 0 still returns a nonzero value, here -1.
    return status ? status : -1;
  }
  const char* log_file = std::getenv("WARDENLOGFILE");
  log_file_ = log_file ? log_file : "";
  // Both threads are only created here. waitStart() starts them after the handshake, since until
  // then the GUI thread itself waits on the bus.
  bus_thread_ = new MessageBusThread(this);
  connect(bus_thread_, &MessageBusThread::refreshIconTraySignal, this, &MainWindow::trayIconRefresh);
  connect(bus_thread_, &MessageBusThread::quitSignal, qApp, &QCoreApplication::quit);
  refresh_thread_ = new RefreshCompThread(this);
  connect(refresh_thread_, &RefreshCompThread::refreshCompSignal, this, &MainWindow::compRefresh);
  return 0;
}

int MainWindow::readConfiguration() {
  int status = 0;
  almanac_config* config = cfgeasy_Read(&status);
  if (status != 0 || !config) {
    sys_logimpl(SYS_LOG_ERROR, "readConfiguration", kLogFile, __LINE__, "Failed to load configuration file. err: %d",
                status);
    almanac_Release(config);
    return status ? status : -1;
  }
  // The values are copied into strings of config_, so the tree can be released right after.
  config_ = read_monitor_config(config, pool_);
  almanac_Release(config);
  return 0;
}

void MainWindow::buildForm() {
  setObjectName(QStringLiteral("MainWindow"));
  setWindowTitle(QStringLiteral("Hypervisor Monitor"));
  resize(800, 600);
  auto* central = new QWidget(this);
  central->setObjectName(QStringLiteral("centralWidget"));
  auto* grid = new QGridLayout(central);
  grid->setObjectName(QStringLiteral("mainGridLayout"));
  tab_widget_ = new QTabWidget(central);
  tab_widget_->setObjectName(QStringLiteral("tabWidget"));
  // The order matters: the builders below take the tabs by index, and checkAutoRefresh() treats 0
  // as the components and 1 as the log.
  const std::pair<const char*, const char*> tabs[] = {
      {"tabComp", "Components"}, {"tabLog", "Log"}, {"tabCmd", "Message Console"}};
  for (const auto& [name, title] : tabs) {
    auto* tab = new QWidget();
    tab->setObjectName(QString::fromUtf8(name));
    tab_widget_->addTab(tab, QString::fromUtf8(title));
  }
  buildComponentsTab(tab_widget_->widget(0));
  buildLogTab(tab_widget_->widget(1));
  buildConsoleTab(tab_widget_->widget(2));
  grid->addWidget(tab_widget_, 0, 0);
  setCentralWidget(central);

  auto* menu_bar = new QMenuBar(this);
  menu_bar->setObjectName(QStringLiteral("menuBar"));
  setMenuBar(menu_bar);
  auto* status_bar = new QStatusBar(this);
  status_bar->setObjectName(QStringLiteral("statusBar"));
  setStatusBar(status_bar);

  tool_bar_ = new QToolBar(QStringLiteral("toolBar"), this);
  tool_bar_->setObjectName(QStringLiteral("toolBar"));
  tool_bar_->setMovable(false);
  tool_bar_->setFloatable(false);
  tool_bar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  addToolBar(Qt::TopToolBarArea, tool_bar_);
  // Each action is owned by the window, not by the tool bar, and does nothing until the
  // constructor connects it.
  const auto action = [&](const char* name, const char* text) {
    auto* made = new QAction(QString::fromUtf8(text), this);
    made->setObjectName(QString::fromUtf8(name));
    return made;
  };
  action_log_ = action("actionLog", "Log Viewer");
  action_audit_log_ = action("actionAuditLog", "Audit Log Viewer");
  action_restart_ = action("actionRestart", "Store-wide Restart");
  action_shutdown_ = action("actionShutdown", "Shutdown");
  action_lock_ = action("actionLock", "Unlock");
  tool_bar_->addAction(action_log_);
  tool_bar_->addAction(action_audit_log_);
  tool_bar_->addSeparator();
  tool_bar_->addAction(action_restart_);
  tool_bar_->addAction(action_shutdown_);
  tool_bar_->addSeparator();
  tool_bar_->addAction(action_lock_);
  tab_widget_->setCurrentIndex(0);
}

void MainWindow::waitStart() {
  // Blocks the GUI thread until the hypervisor sends TK_CMP_START.
  if (!bus_ || MB_EasyWaitStart(bus_, nullptr, nullptr, nullptr) != 0) {
    QCoreApplication::exit(0);
    return;
  }
  MB_EasyEvtSubscribe(bus_, "PERSISTENCE_STARTUP");
  bus_thread_->start(QThread::InheritPriority);
  refresh_thread_->start(QThread::InheritPriority);
  // With the splash as context object, the timer is dropped if the splash is deleted within the
  // five seconds.
  if (config_.show_splash && splash_) QTimer::singleShot(5000, splash_, &QWidget::close);
}

void MainWindow::processEvent(const MB_Message* message) {
  // The condition tests whether there is a value, not what it is: state "0" stores true, state "1"
  // stores false, and an event that gives nothing leaves the flag alone.
  if (const std::optional<bool> initialising = startup_event(message)) databases_initialising_.store(*initialising);
}

void MainWindow::setVisible(bool visible) {
  // The actions are null until the constructor creates them, hence the checks. Afterwards only the
  // entry that would change something is enabled.
  if (hide_action_) hide_action_->setEnabled(visible);
  if (show_action_) show_action_->setEnabled(!visible);
  QMainWindow::setVisible(visible);
  if (visible) {
    raise();
    // Refreshes the current tab only. After hiding and showing on the log tab, the components stay
    // pending until their tab is selected.
    checkAutoRefresh(tab_widget_->currentIndex());
  } else {
    comp_refresh_pending_ = true;
    log_refresh_pending_ = true;
    // An unlock does not outlast hiding the window, whether by menu or by closing.
    lockTools(true);
  }
  if (tray_icon_) tray_icon_->setVisible(true);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // While the tray icon is visible, closing only hides the window and the monitor keeps running.
  // Ignoring the event stops Qt from carrying out the close.
  if (tray_icon_ && tray_icon_->isVisible()) {
    hide();
    event->ignore();
    return;
  }
  QMainWindow::closeEvent(event);
}

void MainWindow::iconActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::DoubleClick) setVisible(true);
}

void MainWindow::checkAutoRefresh(int index) {
  // Each flag allows one refresh per hiding, so switching between tabs does not repeat it. The
  // console, index 2, has nothing to refresh.
  if (index == 0 && comp_refresh_pending_) {
    compRefresh();
    comp_refresh_pending_ = false;
  } else if (index == 1 && log_refresh_pending_) {
    logRefresh();
    log_refresh_pending_ = false;
  }
}

void MainWindow::trayIconRefresh() {
  // The signal carries no value. The flag is read when the slot runs, so after several quick
  // changes the tray ends on the latest state.
  const bool initialising = databasesInitialising();
  tray_icon_->setIcon(icons_[initialising ? 1 : 0]);
  tray_icon_->setToolTip(QString::fromUtf8(initialising ? kTrayInitialisingToolTip : kTrayToolTip));
}

}  // namespace lookout
