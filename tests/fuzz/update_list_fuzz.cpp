/*
 * The update repository's file list from the writer to the launcher: a
 * repository tree with hostile file names, link files and links is listed
 * by the update server's writer (build_sprout_filelist) and read back by
 * the launcher's reader (parse_list).
 *   - The list always reads.
 *   - Every file whose path XML can carry is in it once, with its name
 *     below the section folder, its path below the root, its size, its
 *     permission bits, its time and (with digests) its MD5; a ".symlink"
 *     file and a real link are a link with their target; every entry whose
 *     path or target XML cannot carry is left out, and nothing else is
 *     listed; no path is listed twice (a link file whose link would have
 *     the name of a file or link of its folder is left out).
 *
 * Input: a first byte (the low bit: digests), then entries separated by
 * 0x1E, each a kind byte (file, ".symlink" file, real link; and a mode),
 * the path below the platform's folder ('/' makes folders) and, after a
 * 0x1F, the content (a link's target).
 */
#include <apr_md5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "kitbag/xmlstr.h"
#include "listxml.h"
#include "sprout/filelist.h"

namespace {

namespace fs = std::filesystem;

std::string g_root;

std::string private_dir() {
  const char* env = std::getenv("TMPDIR");
  const std::string base = access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : (env && *env ? env : "/tmp");
  std::string path = base + "/quenzo-fuzz-list-XXXXXX";
  FUZZ_CHECK(mkdtemp(path.data()) != nullptr, "cannot make %s", path.c_str());
  return path;
}

// The platform's folder empty and the node's folder there, as made once.
void clear_tree() {
  std::error_code ec;
  fs::remove_all(g_root + "/bin", ec);
  fs::create_directories(g_root + "/bin/linux", ec);
  fs::create_directories(g_root + "/data/node1", ec);
}

// What one input made below the platform's folder, removed by name when the
// input ends: walking the tree to remove it costs more than listing it.
struct Made {
  std::vector<std::string> entries;  // files and links
  std::set<std::string> folders;

  // The folders from below the platform's folder down to the parent of
  // `path`, a path below it.
  void folders_of(const std::string& path, const std::string& platform) {
    for (size_t slash = path.find('/', platform.size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
      folders.insert(path.substr(0, slash));
  }

  // Removes every entry and folder, deepest first; when anything is left
  // (the platform's folder cannot be removed empty), the whole tree is made
  // again.
  void remove(const std::string& platform) {
    for (const std::string& e : entries) unlink(e.c_str());
    for (auto f = folders.rbegin(); f != folders.rend(); ++f) rmdir(f->c_str());
    if (rmdir(platform.c_str()) != 0 || mkdir(platform.c_str(), 0755) != 0) clear_tree();
  }
};

void remove_root() {
  std::error_code ec;
  fs::remove_all(g_root, ec);
}

// Whether XML 1.0 can carry the bytes (UTF-8 of the characters it allows).
bool carriable(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10FFFF) return false;
    if (!(cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
          cp >= 0x10000))
      return false;
    i += n;
  }
  return true;
}

std::string md5_of(const std::string& bytes) {
  unsigned char digest[APR_MD5_DIGESTSIZE];
  apr_md5(digest, bytes.data(), bytes.size());
  std::string out;
  char hex[3];
  for (unsigned char d : digest) {
    std::snprintf(hex, sizeof(hex), "%02X", d);
    out += hex;
  }
  return out;
}

// APR's permission bits of a mode: the user, group and world digits as
// hexadecimal digits.
int64_t apr_bits(mode_t mode) {
  return ((mode >> 6) & 7) << 8 | ((mode >> 3) & 7) << 4 | (mode & 7);
}

// One listed entry as the test expects it: element name and attributes.
using Attributes = std::map<std::string, std::string>;

bool ends_with_link_suffix(const std::string& name) {
  constexpr std::string_view kSuffix = ".symlink";
  return name.size() > kSuffix.size() && strncasecmp(name.c_str() + name.size() - kSuffix.size(), kSuffix.data(),
                                                     kSuffix.size()) == 0;
}

void fixed_clock(sprout_clock_time* now, void*) { *now = sprout_clock_time{2026, 12, 18, 10, 0, 0, 123}; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  g_root = private_dir();
  std::atexit(remove_root);
  clear_tree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool digests = (data[0] & 1) != 0;
  const std::string platform_dir = g_root + "/bin/linux";
  Made made_here;
  struct Cleanup {
    Made& made;
    const std::string& platform;
    ~Cleanup() { made.remove(platform); }
  } cleanup{made_here, platform_dir};
  // The entries the list must hold, by their path below the root.
  std::map<std::string, std::pair<std::string, Attributes>> expected;
  // What link files may list, by path: another entry of that name wins,
  // and of two link files that give one name the one the folder lists
  // first (so either).
  std::map<std::string, std::vector<Attributes>> link_files;
  std::set<std::string> taken;    // paths of files and real links
  std::vector<std::string> made;  // every path made, to skip repeats
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t start = 0;
  for (int n = 0; n < 16 && start < input.size(); ++n) {
    size_t end = input.find('\x1e', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view entry = input.substr(start, end - start);
    start = end + 1;
    if (entry.size() < 2) continue;
    const auto kind = static_cast<unsigned char>(entry[0]);
    const size_t cut = entry.find('\x1f', 1);
    const std::string_view path_text = entry.substr(1, cut == std::string_view::npos ? std::string_view::npos : cut - 1);
    std::string content(cut == std::string_view::npos ? std::string_view() : entry.substr(cut + 1));
    // The path's pieces: no empty ones, ".", ".." or NUL; at most 200 bytes each.
    std::vector<std::string> pieces;
    size_t p = 0;
    while (p <= path_text.size()) {
      size_t q = path_text.find('/', p);
      if (q == std::string_view::npos) q = path_text.size();
      std::string piece(path_text.substr(p, std::min<size_t>(q - p, 200)));
      piece = piece.substr(0, piece.find('\0'));
      if (!piece.empty() && piece != "." && piece != "..") pieces.push_back(piece);
      p = q + 1;
    }
    if (pieces.empty() || pieces.size() > 4) continue;
    std::string relative;  // below the platform's folder
    for (const std::string& piece : pieces) relative += (relative.empty() ? "" : "/") + piece;
    std::error_code ec;
    const fs::path full = fs::path(platform_dir) / relative;
    // A path below another entry (or above one) is not made twice.
    bool clash = false;
    for (const std::string& m : made)
      if (m == relative || relative.starts_with(m + "/") || m.starts_with(relative + "/")) clash = true;
    if (clash) continue;
    made_here.folders_of(full.string(), platform_dir);
    fs::create_directories(full.parent_path(), ec);
    if (ec) continue;

    const std::string below_root = "bin/linux/" + relative;
    const std::string name = relative;
    if (kind % 3 == 2) {
      // A real link with the content as its target.
      content = content.substr(0, content.find('\0')).substr(0, 1000);
      made_here.entries.push_back(full.string());
      if (content.empty() || symlink(content.c_str(), full.c_str()) != 0) continue;
      made.push_back(relative);
      taken.insert(below_root);
      if (carriable(below_root) && carriable(content)) {
        const int64_t bits = apr_bits(0777);
        expected[below_root] = {"SproutLink",
                                {{"name", name},
                                 {"type", "bin"},
                                 {"serverpath", below_root},
                                 {"link", content},
                                 {"permissions", std::to_string(bits)}}};
      }
      continue;
    }
    std::string file_name = full.string();
    std::string listed_path = below_root;
    if (kind % 3 == 1) {
      file_name += ".symlink";
      listed_path = below_root;
    }
    // A name an earlier entry already made (a link file "a" beside a real
    // link "a.symlink") is skipped: writing through that link would make
    // its target, a file no entry names.
    struct stat existing {};
    if (lstat(file_name.c_str(), &existing) == 0) continue;
    made_here.entries.push_back(file_name);
    if (!quenzo_fuzz::write_file(file_name.c_str(), {content})) continue;
    made.push_back(relative);
    static constexpr mode_t kModes[] = {0644, 0755, 0600, 0444};
    const mode_t mode = kModes[(kind / 3) % 4];
    chmod(file_name.c_str(), mode);
    struct stat st {};
    FUZZ_CHECK(stat(file_name.c_str(), &st) == 0, "stat");
    if (kind % 3 == 1 || ends_with_link_suffix(pieces.back())) {
      // A link file: a link to its content up to a NUL, at most 1023 bytes,
      // listed under its name without the suffix; an empty one is skipped.
      std::string target = content.substr(0, 1023);
      target = target.substr(0, target.find('\0'));
      const std::string file_below_root =
          file_name.substr(g_root.size() + 1);  // with its suffix
      const std::string link_path = file_below_root.substr(0, file_below_root.rfind('.'));
      Attributes a;
      if (!target.empty() && carriable(link_path) && carriable(target))
        a = {{"name", link_path.substr(std::strlen("bin/linux/"))},
             {"type", "bin"},
             {"serverpath", link_path},
             {"link", target},
             {"permissions", std::to_string(apr_bits(mode))}};
      link_files[link_path].push_back(a);  // empty: not listed
      continue;
    }
    taken.insert(listed_path);
    if (!carriable(listed_path)) continue;
    Attributes a = {{"name", name},
                    {"type", "bin"},
                    {"serverpath", listed_path},
                    {"size", std::to_string(content.size())},
                    {"permissions", std::to_string(apr_bits(mode))},
                    {"mtime", std::to_string(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000 +
                                             st.st_mtim.tv_nsec / 1000)}};
    if (digests) a["hash"] = md5_of(content);
    expected[listed_path] = {"SproutFile", a};
  }

  xmlstr* xml = xmlstr_new("UTF-8", __FILE__, __LINE__);
  FUZZ_CHECK(xml != nullptr, "builder");
  const int rc = build_sprout_filelist(g_root.c_str(), "node1", "linux", digests ? 1 : 0, xml, fixed_clock, nullptr);
  FUZZ_CHECK(rc == 0, "the list was not built: %d", rc);
  char* text = nullptr;
  uint32_t length = 0;
  FUZZ_CHECK(xmlstr_getBuffer(xml, &text, &length) == 0, "the list's text");
  const std::string list_text(text, length);
  xmlstr_destroy(xml);

  gatherer::ParsedList list;
  std::string message;
  const int parsed = gatherer::parse_list(list_text, &list, &message);
  FUZZ_CHECK(parsed == 0, "the launcher cannot read the list: %d %s", parsed, message.c_str());
  FUZZ_CHECK(list.root == "SproutFileList", "root %s", list.root.c_str());
  FUZZ_CHECK(!list.children.empty() && list.children.back().name == "ServerInfo", "no ServerInfo last");
  const std::string* stamp = list.children.back().attribute("timestamp");
  FUZZ_CHECK(stamp && *stamp == "20261218100000123", "the time stamp");
  std::map<std::string, std::pair<std::string, Attributes>> got;
  for (size_t i = 0; i + 1 < list.children.size(); ++i) {
    const gatherer::ListElement& e = list.children[i];
    const std::string* serverpath = e.attribute("serverpath");
    FUZZ_CHECK(serverpath != nullptr, "an entry without its path");
    FUZZ_CHECK(got.count(*serverpath) == 0, "listed twice: %s", serverpath->c_str());
    got[*serverpath] = {e.name, e.attributes};
  }
  for (const auto& [path, want] : expected) {
    const auto it = got.find(path);
    FUZZ_CHECK(it != got.end(), "not listed: %s", path.c_str());
    FUZZ_CHECK(it->second.first == want.first, "%s listed as %s", path.c_str(), it->second.first.c_str());
    FUZZ_CHECK(it->second.second == want.second, "%s listed with other values", path.c_str());
    got.erase(it);
  }
  // Left: the links of link files whose name no other entry has.
  for (const auto& [path, listed] : got) {
    FUZZ_CHECK(listed.first == "SproutLink" && taken.count(path) == 0, "%s listed, and not as a link file's link",
               path.c_str());
    const auto files = link_files.find(path);
    FUZZ_CHECK(files != link_files.end(), "%s listed, and made by no entry", path.c_str());
    bool one_of = false;
    for (const Attributes& a : files->second) one_of = one_of || a == listed.second;
    FUZZ_CHECK(one_of, "the link %s is none of its link files", path.c_str());
  }
  // A link file alone at its name, listable, is listed.
  for (const auto& [path, alternatives] : link_files)
    if (alternatives.size() == 1 && !alternatives.front().empty() && taken.count(path) == 0)
      FUZZ_CHECK(got.count(path) == 1, "the link file of %s is not listed", path.c_str());
  return 0;
}
