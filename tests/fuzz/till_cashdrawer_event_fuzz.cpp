/*
 * The POS controller's reading of a CASH_DRAWER event's document
 * (tillmind's read_cashdrawer_event), as the event handler gives it: the
 * event's first value, up to its first NUL.
 *   - An event it reads logs nothing; one it refuses logs exactly one WARN
 *     line, the one of its cause: the text does not parse, the root has no
 *     CashDrawer child, or the name or the status is missing.
 *   - For a document that expat reads whole (documents with a DOCTYPE or
 *     an encoding declaration are left out, as pugixml neither expands the
 *     one nor follows the other), the event is read exactly when the
 *     root's first child element named CashDrawer has a name and a status;
 *     its name is that element's, as expat reads it, and the drawer opened
 *     exactly when the status is "OPENED".
 *
 * Input: the event's document, bytes as they are.
 */
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "events.h"
#include "fuzz_support.h"
#include "log_lines.h"
#include "xml_checks.h"

namespace {

using quenzo_fuzz::has_text;
using quenzo_fuzz::LogLine;

constexpr const char* kCauses[] = {"Error parsing event XML (error #", "<CashDrawer> tag not found!",
                                   "'name' and 'status' attributes are mandatory"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  quenzo_fuzz::catch_log_lines();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  quenzo_fuzz::forget_log_lines();
  const std::optional<DrawerEvent> event = read_cashdrawer_event(text);
  const std::vector<LogLine> lines = quenzo_fuzz::take_log_lines();
  if (event) {
    FUZZ_CHECK(lines.empty(), "a read event logged %s %s", lines[0].level.c_str(), lines[0].text.c_str());
  } else {
    FUZZ_CHECK(lines.size() == 1 && lines[0].level == SYS_LOG_WARN, "a refusal logged %zu lines, the first %s",
               lines.size(), lines.empty() ? "none" : lines[0].level.c_str());
    bool known = false;
    for (const char* cause : kCauses) known = known || has_text(lines[0].text, cause);
    FUZZ_CHECK(known, "a refusal logged %s", lines[0].text.c_str());
  }

  if (text.find("<!DOCTYPE") != std::string::npos || text.find("encoding") != std::string::npos) return 0;
  quenzo_fuzz::FirstElements read;
  if (!quenzo_fuzz::expat_first_elements(text, {"CashDrawer"}, &read)) return 0;
  const std::optional<std::map<std::string, std::string>>& found = read.attributes;
  const bool complete = found && found->count("name") && found->count("status");
  FUZZ_CHECK(event.has_value() == complete, "a well-formed event %s", event ? "read" : "refused");
  if (!event) {
    const char* cause = !found ? kCauses[1] : kCauses[2];
    FUZZ_CHECK(has_text(lines[0].text, cause), "refused with %s for %s", lines[0].text.c_str(), cause);
    return 0;
  }
  const std::map<std::string, std::string>& drawer = *found;
  FUZZ_CHECK(event->name == drawer.at("name"), "name [%s] read as [%s]", drawer.at("name").c_str(),
             event->name.c_str());
  FUZZ_CHECK(event->opened == (drawer.at("status") == "OPENED"), "status [%s] read as %s", drawer.at("status").c_str(),
             event->opened ? "opened" : "closed");
  return 0;
}
