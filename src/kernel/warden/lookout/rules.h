/*
 * lookout's rules that need no window: the HypervisorMonitor configuration
 * with its reading rules, the unlock code of the tools lock, and the
 * reading of a PERSISTENCE_STARTUP event. The window (main_window.h) calls
 * them; the tests call them from tables. Nothing here touches a Qt object,
 * so the bus thread may call startup_event().
 */
#ifndef LOOKOUT_RULES_H
#define LOOKOUT_RULES_H

#include <apr_pools.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "almanac/almanac.h"
#include "switchyard/message.h"

namespace lookout {

// Log lines of the monitor name this source file.
constexpr const char* kLogFile = "lookout";

// The group HypervisorMonitor as the monitor keeps it.
struct MonitorConfig {
  bool show_splash = true;            // ShowSplash is exactly "true"
  std::string password_type = "YMDH";  // "None" in any case, "YMDH" in any case, or "YMDH" for anything else
  std::string password_key;           // PasswordKey; empty: the plain date code. Never logged or shown.
  std::string splash_image;           // expanded and trimmed paths; empty: the built-in image
  std::string tray_image;
  std::string tray_db_image;
};

// The keys of the tree with their defaults and rules; image paths expanded
// with `pool`'s help. Any thread.
MonitorConfig read_monitor_config(almanac_config* config, apr_pool_t* pool);

// The password-type rule: "None" or "YMDH" (any case) kept as given, any
// other value "YMDH".
std::string password_type_rule(std::string_view value);
// True when the type turns the lock off ("None" in any letter case).
bool lock_off(std::string_view password_type);

// An image path as the monitor opens it: every "{NAME}" replaced by that
// environment variable's value (a reference to an unset variable stays as
// it is, so that no file is found), cut to 8191 bytes, trimmed of blanks.
std::string expand_image_path(apr_pool_t* pool, const std::string& path);

// The date code: the last decimal digit of the year, the month (1-12), the
// day of the month and the hour (0-23), in that order. 2026-12-17 15:40
// gives "6275".
std::string date_code(const std::tm& local);
// The keyed code: the HMAC-MD5 under `key` of the local date and hour
// written "YYYYMMDDHH"; each of the digest's first four hexadecimal digits
// taken modulo 10.
std::string keyed_code(const std::tm& local, std::string_view key);
// The code that unlocks the tools at the local time `now`: the keyed code
// when the configuration has a key, the date code otherwise.
std::string unlock_code(const MonitorConfig& config, std::time_t now);

// Reads a TK_EVT_EVENT payload. A PERSISTENCE_STARTUP / STARTUP_STATUS
// event with a readable state gives whether the databases initialise
// (state 0); every other event gives nothing. A startup event that cannot
// be read is logged (WARN; ERROR when the parser has no memory) under
// "MainWindow::processEvent". Any thread.
std::optional<bool> startup_event(const MB_Message* message);

}  // namespace lookout

#endif
