/*
 * updatefile and downloadfile: one element of the file list checked
 * against the installed file and, when it changed, backed up and staged.
 *
 * The element's `name` and `serverpath` come from the network: a name that
 * is absolute, carries a drive letter or a backslash, or has a ".."
 * component fails its element, and the folders on the way to the installed
 * file and to the staged one must be real folders, not symbolic links, so
 * that neither the backup, nor the staging, nor the file mover's later
 * move can reach outside the node's folders. A received file is kept only
 * when it has the listed size and, when the list gives one, the listed
 * digest, so a torn or damaged transfer fails its element and nothing of it
 * is installed.
 */
#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_md5.h>
#include <apr_strings.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gatherer.h"
#include "kitbag/sys_digest.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_util.h"
#include "owners.h"
#include "run.h"
#include "sprout/backup.h"
#include "sprout/paths.h"
#include "staging.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace gatherer {

namespace {

// The user, group and world digits of APR's permission bits: what the list
// carries; set-id bits are never taken from it.
constexpr apr_fileperms_t kPermissionBits = 0x0777;

// Where each section is installed, relative to the working folder; the
// bin section's files lie in the working folder itself.
struct Section {
  // Compared exactly, case included, with the element's `type`, which also names the folder below
  // "../updates" where the file is staged.
  const char* type;
  const char* base;
};
// The null base of "data" is replaced in updatefile by DataPath, which is known only at run time.
// Code that reads `base` elsewhere must handle that null too.
constexpr std::array<Section, 7> kSections{{
    {"bin", "."},
    {"data", nullptr},  // DataPath
    {"apache", "../apache"},
    {"chrome", "../chrome"},
    {"python", "../python"},
    {"src", "../src"},
    {"pgsql", "../pgsql"},
}};

// One list element, its required texts copied and the rest borrowed: the pointers come from the
// ListElement, are null when the attribute is absent, and are valid no longer than that element.
struct Entry {
  bool link = false;
  std::string name;
  std::string type;
  std::string serverpath;
  const std::string* hash = nullptr;
  const std::string* size = nullptr;
  const std::string* permissions = nullptr;
  const std::string* target = nullptr;  // `link`
  const std::string* mtime = nullptr;
};

// Absent, empty and unreadable text all give nullopt, so callers can tell "no number" from a
// listed 0.
std::optional<int64_t> number(const std::string* text) {
  if (!text || text->empty()) return std::nullopt;
  int error = 0;
  const int64_t value = sys_atoi64(text->c_str(), &error);
  if (error != 0) return std::nullopt;
  return value;
}

std::optional<apr_fileperms_t> permissions_of(const Entry& e) {
  const std::optional<int64_t> value = number(e.permissions);
  if (!value || *value < 0) return std::nullopt;
  // The list carries APR's layout, one hexadecimal digit each for user, group and world: the
  // number 1604 is 0x644, read and write for the user, read for the others. The mask drops
  // whatever lies above those three digits.
  return static_cast<apr_fileperms_t>(*value) & kPermissionBits;
}

// APR's permission digits as POSIX mode bits.
mode_t mode_of(apr_fileperms_t perms) {
  // APR keeps each digit in four bits, POSIX in three, so the digits are moved one by one: 0x754
  // gives 7, 5 and 4, which become 0754. Passing the APR value to open() unchanged would set the
  // wrong bits.
  return static_cast<mode_t>(((perms >> 8) & 7) << 6 | ((perms >> 4) & 7) << 3 | (perms & 7));
}

std::string md5_hex(const char* data, size_t size) {
  unsigned char digest[APR_MD5_DIGESTSIZE];
  apr_md5(digest, data, size);
  std::string hex;
  // Two digits and the closing NUL that snprintf writes.
  char two[3];
  for (unsigned char byte : digest) {
    std::snprintf(two, sizeof(two), "%02X", byte);
    hex += two;
  }
  return hex;
}

bool same_digest(const std::string& a, const std::string& b) {
  // Case is ignored because md5_hex writes capitals while a list or sys_file_md5 may use small
  // letters. The sizes are compared first, so a shortened digest does not pass as a prefix.
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// The received bytes against the list: size always, digest when listed.
bool matches_list(const Entry& e, int64_t size, const std::string* digest) {
  // A size that is missing or unreadable fails the file even when its digest matches. A listed
  // digest with a null `digest`, meaning it could not be computed, fails as well.
  const std::optional<int64_t> listed = number(e.size);
  const bool size_ok = listed && *listed == size;
  const bool digest_ok = !e.hash || e.hash->empty() || (digest && same_digest(*digest, *e.hash));
  if (size_ok && digest_ok) return true;
  sys_log_error("Received file %s does not match the list: %" APR_INT64_T_FMT " bytes of %s, digest %s of %s",
                e.serverpath.c_str(), size, e.size ? e.size->c_str() : "", digest ? digest->c_str() : "-",
                e.hash ? e.hash->c_str() : "-");
  return false;
}

// digest_failed is kept apart from changed because updatefile still stages such a file but then
// fails its element.
enum class Check { unchanged, changed, digest_failed };

// Decides by the cheapest test first: kind, size and permissions, then either the time or the
// digest. Whatever cannot be read or compared counts as changed, so doubt leads to a new copy
// rather than to a stale file.
Check up_to_date(const RunContext& run, const Entry& e, const std::string& local) {
  char target[1024];
  if (e.link) {
    // readlink adds no NUL, hence the comparison by length. It fails on a missing path and on
    // anything that is not a link, which gives changed. `target` is set here, since updatefile
    // skips links without one.
    const ssize_t got = ::readlink(local.c_str(), target, sizeof(target) - 1);
    return got >= 0 && std::string_view(target, static_cast<size_t>(got)) == *e.target ? Check::unchanged
                                                                                       : Check::changed;
  }
  // APR_FINFO_LINK looks at the entry itself, so folders and devices are turned away here. The
  // second apr_stat follows a link, so size, permissions and time are those of the file it leads
  // to.
  apr_finfo_t kind;
  if (apr_stat(&kind, local.c_str(), APR_FINFO_TYPE | APR_FINFO_LINK, run.pool) != APR_SUCCESS ||
      (kind.filetype != APR_REG && kind.filetype != APR_LNK))
    return Check::changed;
  apr_finfo_t info;
  if (apr_stat(&info, local.c_str(), APR_FINFO_SIZE | APR_FINFO_PROT | APR_FINFO_MTIME, run.pool) != APR_SUCCESS)
    return Check::changed;
  const std::optional<int64_t> size = number(e.size);
  const std::optional<apr_fileperms_t> perms = permissions_of(e);
  // The installed bits are masked like the listed ones, so a set-id bit on the installed file does
  // not make it look changed.
  if (!size || *size != info.size || !perms || *perms != (info.protection & kPermissionBits)) return Check::changed;
  // With UseTimestamp the time replaces the digest and the file is not read. The times must be
  // equal to the microsecond, APR's unit; a newer installed file counts as changed too.
  if (run.state->UseTimestamp) {
    const std::optional<int64_t> mtime = number(e.mtime);
    return mtime && *mtime == info.mtime ? Check::unchanged : Check::changed;
  }
  // Without a listed digest equal contents cannot be shown, so the file is fetched again on each
  // run that checks it.
  if (!e.hash || e.hash->empty()) return Check::changed;
  char* hex = nullptr;
  if (const int rc = sys_file_md5(local.c_str(), &hex, run.pool); rc != 0) {
    sys_log_error("Error calculating MD5 from file: %s. err: %d", local.c_str(), rc);
    return Check::digest_failed;
  }
  return same_digest(hex, *e.hash) ? Check::unchanged : Check::changed;
}

// Time and permission bits of a staged file; failures are warnings.
void finish_file(const RunContext& run, const Entry& e, const std::string& staging) {
  // Called after the last write, which would otherwise move the time again. In a UseTimestamp run,
  // a file whose time could not be set looks changed the next time it is checked.
  if (const std::optional<int64_t> mtime = number(e.mtime)) {
    apr_status_t rc = apr_file_mtime_set(staging.c_str(), *mtime, run.pool);
    if (rc != APR_SUCCESS)
      sys_log_warn("Error changing file timestamp [%s] to [%s]. rc: %pm", staging.c_str(), e.mtime->c_str(), &rc);
  } else if (e.mtime && !e.mtime->empty()) {
    // Text that is present but is no number is reported as EINVAL; an absent or empty time passes
    // silently and the file keeps the time of its writing.
    apr_status_t rc = APR_EINVAL;
    sys_log_warn("Error changing file timestamp [%s] to [%s]. rc: %pm", staging.c_str(), e.mtime->c_str(), &rc);
  }
  if (const std::optional<apr_fileperms_t> perms = permissions_of(e)) {
    apr_status_t rc = apr_file_perms_set(staging.c_str(), *perms);
    if (rc != APR_SUCCESS)
      sys_log_warn("Error changing file permissions [%s] to [%s]. rc: %pm", staging.c_str(), e.permissions->c_str(),
                   &rc);
  }
}

// Writes all bytes to the descriptor and closes it: 0 or the errno.
int write_all(int fd, const char* data, size_t size) {
  int rc = 0;
  // write() may take fewer bytes than asked, so the loop moves on by what was taken. An
  // interrupted call is repeated, and a result of 0 becomes EIO so that the loop cannot spin
  // forever.
  while (size > 0 && rc == 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      rc = put < 0 ? errno : EIO;
      break;
    }
    data += put;
    size -= static_cast<size_t>(put);
  }
  // Some file systems report a failed write only at close, so its error counts, but it does not
  // hide an earlier one.
  if (::close(fd) != 0 && rc == 0) rc = errno;
  return rc;
}

// Copies `source` to the new file `staging` with the source's permission
// bits: 0 or the errno.
int copy_file(const std::string& source, const std::string& staging) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat info {};
  // open() for reading also succeeds on a folder, so the type is checked on the open descriptor,
  // where the entry can no longer be exchanged for another.
  if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int rc = S_ISREG(info.st_mode) ? errno : EINVAL;
    ::close(in);
    return rc;
  }
  // These bits are provisional: finish_file sets the listed ones once the copy has been checked.
  const int out = create_file(staging, info.st_mode & 0777);
  if (out < 0) {
    ::close(in);
    return -out;
  }
  std::array<char, 65536> buffer;
  int rc = 0;
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      rc = got < 0 ? errno : 0;
      break;
    }
    // One block may need several writes: with 65536 bytes read and 40000 taken, the next pass
    // writes the remaining 25536 from offset 40000.
    for (ssize_t done = 0; done < got && rc == 0;) {
      const ssize_t put = ::write(out, buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) rc = put < 0 ? errno : EIO;
      done += put > 0 ? put : 0;
    }
    if (rc != 0) break;
  }
  // On an error the partial file stays on disk; download_local removes it.
  if (::close(out) != 0 && rc == 0) rc = errno;
  ::close(in);
  return rc;
}

int download_local(const RunContext& run, const Entry& e, const std::string& staging) {
  sys_log_info("Updating file: %s", e.serverpath.c_str());
  char* source = nullptr;
  // APR_FILEPATH_NOTABOVEROOT makes the merge fail when the result would leave LocalFolder, a
  // second barrier behind the name check in updatefile.
  apr_status_t rc = apr_filepath_merge(&source, run.state->LocalFolder.c_str(), e.serverpath.c_str(),
                                       APR_FILEPATH_NOTABOVEROOT, run.pool);
  if (rc != APR_SUCCESS) {
    sys_log_error("Error merging file path for: %s. rc: %pm", e.serverpath.c_str(), &rc);
    return 1;
  }
  rc = copy_file(source, staging);
  if (rc != 0) {
    sys_log_error("Error copying file \"%s\" to \"%s\". rc: %pm", source, staging.c_str(), &rc);
    ::unlink(staging.c_str());
    return 1;
  }
  apr_finfo_t info;
  char* hex = nullptr;
  const bool listed_digest = e.hash && !e.hash->empty();
  // Size and digest are taken from the staged copy, not from the source, so damage during copying
  // is noticed too. A failed apr_stat gives -1.
  const int64_t size = apr_stat(&info, staging.c_str(), APR_FINFO_SIZE, run.pool) == APR_SUCCESS ? info.size : -1;
  const bool digest = listed_digest && sys_file_md5(staging.c_str(), &hex, run.pool) == 0;
  const std::string computed = hex ? hex : "";
  if (!matches_list(e, size, digest ? &computed : nullptr)) {
    ::unlink(staging.c_str());
    return 1;
  }
  finish_file(run, e, staging);
  return 0;
}

int download_network(const RunContext& run, const Entry& e, const std::string& staging) {
  sys_log_info("Downloading file: %s", e.serverpath.c_str());
  int status = 0;
  const MessagePtr reply(
      sndmsg(run.state->limits.retries, run.server, static_cast<int32_t>(e.serverpath.size()), TK_SPROUT_GETFILE,
             FM_STRING, e.serverpath.c_str(), run.state->limits.file_timeout, &status, __FILE__, __LINE__));
  // An acknowledged reply still fails when `status` is not 0.
  if (!reply || reply->token != TK_SYS_ACK || status != 0) {
    sys_log_error("Error downloading file from server: %s. mberr: %d", e.name.c_str(), status);
    return 1;
  }
  // An empty file may arrive without data; the empty text gives md5_hex a valid pointer for its 0
  // bytes.
  const char* data = reply->data && reply->size > 0 ? reply->data : "";
  const size_t size = reply->size > 0 ? static_cast<size_t>(reply->size) : 0;
  const std::string digest = md5_hex(data, size);
  // Checked in memory before the file is created, so a mismatch leaves nothing to remove, unlike
  // in download_local.
  if (!matches_list(e, static_cast<int64_t>(size), &digest)) return 1;

  const std::optional<apr_fileperms_t> perms = permissions_of(e);
  const int fd = create_file(staging, perms ? mode_of(*perms) : 0644);
  if (fd < 0) {
    const int rc = -fd;
    sys_log_error("Error opening file for writing: [%s]. rc: %d - %pm", staging.c_str(), rc, &rc);
    return 1;
  }
  if (const int rc = write_all(fd, data, size); rc != 0) {
    sys_log_error("Error writing to file: %s. rc: %pm", staging.c_str(), &rc);
    ::unlink(staging.c_str());
    return 1;
  }
  finish_file(run, e, staging);
  return 0;
}

const Section* section_of(const std::string& type) {
  for (const Section& s : kSections) {
    if (type == s.type) return &s;
  }
  return nullptr;
}

std::string folder_of(const std::string& path) {
  // Without a separator the result is empty; "updates/bin/a.txt" gives "updates/bin".
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

// Returns 0 for an element that is staged, up to date or skipped, and 1 for a failure, at which
// run_steps ends the whole run. The names are checked before a path is built from them, and the
// backup is made before staging.
int updatefile(RunContext& run, const ListElement& element) {
  Entry e;
  e.link = element.name == "SproutLink";
  if (!e.link && element.name != "SproutFile") return 0;
  const std::string* name = element.attribute("name");
  const std::string* type = element.attribute("type");
  const std::string* serverpath = element.attribute("serverpath");
  e.hash = element.attribute("hash");
  e.size = element.attribute("size");
  e.permissions = element.attribute("permissions");
  e.target = element.attribute("link");
  e.mtime = element.attribute("mtime");
  // Incomplete elements are skipped without a message. `hash` and `mtime` may be absent; a link
  // needs its target, a file its size, and later code relies on this.
  if (!name || !type || !serverpath || !e.permissions || (e.link ? !e.target : !e.size)) return 0;
  e.name = *name;
  e.type = *type;
  e.serverpath = *serverpath;

  sys_log_debug("Checking file: %s", e.serverpath.c_str());
  const Section* section = section_of(e.type);
  if (!section) {
    sys_log_warn("Unknown file type: %s. (ignored)", e.type.c_str());
    return 0;
  }
  if (!sprout::safe_relative_name(e.name) || !sprout::safe_relative_name(e.serverpath)) {
    sys_log_error("Unsafe file name in the file list: name [%s], serverpath [%s]", e.name.c_str(),
                  e.serverpath.c_str());
    return 1;
  }
  const std::string base = section->base ? section->base : run.state->DataPath;
  std::string local = e.name;
  // Names in the bin section are used as they stand, relative to the working folder, so the
  // mover's name can be compared directly below.
  if (e.type != "bin") {
    char* joined = nullptr;
    apr_status_t rc = apr_filepath_merge(&joined, base.c_str(), e.name.c_str(), APR_FILEPATH_NOTABOVEROOT, run.pool);
    if (rc != APR_SUCCESS) {
      sys_log_error("Error merging %s path: %s. rc: %pm", e.type.c_str(), e.name.c_str(), &rc);
      return 1;
    }
    local = joined;
  }
  // Recorded before the check, so that unchanged loader files are in the set that run_steps hands
  // to syncbundles. The key is copied into the pool because the hash keeps only the pointer and
  // `e` ends with this call; a null value would delete the key instead of adding it.
  if (e.type == "data" && sprout_is_loader_name(e.name.c_str()))
    apr_hash_set(run.loaders, apr_pstrdup(run.pool, e.name.c_str()), APR_HASH_KEY_STRING, "");

  const Check check = up_to_date(run, e, local);
  if (check == Check::unchanged) {
    sys_log_debug("Ignoring file: %s", e.serverpath.c_str());
    return 0;
  }
  sys_log_debug("Processing file: %s", e.serverpath.c_str());
  if (!no_link_on_the_way(base, e.name)) {
    sys_log_error("Refusing to write through a symbolic link on the way to: %s", local.c_str());
    return 1;
  }
  // The archive and its flag live in the run's state, so the backups of all elements go into one
  // archive, which finish() closes.
  backupfile(&run.state->backup_written, &run.state->archive, run.pool, local.c_str(), e.type.c_str(), e.name.c_str());

  std::string staging;
  // The file mover is staged beside the old one, not below "../updates". The flag is set before
  // the file exists, so that finish() also removes what a failed download left; after a success it
  // renames the new file over the old.
  if (e.type == "bin" && e.name == kMover) {
    sys_log_debug("Detected %s", kMover);
    staging = kMoverNew;
    run.mover_staged = true;
  } else {
    // For type "src" and name "a/b.py" the folders "updates/src/a" are made below "..", and the
    // file is staged as "../updates/src/a/b.py".
    const std::string below = "updates/" + e.type + "/" + e.name;
    if (const int rc = make_folders("..", folder_of(below)); rc != 0) {
      const std::string folder = "../" + folder_of(below);
      sys_log_error("Error creating directory: %s. rc: %pm", folder.c_str(), &rc);
      return 1;
    }
    staging = "../" + below;
  }

  // symlink() does not replace an existing entry, so an earlier one is removed first. Links get
  // neither time nor permission bits.
  if (e.link) {
    ::unlink(staging.c_str());
    if (::symlink(e.target->c_str(), staging.c_str()) != 0) {
      const int rc = errno;
      sys_log_error("Error creating symbolic link: %s -> %s. rc: %pm", staging.c_str(), e.target->c_str(), &rc);
      return 1;
    }
  } else {
    const int rc = run.server ? download_network(run, e, staging) : download_local(run, e, staging);
    if (rc != 0) return 1;
  }
  // The new copy is staged by now, but an installed file that could not be read for its digest
  // still fails the element, and with it the run.
  return check == Check::digest_failed ? 1 : 0;
}

}  // namespace gatherer
