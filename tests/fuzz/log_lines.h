/*
 * The log lines of the targets that check what a call logged: a catcher
 * registered once (catch_log_lines, from LLVMFuzzerInitialize) keeps every
 * line with its level; forget_log_lines drops what it kept, and
 * take_log_lines hands over what it kept since. Header only; one thread.
 */
#ifndef QUENZO_FUZZ_LOG_LINES_H
#define QUENZO_FUZZ_LOG_LINES_H

#include <string>
#include <vector>

#include "kitbag/sys_log.h"

namespace quenzo_fuzz {

struct LogLine {
  std::string level;
  std::string text;
};

namespace log_lines_detail {
inline std::vector<LogLine> kept;

inline void keep(const char* line, const char* level, void*) { kept.push_back({level ? level : "", line ? line : ""}); }
}  // namespace log_lines_detail

inline void catch_log_lines() { sys_log_register_callback(log_lines_detail::keep, nullptr); }

inline void forget_log_lines() { log_lines_detail::kept.clear(); }

inline std::vector<LogLine> take_log_lines() {
  std::vector<LogLine> out;
  out.swap(log_lines_detail::kept);
  return out;
}

inline bool has_text(const std::string& line, const char* text) { return line.find(text) != std::string::npos; }

}  // namespace quenzo_fuzz

#endif
