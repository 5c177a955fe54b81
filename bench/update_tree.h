/*
 * The update benchmarks' repository: the size the update distribution is
 * measured at (2,000 files of 300 MB in all, and one file of 200 MB), and
 * the files written with bytes that do not compress away.
 */
#ifndef BENCH_UPDATE_TREE_H
#define BENCH_UPDATE_TREE_H

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace update_bench {

inline constexpr int kFolders = 20;
inline constexpr int kFilesPerFolder = 100;        // 2,000 files
inline constexpr size_t kTotalBytes = 300u << 20;  // 300 MB
inline constexpr size_t kFileBytes = kTotalBytes / (kFolders * kFilesPerFolder);
inline constexpr size_t kBigFile = 200u << 20;  // 200 MB

// The relative names of the 2,000 files: "d<folder>/f<file>".
inline std::vector<std::string> tree_names() {
  std::vector<std::string> names;
  for (int d = 0; d < kFolders; ++d) {
    for (int f = 0; f < kFilesPerFolder; ++f) {
      std::string name = "d";
      name.append(std::to_string(d)).append("/f").append(std::to_string(f));
      names.push_back(std::move(name));
    }
  }
  return names;
}

// Writes `bytes` bytes at `path` (its folders made).
inline void write_file(const std::string& path, size_t bytes, std::mt19937& gen) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string content(bytes, 'x');
  for (size_t i = 0; i < content.size(); i += 512) content[i] = static_cast<char>(gen());
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace update_bench

#endif
