/*
 * Test support: the log lines written while a LogCapture lives. It installs
 * itself as the process's log sink (kitbag's sys_log_register_callback) and
 * puts standard output back when it goes; one capture at a time. Lines are
 * kept whole, as the sink gets them ("<LEVEL> stamp - text; [where]\n").
 * Every query looks at the lines seen so far; any thread may log meanwhile.
 */
#ifndef QUENZO_TEST_SUPPORT_LOG_CAPTURE_H
#define QUENZO_TEST_SUPPORT_LOG_CAPTURE_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quenzo_test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, in order.
  std::vector<std::string> lines() const;
  // Every line so far, joined.
  std::string text() const;
  // Whether a line holds the text.
  bool contains(std::string_view text) const;
  // Whether a line written at the level ("INFO", "WARN", "ERROR", ...)
  // holds it.
  bool contains(std::string_view level, std::string_view text) const;
  // How many lines hold the text.
  size_t count(std::string_view text) const;
  // Tracked bytes in use when the first WARN line was written, or -1.
  int64_t bytes_at_first_warn() const;
  // Forgets the lines seen so far (for the next case of a table).
  void clear();

 private:
  static void sink(const char* line, const char* level, void* user);

  struct Line {
    std::string level;  // as the sink got it, without padding
    std::string text;
  };

  mutable std::mutex lock_;
  std::vector<Line> lines_;
  int64_t bytes_at_warn_ = -1;
};

}  // namespace quenzo_test

#endif
