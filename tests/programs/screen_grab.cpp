/*
 * screen_grab: saves the whole screen of the X display named by DISPLAY
 * into a PNG file. A tool of the desktop programs' node tests, which have
 * no window system of their own, and of the run command's picture of the
 * hypervisor monitor (scripts/run-store.sh screenshot).
 *
 *   screen_grab FILE.png
 *
 * Exit status 0 when saved; 1 when there is no screen or the file cannot
 * be written; 2 for a bad command line.
 */
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: screen_grab FILE.png\n");
    return 2;
  }
  const QString file = QString::fromLocal8Bit(argv[1]);
  int qt_argc = 1;
  QGuiApplication app(qt_argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) {
    std::fprintf(stderr, "no screen\n");
    return 1;
  }
  if (!screen->grabWindow(0).save(file, "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
