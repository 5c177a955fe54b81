/*
 * Reading one entry of a zip archive (zlib's minizip reader) and the
 * instance file names of configured databases.
 *
 * The first entry whose name equals the wanted name, compared
 * case-insensitively, is read whole into a zero-terminated pool buffer. An
 * archive is outside input: an entry whose size does not fit the result,
 * or that yields fewer bytes than its directory promised, is refused with a
 * status and a WARN line instead of being handed out short.
 */
#include <apr_errno.h>
#include <apr_strings.h>
#include <minizip/unzip.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>

#include "cupboard/sqldb_config.h"
#include "kitbag/sys_log.h"

namespace {

constexpr size_t kEntryNameMax = 4096;

// True when the file is an archive without entries: nothing but the
// 22-byte end record (minizip refuses to open such an archive).
bool is_empty_archive(const char* archive) {
  FILE* file = fopen(archive, "rb");
  if (!file) return false;
  unsigned char record[23];
  size_t got = fread(record, 1, sizeof(record), file);
  fclose(file);
  return got == 22 && memcmp(record, "PK\x05\x06", 4) == 0;
}

// Closes the archive when the scope ends.
struct ZipReader {
  unzFile zip = nullptr;
  ~ZipReader() {
    if (zip) unzClose(zip);
  }
};

}  // namespace

extern "C" int readFileFromCompressed(apr_pool_t* pool, const char* archive, const char* name, char** data,
                                      unsigned int* length) {
  if (data) *data = nullptr;
  if (length) *length = 0;
  if (!pool || !archive || !name || !data || !length) return EINVAL;

  ZipReader reader;
  reader.zip = unzOpen64(archive);
  if (!reader.zip) {
    if (is_empty_archive(archive)) return EEXIST;
    sys_log_warn("Failed to open compressed file [%s]", archive);
    return EACCES;
  }
  unz_global_info64 global;
  int rc = unzGetGlobalInfo64(reader.zip, &global);
  if (rc != UNZ_OK) {
    sys_log_warn("Failed to get compressed file [%s] global info [%d]", archive, rc);
    return rc;
  }
  if (global.number_entry == 0) return EEXIST;

  for (rc = unzGoToFirstFile(reader.zip); rc == UNZ_OK; rc = unzGoToNextFile(reader.zip)) {
    unz_file_info64 info;
    char entry[kEntryNameMax + 1];
    int irc = unzGetCurrentFileInfo64(reader.zip, &info, entry, kEntryNameMax, nullptr, 0, nullptr, 0);
    if (irc != UNZ_OK) {
      sys_log_warn("Failed to get compressed file [%s] internal content information (%d).", archive, irc);
      return irc;
    }
    entry[kEntryNameMax] = '\0';
    if (strcasecmp(entry, name) != 0) continue;

    irc = unzOpenCurrentFile(reader.zip);
    if (irc != UNZ_OK) {
      sys_log_warn("Failed to open internal compressed file [%s] content [%d].", archive, irc);
      return irc;
    }
    const ZPOS64_T size = info.uncompressed_size;
    char* buffer = size < UINT_MAX ? static_cast<char*>(apr_pcalloc(pool, static_cast<apr_size_t>(size) + 1)) : nullptr;
    if (!buffer) {
      unzCloseCurrentFile(reader.zip);
      sys_log_warn("Failed to allocated enough memory to read the compressed file [%s]. Needed memory [%u].", archive,
                   static_cast<unsigned int>(size + 1));
      return ENOMEM;
    }
    ZPOS64_T got = 0;
    while (got < size) {
      unsigned int piece = static_cast<unsigned int>(size - got < (1u << 30) ? size - got : (1u << 30));
      int n = unzReadCurrentFile(reader.zip, buffer + got, piece);
      if (n <= 0) break;
      got += static_cast<ZPOS64_T>(n);
    }
    // The closing call checks the entry's CRC once it was read whole.
    int crc = unzCloseCurrentFile(reader.zip);
    if (got != size || crc != UNZ_OK) {
      sys_log_warn("Failed to read internal compressed file [%s] content [%d].", archive, crc != UNZ_OK ? crc : -1);
      return got != size ? APR_INCOMPLETE : crc;
    }
    *data = buffer;
    *length = static_cast<unsigned int>(size);
    return 0;
  }
  if (rc != UNZ_END_OF_LIST_OF_FILE) {
    sys_log_warn("Failed to get compressed file [%s] internal content information (%d).", archive, rc);
    return rc;
  }
  return EEXIST;
}

extern "C" const char* getDatabaseFullName(apr_pool_t* pool, const DBDef* def, int instance) {
  if (!pool || !def || !def->dbfile) return nullptr;
  if (def->multi_instance) return apr_psprintf(pool, "%s%d", def->dbfile, instance);
  return apr_pstrdup(pool, def->dbfile);
}
