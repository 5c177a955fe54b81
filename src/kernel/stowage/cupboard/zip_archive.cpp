/*
 * One-entry zip archives through zlib's minizip interface.
 *
 * compressFile builds the archive beside the source ("<source>.zip"),
 * complete and closed, before it renames it onto the destination (or the
 * source), so the input is replaced only by a finished archive; any failure
 * removes the temporary archive. uncompressFile extracts the single entry
 * into the system's temporary folder under the entry's last path component
 * only (an archive is outside input: a stored name with folders or ".."
 * never leads the extraction out of that folder), checks its CRC, and only
 * then copies it onto the destination.
 */
#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_strings.h>
#include <apr_time.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <cerrno>
#include <cstring>

#include "cupboard/sqldb_archive.h"
#include "internal.h"
#include "kitbag/sys_log.h"

namespace {

constexpr apr_size_t kPiece = 8192;
constexpr size_t kEntryNameMax = 4096;

// Closes a minizip writer when the scope ends (without a comment).
struct ZipWriter {
  zipFile zip = nullptr;
  ~ZipWriter() {
    if (zip) zipClose(zip, nullptr);
  }
};

struct ZipReader {
  unzFile zip = nullptr;
  ~ZipReader() {
    if (zip) unzClose(zip);
  }
};

struct FileGuard {
  apr_file_t* file = nullptr;
  ~FileGuard() {
    if (file) apr_file_close(file);
  }
  int close() {
    int rv = file ? apr_file_close(file) : 0;
    file = nullptr;
    return rv;
  }
};

const char* status_text(apr_pool_t* pool, apr_status_t status) {
  char buffer[256];
  return apr_pstrdup(pool, apr_strerror(status, buffer, sizeof(buffer)));
}

// Writes the source into the archive at `target`; returns the status and
// sets *reason to the failure's text.
int write_archive(apr_pool_t* pool, const char* source, const char* target, const char** reason) {
  FileGuard in;
  apr_status_t rv = apr_file_open(&in.file, source, APR_FOPEN_READ | APR_FOPEN_BINARY, APR_FPROT_OS_DEFAULT, pool);
  if (rv != APR_SUCCESS) {
    *reason = status_text(pool, rv);
    return rv;
  }
  apr_finfo_t info;
  rv = apr_file_info_get(&info, APR_FINFO_SIZE | APR_FINFO_MTIME, in.file);
  if (rv != APR_SUCCESS) {
    *reason = status_text(pool, rv);
    return rv;
  }

  zip_fileinfo entry_info;
  memset(&entry_info, 0, sizeof(entry_info));
  apr_time_exp_t local;
  if (apr_time_exp_lt(&local, info.mtime) == APR_SUCCESS) {
    entry_info.tmz_date.tm_sec = static_cast<unsigned>(local.tm_sec);
    entry_info.tmz_date.tm_min = static_cast<unsigned>(local.tm_min);
    entry_info.tmz_date.tm_hour = static_cast<unsigned>(local.tm_hour);
    entry_info.tmz_date.tm_mday = static_cast<unsigned>(local.tm_mday);
    entry_info.tmz_date.tm_mon = static_cast<unsigned>(local.tm_mon);
    entry_info.tmz_date.tm_year = static_cast<unsigned>(local.tm_year + 1900);
  }

  ZipWriter writer;
  writer.zip = zipOpen64(target, APPEND_STATUS_CREATE);
  if (!writer.zip) {
    *reason = apr_psprintf(pool, "Failed to create temp zip file [%s]", target);
    return EACCES;
  }
  const int zip64 = info.size >= 0xffffffffLL ? 1 : 0;
  int zrc = zipOpenNewFileInZip64(writer.zip, cupboard::base_part(source), &entry_info, nullptr, 0, nullptr, 0,
                                  nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, zip64);
  if (zrc != ZIP_OK) {
    *reason = apr_psprintf(pool, "Failed to create new file in temp zip file [%s] [%d]", target, zrc);
    return EACCES;
  }
  char buffer[kPiece];
  apr_off_t total = 0;
  while (total < info.size) {
    apr_size_t want = static_cast<apr_size_t>(info.size - total < static_cast<apr_off_t>(kPiece) ? info.size - total
                                                                                                 : kPiece);
    apr_size_t got = 0;
    rv = apr_file_read_full(in.file, buffer, want, &got);
    if (rv != APR_SUCCESS || got != want) {
      *reason = status_text(pool, APR_INCOMPLETE);
      return APR_INCOMPLETE;
    }
    zrc = zipWriteInFileInZip(writer.zip, buffer, static_cast<unsigned>(got));
    if (zrc != ZIP_OK) {
      *reason = apr_psprintf(pool, "Failed to write in new temp zip file [%s] [%d]", target, zrc);
      return EACCES;
    }
    total += static_cast<apr_off_t>(got);
  }
  zrc = zipCloseFileInZip(writer.zip);
  if (zrc == ZIP_OK) {
    zrc = zipClose(writer.zip, nullptr);
    writer.zip = nullptr;
  }
  if (zrc != ZIP_OK) {
    *reason = apr_psprintf(pool, "Failed to close new temp zip file [%s] [%d]", target, zrc);
    return EACCES;
  }
  return 0;
}

// Extracts the current single entry of the archive into a file of the
// temporary folder; *extracted receives its path.
int extract_entry(apr_pool_t* pool, const char* archive, const char** extracted, const char** reason) {
  const char* temp_dir = nullptr;
  apr_status_t rv = apr_temp_dir_get(&temp_dir, pool);
  if (rv != APR_SUCCESS) {
    *reason = status_text(pool, rv);
    return rv;
  }
  ZipReader reader;
  reader.zip = unzOpen64(archive);
  if (!reader.zip) {
    *reason = apr_psprintf(pool, "Failed to open zip file [%s]", archive);
    return EACCES;
  }
  unz_global_info64 global;
  int zrc = unzGetGlobalInfo64(reader.zip, &global);
  if (zrc != UNZ_OK) {
    *reason = apr_psprintf(pool, "Failed to zip file [%s] global info [%d]", archive, zrc);
    return zrc;
  }
  if (global.number_entry != 1) {
    *reason = apr_psprintf(pool, "Zip file [%s] contains [%lu] files. This function should be used with only one file.",
                           archive, static_cast<unsigned long>(global.number_entry));
    return EINVAL;
  }
  unz_file_info64 info;
  char stored[kEntryNameMax + 1];
  zrc = unzGoToFirstFile(reader.zip);
  if (zrc == UNZ_OK) zrc = unzGetCurrentFileInfo64(reader.zip, &info, stored, kEntryNameMax, nullptr, 0, nullptr, 0);
  if (zrc != UNZ_OK) {
    *reason = apr_psprintf(pool, "Failed to get zip file [%s] internal content information.", archive);
    return zrc;
  }
  stored[kEntryNameMax] = '\0';
  // Only the last component of the stored name is used: "../x", "/etc/x"
  // and "a/b/x" all land as "x" inside the temporary folder.
  const char* base = cupboard::base_part(stored);
  if (!*base || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) {
    *reason = apr_psprintf(pool, "Zip file [%s] entry [%s] has no file name", archive, stored);
    return EINVAL;
  }
  const char* path = apr_pstrcat(pool, temp_dir, "/", base, nullptr);

  FileGuard out;
  rv = apr_file_open(&out.file, path, APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_TRUNCATE | APR_FOPEN_BINARY,
                     APR_FPROT_UREAD | APR_FPROT_UWRITE, pool);
  if (rv != APR_SUCCESS) {
    *reason = status_text(pool, rv);
    return rv;
  }
  *extracted = path;
  zrc = unzOpenCurrentFile(reader.zip);
  if (zrc != UNZ_OK) {
    *reason = apr_psprintf(pool, "Failed to open internal zip file [%s] content [%d].", archive, zrc);
    return zrc;
  }
  char buffer[kPiece];
  for (;;) {
    int n = unzReadCurrentFile(reader.zip, buffer, static_cast<unsigned>(sizeof(buffer)));
    if (n == 0) break;
    if (n < 0) {
      unzCloseCurrentFile(reader.zip);
      *reason = apr_psprintf(pool, "Failed to read internal zip file [%s] content [%d].", archive, n);
      return n;
    }
    apr_size_t written = 0;
    rv = apr_file_write_full(out.file, buffer, static_cast<apr_size_t>(n), &written);
    if (rv != APR_SUCCESS) {
      unzCloseCurrentFile(reader.zip);
      *reason = status_text(pool, rv);
      return rv;
    }
  }
  // Closing the entry after reading it whole checks its CRC.
  zrc = unzCloseCurrentFile(reader.zip);
  if (zrc != UNZ_OK) {
    *reason = apr_psprintf(pool, "Failed to read internal zip file [%s] content [%d].", archive, zrc);
    return zrc;
  }
  rv = out.close();
  if (rv != APR_SUCCESS) {
    *reason = status_text(pool, rv);
    return rv;
  }
  return 0;
}

}  // namespace

extern "C" int compressFile(apr_pool_t* pool, const char* source, const char* destination) {
  if (!source) return EINVAL;
  kitbag::PoolPtr scratch = kitbag::make_subpool(pool);
  if (!scratch.get()) {
    sys_log_error("Failed to compress file [%s]: %d", source, ENOMEM);
    return ENOMEM;
  }
  apr_pool_t* p = scratch.get();
  const char* target = apr_psprintf(p, "%s.zip", source);
  const char* reason = nullptr;
  int rv = write_archive(p, source, target, &reason);
  if (rv == 0) {
    apr_status_t mv = apr_file_rename(target, destination ? destination : source, p);
    if (mv != APR_SUCCESS) {
      rv = mv;
      reason = status_text(p, mv);
    }
  }
  if (rv != 0) {
    apr_file_remove(target, p);
    if (reason)
      sys_log_error("Failed to compress file [%s]: %s", source, reason);
    else
      sys_log_error("Failed to compress file [%s]: %d", source, rv);
  }
  return rv;
}

extern "C" int uncompressFile(apr_pool_t* pool, const char* archive, const char* destination) {
  if (!archive) return EINVAL;
  kitbag::PoolPtr scratch = kitbag::make_subpool(pool);
  if (!scratch.get()) {
    sys_log_error("Failed to uncompress file [%s]: %d", archive, ENOMEM);
    return ENOMEM;
  }
  apr_pool_t* p = scratch.get();
  const char* extracted = nullptr;
  const char* reason = nullptr;
  int rv = extract_entry(p, archive, &extracted, &reason);
  if (rv == 0) {
    apr_status_t cp = apr_file_copy(extracted, destination ? destination : archive, APR_FPROT_OS_DEFAULT, p);
    if (cp != APR_SUCCESS) {
      rv = cp;
      reason = status_text(p, cp);
    }
  }
  if (extracted) apr_file_remove(extracted, p);
  if (rv != 0) sys_log_error("Failed to uncompress file [%s]: %s", archive, reason ? reason : "unknown failure");
  return rv;
}
