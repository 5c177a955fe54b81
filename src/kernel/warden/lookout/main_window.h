/*
 * lookout's main window: the hidden window with its three tabs and tool
 * bar, the tray icon that follows the persistence start-up, the splash
 * screen, the bus thread and the refresh thread, and the tools lock that
 * guards the tools that change the system (see tools.cpp).
 *
 * Threads: the window and every Qt object belong to the GUI thread, which
 * also makes every request the monitor sends (each blocks it for its
 * length). The bus thread (MessageBusThread) takes and answers what reaches
 * the monitor and writes only the atomic databases flag; the refresh
 * thread (RefreshCompThread) waits on the refresh schedule. Both reach the
 * window only through signals (automatic connections, so the slots run on
 * the GUI thread).
 */
#ifndef LOOKOUT_MAIN_WINDOW_H
#define LOOKOUT_MAIN_WINDOW_H

#include <apr_pools.h>
#include <sys/types.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QSpinBox>
#include <QTableView>
#include <QFrame>
#include <QIcon>
#include <QImage>
#include <QInputDialog>
#include <QMainWindow>
#include <QMenu>
#include <QMutex>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QThread>
#include <QToolBar>
#include <QWaitCondition>
#include <atomic>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "rules.h"
#include "table_model.h"
#include "switchyard/easy.h"
#include "switchyard/message.h"

namespace lookout {

class MainWindow;

// The image of a configured path when the path is not empty and the file
// loads as an image; else the built-in image (a resource path such as
// ":/lookout/tray.png"), without a word. Any thread (no window needed).
QImage image_for(const std::string& path, const char* built_in);

// The splash screen: a frameless splash window the size of its image,
// closed by a click.
class CustomSplashScreen : public QFrame {
  Q_OBJECT
 public:
  explicit CustomSplashScreen(const QPixmap& image);
  const QPixmap& image() const { return image_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QPixmap image_;
};

// Takes and answers every message that reaches the monitor until
// TK_CMP_TERM_NOW or the end of the bus, then asks the application to quit.
class MessageBusThread : public QThread {
  Q_OBJECT
 public:
  explicit MessageBusThread(MainWindow* window) : window_(window) {}

 signals:
  void refreshIconTraySignal();
  void quitSignal();

 protected:
  void run() override;

 private:
  MainWindow* window_;
};

// Waits on the refresh schedule until told to stop.
class RefreshCompThread : public QThread {
  Q_OBJECT
 public:
  explicit RefreshCompThread(MainWindow* window) : window_(window) {}

 signals:
  void refreshCompSignal();

 protected:
  void run() override;

 private:
  MainWindow* window_;
};

class MainWindow : public QMainWindow {
  Q_OBJECT
  friend class MessageBusThread;
  friend class RefreshCompThread;

 public:
  // The clock the unlock code is taken from (the tests set their own).
  using Clock = std::function<std::time_t()>;

  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  // Splits a TK_EVT_EVENT's payload and, for a readable PERSISTENCE_STARTUP,
  // sets the databases flag. Bus thread; touches no Qt object.
  void processEvent(const MB_Message* message);

  // The tools lock (tools.cpp). unlockTools is the gate of every tool that
  // changes the system: true when the tools are or have just been unlocked.
  void lockTools(bool locked);
  bool unlockTools();
  bool locked() const { return locked_; }

  // Starts an outside program by its file name as given (relative to the
  // working folder), with the monitor's environment, and does not wait.
  void launchProgram(const char* program, const std::vector<std::string>& arguments);

  void setVisible(bool visible) override;

  // For the program's start and the tests.
  bool databasesInitialising() const { return databases_initialising_.load(); }
  MB_EasyContext* bus() const { return bus_; }
  const MonitorConfig& config() const { return config_; }
  QSystemTrayIcon* trayIcon() const { return tray_icon_; }
  QInputDialog* passwordDialog() const { return password_dialog_; }
  CustomSplashScreen* splashScreen() const { return splash_; }
  MessageBusThread* busThread() const { return bus_thread_; }
  RefreshCompThread* refreshThread() const { return refresh_thread_; }
  QAction* hideAction() const { return hide_action_; }
  QAction* showAction() const { return show_action_; }
  const QIcon& icon(int index) const { return icons_[index]; }
  void setClock(Clock clock) { clock_ = std::move(clock); }
  TableModelComp* componentModel() const { return comp_model_; }
  // The refresh schedule's slots and position, read under its mutex.
  std::vector<int> schedule(int* position = nullptr);

 public slots:
  void compRefresh();
  void waitStart();
  void iconActivated(QSystemTrayIcon::ActivationReason reason);
  void launchQuillscope();
  void launchVellumscope();
  void logRefresh();
  void checkAutoRefresh(int index);
  void toggleLockTools();
  void restart();
  void shutdown();
  void stop();
  void start();
  void send();
  void trayIconRefresh();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  int init();
  int readConfiguration();
  void buildForm();
  // The three tabs' forms (tabs.cpp).
  void buildComponentsTab(QWidget* tab);
  void buildLogTab(QWidget* tab);
  void buildConsoleTab(QWidget* tab);
  // Sets the refresh schedule from position 0 and wakes the refresh thread.
  void setSchedule(std::initializer_list<int> delays);
  // Asks "Restart/Shutdown Orvanta Hypervisor?" and sends the token to the
  // hypervisor on Yes.
  void confirmAndSend(const char* question, int32_t token);
  // Reaps the viewers started earlier that have ended, without waiting.
  void reap_viewers();

  // Members in the order the monitor's description gives them.
  MonitorConfig config_;  // splash wanted, password type and the image paths
  bool locked_ = true;
  bool comp_refresh_pending_ = true;
  bool log_refresh_pending_ = true;
  bool refresh_busy_ = false;
  MB_EasyContext* bus_ = nullptr;
  apr_pool_t* pool_ = nullptr;
  MessageBusThread* bus_thread_ = nullptr;
  QWaitCondition schedule_condition_;
  QMutex schedule_mutex_;
  RefreshCompThread* refresh_thread_ = nullptr;
  int refresh_schedule_[10];
  int schedule_position_ = 0;
  QSortFilterProxyModel* sort_proxy_ = nullptr;
  TableModelComp* comp_model_ = nullptr;
  std::string log_file_;         // WARDENLOGFILE
  std::string product_version_;  // QUENZO_VERSION_STRING
  int refresh_stop_ = 0;
  std::atomic<bool> databases_initialising_{false};
  QIcon icons_[8];
  QAction* hide_action_ = nullptr;
  QAction* show_action_ = nullptr;
  QInputDialog* password_dialog_ = nullptr;
  QSystemTrayIcon* tray_icon_ = nullptr;
  QMenu* tray_menu_ = nullptr;
  CustomSplashScreen* splash_ = nullptr;
  std::vector<pid_t> viewers_;  // started, not yet reaped

  // The form.
  QTabWidget* tab_widget_ = nullptr;
  QToolBar* tool_bar_ = nullptr;
  QAction* action_log_ = nullptr;
  QAction* action_audit_log_ = nullptr;
  QAction* action_restart_ = nullptr;
  QAction* action_shutdown_ = nullptr;
  QAction* action_lock_ = nullptr;
  QTableView* table_comp_ = nullptr;
  QPushButton* button_refresh_log_ = nullptr;
  QPlainTextEdit* text_edit_log_ = nullptr;
  QComboBox* combo_service_ = nullptr;
  QComboBox* combo_token_ = nullptr;
  QComboBox* combo_format_ = nullptr;
  QSpinBox* spin_timeout_ = nullptr;
  QPlainTextEdit* text_edit_message_ = nullptr;
  QCheckBox* check_base64_ = nullptr;
  QCheckBox* check_replace_null_ = nullptr;
  QPlainTextEdit* text_edit_response_ = nullptr;
  QLineEdit* edit_resp_token_ = nullptr;
  QLineEdit* edit_resp_format_ = nullptr;

  Clock clock_ = [] { return std::time(nullptr); };
};

}  // namespace lookout

#endif
