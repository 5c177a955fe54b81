/*
 * The window conventions shared by the device windows, and the pictures
 * (the Qt resources under ":/mirage").
 */
#include "window.h"

#include <QApplication>
#include <QWidget>

#include "base_peripheral.h"

namespace mirage {

// Gives the device windows one look. dress_window freezes the size it finds, so the window must be
// built before the call, and shown after it, because setting these flags hides a visible window.
Qt::WindowFlags window_flags() {
  return Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint;
}

void dress_window(QWidget* window, const QString& logical_name, const QPixmap& icon, Sizing sizing) {
  window->setWindowTitle(logical_name);
  window->setWindowFlags(window_flags());
  if (!icon.isNull()) window->setWindowIcon(icon);
  if (sizing == Sizing::fixed) {
    window->setFixedSize(window->size());
  } else {
    window->setMinimumSize(window->size());
  }
}

QPixmap picture(const char* file) { return QPixmap(QStringLiteral(":/mirage/") + QString::fromLatin1(file)); }

bool windows_available(char* err, int errsize) {
  // The cast also gives null for a plain QCoreApplication, which exists but cannot carry widgets.
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) return true;
  write_text(err, errsize, QStringLiteral("No window system: drv_mainloop(ML_CALL_INIT) has not run"));
  return false;
}

}  // namespace mirage
