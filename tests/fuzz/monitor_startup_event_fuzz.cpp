/*
 * The monitor's reading of a PERSISTENCE_STARTUP event (lookout's
 * startup_event) from a TK_EVT_EVENT payload.
 *   - Any other event (another subject or type, compared exactly, or fewer
 *     than three values) gives nothing and logs nothing.
 *   - A startup event it reads logs nothing; one it cannot read gives
 *     nothing (the flag stays) and logs exactly one WARN line, the one of
 *     its cause, under "MainWindow::processEvent".
 *   - For a document that expat reads whole (documents with a DOCTYPE or an
 *     encoding declaration are left out, as pugixml neither expands the one
 *     nor follows the other), the event is read exactly when the root's
 *     first child element Persistence has a first child element Startup
 *     with a state that is one unsigned number in its notation (0x hex, a
 *     leading 0 octal, else decimal: std::from_chars decides), and it says
 *     initialising exactly when that number is 0.
 *   - Raw payload bytes (any parameter split) never give a reading with a
 *     log line, nor more than one line.
 *
 * Input: a byte choosing the form (bit 0: raw payload; bits 1-2: the
 * subject and type, exact or off by a letter's case or a byte), then the
 * payload or the event's document.
 */
#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "log_lines.h"
#include "rules.h"
#include "switchyard/cxx/params.h"
#include "switchyard/message.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"
#include "xml_checks.h"

namespace {

using quenzo_fuzz::has_text;
using quenzo_fuzz::LogLine;

std::optional<bool> read_event(const std::string& payload, std::vector<LogLine>* lines) {
  MB_Message message{};
  message.token = TK_EVT_EVENT;
  message.format = FM_PARAM;
  message.size = static_cast<int32_t>(payload.size());
  message.data = payload.empty() ? nullptr : const_cast<char*>(payload.c_str());
  quenzo_fuzz::forget_log_lines();
  const std::optional<bool> read = lookout::startup_event(&message);
  *lines = quenzo_fuzz::take_log_lines();
  return read;
}

// Whether the state is 0, when it is one unsigned number in its notation.
std::optional<bool> state_zero(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  unsigned long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return false;  // a number, and not 0
  if (ec != std::errc()) return std::nullopt;
  return value == 0;
}

constexpr const char* kCauses[] = {"Error parsing event XML (error #", "<Persistence> tag not found",
                                   "<Startup> tag not found", "'state' attribute not found",
                                   "'state' attribute is not a number"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  quenzo_fuzz::catch_log_lines();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t form = data[0];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<LogLine> lines;

  if (form & 1) {
    const std::optional<bool> read = read_event(rest, &lines);
    FUZZ_CHECK(lines.size() <= 1, "%zu lines", lines.size());
    FUZZ_CHECK(!read || lines.empty(), "a reading with a log line");
    return 0;
  }

  static const std::pair<const char*, const char*> kNames[] = {
      {"PERSISTENCE_STARTUP", "STARTUP_STATUS"},
      {"PERSISTENCE_STARTUP", "STARTUP_STATUs"},
      {"Persistence_Startup", "STARTUP_STATUS"},
      {"PERSISTENCE_STARTUP ", "STARTUP_STATUS"},
  };
  const auto& [subject, type] = kNames[(form >> 1) & 3];
  const bool startup = ((form >> 1) & 3) == 0;
  // The document is value 0 up to its first NUL.
  const std::string xml = rest.substr(0, rest.find('\0'));
  switchyard::ParamList list;
  list.add(xml).add(subject).add(type).add("false").add("0").add("-1").add("PERSISTENCE_START_STATUS_QUEUE");
  const std::optional<bool> read = read_event(list.terminated(), &lines);
  if (!startup) {
    FUZZ_CHECK(!read && lines.empty(), "another event read or logged");
    return 0;
  }
  if (read) {
    FUZZ_CHECK(lines.empty(), "a read event logged %s", lines[0].text.c_str());
  } else {
    FUZZ_CHECK(lines.size() == 1 && lines[0].level == SYS_LOG_WARN, "a refusal logged %zu lines", lines.size());
    FUZZ_CHECK(has_text(lines[0].text, "MainWindow::processEvent"), "logged as %s", lines[0].text.c_str());
    bool known = false;
    for (const char* cause : kCauses) known = known || has_text(lines[0].text, cause);
    FUZZ_CHECK(known, "a refusal logged %s", lines[0].text.c_str());
  }

  if (xml.find("<!DOCTYPE") != std::string::npos || xml.find("encoding") != std::string::npos) return 0;
  // The root's first child Persistence, its first child Startup.
  quenzo_fuzz::FirstElements expat;
  if (!quenzo_fuzz::expat_first_elements(xml, {"Persistence", "Startup"}, &expat)) return 0;
  const char* cause = nullptr;
  std::optional<bool> expected;
  if (expat.found == 0) {
    cause = kCauses[1];
  } else if (!expat.attributes) {
    cause = kCauses[2];
  } else if (!expat.attributes->count("state")) {
    cause = kCauses[3];
  } else if (!(expected = state_zero(expat.attributes->at("state")))) {
    cause = kCauses[4];
  }
  FUZZ_CHECK(read == expected, "a well-formed event read as %d for %d", read ? *read : -1, expected ? *expected : -1);
  if (cause) FUZZ_CHECK(has_text(lines[0].text, cause), "refused with %s for %s", lines[0].text.c_str(), cause);
  return 0;
}
