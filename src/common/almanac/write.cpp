/*
 * Writing a configuration tree back to its file. The text is built with the
 * XML text builder (UTF-8, root version "1.0"), groups and keys in list
 * order, each key with the values stored in the tree (every item of an
 * array, an empty one as an empty element): an active environment override
 * is never written, so the file keeps what the file said.
 *
 * Values keep their bytes through the file: the builder writes a carriage
 * return as "&#13;" (and tabs and line feeds of attributes as references),
 * which the reader turns back into the same bytes. A tree holding a text
 * that XML cannot carry (a control byte, bytes that are not UTF-8) is not
 * written at all: SE_BADPARAM and an ERROR line, the old file unchanged.
 *
 * The file is replaced atomically: the text goes into a new file beside it
 * (created with the system's default permissions, or the old file's
 * permissions when there is one), which is flushed to disk and renamed over
 * the old name. A crash or a failed write leaves either the old file or the
 * new one, never a truncated one. A path that is a symbolic link replaces
 * the file the link points to and keeps the link.
 */
#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_strings.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "almanac_internal.h"
#include "kitbag/cxx/c_entry.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/sys_err.h"
#include "kitbag/cxx/xml_builder.h"
#include "kitbag/sys_log.h"
#include "kitbag/xmlstr.h"

namespace {

const char* element_of(uint32_t type) {
  switch (type) {
    case ALMANAC_TYPE_STRING: return "string";
    case ALMANAC_TYPE_DATA: return "data";
    case ALMANAC_TYPE_INTEGER: return "integer";
    case ALMANAC_TYPE_REAL: return "real";
    case ALMANAC_TYPE_DATE: return "date";
    case ALMANAC_TYPE_BOOLEAN: return "boolean";
    default: return nullptr;
  }
}

const char* stored_value(const almanac_key* key, int index) {
  if (key->values == nullptr || index >= key->values->nelts) return nullptr;
  return APR_ARRAY_IDX(key->values, index, const char*);
}

// Each writer returns the builder's code of its first failing step, or 0.
int write_key(xmlstr* xml, const almanac_key* key) {
  int rc = xmlstr_addTag(xml, "key");
  if (rc == 0) rc = xmlstr_addAttribute(xml, "name", key->name);
  if (rc == 0 && key->descr != nullptr && key->descr[0] != '\0') rc = xmlstr_addAttribute(xml, "descr", key->descr);
  if (rc != 0) return rc;
  if (key->type == ALMANAC_TYPE_ARRAY) {
    rc = xmlstr_addTag(xml, "array");
    const int count = key->values ? key->values->nelts : 0;
    for (int i = 0; i < count && rc == 0; ++i) {
      // An empty item is an empty element, which reads back as an empty
      // item: left out, it would be lost, and the items after it moved,
      // when the file is written again for a change of another key.
      const char* value = stored_value(key, i);
      rc = xmlstr_addValueTag(xml, "string", value != nullptr && value[0] != '\0' ? value : nullptr);
    }
    if (rc == 0) rc = xmlstr_closeTag(xml);
  } else if (const char* name = element_of(key->type)) {
    rc = xmlstr_addValueTag(xml, name, stored_value(key, 0));
  } else {
    const char* value = stored_value(key, 0);
    sys_log_warn("Unknown key type is being ignored during xml write procedure (type: %d - value: %s)",
                 static_cast<int>(key->type), value ? value : "(null)");
  }
  return rc == 0 ? xmlstr_closeTag(xml) : rc;
}

int write_group(xmlstr* xml, const almanac_group* group) {
  int rc = xmlstr_addTag(xml, "group");
  if (rc == 0) rc = xmlstr_addAttribute(xml, "name", group->name);
  if (rc == 0 && group->descr != nullptr && group->descr[0] != '\0') {
    rc = xmlstr_addAttribute(xml, "descr", group->descr);
  }
  for (const almanac_group* child = group->child; child != nullptr && rc == 0; child = child->next) {
    rc = write_group(xml, child);
  }
  for (const almanac_key* key = group->keys; key != nullptr && rc == 0; key = key->next) rc = write_key(xml, key);
  return rc == 0 ? xmlstr_closeTag(xml) : rc;
}

// The file the text replaces: the target of a symbolic link, else the path.
std::string target_of(const char* path) {
  apr_finfo_t info;
  std::string target(path);
  kitbag::PoolPtr scratch = kitbag::make_root_pool();
  if (!scratch) return target;
  if (apr_stat(&info, path, APR_FINFO_LINK | APR_FINFO_TYPE, scratch.get()) == APR_SUCCESS &&
      info.filetype == APR_LNK) {
    if (char* real = realpath(path, nullptr)) {
      target = real;
      free(real);  // realpath's own allocation
    }
  }
  return target;
}

// Flushes the directory entry of a rename to disk; best effort.
void sync_directory(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// Writes the bytes to a new file beside `path` and renames it over `path`.
int replace_file(const char* path, const char* text, apr_size_t length) {
  kitbag::PoolPtr pool = kitbag::make_root_pool();
  if (!pool) {
    sys_log_error("Failed to open configuration file [%s] for writing (no memory)", path);
    return SE_APR_FILEOPEN;
  }
  const std::string target = target_of(path);

  static std::atomic<unsigned> counter{0};
  apr_file_t* file = nullptr;
  std::string temp;
  apr_status_t rc = APR_SUCCESS;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = target + "." + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1)) + ".tmp";
    rc = apr_file_open(&file, temp.c_str(), APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_EXCL,
                       APR_FPROT_OS_DEFAULT, pool.get());
    if (!APR_STATUS_IS_EEXIST(rc)) break;
  }
  if (rc != APR_SUCCESS) {
    char message[256];
    sys_log_error("Failed to open configuration file [%s] for writing (%d): %s", temp.c_str(), rc,
                  apr_strerror(rc, message, sizeof message));
    return SE_APR_FILEOPEN;
  }

  // An existing file keeps its permissions.
  apr_finfo_t info;
  if (apr_stat(&info, target.c_str(), APR_FINFO_PROT, pool.get()) == APR_SUCCESS) {
    apr_file_perms_set(temp.c_str(), info.protection);
  }

  apr_size_t written = 0;
  rc = apr_file_write_full(file, text, length, &written);
  if (rc == APR_SUCCESS) rc = apr_file_flush(file);
  if (rc == APR_SUCCESS) rc = apr_file_sync(file);
  const apr_status_t closed = apr_file_close(file);
  if (rc == APR_SUCCESS) rc = closed;
  if (rc == APR_SUCCESS) rc = apr_file_rename(temp.c_str(), target.c_str(), pool.get());
  if (rc != APR_SUCCESS) {
    char message[256];
    sys_log_error("Failed to write configuration file [%s] (%d): %s", path, rc,
                  apr_strerror(rc, message, sizeof message));
    apr_file_remove(temp.c_str(), pool.get());
    return SE_APR_FILEWRITE;
  }
  sync_directory(target);
  return SE_SUCCESS;
}

}  // namespace

extern "C" int almanac_Write(const char* path, almanac_config* config) {
  if (path == nullptr || config == nullptr) return SE_BADPARAM;
  kitbag::XmlBuilderPtr xml = kitbag::make_xml_builder("UTF-8");
  if (!xml) {
    sys_log_error("Out of memory allocating xml for file %s", path);
    return SE_MEMORY;
  }
  int rc = xmlstr_addTag(xml.get(), "config");
  if (rc == 0) rc = xmlstr_addAttribute(xml.get(), "version", "1.0");
  for (const almanac_group* group = config->first; group != nullptr && rc == 0; group = group->next) {
    rc = write_group(xml.get(), group);
  }
  char* text = nullptr;
  uint32_t length = 0;
  if (rc == 0) rc = xmlstr_getBuffer(xml.get(), &text, &length);
  if (rc == 3) {
    sys_log_error("Out of memory allocating xml for file %s", path);
    return SE_MEMORY;
  }
  if (rc == XMLSTR_REFUSED) {
    sys_log_error("Configuration tree cannot be written to %s: a name, description or value holds bytes XML "
                  "cannot carry",
                  path);
    return SE_BADPARAM;
  }
  if (rc != 0) {
    sys_log_error("Configuration tree cannot be written to %s: groups nest too deep (%d)", path, rc);
    return SE_BADPARAM;
  }
  return kitbag::c_entry(SE_MEMORY, [&] { return replace_file(path, text, length); },
                         [&] { sys_log_error("Out of memory allocating xml for file %s", path); });
}
