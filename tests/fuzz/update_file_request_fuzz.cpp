/*
 * The update server's file requests (sower's read_repository_file, what a
 * TK_SPROUT_GETFILE request is answered with) against a repository made
 * once per process: files (one with every byte value, an empty one, names
 * with blanks and UTF-8), a folder, links that stay inside, links that
 * leave it (to a file, a folder, a sibling folder whose name begins with
 * the root's, an absolute one) and a link loop, beside a secret file.
 *   - A path is served exactly when it is written without a "../" or
 *     "..\" step, is not absolute on either platform, and resolves (as
 *     std::filesystem::canonical resolves it) to a regular file inside the
 *     resolved root; then with exactly that file's bytes.
 *   - Nothing outside the root is ever served, whatever the path.
 *
 * Input: the request's path up to its first NUL, as the request reads it.
 */
#include <apr_pools.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "sower.h"

namespace {

namespace fs = std::filesystem;

std::string g_dir;   // the private folder
std::string g_root;  // its repository
apr_pool_t* g_pool = nullptr;

std::string private_dir() {
  const char* env = std::getenv("TMPDIR");
  const std::string base = access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : (env && *env ? env : "/tmp");
  std::string path = base + "/quenzo-fuzz-sower-XXXXXX";
  FUZZ_CHECK(mkdtemp(path.data()) != nullptr, "cannot make %s", path.c_str());
  return path;
}

void write_file(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good(), "cannot write %s", path.c_str());
}

void make_link(const std::string& target, const std::string& link) {
  FUZZ_CHECK(symlink(target.c_str(), link.c_str()) == 0, "cannot link %s", link.c_str());
}

void make_repository() {
  std::string every_byte(256, '\0');
  for (int i = 0; i < 256; ++i) every_byte[static_cast<size_t>(i)] = static_cast<char>(i);
  write_file(g_root + "/bin/linux/app.bin", every_byte);
  write_file(g_root + "/bin/linux/empty.txt", "");
  write_file(g_root + "/data/node1/store.cfg", "[Store]\nId=1\n");
  write_file(g_root + "/data/node1/with blanks.txt", "blanks");
  write_file(g_root + "/data/node1/\xC3\xB1" "and\xC3\xBA.txt", "utf-8");
  write_file(g_root + "/.sproutversion", "1");
  fs::create_directories(g_root + "/sub/folder");
  write_file(g_dir + "/secret.txt", "SECRET");
  write_file(g_dir + "/outside/other.txt", "OUTSIDE");
  write_file(g_dir + "/repo-sibling/file.txt", "SIBLING");
  make_link("../bin/linux/app.bin", g_root + "/sub/inside");
  make_link("../data", g_root + "/sub/data");
  make_link("../../secret.txt", g_root + "/sub/secret");
  make_link("../../outside", g_root + "/sub/outside");
  make_link("../../repo-sibling/file.txt", g_root + "/sub/sibling");
  make_link(g_dir + "/secret.txt", g_root + "/sub/absolute");
  make_link("loop", g_root + "/sub/loop");
  make_link("missing", g_root + "/sub/dangling");
}

void remove_repository() {
  std::error_code ec;
  fs::remove_all(g_dir, ec);
}

bool absolute_anywhere(std::string_view path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
  return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

bool within(const fs::path& folder, const fs::path& path) {
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (p == path.end() || *f != *p) return false;
  }
  return true;
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  g_dir = private_dir();
  g_root = g_dir + "/repo";
  make_repository();
  std::atexit(remove_repository);
  FUZZ_CHECK(apr_pool_create(&g_pool, nullptr) == APR_SUCCESS, "pool");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  std::string content;
  const bool served = sower::read_repository_file(g_root, path, g_pool, &content);
  apr_pool_clear(g_pool);

  bool expected = false;
  fs::path target;
  if (path.find("../") == std::string::npos && path.find("..\\") == std::string::npos && !absolute_anywhere(path)) {
    std::error_code ec;
    target = fs::canonical(fs::path(g_root) / path, ec);
    expected = !ec && within(fs::canonical(g_root), target) && fs::is_regular_file(target, ec) && !ec;
  }
  FUZZ_CHECK(served == expected, "'%s' %s", path.c_str(), served ? "served" : "refused");
  if (served) {
    const std::string bytes = file_bytes(target);
    FUZZ_CHECK(content == bytes, "'%s' served %zu bytes of its %zu", path.c_str(), content.size(), bytes.size());
  }
  return 0;
}
