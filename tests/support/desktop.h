/*
 * Test support for desktop programs (the simulated devices, the monitor):
 * an Xvfb server of the test's own on a free display number (Xvfb chooses it and tells it through
 * -displayfd), reached only through its local socket (no TCP listening),
 * ended by its pid (SIGTERM, then SIGKILL) and reaped (and sent SIGTERM by
 * the system should the test process end without ending it, as when it
 * crashes: start it on a thread that outlives it); and the X tools the
 * tests look at windows with (xwininfo, xprop, xdotool), run with DISPLAY
 * set to it, each for a bounded time; and a tray host (trayer, a
 * freedesktop system tray) on such a display, for a program with a tray
 * icon. The program screen_grab (tests/programs) saves the
 * whole screen of a display as a PNG.
 */
#ifndef QUENZO_TEST_SUPPORT_DESKTOP_H
#define QUENZO_TEST_SUPPORT_DESKTOP_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/child.h"

namespace quenzo_test {

class Xvfb {
 public:
  // Starts the server (screen 1024x768, 24 bits) and waits (bounded) until
  // it names its display.
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool running() const { return !display_.empty(); }
  // ":N"; empty when the server did not start (failure() says why).
  const std::string& display() const { return display_; }
  const std::string& failure() const { return failure_; }

 private:
  std::unique_ptr<Child> server_;
  std::string display_;
  std::string failure_;
};

// What a program that opens windows on the display gets in its
// environment: DISPLAY, and a session bus address that leads nowhere, so
// that the window system neither reaches nor launches a bus daemon (a
// launched one would outlive the test).
std::vector<std::pair<std::string, std::string>> desktop_environment(const std::string& display);

// The full path of a program found on PATH; empty when none.
std::string find_program(const std::string& name);

// Runs an X tool (by name, found on PATH) against the display for at most
// ten seconds: its exit status and output.
ChildResult x_tool(const std::string& display, const std::string& tool,
                                const std::vector<std::string>& args);

// A window as xwininfo describes it.
struct XWindow {
  bool found = false;
  std::string id;  // 0x...
  int x = 0;       // absolute upper-left corner
  int y = 0;
  int width = 0;
  int height = 0;
  bool viewable = false;
};
// The top-level window whose title is exactly `title` (xwininfo -name).
XWindow x_window(const std::string& display, const std::string& title);

// A system tray host on the display: trayer, a freedesktop tray, as a strip
// at the top of the screen (its window titled "panel"), started and waited
// for (bounded) until its window shows, ended by its pid (SIGTERM, then
// SIGKILL) and reaped; like the server, sent SIGTERM should the thread that
// started it end first. A tray icon of a program on the display sits in it.
class TrayHost {
 public:
  explicit TrayHost(const std::string& display);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  bool running() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  // The host's strip on the screen.
  XWindow strip() const;

 private:
  std::string display_;
  std::unique_ptr<Child> host_;
  std::string failure_;
};

}  // namespace quenzo_test

#endif
