/*
 * Scratch folders and small file helpers of the tests.
 */
#include "support/scratch_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/eventually.h"

namespace quenzo_test {

namespace fs = std::filesystem;

// Makes a uniquely named folder for a test, removes it at the end, and reads and writes small
// files whole or by line. The ScratchDir methods build paths on path_ and leave the bytes to
// write_text() and read_text(); wait_for_lines() repeats file_lines() until enough lines are
// complete. WorkingFolder saves the current folder before it switches and goes back when
// destroyed. Both destructors take error codes, so a failed clean-up does not throw.
ScratchDir::ScratchDir(const std::string& prefix, const std::string& base) {
  std::string pattern = ((base.empty() ? fs::temp_directory_path() : fs::path(base)) / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X in place, so it needs the writable buffer of `pattern`.
  const char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr) << "cannot make a scratch folder " << pattern;
  path_ = made ? made : "";
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // An empty path_ means the folder was not made, and nothing is removed.
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

std::string ScratchDir::write(const std::string& relative, const std::string& content) const {
  const fs::path target = fs::path(path_) / relative;
  fs::create_directories(target.parent_path());
  write_text(target.string(), content);
  return target.string();
}

std::string ScratchDir::read(const std::string& relative) const { return read_text(file(relative)); }

std::vector<std::string> ScratchDir::entries() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(path_, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> file_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // With the text "a\nb" the second getline reaches the end without a newline, so only "a" is
    // returned; "a\n" gives "a" as well.
    if (in.eof()) break;  // a line still being written
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> wait_for_lines(const std::string& path, size_t n, std::chrono::milliseconds limit) {
  std::vector<std::string> lines;
  // Each try stores its reading in `lines`, so after a time-out the caller gets the last one, even
  // when it is short.
  eventually([&] { return (lines = file_lines(path)).size() >= n; }, limit, std::chrono::milliseconds(20));
  return lines;
}

WorkingFolder::WorkingFolder(const std::string& path) : previous_(fs::current_path()) {
  std::error_code ec;
  fs::current_path(path, ec);
  EXPECT_FALSE(ec) << "cannot enter " << path << ": " << ec.message();
}

WorkingFolder::~WorkingFolder() {
  std::error_code ignored;
  fs::current_path(previous_, ignored);
}

}  // namespace quenzo_test
