/*
 * The test's X server, the X tools and the tray host (see desktop.h). Xvfb writes its display
 * number to standard output (-displayfd 1), which the Child pipes to us;
 * its standard error stays the test's.
 */
#include "support/desktop.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace quenzo_test {

using namespace std::chrono_literals;

// Gives x_tool and TrayHost the same variables, which they copy into the options of the child they
// start, so the test's own environment stays as it is.
std::vector<std::pair<std::string, std::string>> desktop_environment(const std::string& display) {
  return {{"DISPLAY", display}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/no-session-bus"}};
}

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  // An unset PATH falls back to the two standard folders; a PATH that is set but empty yields no
  // folder and so finds nothing.
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    // An empty entry, as between two colons, would otherwise turn into a path at the root of the
    // file system.
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Starts the server and learns its display number from the first line it prints. No failure
// throws: the constructor returns early with failure_ set and display_ empty, which is what
// running() tests.
Xvfb::Xvfb() {
  const std::string program = find_program("Xvfb");
  if (program.empty()) {
    failure_ = "Xvfb not found on PATH (scripts/setup.sh installs the package xvfb)";
    return;
  }
  ChildOptions options;
  // Only standard output goes into the pipe, so an error message of the server cannot be taken for
  // the display number.
  options.output = ChildOptions::Output::pipe_stdout;
  options.no_core_files = true;
  options.end_with_starter = true;
  server_ = std::make_unique<Child>(
      std::vector<std::string>{program, "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24",
                               "-noreset"},
      options);
  if (server_->pid() <= 0) {
    failure_ = "Xvfb could not be started";
    return;
  }
  // An empty line covers both a server that ended early and one that stayed silent for 20 s, since
  // line() returns what it has read in either case. Digits alone are accepted: "99" becomes
  // display ":99".
  const std::string number = server_->line(20s);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    failure_ = "Xvfb named no display (it said \"" + number + "\")";
    server_->kill_now();
    return;
  }
  display_ = ":" + number;
}

Xvfb::~Xvfb() {
  // There is no child when the program was not found.
  if (!server_) return;
  // A server ended by SIGTERM removes its lock file and socket.
  if (server_->signal(SIGTERM) && server_->wait(5s)) return;
  // Reached when the signal could not be sent or the server still runs after 5 s.
  server_->kill_now();
}

// Builds the command line and environment for one tool and leaves the time limit and the reaping
// to run_child. A tool that is not installed gives the default status -1 with the reason as
// output, so callers need to test only the status.
ChildResult x_tool(const std::string& display, const std::string& tool,
                                const std::vector<std::string>& args) {
  const std::string program = find_program(tool);
  if (program.empty()) {
    ChildResult missing;
    missing.output = tool + " not found on PATH";
    return missing;
  }
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions options;
  for (const auto& [name, value] : desktop_environment(display)) options.env[name] = value;
  options.output = ChildOptions::Output::pipe;
  return run_child(argv, 10s, options);
}

namespace {

// The integer after `label` in xwininfo's output; -1 when missing.
int number_after(const std::string& text, const std::string& label) {
  // The search is case-sensitive and takes the first match, so "Width:" passes over "Border
  // width:". atoi then skips the blanks after the label and stops at the first character that is
  // no digit: "Width: 200" gives 200.
  const size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  return std::atoi(text.c_str() + at + label.size());
}

}  // namespace

// Parses the text xwininfo prints. Until the id has been read, each failure returns the default
// window with found false, so a missing tool, a missing window and an unreadable answer look alike
// to the caller.
XWindow x_window(const std::string& display, const std::string& title) {
  XWindow window;
  const ChildResult info = x_tool(display, "xwininfo", {"-name", title});
  if (info.status != 0) return window;
  const std::string& text = info.output;
  const size_t id = text.find("Window id: ");
  if (id == std::string::npos) return window;
  // The label is 11 characters long, and the id runs from there to the next space: "Window id:
  // 0x1c00007 ..." gives "0x1c00007".
  window.id = text.substr(id + 11, text.find(' ', id + 11) - (id + 11));
  window.x = number_after(text, "Absolute upper-left X:");
  window.y = number_after(text, "Absolute upper-left Y:");
  window.width = number_after(text, "Width:");
  window.height = number_after(text, "Height:");
  window.viewable = text.find("Map State: IsViewable") != std::string::npos;
  window.found = true;
  return window;
}

// Starts the tray program and polls its strip until it is viewable, because a program's icon needs
// a tray that is already there. A failure leaves its reason in failure_; a child that did start
// then stays until the destructor ends it.
TrayHost::TrayHost(const std::string& display) : display_(display) {
  const std::string program = find_program("trayer");
  if (program.empty()) {
    failure_ = "trayer not found on PATH (scripts/setup.sh installs the package trayer)";
    return;
  }
  ChildOptions options;
  for (const auto& [name, value] : desktop_environment(display)) options.env[name] = value;
  options.output = ChildOptions::Output::discard;
  options.no_core_files = true;
  options.end_with_starter = true;
  host_ = std::make_unique<Child>(std::vector<std::string>{program, "--edge", "top", "--align", "right", "--widthtype",
                                                           "pixel", "--width", "200", "--height", "40",
                                                           "--SetDockType", "false", "--transparent", "false"},
                                  options);
  if (host_->pid() <= 0) {
    failure_ = "trayer could not be started";
    return;
  }
  // The limit is checked between polls, and each poll runs xwininfo for up to 10 s, so the wait
  // can last somewhat longer than 20 s.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!strip().viewable) {
    // Checked on each round so that a tray that dies early is reported at once and not after the
    // whole limit.
    if (!host_->running()) {
      failure_ = "trayer ended at its start";
      return;
    }
    if (std::chrono::steady_clock::now() >= until) {
      failure_ = "trayer showed no window within 20 s";
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
}

TrayHost::~TrayHost() {
  if (!host_) return;
  if (host_->signal(SIGTERM) && host_->wait(5s)) return;
  host_->kill_now();
}

XWindow TrayHost::strip() const { return x_window(display_, "panel"); }

}  // namespace quenzo_test
