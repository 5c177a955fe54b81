/*
 * lookout's rules without a window (see rules.h): configuration keys, the
 * unlock codes, the PERSISTENCE_STARTUP event and the console's token and
 * body. The event is read with pugixml (its status and description go into
 * the log line when the text does not parse); the payload is split as
 * every parameter list is.
 */
#include "rules.h"

#include <strings.h>

#include <QByteArray>
#include <cerrno>
#include <climits>

#include <cstdio>
#include <cstdlib>
#include <pugixml.hpp>
#include <vector>

#include "almanac/cfgeasy.h"
#include "kitbag/cxx/unsigned_text.h"
#include "kitbag/sys_digest.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_util.h"
#include "switchyard/cxx/params.h"
#include "switchyard/tokens.h"

namespace lookout {

namespace {

constexpr const char* kProcessEvent = "MainWindow::processEvent";

bool same_ignoring_case(std::string_view a, const char* b) {
  const std::string text(a);
  return strcasecmp(text.c_str(), b) == 0;
}

std::string trimmed(std::string_view text) {
  const char* blanks = " \t\r\n\f\v";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

int last_digit(int value) { return (value % 10 + 10) % 10; }

// Whether a text that is one unsigned number, in the notation its prefix
// says (hexadecimal after 0x, octal after a leading 0, decimal otherwise),
// is zero; nothing for any other text (a sign, a blank, an empty text,
// a digit of another notation), which strtoul would have read as 0. A
// number past the unsigned range is still not zero.
std::optional<bool> unsigned_is_zero(std::string_view text) {
  const std::optional<kitbag::UnsignedText> number = kitbag::read_unsigned_text(text);
  if (!number) return std::nullopt;
  return !number->overflow && number->value == 0;
}

}  // namespace

std::string password_type_rule(std::string_view value) {
  if (same_ignoring_case(value, "None") || same_ignoring_case(value, "YMDH")) return std::string(value);
  return "YMDH";
}

bool lock_off(std::string_view password_type) { return same_ignoring_case(password_type, "None"); }

std::string expand_image_path(apr_pool_t* pool, const std::string& path) {
  std::vector<char> expanded(8192, '\0');
  // An unset variable leaves its reference in place: no file has that
  // name, and the built-in image is used.
  sys_parsefilepath(pool, path.c_str(), expanded.data(), expanded.size());
  expanded.back() = '\0';
  return trimmed(expanded.data());
}

MonitorConfig read_monitor_config(almanac_config* config, apr_pool_t* pool) {
  MonitorConfig out;
  // ShowSplash reads exactly "true", letter case counting.
  out.show_splash = std::string_view(cfgeasy_GetKeyValue(config, "HypervisorMonitor.ShowSplash", "true")) == "true";
  out.password_type = password_type_rule(cfgeasy_GetKeyValue(config, "HypervisorMonitor.PasswordType", "YMDH"));
  out.password_key = cfgeasy_GetKeyValue(config, "HypervisorMonitor.PasswordKey", "");
  out.splash_image = expand_image_path(pool, cfgeasy_GetKeyValue(config, "HypervisorMonitor.SplashImage", ""));
  out.tray_image = expand_image_path(pool, cfgeasy_GetKeyValue(config, "HypervisorMonitor.SysTrayImage", ""));
  out.tray_db_image = expand_image_path(pool, cfgeasy_GetKeyValue(config, "HypervisorMonitor.SysTrayDBImage", ""));
  return out;
}

std::string date_code(const std::tm& local) {
  std::string code;
  for (int field : {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour})
    code += static_cast<char>('0' + last_digit(field));
  return code;
}

std::string keyed_code(const std::tm& local, std::string_view key) {
  char hour[32];
  std::snprintf(hour, sizeof hour, "%04d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour);
  char digest[33];
  if (sys_hmac_md5(key.data(), key.size(), hour, std::char_traits<char>::length(hour), digest, sizeof digest) != 0)
    return {};  // matches no typed text: the tools stay locked
  std::string code;
  for (int i = 0; i < 4; ++i) {
    const int nibble = std::strtol(std::string(1, digest[i]).c_str(), nullptr, 16);
    code += static_cast<char>('0' + nibble % 10);
  }
  return code;
}

std::string unlock_code(const MonitorConfig& config, std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  return config.password_key.empty() ? date_code(local) : keyed_code(local, config.password_key);
}

std::optional<bool> startup_event(const MB_Message* message) {
  const switchyard::ParamValues values = switchyard::read_params(message, 10);
  if (switchyard::param_count(values) < 3) return std::nullopt;
  if (*values[1] != "PERSISTENCE_STARTUP" || *values[2] != "STARTUP_STATUS") return std::nullopt;
  pugi::xml_document document;
  const std::string& text = *values[0];
  const pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size(), pugi::parse_default);
  if (parsed.status == pugi::status_out_of_memory) {
    sys_logimpl(SYS_LOG_ERROR, kProcessEvent, kLogFile, __LINE__, "Error creating XML parser");
    return std::nullopt;
  }
  if (!parsed) {
    sys_logimpl(SYS_LOG_WARN, kProcessEvent, kLogFile, __LINE__, "Error parsing event XML (error #%d: %s)",
                static_cast<int>(parsed.status), parsed.description());
    return std::nullopt;
  }
  const pugi::xml_node persistence = document.document_element().child("Persistence");
  if (!persistence) {
    sys_logimpl(SYS_LOG_WARN, kProcessEvent, kLogFile, __LINE__, "<Persistence> tag not found");
    return std::nullopt;
  }
  const pugi::xml_node startup = persistence.child("Startup");
  if (!startup) {
    sys_logimpl(SYS_LOG_WARN, kProcessEvent, kLogFile, __LINE__, "<Startup> tag not found");
    return std::nullopt;
  }
  const pugi::xml_attribute state = startup.attribute("state");
  if (!state) {
    sys_logimpl(SYS_LOG_WARN, kProcessEvent, kLogFile, __LINE__, "'state' attribute not found");
    return std::nullopt;
  }
  const std::optional<bool> zero = unsigned_is_zero(state.value());
  if (!zero) {
    sys_logimpl(SYS_LOG_WARN, kProcessEvent, kLogFile, __LINE__, "'state' attribute is not a number");
    return std::nullopt;
  }
  return *zero;
}

std::optional<int32_t> console_token(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const long long number = std::strtoll(text.c_str(), &end, 0);
  // A NUL inside the text would end both readings early.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (!text.empty() && end == text.c_str() + text.size() && errno == 0) {
    // A number is sent as typed, known or not, but never cut to another
    // token: one that 32 bits cannot hold is refused.
    if (number < INT32_MIN || number > static_cast<long long>(UINT32_MAX)) return std::nullopt;
    return static_cast<int32_t>(static_cast<uint32_t>(number));
  }
  const int32_t token = MB_GetTokenByName(text.c_str());
  if (token == 0) return std::nullopt;
  return token;
}

std::string console_body(const std::string& text, bool replace_null, bool base64) {
  if (replace_null) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '0') {
        out.push_back('\0');
        ++i;
      } else {
        out.push_back(text[i]);
      }
    }
    return out;
  }
  if (base64) {
    // Characters outside the alphabet are skipped.
    const QByteArray decoded = QByteArray::fromBase64(QByteArray(text.data(), static_cast<qsizetype>(text.size())));
    return std::string(decoded.constData(), static_cast<size_t>(decoded.size()));
  }
  return text;
}

}  // namespace lookout
