// TEMPORARY until the shared test support lands: the subset of
// quenzo_test::LogCapture these tests use.
#ifndef CALC_TEST_LOG_SHIM_H
#define CALC_TEST_LOG_SHIM_H
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kitbag/sys_log.h"

namespace quenzo_test {
// Keeps log lines in memory while the object lives, so a test can search them by text or level.
// The constructor registers sink with this object as its user pointer, sink stores each line with
// its level, and the queries read what has gathered. One mutex guards the list, so lines may
// arrive from other threads during a query.
class LogCapture {
 public:
  LogCapture() { sys_log_register_callback(&LogCapture::sink, this); }
  ~LogCapture() { sys_log_register_callback(nullptr, nullptr); }
  bool contains(std::string_view text) const { return count(text) > 0; }
  bool contains(std::string_view level, std::string_view text) const {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& l : lines_)
      if (l.first == level && l.second.find(text) != std::string::npos) return true;
    return false;
  }
  size_t count(std::string_view text) const {
    std::lock_guard<std::mutex> g(lock_);
    size_t n = 0;
    // Counts lines, not occurrences: a line holding the text twice adds 1.
    for (const auto& l : lines_) n += l.second.find(text) != std::string::npos;
    return n;
  }
  std::string text() const {
    std::lock_guard<std::mutex> g(lock_);
    std::string out;
    for (const auto& l : lines_) out += l.second;
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> g(lock_);
    lines_.clear();
  }

 private:
  static void sink(const char* line, const char* level, void* user) {
    auto* self = static_cast<LogCapture*>(user);
    // Trailing padding is cut because contains compares levels exactly: "INFO " is stored as
    // "INFO".
    std::string_view name = level ? level : "";
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    std::lock_guard<std::mutex> g(self->lock_);
    self->lines_.emplace_back(std::string(name), line);
  }
  mutable std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> lines_;
};
}  // namespace quenzo_test
#endif
