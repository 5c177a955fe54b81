/*
 * The conventions every device window follows: a top-level frame without
 * a parent, made on the GUI thread at the device's first start, titled
 * with the logical name, whose title bar offers only a minimise button,
 * with its size fixed (or only its minimum) at the size it has once
 * built; and the pictures the library carries as Qt resources.
 * GUI thread only.
 */
#ifndef MIRAGE_WINDOW_H
#define MIRAGE_WINDOW_H

#include <QPixmap>
#include <QString>
#include <Qt>

class QWidget;

namespace mirage {

// The flags of a device window: a top-level window with a customised
// title bar that offers only a minimise button.
Qt::WindowFlags window_flags();

enum class Sizing {
  fixed,    // minimum and maximum at the current size
  minimum,  // only the minimum: the window may grow
};

// Titles the window with the logical name, sets the flags of window_flags,
// the icon (when not null) and fixes its size as asked.
void dress_window(QWidget* window, const QString& logical_name, const QPixmap& icon, Sizing sizing);

// A picture of the library by its file name ("drawer_open.png").
QPixmap picture(const char* file);

// Whether windows can be made: false, with a text in the caller's buffer,
// before drv_mainloop(ML_CALL_INIT) has made the application object.
bool windows_available(char* err, int errsize);

}  // namespace mirage

#endif
