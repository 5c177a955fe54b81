/*
 * The file list builder (filelist.h): the sections of a repository in
 * their order, each section folder walked depth first in the order the
 * file system lists it, one SproutFile or SproutLink per entry, and the
 * ServerInfo time stamp last.
 *
 * Paths are formed from the root as APR canonicalises it, so `name` and
 * `serverpath` are cut from the entry's path by plain prefix lengths. Every
 * folder walked gets a sub-pool of its own. The first failure ends the
 * build and is returned; nothing here sends or keeps a partial document.
 */
#include "sprout/filelist.h"

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_strings.h>
#include <strings.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "folder_walk.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/c_entry.h"
#include "kitbag/cxx/xml.h"
#include "kitbag/sys_digest.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_time.h"

namespace {

constexpr std::string_view kLinkSuffix = ".symlink";
// Longest link target read from a ".symlink" file or a symbolic link.
constexpr size_t kLinkMax = 1023;
// The user, group and world digits of APR's permission bits.
constexpr apr_fileperms_t kPermissionBits = 0x0777;

// The sections in list order; `per_platform` folders are <name>/<platform>,
// the data section's is data/<node>, the src section's "src" itself.
struct Section {
  const char* name;
  enum { platform, node, plain } folder;
  bool required;
};
constexpr std::array<Section, 7> kSections{{
    {"bin", Section::platform, true},
    {"data", Section::node, true},
    {"apache", Section::platform, false},
    {"chrome", Section::platform, false},
    {"python", Section::platform, false},
    {"src", Section::plain, false},
    {"pgsql", Section::platform, false},
}};

std::string with_slash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

std::string without_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string_view below(std::string_view path, std::string_view prefix) {
  return path.starts_with(prefix) ? path.substr(prefix.size()) : path;
}

// Writes elements into the builder and remembers the first failure.
class Writer {
 public:
  explicit Writer(xmlstr* xml) : xml_(xml) {}

  void open(const char* name) { check(xmlstr_addTag(xml_, name)); }
  void attribute(const char* name, std::string_view value) {
    check(xmlstr_addAttribute(xml_, name, std::string(value).c_str()));
  }
  void number(const char* name, int64_t value) { check(xmlstr_addAttributeInt64(xml_, name, value)); }
  void close() { check(xmlstr_closeTag(xml_)); }
  // 0, or SE_MEMORY once the builder failed (it writes nothing more then).
  int status() const { return status_; }

 private:
  void check(int rc) {
    if (rc != 0 && status_ == 0) status_ = SE_MEMORY;
  }
  xmlstr* xml_;
  int status_ = 0;
};

// What one folder walk writes entries with.
struct Listing {
  std::string root;            // with "/"
  std::string section_folder;  // with "/"
  const char* section;
  bool digests;
  Writer* out;
};

bool is_link_file(std::string_view name) {
  return name.size() > kLinkSuffix.size() &&
         strncasecmp(name.data() + name.size() - kLinkSuffix.size(), kLinkSuffix.data(), kLinkSuffix.size()) == 0;
}

std::string_view cut_at_last_dot(std::string_view path) {
  const size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(0, dot);
}

// The path for a log line: every byte that is not printable ASCII as \xNN.
std::string shown(std::string_view path) {
  std::string out;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02X", byte);
      out += hex;
    }
  }
  return out;
}

// Whether the entry's path (and a link's target) can stand in the list: a
// name that is not UTF-8 or holds a control byte cannot be written as XML,
// and one such file must not stop the list of every node. The entry is
// left out with a WARN naming it.
bool listable(const Listing& l, std::string_view path, std::string_view target = {}) {
  if (kitbag::xml_unfit_at(below(path, l.root)) != std::string_view::npos) {
    sys_log_warn("Skipping file whose name is not valid UTF-8 or holds a control character: %s",
                 shown(path).c_str());
    return false;
  }
  if (kitbag::xml_unfit_at(target) != std::string_view::npos) {
    sys_log_warn("Skipping link whose target is not valid UTF-8 or holds a control character: %s -> %s",
                 shown(path).c_str(), shown(target).c_str());
    return false;
  }
  return true;
}

void write_link(const Listing& l, std::string_view path, std::string_view target, apr_fileperms_t protection) {
  if (!listable(l, path, target)) return;
  l.out->open("SproutLink");
  l.out->attribute("name", below(path, l.section_folder));
  l.out->attribute("type", l.section);
  l.out->attribute("serverpath", below(path, l.root));
  l.out->attribute("link", target);
  l.out->number("permissions", protection & kPermissionBits);
  l.out->close();
}

// The content of a ".symlink" file, at most kLinkMax bytes up to a NUL.
int read_link_file(const std::string& path, std::string* target, apr_pool_t* pool) {
  apr_file_t* file = nullptr;
  const apr_status_t rc = apr_file_open(&file, path.c_str(), APR_FOPEN_READ | APR_FOPEN_BINARY, APR_OS_DEFAULT, pool);
  if (rc != APR_SUCCESS) {
    sys_log_error("Error reading fake symlink: %s. rc: %pm", path.c_str(), &rc);
    return SE_APR_FILEOPEN;
  }
  std::array<char, kLinkMax> buffer{};
  apr_size_t got = buffer.size();
  if (apr_file_read_full(file, buffer.data(), buffer.size(), &got) != APR_SUCCESS && got == 0) got = 0;
  apr_file_close(file);
  *target = std::string(buffer.data(), got);
  target->resize(target->find('\0') == std::string::npos ? target->size() : target->find('\0'));
  return 0;
}

int list_file(const Listing& l, const std::string& path, std::string_view name, apr_pool_t* pool) {
  if (!is_link_file(name) && !listable(l, path)) return 0;
  apr_finfo_t info;
  apr_status_t rc = apr_stat(&info, path.c_str(), APR_FINFO_SIZE | APR_FINFO_MTIME | APR_FINFO_PROT, pool);
  if (rc != APR_SUCCESS) {
    sys_log_error("Error opening file for reading: %s. rc: %pm", path.c_str(), &rc);
    return SE_APR_FILEOPEN;
  }
  char* hash = nullptr;
  if (l.digests) {
    if (const int status = sys_file_md5(path.c_str(), &hash, pool); status != 0) return status;
  }
  if (is_link_file(name)) {
    std::string target;
    if (const int status = read_link_file(path, &target, pool); status != 0) return status;
    if (target.empty()) {
      sys_log_warn("Error reading link: %s", path.c_str());
      return 0;
    }
    write_link(l, cut_at_last_dot(path), target, info.protection);
    return 0;
  }
  l.out->open("SproutFile");
  l.out->attribute("name", below(path, l.section_folder));
  l.out->attribute("type", l.section);
  if (hash) l.out->attribute("hash", hash);
  l.out->attribute("serverpath", below(path, l.root));
  l.out->number("size", info.size);
  l.out->number("permissions", info.protection & kPermissionBits);
  l.out->number("mtime", info.mtime);
  l.out->close();
  return 0;
}

void list_symbolic_link(const Listing& l, const std::string& path, apr_pool_t* pool) {
  std::array<char, kLinkMax + 1> buffer{};
  const ssize_t got = readlink(path.c_str(), buffer.data(), kLinkMax);
  apr_finfo_t info;
  if (got <= 0 || apr_stat(&info, path.c_str(), APR_FINFO_PROT | APR_FINFO_LINK, pool) != APR_SUCCESS) {
    sys_log_warn("Error reading link: %s", path.c_str());
    return;
  }
  write_link(l, path, std::string_view(buffer.data(), static_cast<size_t>(got)), info.protection);
}

// One entry of a folder as the walk gave it.
struct FolderEntry {
  std::string path;
  std::string name;
  apr_filetype_e kind;
};

// The link files of the folder that cannot be listed: one whose link
// would take the name of a file or link of the folder (the launcher would
// be told to make two things of one path), or of an earlier link file
// ("a.symlink" and "a.SYMLINK"). Each is named in a WARN line. A link that
// takes a folder's name stays listed: the launcher refuses to write through
// it, and the update stops there.
std::vector<bool> clashing_link_files(const std::vector<FolderEntry>& entries) {
  std::set<std::string> taken;
  for (const FolderEntry& e : entries)
    if (e.kind != APR_DIR && (e.kind != APR_REG || !is_link_file(e.name))) taken.insert(e.name);
  std::vector<bool> out(entries.size(), false);
  for (size_t i = 0; i < entries.size(); ++i) {
    const FolderEntry& e = entries[i];
    if (e.kind != APR_REG || !is_link_file(e.name)) continue;
    if (taken.insert(std::string(cut_at_last_dot(e.name))).second) continue;
    sys_log_warn("Skipping fake symlink whose link would have the name of another entry of its folder: %s",
                 shown(e.path).c_str());
    out[i] = true;
  }
  return out;
}

int list_folder(const Listing& l, const std::string& folder, apr_pool_t* parent) {
  kitbag::PoolPtr pool = kitbag::make_subpool(parent);
  if (!pool) return SE_MEMORY;
  std::vector<FolderEntry> entries;
  const apr_status_t opened = sprout_internal::each_entry(
      without_slash(folder), pool.get(), [&](const std::string& path, std::string_view name, apr_filetype_e kind) {
        entries.push_back({path, std::string(name), kind});
        return true;
      });
  if (opened != APR_SUCCESS) {
    const std::string shown = with_slash(folder);
    sys_log_error("Error opening directory: %s. rc: %pm", shown.c_str(), &opened);
    return SE_APR_DIR;
  }
  const std::vector<bool> skipped = clashing_link_files(entries);
  int status = 0;
  for (size_t i = 0; i < entries.size() && status == 0; ++i) {
    const FolderEntry& e = entries[i];
    if (skipped[i]) continue;
    switch (e.kind) {
      case APR_DIR:
        status = list_folder(l, e.path, pool.get());
        break;
      case APR_REG:
        status = list_file(l, e.path, e.name, pool.get());
        break;
      case APR_LNK:
        list_symbolic_link(l, e.path, pool.get());
        break;
      default:
        break;
    }
    if (status == 0) status = l.out->status();
  }
  return status;
}

int dir_list(const char* root, const char* section_folder, const char* folder, const char* section, int digests,
             xmlstr* xml, apr_pool_t* pool) {
  Writer out(xml);
  const Listing l{with_slash(root), with_slash(section_folder), section, digests != 0, &out};
  const int status = list_folder(l, folder, pool);
  return status != 0 ? status : out.status();
}

// The section's folder below the root; empty when it cannot be joined.
std::string section_folder(const std::string& root, const Section& section, const char* nodeid, const char* platform,
                           apr_pool_t* pool) {
  std::string relative = section.name;
  if (section.folder == Section::platform) relative += std::string("/") + platform;
  if (section.folder == Section::node) relative += std::string("/") + nodeid;
  char* joined = nullptr;
  if (apr_filepath_merge(&joined, root.c_str(), relative.c_str(), APR_FILEPATH_NOTABOVEROOT, pool) != APR_SUCCESS)
    return {};
  return joined;
}

bool is_folder(const std::string& path, apr_pool_t* pool) {
  apr_finfo_t info;
  return apr_stat(&info, path.c_str(), APR_FINFO_TYPE, pool) == APR_SUCCESS && info.filetype == APR_DIR;
}

int filelist(const char* root, const char* nodeid, const char* platform, int digests, xmlstr* xml,
             sprout_clock_fn clock, void* clock_user) {
  if (!root || !nodeid || !platform || !xml) return SE_BADPTR;
  kitbag::PoolPtr pool = kitbag::make_temp_pool();
  if (!pool) return SE_MEMORY;
  char* canonical = nullptr;
  if (apr_filepath_merge(&canonical, nullptr, root, 0, pool.get()) != APR_SUCCESS) return SE_APR_PATHMERGE;
  const std::string top = with_slash(canonical);

  Writer out(xml);
  out.open("SproutFileList");
  out.attribute("node", nodeid);
  out.attribute("platform", platform);
  for (const Section& section : kSections) {
    if (section.folder == Section::plain && std::string_view(nodeid) != "server") continue;
    const std::string folder = section_folder(top, section, nodeid, platform, pool.get());
    if (folder.empty()) return SE_APR_PATHMERGE;
    if (!section.required && !is_folder(folder, pool.get())) continue;
    const int status = dir_list(top.c_str(), folder.c_str(), folder.c_str(), section.name, digests, xml, pool.get());
    if (status != 0) {
      sys_log_error("TK_SPROUT_LISTFILES - Error %d building file list", status);
      return status;
    }
  }
  sprout_clock_time now{};
  (clock ? clock : sprout_local_clock)(&now, clock_user);
  char stamp[SPROUT_TIMESTAMP_LENGTH + 8];
  sprout_timestamp(&now, stamp, sizeof(stamp));
  out.open("ServerInfo");
  out.attribute("timestamp", stamp);
  out.close();
  out.close();
  return out.status();
}

}  // namespace

extern "C" {

void sprout_local_clock(sprout_clock_time* now, void*) {
  if (!now) return;
  int64_t value = 0;
  int milliseconds = 0;
  time_now(&value, &milliseconds, nullptr, nullptr);
  time_rec rec{};
  time2time_rec(&rec, value);
  *now = {rec.year, rec.month, rec.day, rec.hour, rec.minute, rec.second, milliseconds};
}

int sprout_timestamp(const sprout_clock_time* time, char* out, int size) {
  if (!time || !out || size <= 0) return 0;
  return std::snprintf(out, static_cast<size_t>(size), "%d%02d%02d%02d%02d%02d%03d", time->year, time->month, time->day,
                       time->hour, time->minute, time->second, time->millisecond);
}

int build_sprout_filelist(const char* root, const char* nodeid, const char* platform, int digests, xmlstr* xml,
                          sprout_clock_fn clock, void* clock_user) {
  return kitbag::c_entry(static_cast<int>(SE_MEMORY),
                         [&] { return filelist(root, nodeid, platform, digests, xml, clock, clock_user); });
}

int build_dir_list(const char* root, const char* section_folder, const char* folder, const char* section, int digests,
                   xmlstr* xml) {
  return kitbag::c_entry(static_cast<int>(SE_MEMORY), [&] {
    if (!root || !section_folder || !folder || !section || !xml) return static_cast<int>(SE_BADPTR);
    kitbag::PoolPtr pool = kitbag::make_temp_pool();
    if (!pool) return static_cast<int>(SE_MEMORY);
    return dir_list(root, section_folder, folder, section, digests, xml, pool.get());
  });
}

}  // extern "C"
