/*
 * lookout's three tabs: the component table, the hypervisor's log and the
 * message console. The window calls these slots when a tab is shown and
 * from its buttons; their contents are built with the tabs themselves.
 */
#include "main_window.h"

namespace lookout {

void MainWindow::compRefresh() {}

void MainWindow::logRefresh() {}

void MainWindow::stop() {}

void MainWindow::start() {}

void MainWindow::send() {}

}  // namespace lookout
