/*
 * The kitchen display controller's reading of a BUMP_BAR event's document
 * (galley's read_bumpbar_event), as the event handler gives it: the text
 * up to its first NUL.
 *   - An event it reads logs nothing; one it refuses logs exactly one WARN
 *     line, the one of its cause: the text does not parse, the root has no
 *     BumpBar child, or the name or the keycode is missing.
 *   - The key is the key-code reading of the keycode text, nothing more.
 *   - For a document that expat reads whole (documents with a DOCTYPE or
 *     an encoding declaration are left out, as pugixml neither expands the
 *     one nor follows the other), the event is read exactly when the
 *     root's first child element named BumpBar has a name and a keycode,
 *     and its name, key and timestamp are that element's, as expat reads
 *     them.
 *
 * Input: the event's document, bytes as they are.
 */
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "log_lines.h"
#include "galley.h"
#include "xml_checks.h"

namespace {

using quenzo_fuzz::has_text;
using quenzo_fuzz::LogLine;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  quenzo_fuzz::catch_log_lines();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  quenzo_fuzz::forget_log_lines();
  const std::optional<galley::BumpBarKey> event = galley::read_bumpbar_event(text.c_str());
  const std::vector<LogLine> lines = quenzo_fuzz::take_log_lines();
  if (event) {
    FUZZ_CHECK(lines.empty(), "a read event logged %s %s", lines[0].level.c_str(), lines[0].text.c_str());
  } else {
    FUZZ_CHECK(lines.size() == 1 && lines[0].level == SYS_LOG_WARN, "a refusal logged %zu lines, the first %s", lines.size(),
               lines.empty() ? "none" : lines[0].level.c_str());
    const std::string& line = lines[0].text;
    FUZZ_CHECK(has_text(line, "[kds] Error parsing event XML (error #") || has_text(line, "[kds] <BumpBar> tag not found!") ||
                   has_text(line, "[kds] 'name' and 'keycode' attributes are mandatory"),
               "a refusal logged %s", line.c_str());
  }

  if (text.find("<!DOCTYPE") != std::string::npos || text.find("encoding") != std::string::npos) return 0;
  quenzo_fuzz::FirstElements read;
  if (!quenzo_fuzz::expat_first_elements(text, {"BumpBar"}, &read)) return 0;
  const std::optional<std::map<std::string, std::string>>& found = read.attributes;
  const bool complete = found && found->count("name") && found->count("keycode");
  FUZZ_CHECK(event.has_value() == complete, "a well-formed event %s", event ? "read" : "refused");
  if (!event) {
    const char* cause = !found ? "[kds] <BumpBar> tag not found!" : "[kds] 'name' and 'keycode' attributes are mandatory";
    FUZZ_CHECK(has_text(lines[0].text, cause), "refused with %s for %s", lines[0].text.c_str(), cause);
    return 0;
  }
  const std::map<std::string, std::string>& bar = *found;
  FUZZ_CHECK(event->name == bar.at("name"), "name [%s] read as [%s]", bar.at("name").c_str(), event->name.c_str());
  FUZZ_CHECK(event->key == galley::parse_keycode(bar.at("keycode")), "keycode [%s] read as %lu",
             bar.at("keycode").c_str(), event->key.value_or(0));
  const auto timestamp = bar.find("timestamp");
  FUZZ_CHECK(event->timestamp == (timestamp == bar.end() ? std::nullopt : std::optional<std::string>(timestamp->second)),
             "timestamp read as [%s]", event->timestamp.value_or("none").c_str());
  return 0;
}
