/*
 * FM_PARAM payloads of the tests.
 */
#include "support/params.h"

namespace quenzo_test {

std::string params(const std::vector<std::string>& texts, bool final_nul) {
  std::string out;
  for (const std::string& t : texts) {
    out += t;
    out += '\0';
  }
  // Without the final NUL an empty last text cannot be told from a terminator: {"a", ""} becomes
  // "a" and one NUL, which split_params reads as {"a"}.
  if (!final_nul && !out.empty()) out.pop_back();
  return out;
}

std::vector<std::string> split_params(std::string_view payload) {
  std::vector<std::string> out;
  // The loop below would turn an empty payload into one empty text.
  if (payload.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t nul = payload.find('\0', start);
    if (nul == std::string_view::npos) {
      out.emplace_back(payload.substr(start));
      break;
    }
    out.emplace_back(payload.substr(start, nul - start));
    start = nul + 1;
    // Ends after a final NUL, while empty texts in between are kept: "a", NUL, NUL, "b" gives "a",
    // "", "b".
    if (start >= payload.size()) break;
  }
  return out;
}

std::string event_payload(const EventFields& event, bool final_nul) {
  return params({event.data, event.subject, event.type, event.synchronous ? "true" : "false",
                 std::to_string(event.value), std::to_string(event.timeout_s), event.queue},
                final_nul);
}

std::string event_values(const std::string& data, const std::string& subject, bool sync, int timeout_s,
                         const std::string& queue) {
  // The default final NUL applies, so an empty queue still counts as the seventh text.
  return event_payload({.data = data, .subject = subject, .synchronous = sync, .timeout_s = timeout_s, .queue = queue});
}

std::string location(const std::string& address, int port) { return params({address, std::to_string(port)}, true); }

}  // namespace quenzo_test
