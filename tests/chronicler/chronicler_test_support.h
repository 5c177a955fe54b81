/*
 * Test support of the audit log's tests: a scratch folder and the log
 * lines of the process.
 */
#ifndef CHRONICLER_TEST_SUPPORT_H
#define CHRONICLER_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kitbag/sys_log.h"

namespace chronicler_test {

// A folder of its own under the temporary folder, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "chronicler-test-XXXXXX").string();
    const char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = made ? made : "";
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string write(const std::string& relative, const std::string& content) const {
    const std::filesystem::path file = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file.string();
  }
  std::string read(const std::string& relative) const {
    std::ifstream in(std::filesystem::path(path_) / relative, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string path_;
};

// Collects every log line of the process while it lives.
class LogCapture {
 public:
  LogCapture() { sys_log_register_callback(&LogCapture::sink, this); }
  ~LogCapture() { sys_log_register_callback(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  // Whether a line of the level ("ERROR", "INFO " ...) holds the text.
  bool has(const std::string& level, const std::string& text) const {
    for (const std::string& line : lines())
      if (line.rfind("<" + level, 0) == 0 && line.find(text) != std::string::npos) return true;
    return false;
  }
  size_t count(const std::string& level) const {
    size_t n = 0;
    for (const std::string& line : lines()) n += line.rfind("<" + level, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  static void sink(const char* line, const char*, void* user) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->lines_.emplace_back(line);
  }
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace chronicler_test

#endif
