/*
 * lookout's rules that need no window: the HypervisorMonitor configuration
 * with its reading rules, the unlock code of the tools lock, the reading
 * of a PERSISTENCE_STARTUP event and the message console's reading of its
 * token and body. The window (main_window.h) calls them; the tests call
 * them from tables. Nothing here touches a Qt object (the Base64 decoding
 * borrows QtCore's byte array), so the bus thread may call startup_event().
 */
#ifndef LOOKOUT_RULES_H
#define LOOKOUT_RULES_H

#include <apr_pools.h>

#include <cstdint>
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
// (state 0); every other event gives nothing. The state is readable when
// its whole text is one unsigned number (hexadecimal after 0x, octal after
// a leading 0, decimal otherwise). A startup event that cannot be read is
// logged (WARN; ERROR when the parser has no memory) under
// "MainWindow::processEvent" and gives nothing. Any thread.
std::optional<bool> startup_event(const MB_Message* message);

// ---- the message console ----

// The token box's text as the console sends it: a whole number in the
// notation its prefix says (hexadecimal after 0x, octal after a leading 0,
// decimal otherwise) is the token of those 32 bits, known or not, when it
// is one (-2147483648 to 4294967295); any other text is a token name,
// letter case ignored. Nothing for a number no 32-bit token holds or a
// name the token table lacks ("Invalid Token"). Any thread.
std::optional<int32_t> console_token(const std::string& text);

// The body bytes the console sends for the typed text (UTF-8): with
// `replace_null` every backslash followed by the digit zero becomes one NUL
// byte; otherwise with `base64` the text decoded from Base64 (standard
// alphabet; characters outside it skipped); otherwise the text itself.
std::string console_body(const std::string& text, bool replace_null, bool base64);

}  // namespace lookout

#endif
