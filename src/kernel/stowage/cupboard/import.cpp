/*
 * Reading export documents back into a database.
 *
 * importDatabase parses the whole document with APR's XML parser, runs its
 * schema sections as scripts and inserts its rows, each under its row id,
 * inside one exclusive transaction. The document is outside input: table
 * and column names go into the statements as quoted identifiers, values as
 * SQL strings escaped by the DBD layer, and a row id must be an integer, so
 * no attribute or text can add SQL of its own. A row that changes nothing
 * ends its table and the rows left out are reported at WARN. A failure
 * after the target was opened removes the target file.
 */
#include <apr_file_io.h>
#include <apr_strings.h>
#include <apr_xml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cupboard/sqldb_archive.h"
#include "cupboard/sqldb_export.h"
#include "internal.h"
#include "kitbag/cxx/c_entry.h"
#include "kitbag/cxx/xml_read.h"
#include "kitbag/sys_log.h"

namespace {

constexpr apr_size_t kParseBuffer = 1024;

std::string trimmed(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  return std::string(text.substr(b, e - b));
}

bool is_integer(const char* text) {
  if (!text) return false;
  if (*text == '-' || *text == '+') ++text;
  if (!*text) return false;
  for (; *text; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

// Runs every schema section of the first `structure` element.
int import_structure(apr_pool_t* pool, SqlDBConn* conn, const apr_xml_elem* root) {
  const apr_xml_elem* structure = kitbag::xml_child(root, "structure");
  if (!structure) return 0;
  for (const apr_xml_elem* section = structure->first_child; section; section = section->next) {
    const char* done = nullptr;
    if (strcmp(section->name, "tables") == 0)
      done = "Tables imported successfully.";
    else if (strcmp(section->name, "indexes") == 0)
      done = "Indexes imported successfully.";
    else if (strcmp(section->name, "views") == 0)
      done = "Views imported successfully.";
    else if (strcmp(section->name, "triggers") == 0)
      done = "Triggers imported successfully.";
    else
      continue;
    const char* text = kitbag::xml_text(pool, section);
    if (!text) continue;
    int rv = sqlDBExecScrt(pool, conn, text, nullptr);
    if (rv != 0) return rv;
    sys_log_debug("%s", done);
  }
  return 0;
}

// Inserts the rows of one `table` element; returns the status of the first
// failing statement.
int import_table(apr_pool_t* pool, SqlDBConn* conn, const apr_xml_elem* table) {
  const char* name = kitbag::xml_attr(table, "name");
  const char* columns = kitbag::xml_attr(table, "columns");
  if (!name) name = "";
  std::vector<std::string> column_names;
  if (columns) {
    const char* start = columns;
    for (const char* p = columns;; ++p) {
      if (*p == ',' || *p == '\0') {
        const std::string column = trimmed(std::string_view(start, static_cast<size_t>(p - start)));
        column_names.push_back(cupboard::sql_text("\"%w\"", column.c_str()));
        if (!*p) break;
        start = p + 1;
      }
    }
  }
  const int ncolumns = static_cast<int>(column_names.size());
  std::string column_list;
  for (int i = 0; i < ncolumns; ++i) column_list += (i ? ", " : "") + column_names[static_cast<size_t>(i)];
  const std::string head = cupboard::sql_text("INSERT OR REPLACE INTO \"%w\"(_ROWID_", name) +
                           (ncolumns ? ", " + column_list : std::string()) + ") VALUES(";

  int total = 0;
  for (const apr_xml_elem* r = table->first_child; r; r = r->next) ++total;
  int inserted = 0, seen = 0;
  const char* id = nullptr;
  for (const apr_xml_elem* r = table->first_child; r; r = r->next, ++seen) {
    kitbag::PoolPtr scratch = kitbag::make_subpool(pool);
    apr_pool_t* p = scratch.get() ? scratch.get() : pool;
    if (const char* given = kitbag::xml_attr(r, "id")) id = given;
    if (!is_integer(id)) {
      sys_log_error("Import of table [%s] failed: row id [%s] is not an integer.", name, id ? id : "");
      return EINVAL;
    }
    std::string sql = head + id;
    int filled = 0;
    for (const apr_xml_elem* c = r->first_child; c; c = c->next) {
      const char* idx_text = kitbag::xml_attr(c, "idx");
      if (!idx_text) continue;
      const long idx = strtol(idx_text, nullptr, 10);
      if (idx <= filled) continue;
      for (; filled < idx - 1; ++filled) sql += ", NULL";
      const char* text = kitbag::xml_text(p, c);
      if (text) {
        sql += ", " + cupboard::sql_text("%Q", text);
      } else {
        sql += ", ''";
      }
      filled = static_cast<int>(idx);
    }
    for (; filled < ncolumns; ++filled) sql += ", NULL";
    sql += ")";
    int changes = 0;
    int rv = sqlDBExecScrt(p, conn, sql.c_str(), &changes);
    if (rv != 0) return rv;
    if (changes == 0) {
      sys_log_warn("Import of table [%s] stopped at a row that changed nothing: [%d] rows not imported.", name,
                   total - seen);
      break;
    }
    ++inserted;
  }
  sys_log_debug("Data for table [%s] imported successfully [%d rows].", name, inserted);
  return 0;
}

int import_data(apr_pool_t* pool, SqlDBConn* conn, const apr_xml_elem* root) {
  int rv = sqlDBExecScrt(pool, conn, "BEGIN EXCLUSIVE TRANSACTION", nullptr);
  if (rv != 0) return rv;
  if (const apr_xml_elem* data = kitbag::xml_child(root, "data")) {
    for (const apr_xml_elem* table : kitbag::xml_children(data, "table")) {
      try {
        rv = import_table(pool, conn, table);
      } catch (const std::bad_alloc&) {
        // A statement that cannot be written (SQLite has no memory to
        // quote a value) fails the import as a failing statement does.
        const char* name = kitbag::xml_attr(table, "name");
        sys_log_error("Import of table [%s] failed: no memory to write a row's statement.", name ? name : "");
        rv = ENOMEM;
      }
      if (rv != 0) {
        sqlDBExecScrt(pool, conn, "ROLLBACK TRANSACTION", nullptr);
        return rv;
      }
    }
  }
  rv = sqlDBExecScrt(pool, conn, "COMMIT TRANSACTION", nullptr);
  if (rv != 0) sqlDBExecScrt(pool, conn, "ROLLBACK TRANSACTION", nullptr);
  return rv;
}

}  // namespace

extern "C" int importDatabase(apr_pool_t* pool, const char* document, int what, const char* target) {
  if (!document || !target) return EINVAL;
  kitbag::PoolPtr scratch = kitbag::make_subpool(pool);
  if (!scratch.get()) return ENOMEM;
  apr_pool_t* p = scratch.get();

  apr_file_t* file = nullptr;
  apr_status_t rv = apr_file_open(&file, document, APR_FOPEN_READ | APR_FOPEN_BINARY, APR_FPROT_OS_DEFAULT, p);
  if (rv != APR_SUCCESS) {
    sys_log_error("Import failed due to XML parser error (%d): %s", rv, "the document cannot be opened");
    return rv;
  }
  apr_xml_parser* parser = nullptr;
  apr_xml_doc* doc = nullptr;
  rv = apr_xml_parse_file(p, &parser, &doc, file, kParseBuffer);
  apr_file_close(file);
  if (rv != APR_SUCCESS || !doc || !doc->root) {
    char text[512] = "";
    if (parser) apr_xml_parser_geterror(parser, text, sizeof(text));
    sys_log_error("Import failed due to XML parser error (%d): %s", rv, text);
    return rv != APR_SUCCESS ? rv : EINVAL;
  }
  const apr_xml_elem* root = doc->root;
  if (!kitbag::xml_name_is(root->name, "exp")) {
    sys_log_error("Import failed due to a invalid XML file.");
    return EINVAL;
  }
  const char* version_text = kitbag::xml_attr(root, "user_version");
  const int version = version_text ? static_cast<int>(strtol(version_text, nullptr, 10)) : 0;

  SqlDBConn conn{};
  int status = sqlDBConnOpen(p, &conn, target, 0);
  if (status == 0 && !conn.handle) status = APR_EGENERAL;
  if (status != 0) return status;
  if (what & CUPBOARD_IMPORT_SCHEMA) status = kitbag::c_entry(ENOMEM, [&] { return import_structure(p, &conn, root); });
  if (status == 0 && (what & CUPBOARD_IMPORT_DATA))
    status = kitbag::c_entry(ENOMEM, [&] { return import_data(p, &conn, root); });
  setReplicaVersion(p, &conn, version);
  sqlDBConnClose(&conn);
  if (status != 0) {
    apr_file_remove(target, p);
    // A journal or write-ahead log left beside the removed file would be
    // taken for the next database of that name.
    apr_file_remove(apr_pstrcat(p, target, "-journal", nullptr), p);
    apr_file_remove(apr_pstrcat(p, target, "-wal", nullptr), p);
    apr_file_remove(apr_pstrcat(p, target, "-shm", nullptr), p);
  }
  return status;
}
