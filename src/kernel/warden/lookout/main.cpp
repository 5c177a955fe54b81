/*
 * lookout: the operator's desktop monitor of the hypervisor, a tray
 * program that is itself a component (bus client "HypervisorMonitor", no
 * service, no dependency). It takes no options: the window is built hidden
 * with its tray icon, the start handshake runs from the event loop's first
 * turn, and the exit status is the event loop's (0 when it quits, also
 * when the configuration, the pool or the bus could not be made).
 */
#include <QApplication>
#include <QTimer>

#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "main_window.h"

int main(int argc, char** argv) {
  sys_setcompname("HypervisorMonitor");
  QApplication application(argc, argv);
  // Closing the window hides it into the tray; only the bus ends the program.
  application.setQuitOnLastWindowClosed(false);
  int result = 0;
  {
    lookout::MainWindow window;
    window.setVisible(false);  // Hide off, Show on, both refreshes pending, tools locked, tray icon shown
    QTimer::singleShot(0, &window, &lookout::MainWindow::waitStart);
    result = application.exec();
  }
  sys_logimpl(SYS_LOG_INFO, "main", lookout::kLogFile, __LINE__, "Hypervisor Monitor ended with exit code %d", result);
  sys_memfinish(glomeminst, __FILE__, __LINE__);
  return result;
}
