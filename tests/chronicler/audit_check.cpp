/*
 * The outside reader of audit files for tests (see audit_check.h): SQLite
 * opened read-only, zlib's crc32 and inflate, a strict Base64 decoder of
 * its own.
 */
#include "audit_check.h"

#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "node/node_harness.h"
#include "support/config_text.h"
#include "support/params.h"
#include "support/scratch_dir.h"

namespace audit_test {
namespace {

// Both deleters depend on declaration order: sqlite3_close refuses with SQLITE_BUSY while a
// statement is still unfinalized. The functions below therefore declare their Db before any Stmt,
// and reverse destruction finalizes the statements first, on early returns too.
struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// Returns null when the file cannot be opened. With `write` a missing file is created instead of
// refused, so only the read-only form can tell that a file is absent.
Db open_db(const std::string& path, bool write) {
  sqlite3* db = nullptr;
  const int flags = write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // Owned before rc is looked at, because SQLite usually hands back a handle even from a failed
  // open, and that handle must be closed as well.
  Db owned(db);
  if (rc != SQLITE_OK) return nullptr;
  return owned;
}

// Null when the SQL does not compile, for example because a table is missing; the reason stays
// readable through sqlite3_errmsg on the same connection.
Stmt prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return nullptr;
  return Stmt(s);
}

// Keeps SQL NULL (nullopt) apart from an empty text. The type is asked before sqlite3_column_text,
// which may convert the value, and the length comes from sqlite3_column_bytes, so embedded NUL
// bytes survive.
std::optional<std::string> text_of(sqlite3_stmt* s, int column) {
  if (sqlite3_column_type(s, column) == SQLITE_NULL) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
  return std::string(bytes, static_cast<size_t>(sqlite3_column_bytes(s, column)));
}

// False has two meanings: the table is absent, with `error` left untouched, or the query failed,
// with `error` set. The caller must pass an empty string in to tell them apart.
bool table_exists(sqlite3* db, const char* name, std::string* error) {
  Stmt s = prepare(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!s) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  sqlite3_bind_text(s.get(), 1, name, -1, SQLITE_STATIC);
  if (sqlite3_step(s.get()) != SQLITE_ROW) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  return sqlite3_column_int(s.get(), 0) > 0;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Each group of four characters becomes one 24-bit word. "QUI=" has the values 16, 20, 8 and 0,
// giving 0x414200; with one padding sign only the first two bytes are kept, "AB". Line breaks and
// blanks are refused, and an empty text decodes to an empty string.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    int padding = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only in the last two places of the last group. Anywhere else '=' falls
      // through to base64_value, which has no value for it, so "A=B=" is refused.
      if (c == '=' && last && k >= 2) {
        ++padding;
        v[k] = 0;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const uint32_t word = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                          (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<char>(word >> 16));
    if (padding < 2) out.push_back(static_cast<char>((word >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(word & 0xFF));
  }
  return out;
}

std::optional<std::string> gunzip(const std::string& packed) {
  z_stream zs{};
  // 15 is the largest window and the added 16 makes zlib accept a gzip wrapper only, so a bare
  // zlib or raw deflate stream fails.
  if (inflateInit2(&zs, 16 + 15) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  std::array<char, 16384> chunk;
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  // Truncated input never reaches Z_STREAM_END, and bytes after the stream leave avail_in above
  // zero. Both are refused, so a partial result is not passed off as the whole text.
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace

// Nullopt when either stage fails. An empty text passes the Base64 stage but holds no gzip stream,
// so it is refused too.
std::optional<std::string> decode_evtdata(std::string_view base64) {
  std::optional<std::string> packed = base64_decode(base64);
  if (!packed) return std::nullopt;
  return gunzip(*packed);
}

// The CRC runs on from text to text, so only the concatenation counts: {"ab", "c"} and {"abc"}
// give the same value. The complement undoes zlib's final inversion, hence no texts at all give
// -1. The result is signed to compare directly with user_version, which SQLite keeps as a signed
// 32-bit number.
int32_t expected_chain(const std::vector<std::string>& texts) {
  uLong crc = crc32(0L, Z_NULL, 0);
  for (const std::string& t : texts) crc = crc32(crc, reinterpret_cast<const Bytef*>(t.data()), static_cast<uInt>(t.size()));
  return static_cast<int32_t>(~static_cast<uint32_t>(crc));
}

// Nullopt covers a file that does not open, a missing table, an empty table and a NULL value
// alike; check_audit_file gives the reason for most of these.
std::optional<std::string> read_uuid(const std::string& path) {
  Db db = open_db(path, false);
  if (!db) return std::nullopt;
  Stmt s = prepare(db.get(), "SELECT value FROM UUID");
  if (!s || sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
  return text_of(s.get(), 0);
}

std::optional<int32_t> read_user_version(const std::string& path) {
  Db db = open_db(path, false);
  if (!db) return std::nullopt;
  Stmt s = prepare(db.get(), "PRAGMA user_version");
  if (!s || sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
  return static_cast<int32_t>(sqlite3_column_int64(s.get(), 0));
}

// An unreadable file and an empty log both give an empty vector, and an error in mid-read ends the
// list early. Use check_audit_file where that difference matters.
std::vector<StoredRow> read_rows(const std::string& path) {
  std::vector<StoredRow> rows;
  Db db = open_db(path, false);
  if (!db) return rows;
  Stmt s = prepare(db.get(),
                   "SELECT _ROWID_, POSId, BusinessPeriod, EvtType, EvtTime, OrderId, CreatedAt, SessionId, "
                   "Encoded, EvtData FROM AuditLog ORDER BY _ROWID_");
  if (!s) return rows;
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    StoredRow r;
    r.rowid = sqlite3_column_int64(s.get(), 0);
    r.pos_id = text_of(s.get(), 1).value_or("");
    r.period = text_of(s.get(), 2).value_or("");
    r.type = text_of(s.get(), 3).value_or("");
    r.evt_time = text_of(s.get(), 4);
    r.order_id = text_of(s.get(), 5);
    r.created_at = text_of(s.get(), 6);
    r.session_id = text_of(s.get(), 7);
    r.encoded = sqlite3_column_int(s.get(), 8);
    r.data = text_of(s.get(), 9).value_or("");
    // An encoded row that does not decode shows up here as an empty text; `data` still holds what
    // was stored.
    r.decoded = r.encoded == 1 ? decode_evtdata(r.data).value_or("") : r.data;
    rows.push_back(std::move(r));
  }
  return rows;
}

// Recomputes the chain from the UUID and then each row's EvtData in rowid order, and compares it
// with user_version. `readable` says whether SQLite could read what was needed, `intact` whether
// nothing was wrong; a file can be readable without being intact, and `reason` then says why.
ChainReport check_audit_file(const std::string& path) {
  ChainReport report;
  Db db = open_db(path, false);
  if (!db) {
    report.reason = "cannot open " + path;
    return report;
  }
  std::string error;
  for (const char* table : {"UUID", "AuditLog"}) {
    if (!table_exists(db.get(), table, &error)) {
      // A missing table is a finding about a readable file; an SQLite error means the file itself
      // could not be read.
      report.reason = error.empty() ? std::string("missing table ") + table : "unreadable: " + error;
      report.readable = error.empty();
      return report;
    }
  }

  Stmt uuid = prepare(db.get(), "SELECT value FROM UUID");
  if (!uuid || sqlite3_step(uuid.get()) != SQLITE_ROW) {
    report.reason = "no UUID row";
    report.readable = true;
    return report;
  }
  std::optional<std::string> id = text_of(uuid.get(), 0);
  uLong crc = crc32(0L, Z_NULL, 0);
  // The UUID must go in before the rows, since a CRC depends on order. A NULL value adds nothing
  // to the chain.
  if (id) crc = crc32(crc, reinterpret_cast<const Bytef*>(id->data()), static_cast<uInt>(id->size()));

  Stmt version = prepare(db.get(), "PRAGMA user_version");
  if (!version || sqlite3_step(version.get()) != SQLITE_ROW) {
    report.reason = std::string("unreadable: ") + sqlite3_errmsg(db.get());
    return report;
  }
  report.stored = static_cast<int32_t>(sqlite3_column_int64(version.get(), 0));

  Stmt rows = prepare(db.get(), "SELECT _ROWID_, Encoded, EvtData FROM AuditLog ORDER BY _ROWID_");
  if (!rows) {
    report.reason = std::string("unreadable: ") + sqlite3_errmsg(db.get());
    return report;
  }
  std::string problem;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
    const int64_t rowid = sqlite3_column_int64(rows.get(), 0);
    ++report.rows;
    // Rowids must run from 1 without a gap. With rows 1, 2 and 4 the third row read has rowid 4,
    // so "rowid 3 missing" is reported. Only the first problem is kept, as one gap shifts every
    // later row.
    if (problem.empty() && rowid != report.rows) problem = "rowid " + std::to_string(report.rows) + " missing";
    const std::string data = text_of(rows.get(), 2).value_or("");
    if (problem.empty() && sqlite3_column_int(rows.get(), 1) == 1 && !decode_evtdata(data))
      problem = "row " + std::to_string(rowid) + " does not decode";
    // The text goes in as stored, still in Base64 when encoded, and even after a problem was
    // found, so that `computed` covers the whole log.
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  }
  // The loop also ends on a read error. Without this check a log that was only partly read would
  // be reported as a chain mismatch.
  if (rc != SQLITE_DONE) {
    report.reason = std::string("unreadable: ") + sqlite3_errmsg(db.get());
    return report;
  }
  report.readable = true;
  report.computed = static_cast<int32_t>(~static_cast<uint32_t>(crc));
  // A mismatch leads the reason, with any earlier row problem appended after "; ".
  if (report.computed != report.stored)
    problem = "chain mismatch: stored " + std::to_string(report.stored) + ", computed " +
              std::to_string(report.computed) + (problem.empty() ? "" : "; " + problem);
  report.reason = problem;
  report.intact = problem.empty();
  return report;
}

// Opening for writing is the point: on the first read SQLite can then roll back a journal left by
// an interrupted writer, which a read-only connection cannot do. Returns an empty string on
// success, like exec_sql.
std::string recover(const std::string& path) { return exec_sql(path, "SELECT count(*) FROM sqlite_master"); }

std::vector<std::string> audit_files(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error code makes a missing folder give an empty list instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename();
    if (name.starts_with("quenzo_audit_") && name.ends_with(".log")) out.push_back(entry.path());
  }
  // Directory order is unspecified, so sorting gives tests a stable order by name.
  std::sort(out.begin(), out.end());
  return out;
}

// Returns an empty string on success, otherwise the error text. `sql` may hold several statements;
// the first failure stops the run, and earlier ones stay in effect unless they were inside a
// transaction.
std::string exec_sql(const std::string& path, const std::string& sql) {
  Db db = open_db(path, true);
  if (!db) return "cannot open " + path;
  char* message = nullptr;
  const int rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &message);
  std::string out = rc == SQLITE_OK ? "" : (message ? message : "error");
  sqlite3_free(message);
  return out;
}

namespace {

// The leading blank in the key keeps a name from matching the end of a longer one, as "Id" would
// in "rowId". An absent attribute and an empty one both give an empty string.
std::string attribute(const std::string& tag, const std::string& name) {
  const std::string key = " " + name + "=\"";
  const size_t at = tag.find(key);
  if (at == std::string::npos) return {};
  const size_t begin = at + key.size();
  return tag.substr(begin, tag.find('"', begin) - begin);
}

// A single pass, so text produced by one replacement is not read again: "&amp;lt;" becomes "&lt;"
// and not "<". Other entities stay as they are.
std::string unescape_markup(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("&amp;")) {
      out += '&';
      i += 4;
    } else if (rest.starts_with("&lt;")) {
      out += '<';
      i += 3;
    } else if (rest.starts_with("&gt;")) {
      out += '>';
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::optional<Chronicle> parse_chronicle(const std::string& data) {
  const std::string head = "<Event subject=\"CHRONICLER\" type=\"";
  const std::string tail = "</AuditLog></Event>";
  const size_t log = data.find("><AuditLog ");
  // The fixed head and tail must match exactly, which lets the positions below be computed from
  // their lengths.
  if (data.rfind(head, 0) != 0 || log == std::string::npos || !data.ends_with(tail)) return std::nullopt;
  const size_t close = data.find('>', log + 1);
  const std::string tag = data.substr(log + 1, close - log);
  Chronicle c;
  c.type = data.substr(head.size(), data.find('"', head.size()) - head.size());
  c.rowid = std::stoll(attribute(tag, "rowId"));
  c.period = attribute(tag, "period");
  c.encoded = attribute(tag, "encoded");
  c.order_id = attribute(tag, "orderId");
  c.evt_time = attribute(tag, "evtTime");
  // The content is whatever lies between the '>' of the AuditLog tag and the tail; only this part
  // is unescaped, the attributes are taken raw.
  c.content = unescape_markup(std::string_view(data).substr(close + 1, data.size() - tail.size() - close - 1));
  return c;
}

namespace {

// The recorder's escapes undone: \0 \\ \n \r \t \xHH.
std::string unescape_record(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the end of the text is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    if (c == '0') out += '\0';
    else if (c == 'n') out += '\n';
    else if (c == 'r') out += '\r';
    else if (c == 't') out += '\t';
    else if (c == 'x' && i + 2 < text.size()) {
      // Both hex digits are known to be there: "\x41" gives 'A'. A cut-off "\x4" goes to the last
      // branch instead and yields a plain "x4".
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else out += c;
  }
  return out;
}

}  // namespace

std::vector<RecordedEvent> recorded_events(const std::string& record_file, const std::string& subject) {
  std::vector<RecordedEvent> out;
  const std::string prefix = "TK_EVT_EVENT 2 ";
  for (const std::string& line : quenzo_test::file_lines(record_file)) {
    if (line.rfind(prefix, 0) != 0) continue;
    // Unescaping comes before splitting so that split_params sees the original bytes. The values
    // arrive as data, subject, type, and are stored as subject, type, data.
    const std::vector<std::string> v = quenzo_test::split_params(unescape_record(line.substr(prefix.size())));
    if (v.size() < 3 || v[1] != subject) continue;
    out.push_back({v[1], v[2], v[0]});
  }
  return out;
}

// Events that parse_chronicle refuses are dropped silently, so the count can be lower than that of
// recorded_events.
std::vector<Chronicle> recorded_chronicles(const std::string& record_file) {
  std::vector<Chronicle> out;
  for (const RecordedEvent& e : recorded_events(record_file, "CHRONICLER"))
    if (std::optional<Chronicle> c = parse_chronicle(e.data)) out.push_back(*c);
  return out;
}

// The day is that of UTC, not of the local clock: at 22:30 in a zone three hours behind UTC this
// is already tomorrow's date.
std::string utc_period() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[16];
  std::strftime(text, sizeof(text), "%Y%m%d", &utc);
  return text;
}

std::string chronicler_bundle(bool encoded) {
  using quenzo_test::Group;
  return quenzo_test::config_text(
      {Group{"Identification", {{"ComponentName", {"chronicler"}}}, {}},
       Group{"Process",
             {{"ExecutableModule", {quenzo_test::program("chronicler")}},
              {"InitialState", {"automatic"}},
              {"OnAbnormalTermination", {"restart"}}},
             {}},
       Group{"Chronicler",
             {{"output_folder", {"{WARDENDATADIR}/audit_data"}}, {"encode", {encoded ? "true" : "false"}}},
             {}}});
}

}  // namespace audit_test
