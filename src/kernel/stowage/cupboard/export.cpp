/*
 * Writing export documents.
 *
 * exportDatabase reads the source database inside one exclusive
 * transaction and writes its schema sections and the rows of every table,
 * with their row ids, in the fixed document format that importDatabase
 * reads (see sqldb_export.h). Character data is escaped for XML through the
 * XML builder's escape ("&", "<", ">", carriage return; quotes stay as they
 * are), attribute values (database, file, table and column names) also have
 * their double quotes, tabs and line feeds escaped; NULL values are left out
 * of their row. A text that XML cannot carry (control bytes, bytes that are
 * not UTF-8) fails the export with 22 and an ERROR line saying where, since
 * no reader could take the document. The export only reads the source; any
 * failure removes the partial document.
 */
#include <apr_file_io.h>
#include <apr_strings.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cupboard/sqldb_archive.h"
#include "cupboard/sqldb_export.h"
#include "internal.h"
#include "kitbag/cxx/c_entry.h"
#include "kitbag/cxx/xml.h"
#include "kitbag/sys_log.h"

namespace {

// Buffered document writer that remembers its first failure.
struct Document {
  apr_file_t* file = nullptr;
  apr_status_t failure = APR_SUCCESS;

  void write(const char* data, apr_size_t length) {
    if (failure != APR_SUCCESS || length == 0) return;
    apr_size_t written = 0;
    failure = apr_file_write_full(file, data, length, &written);
  }
  void write(std::string_view text) { write(text.data(), text.size()); }

  // Character data with "&", "<", ">" and carriage returns replaced by
  // references. False, with the document failed, for a text that XML cannot
  // carry (the caller says which).
  bool write_escaped(std::string_view text) { return write_with(text, XMLSTR_ESCAPE_MARKUP); }
  // An attribute value between double quotes: the quotes, tabs and line
  // feeds escaped too.
  bool write_attribute(std::string_view text) {
    return write_with(text, XMLSTR_ESCAPE_MARKUP | XMLSTR_ESCAPE_QUOT | XMLSTR_ESCAPE_ATTR);
  }

 private:
  bool write_with(std::string_view text, int which) {
    std::string escaped;
    if (!kitbag::xml_escape_append(escaped, text, which)) {
      if (failure == APR_SUCCESS) failure = EINVAL;
      return false;
    }
    write(escaped);
    return true;
  }
};

void collect_sql(void* user, SqlDBRow* row) {
  if (row->ncols >= 3 && row->cols[2].value && row->cols[2].value[0])
    static_cast<std::vector<std::string>*>(user)->emplace_back(row->cols[2].value);
}

void collect_name(void* user, SqlDBRow* row) {
  if (row->ncols >= 1 && row->cols[0].value) static_cast<std::vector<std::string>*>(user)->emplace_back(row->cols[0].value);
}

// Writes one schema section: "<tag>" + SQL texts joined + "</tag>", or
// "<tag/>" when there is none.
int write_section(apr_pool_t* pool, SqlDBConn* conn, Document& doc, const char* tag, const char* query) {
  std::vector<std::string> texts;
  int rv = sqlDBExecStmt(pool, conn, query, nullptr, collect_sql, &texts);
  if (rv != 0) return rv;
  if (texts.empty()) {
    doc.write(apr_psprintf(pool, "<%s/>\n", tag));
    return 0;
  }
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    joined += i == 0 ? "\n" : ";\n";
    joined += texts[i];
  }
  doc.write(apr_psprintf(pool, "<%s>", tag));
  if (!doc.write_escaped(joined)) sys_log_error("Export failed: the SQL of the %s holds bytes XML cannot carry.", tag);
  doc.write(apr_psprintf(pool, "</%s>\n", tag));
  return 0;
}

struct TableWriter {
  Document* doc;
  const std::string* name;
  bool started = false;
};

void write_row(void* user, SqlDBRow* row) {
  auto* w = static_cast<TableWriter*>(user);
  Document& doc = *w->doc;
  if (!w->started) {
    w->started = true;
    doc.write("<table name=\"");
    bool names = doc.write_attribute(*w->name);
    doc.write("\" columns=\"");
    for (int i = 1; i < row->ncols; ++i) {
      if (i > 1) doc.write(", ");
      names = doc.write_attribute(row->cols[i].name ? row->cols[i].name : "") && names;
    }
    doc.write("\">\n");
    if (!names) sys_log_error("Export failed: a name of table [%s] holds bytes XML cannot carry.", w->name->c_str());
  }
  doc.write("<r id=\"");
  doc.write(row->cols[0].value ? row->cols[0].value : "");
  doc.write("\">\n");
  for (int i = 1; i < row->ncols; ++i) {
    const SqlDBColumn& c = row->cols[i];
    if (!c.value) continue;
    doc.write("<c idx=\"" + std::to_string(i) + "\">");
    if (!doc.write_escaped(std::string_view(c.value, static_cast<size_t>(c.length))))
      sys_log_error("Export failed: table [%s] row [%s] column %d holds bytes XML cannot carry.", w->name->c_str(),
                    row->cols[0].value ? row->cols[0].value : "", i);
    doc.write("</c>\n");
  }
  doc.write("</r>\n");
}

// Everything between the opening lines and the closing lines.
int write_body(apr_pool_t* pool, SqlDBConn* conn, Document& doc, bool skip_schema_version) {
  const char* more = skip_schema_version ? ", 'schema_version')" : ")";
  int rv = write_section(
      pool, conn, doc, "tables",
      apr_pstrcat(pool, "SELECT name, tbl_name, sql FROM sqlite_master WHERE type='table' and name not in ('sqlite_sequence'",
                  more, nullptr));
  if (rv == 0)
    rv = write_section(pool, conn, doc, "views", "SELECT name, tbl_name, sql FROM sqlite_master WHERE type='view'");
  if (rv == 0)
    rv = write_section(pool, conn, doc, "indexes", "SELECT name, tbl_name, sql FROM sqlite_master WHERE type='index'");
  if (rv == 0)
    rv = write_section(pool, conn, doc, "triggers", "SELECT name, tbl_name, sql FROM sqlite_master WHERE type='trigger'");
  if (rv != 0) return rv;
  doc.write("</structure>\n<data>\n");

  std::vector<std::string> tables;
  rv = sqlDBExecStmt(
      pool, conn,
      apr_pstrcat(pool, "SELECT name FROM sqlite_master WHERE type='table' and name not in ('sqlite_sequence'", more,
                  nullptr),
      nullptr, collect_name, &tables);
  if (rv != 0) return rv;
  for (const std::string& table : tables) {
    TableWriter writer{&doc, &table};
    kitbag::PoolPtr scratch = kitbag::make_subpool(pool);
    const std::string sql = cupboard::sql_text("SELECT _ROWID_,* FROM \"%w\"", table.c_str());
    rv = sqlDBExecStmt(scratch.get() ? scratch.get() : pool, conn, sql.c_str(), nullptr, write_row, &writer);
    if (rv != 0) return rv;
    if (writer.started) {
      doc.write("</table>\n");
    } else {
      doc.write("<table name=\"");
      if (!doc.write_attribute(table)) sys_log_error("Export failed: a table's name holds bytes XML cannot carry.");
      doc.write("\"/>\n");
    }
    if (doc.failure != APR_SUCCESS) return doc.failure;
  }
  return 0;
}

}  // namespace

extern "C" int exportDatabase(apr_pool_t* pool, DBDef* def, const char* document, const char* source,
                              int skip_schema_version) {
  if (!def || !document) return EINVAL;
  if (!source) source = def->dbfile;
  if (!source) return EINVAL;
  for (const char* name : {def->dbname, def->dbfile}) {
    if (name && kitbag::xml_unfit_at(name) != std::string_view::npos) {
      sys_log_error("Export failed: the database's name or file name holds bytes XML cannot carry.");
      return EINVAL;
    }
  }
  kitbag::PoolPtr scratch = kitbag::make_subpool(pool);
  if (!scratch.get()) return ENOMEM;
  apr_pool_t* p = scratch.get();
  // Opening a missing file would create it: the export only reads.
  if (!cupboard::file_exists(p, source)) return APR_ENOSTAT;

  SqlDBConn conn{};
  int rv = sqlDBConnOpen(p, &conn, source, 0);
  if (rv != 0) return rv;
  if (!conn.handle) return APR_EGENERAL;
  cupboard::ConnGuard guard{&conn};
  const int version = getReplicaVersion(p, &conn);

  Document doc;
  rv = apr_file_open(&doc.file, document,
                     APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_TRUNCATE | APR_FOPEN_BINARY | APR_FOPEN_BUFFERED,
                     APR_FPROT_OS_DEFAULT, p);
  if (rv != APR_SUCCESS) return rv;

  doc.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  constexpr int kAttribute = XMLSTR_ESCAPE_MARKUP | XMLSTR_ESCAPE_QUOT | XMLSTR_ESCAPE_ATTR;
  const char* dbname = kitbag::xml_escaped(p, def->dbname ? def->dbname : "", kAttribute);
  const char* dbfile = kitbag::xml_escaped(p, def->dbfile ? def->dbfile : "", kAttribute);
  doc.write(apr_psprintf(p, "<exp dbname=\"%s\" dbfname=\"%s\" user_version=\"%d\">\n", dbname ? dbname : "",
                         dbfile ? dbfile : "", version));
  doc.write("<structure>\n");
  rv = sqlDBExecScrt(p, &conn, "BEGIN EXCLUSIVE TRANSACTION", nullptr);
  const bool in_transaction = rv == 0;
  if (rv == 0) rv = kitbag::c_entry(ENOMEM, [&] { return write_body(p, &conn, doc, skip_schema_version != 0); });
  doc.write("</data>\n</exp>\n");
  apr_status_t flushed = apr_file_flush(doc.file);
  if (rv == 0) rv = doc.failure != APR_SUCCESS ? doc.failure : flushed;
  apr_status_t closed = apr_file_close(doc.file);
  if (rv == 0) rv = closed;
  if (in_transaction) sqlDBExecScrt(p, &conn, "END TRANSACTION", nullptr);
  if (rv != 0) apr_file_remove(document, p);
  return rv;
}
