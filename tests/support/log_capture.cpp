/*
 * The log capture of the tests: a sink that keeps each line under a lock.
 */
#include "support/log_capture.h"

#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"

namespace quenzo_test {

// The object itself goes along as the user pointer, since sink() is static and finds its instance
// only through it.
LogCapture::LogCapture() { sys_log_register_callback(&LogCapture::sink, this); }

LogCapture::~LogCapture() { sys_log_register_callback(nullptr, nullptr); }

void LogCapture::sink(const char* line, const char* level, void* user) {
  auto* self = static_cast<LogCapture*>(user);
  std::lock_guard<std::mutex> guard(self->lock_);
  // A negative figure means that no WARN line has been measured yet, so later ones leave the first
  // reading alone. The level is compared as it arrived, before its padding is cut below.
  if (self->bytes_at_warn_ < 0 && level && std::string_view(level) == SYS_LOG_WARN) {
    self->bytes_at_warn_ = sys_memusage(nullptr, __FILE__, __LINE__);
  }
  // A null level is kept as an empty name; trailing spaces go, so "WARN " is stored as "WARN".
  std::string_view name = level ? level : "";
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  self->lines_.push_back(Line{std::string(name), line});
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> out;
  for (const Line& line : lines_) out.push_back(line.text);
  return out;
}

std::string LogCapture::text() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::string out;
  for (const Line& line : lines_) out += line.text;
  return out;
}

// Takes no lock itself: count() does, and the mutex is not recursive.
bool LogCapture::contains(std::string_view text) const { return count(text) > 0; }

// The wanted level loses its padding as the stored ones did, then must match whole: "WAR" does not
// find "WARN".
bool LogCapture::contains(std::string_view level, std::string_view text) const {
  while (!level.empty() && level.back() == ' ') level.remove_suffix(1);
  std::lock_guard<std::mutex> guard(lock_);
  for (const Line& line : lines_) {
    if (line.level == level && line.text.find(text) != std::string::npos) return true;
  }
  return false;
}

size_t LogCapture::count(std::string_view text) const {
  std::lock_guard<std::mutex> guard(lock_);
  size_t n = 0;
  // A line counts once however often it holds the text; an empty text matches every line.
  for (const Line& line : lines_) n += line.text.find(text) != std::string::npos ? 1 : 0;
  return n;
}

int64_t LogCapture::bytes_at_first_warn() const {
  std::lock_guard<std::mutex> guard(lock_);
  return bytes_at_warn_;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  lines_.clear();
  // Lets the next WARN line be measured afresh.
  bytes_at_warn_ = -1;
}

}  // namespace quenzo_test
