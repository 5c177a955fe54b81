/*
 * Test support for the almanac unit tests: a scratch directory removed at
 * the end of the test, file helpers, a text dump of a whole tree (to compare
 * trees), a log sink that keeps the lines written, and the tracked bytes in
 * use.
 */
#ifndef ALMANAC_TEST_SUPPORT_H
#define ALMANAC_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "almanac/almanac.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"

namespace almanac_test {

inline std::string fixture_path() { return std::string(ALMANAC_TESTDATA) + "/fixture.cfg"; }

// A fresh directory under the system's temporary folder.
class ScratchDir {
 public:
  ScratchDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "almanac_test.XXXXXX").string();
    char* made = mkdtemp(templ.data());
    EXPECT_NE(made, nullptr);
    path_ = templ;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

  // Names of the entries of the directory, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One line per node: groups and keys in list order with their depth, name,
// description, type and stored values. With `drop_empty_items`, empty
// values of array keys are left out (the writer drops them).
inline void dump_group(std::ostringstream& out, almanac_group* group, int depth, bool drop_empty_items) {
  for (; group != nullptr; group = almanac_GetNextGroup(group)) {
    const char* descr = almanac_GetGroupDescr(group);
    out << std::string(depth * 2, ' ') << "group " << almanac_GetGroupName(group) << " ["
        << (descr && *descr ? descr : "") << "]\n";
    dump_group(out, almanac_GetFirstChildGroup(group), depth + 1, drop_empty_items);
    for (almanac_key* key = almanac_GetFirstKey(group); key != nullptr; key = almanac_GetNextKey(key)) {
      const char* kdescr = almanac_GetKeyDescr(key);
      out << std::string(depth * 2 + 2, ' ') << "key " << almanac_GetKeyName(key) << " ["
          << (kdescr && *kdescr ? kdescr : "") << "] type " << almanac_GetKeyType(key) << ":";
      const int n = almanac_GetKeyValues(key, 0, nullptr);
      for (int i = 0; i < n; ++i) {
        const char* v = APR_ARRAY_IDX(key->values, i, const char*);
        if (drop_empty_items && almanac_GetKeyType(key) == ALMANAC_TYPE_ARRAY && *v == '\0') continue;
        out << " <" << v << ">";
      }
      out << "\n";
    }
  }
}

inline std::string dump(almanac_config* config, bool drop_empty_items = false) {
  std::ostringstream out;
  dump_group(out, almanac_GetFirstGroup(config), 0, drop_empty_items);
  return out.str();
}

// Keeps the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() { sys_log_register_callback(&LogCapture::sink, this); }
  ~LogCapture() { sys_log_register_callback(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool contains(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static void sink(const char* line, const char*, void* user) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(line);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Bytes in use in the process's tracked-memory instance.
inline int64_t tracked_bytes() {
  sys_free(sys_calloc(1));
  return sys_memusage(nullptr, __FILE__, __LINE__);
}

}  // namespace almanac_test

#endif
