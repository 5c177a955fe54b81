/*
 * Test support: a folder of the test's own under the temporary folder,
 * removed with everything in it at the end; file helpers; and a guard that
 * makes a folder the working folder for a while.
 */
#ifndef QUENZO_TEST_SUPPORT_SCRATCH_DIR_H
#define QUENZO_TEST_SUPPORT_SCRATCH_DIR_H

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quenzo_test {

class ScratchDir {
 public:
  // A new folder "<prefix>-XXXXXX" under the temporary folder, or under
  // `base` when given (a failed test when it cannot be made).
  explicit ScratchDir(const std::string& prefix = "quenzo-test", const std::string& base = {});
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // The full path of a name inside the folder.
  std::string file(const std::string& relative) const { return path_ + "/" + relative; }
  // Writes the file (making its folders) and returns its full path.
  std::string write(const std::string& relative, const std::string& content) const;
  // The file's bytes; empty when it does not exist.
  std::string read(const std::string& relative) const;
  // The names of the folder's entries, sorted.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

// Writes (replaces) the file; reads a whole file (empty when missing).
void write_text(const std::string& path, const std::string& text);
std::string read_text(const std::string& path);

// The complete lines of a file (none when it does not exist); a last line
// still being written (no newline yet) is left out.
std::vector<std::string> file_lines(const std::string& path);
// Waits (bounded) until the file holds at least `n` complete lines.
std::vector<std::string> wait_for_lines(const std::string& path, size_t n,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10));

// Makes the folder the process's working folder until it goes.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::string& path);
  ~WorkingFolder();
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace quenzo_test

#endif
