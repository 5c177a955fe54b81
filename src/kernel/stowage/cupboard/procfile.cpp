/*
 * Procedure files: XML documents whose root `Procedures` holds one
 * `Procedure` element per stored procedure (attributes `name` and
 * `read_uncommitted`, the SQL as the element's own text). Each file is read
 * from "./larder.zip" first and parsed whole, or else parsed from disk in
 * 2048-byte pieces with APR's XML parser. A file that cannot be read or
 * parsed, or has another root, is logged and skipped; the others add their
 * procedures in file order.
 */
#include <apr_file_io.h>
#include <apr_strings.h>
#include <apr_xml.h>

#include <cstring>
#include <string>

#include "cupboard/sqldb_procedures.h"
#include "internal.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/c_entry.h"
#include "kitbag/cxx/xml_read.h"
#include "kitbag/sys_log.h"

namespace {

constexpr apr_size_t kReadBuffer = 2048;

// Parses the file into *doc (in `pool`); false when it is logged and skipped.
bool parse_file(apr_pool_t* pool, const char* file, apr_xml_doc** doc) {
  char errtext[256];
  char* data = nullptr;
  unsigned int length = 0;
  apr_finfo_t info;
  bool from_archive = apr_stat(&info, CUPBOARD_ARCHIVE, APR_FINFO_TYPE, pool) == APR_SUCCESS &&
                      readFileFromCompressed(pool, CUPBOARD_ARCHIVE, file, &data, &length) == 0 && data;
  apr_file_t* handle = nullptr;
  if (!from_archive) {
    apr_status_t rv = apr_file_open(&handle, file, APR_FOPEN_READ | APR_FOPEN_BINARY, APR_FPROT_OS_DEFAULT, pool);
    if (rv != APR_SUCCESS) {
      sys_log_warn("Unable to load procedure file [%s] (%d): %s", file, rv, apr_strerror(rv, errtext, sizeof(errtext)));
      return false;
    }
  }
  kitbag::XmlParser parser(pool);
  if (!parser.created()) {
    sys_log_warn("Unable to create a XML parser (%d): %s", ENOMEM, apr_strerror(ENOMEM, errtext, sizeof(errtext)));
    if (handle) apr_file_close(handle);
    return false;
  }
  apr_status_t rv = APR_SUCCESS;
  if (from_archive) {
    rv = parser.feed(data, length);
  } else {
    char buffer[kReadBuffer];
    for (;;) {
      apr_size_t got = sizeof(buffer);
      apr_status_t read = apr_file_read(handle, buffer, &got);
      if (got > 0) rv = parser.feed(buffer, got);
      if (rv != APR_SUCCESS || read != APR_SUCCESS) {
        if (read != APR_SUCCESS && read != APR_EOF && rv == APR_SUCCESS) {
          sys_log_warn("Unable to load procedure file [%s] (%d): %s", file, read,
                       apr_strerror(read, errtext, sizeof(errtext)));
          apr_file_close(handle);
          return false;
        }
        break;
      }
    }
    apr_file_close(handle);
  }
  const kitbag::XmlDocument parsed = parser.finish();
  if (!parsed.ok()) {
    sys_log_warn("Unable to parse procedure file [%s] (%d): %s", file, parsed.status, parsed.error);
    return false;
  }
  *doc = parsed.doc;
  return true;
}

// The element's own text: the character data directly inside it, in order.
std::string own_text(const apr_xml_elem* elem) {
  std::string text;
  for (const apr_text* t = elem->first_cdata.first; t; t = t->next) text += t->text;
  for (const apr_xml_elem* child = elem->first_child; child; child = child->next)
    for (const apr_text* t = child->following_cdata.first; t; t = t->next) text += t->text;
  return text;
}

// The procedures of every readable file, appended to the list; parsing in
// `scratch`, the procedures in `pool`.
void load_files(apr_pool_t* pool, int count, const char* const* files, SqlDBProcedure** list, apr_pool_t* scratch) {
  for (int i = 0; i < count; ++i) {
    const char* file = files[i];
    if (!file) continue;
    apr_xml_doc* doc = nullptr;
    if (!parse_file(scratch, file, &doc)) continue;
    if (!doc || !doc->root || !kitbag::xml_name_is(doc->root->name, "Procedures")) {
      sys_log_warn("Invalid procedure file [%s]", file);
      continue;
    }
    for (const apr_xml_elem* elem : kitbag::xml_children(doc->root, "Procedure")) {
      const char* name = kitbag::xml_attr(elem, "name");
      std::string sql = own_text(elem);
      if (!name || sql.empty()) continue;
      auto* proc = static_cast<SqlDBProcedure*>(apr_pcalloc(pool, sizeof(SqlDBProcedure)));
      if (!proc) break;
      proc->name = apr_pstrdup(pool, name);
      proc->sql = apr_pstrmemdup(pool, sql.data(), sql.size());
      const char* uncommitted = kitbag::xml_attr(elem, "read_uncommitted");
      proc->read_uncommitted = uncommitted ? static_cast<int32_t>(strtol(uncommitted, nullptr, 10)) : 0;
      ll_insert(list, nullptr, proc);
    }
  }
}

}  // namespace

extern "C" void loadPredefinedProcedures(apr_pool_t* pool, int count, const char* const* files,
                                         SqlDBProcedure** list) {
  if (!pool || !list || !files) return;
  apr_pool_t* raw = nullptr;
  apr_status_t rv = apr_pool_create(&raw, nullptr);
  if (rv != APR_SUCCESS) {
    char errtext[256];
    sys_log_error("Unable to load procedure file list (%d): %s", rv, apr_strerror(rv, errtext, sizeof(errtext)));
    return;
  }
  kitbag::PoolPtr scratch(raw);
  kitbag::c_entry_void([&] { load_files(pool, count, files, list, scratch.get()); });
}
