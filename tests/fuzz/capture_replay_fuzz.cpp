/*
 * Transaction capture and replay: one transaction of inserts, updates and
 * deletes on a table with hostile names and values, captured by the
 * extension on the master connection, its document read by expat and its
 * statements run on the replica. Afterwards the replica's table equals the
 * master's, every value of the same type with the same bytes (reals bit for
 * bit); a table whose name XML cannot carry is not captured at all, and
 * nothing else is ever left out.
 *
 * Both databases live in memory for the process's life; each input makes
 * its table on both, and drops it at the end: on the master by a committed
 * DROP TABLE, on the replica by rolling back the one transaction that made
 * the table and ran the captured statements.
 *
 * Input: records separated by 0x1E. The first is the table name, the next
 * three the column names; each later record's first byte chooses insert
 * (values from the rest: a type byte, then the value up to the next type
 * byte's place, 8 bytes for numbers), update of a row by its number, or
 * delete of a row by its number.
 */
#include <expat.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "sqlite_support.h"
#include "kitbag/cxx/xml.h"
#include "twinhook/twinhook.h"

namespace {

struct Databases {
  sqlite3* master = nullptr;
  sqlite3* replica = nullptr;
  std::vector<std::string> documents;
};

Databases* databases = nullptr;

void collect(sqlite3*, uint64_t, const char*, const char* xml, void* usrptr) {
  static_cast<Databases*>(usrptr)->documents.emplace_back(xml);
}

bool exec(sqlite3* db, const std::string& sql, std::string* error = nullptr) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  if (error) *error = message ? message : "";
  sqlite3_free(message);
  return rc == SQLITE_OK;
}

std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

std::vector<std::string_view> records(std::string_view data) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t end = data.find('\x1E', start);
    out.push_back(data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The statements of a document, as expat reads them.
struct Statements {
  std::vector<std::string> list;
  std::string text;
  bool inside = false;
  static void start(void* self, const XML_Char* name, const XML_Char**) {
    auto* s = static_cast<Statements*>(self);
    s->inside = std::strcmp(name, "Statement") == 0;
    s->text.clear();
  }
  static void end(void* self, const XML_Char* name) {
    auto* s = static_cast<Statements*>(self);
    if (std::strcmp(name, "Statement") == 0) s->list.push_back(s->text);
    s->inside = false;
  }
  static void chars(void* self, const XML_Char* data, int length) {
    auto* s = static_cast<Statements*>(self);
    if (s->inside) s->text.append(data, static_cast<size_t>(length));
  }
};

// Every row as type and bytes of each value, reals by their bits.
std::vector<std::string> rows_of(sqlite3* db, const std::string& table) {
  std::vector<std::string> out;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, ("SELECT rowid, * FROM " + table + " ORDER BY rowid").c_str(), -1, &stmt, nullptr) !=
      SQLITE_OK)
    return {"cannot read the table"};
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      const int type = sqlite3_column_type(stmt, c);
      row += static_cast<char>('0' + type);
      if (type == SQLITE_FLOAT) {
        const double v = sqlite3_column_double(stmt, c);
        row.append(reinterpret_cast<const char*>(&v), sizeof v);
      } else if (type == SQLITE_INTEGER) {
        row += std::to_string(sqlite3_column_int64(stmt, c));
      } else if (type != SQLITE_NULL) {
        const void* bytes = type == SQLITE_BLOB ? sqlite3_column_blob(stmt, c) : sqlite3_column_text(stmt, c);
        row.append(static_cast<const char*>(bytes), static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
      }
      row += '\x1F';
    }
    out.push_back(row);
  }
  sqlite3_finalize(stmt);
  return out;
}

// Binds the values of the text, in turn, to the statement's parameters
// `first` to `last`; missing values are NULL.
void bind_values(sqlite3_stmt* stmt, int first, int last, std::string_view text) {
  for (int p = first; p <= last; ++p) {
    if (text.empty()) {
      sqlite3_bind_null(stmt, p);
      continue;
    }
    const int type = static_cast<unsigned char>(text[0]) % 5;
    text.remove_prefix(1);
    uint64_t bits = 0;
    const size_t taken = text.size() < 8 ? text.size() : 8;
    for (size_t i = 0; i < taken; ++i) bits = bits << 8 | static_cast<unsigned char>(text[i]);
    switch (type) {
      case 0: sqlite3_bind_int64(stmt, p, static_cast<sqlite3_int64>(bits)); text.remove_prefix(taken); break;
      case 1: {
        double v;
        std::memcpy(&v, &bits, sizeof v);
        sqlite3_bind_double(stmt, p, v);  // a NaN is stored as NULL
        text.remove_prefix(taken);
        break;
      }
      case 2:
      case 3: {
        const size_t length = text.size() < 12 ? text.size() : static_cast<unsigned char>(text[0]) % 12;
        const std::string_view value = text.substr(0, length);
        if (type == 2) {
          sqlite3_bind_text(stmt, p, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        } else {
          sqlite3_bind_blob(stmt, p, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        }
        text.remove_prefix(length);
        break;
      }
      default: sqlite3_bind_null(stmt, p); break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  quenzo_fuzz::sqlite_without_memory_statistics();
  databases = new Databases;  // for the process's life
  setReplicationCallback(collect, databases, 1);
  FUZZ_CHECK(sqlite3_open(":memory:", &databases->master) == SQLITE_OK, "master");
  FUZZ_CHECK(sqlite3_open(":memory:", &databases->replica) == SQLITE_OK, "replica");
  sqlite3_enable_load_extension(databases->master, 1);
  char* error = nullptr;
  FUZZ_CHECK(sqlite3_load_extension(databases->master, "libtwinhook.so", nullptr, &error) == SQLITE_OK, "%s",
             error ? error : "");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> in = records(std::string_view(reinterpret_cast<const char*>(data), size));
  if (in.size() < 4) return 0;
  sqlite3* master = databases->master;
  sqlite3* replica = databases->replica;
  const std::string table = quoted(in[0]);
  std::string columns;
  for (int c = 1; c <= 3; ++c) columns += (c > 1 ? ", " : "") + quoted(in[c]);
  // The names must be ones SQLite takes (distinct columns, no reserved
  // table name, no NUL); a name it refuses ends the input.
  const std::string create = "CREATE TABLE " + table + "(" + columns + ")";
  if (std::string_view(create).find('\0') != std::string_view::npos || !exec(master, create)) return 0;
  FUZZ_CHECK(exec(replica, "BEGIN"), "begin on the replica");
  FUZZ_CHECK(exec(replica, create), "the replica refused what the master took");

  databases->documents.clear();
  FUZZ_CHECK(exec(master, "BEGIN"), "begin");
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* update = nullptr;
  sqlite3_stmt* remove = nullptr;
  FUZZ_CHECK(sqlite3_prepare_v2(master, ("INSERT INTO " + table + " VALUES(?1, ?2, ?3)").c_str(), -1, &insert,
                                nullptr) == SQLITE_OK, "insert");
  FUZZ_CHECK(sqlite3_prepare_v2(master, ("UPDATE " + table + " SET " + quoted(in[1]) + " = ?1, " + quoted(in[3]) +
                                         " = ?2 WHERE rowid = ?3").c_str(), -1, &update, nullptr) == SQLITE_OK,
             "update");
  FUZZ_CHECK(sqlite3_prepare_v2(master, ("DELETE FROM " + table + " WHERE rowid = ?1").c_str(), -1, &remove,
                                nullptr) == SQLITE_OK, "delete");
  for (size_t i = 4; i < in.size() && i < 64; ++i) {
    if (in[i].empty()) continue;
    const std::string_view rest = in[i].substr(1);
    const int row = rest.empty() ? 1 : static_cast<unsigned char>(rest[0]) % 8 + 1;
    switch (static_cast<unsigned char>(in[i][0]) % 4) {
      case 0:
      case 1:
        bind_values(insert, 1, 3, rest);
        sqlite3_step(insert);
        sqlite3_reset(insert);
        break;
      case 2:
        bind_values(update, 1, 2, rest.empty() ? rest : rest.substr(1));
        sqlite3_bind_int(update, 3, row);
        sqlite3_step(update);
        sqlite3_reset(update);
        break;
      default:
        sqlite3_bind_int(remove, 1, row);
        sqlite3_step(remove);
        sqlite3_reset(remove);
        break;
    }
  }
  sqlite3_finalize(insert);
  sqlite3_finalize(update);
  sqlite3_finalize(remove);
  FUZZ_CHECK(exec(master, "COMMIT"), "commit");

  const std::vector<std::string> expected = rows_of(master, table);
  bool names_carried = true;
  for (int c = 0; c <= 3; ++c) names_carried = names_carried && kitbag::xml_unfit_at(in[c]) == std::string_view::npos;
  FUZZ_CHECK(databases->documents.size() <= 1, "%zu documents for one transaction", databases->documents.size());
  if (databases->documents.empty()) {
    // Left out only when a name cannot be carried, or nothing changed.
    FUZZ_CHECK(!names_carried || expected.empty(), "a transaction was not captured");
  } else {
    for (const std::string& document : databases->documents) {
      Statements statements;
      XML_Parser parser = XML_ParserCreate(nullptr);
      XML_SetUserData(parser, &statements);
      XML_SetElementHandler(parser, Statements::start, Statements::end);
      XML_SetCharacterDataHandler(parser, Statements::chars);
      const bool parsed = XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
      XML_ParserFree(parser);
      FUZZ_CHECK(parsed, "the captured document is not well-formed:\n%s", document.c_str());
      for (const std::string& sql : statements.list) {
        std::string error;
        FUZZ_CHECK(exec(replica, sql, &error), "the replica refused a captured statement: %s\n%s", error.c_str(),
                   sql.c_str());
      }
    }
    FUZZ_CHECK(rows_of(replica, table) == expected, "the replica differs from the master");
  }
  FUZZ_CHECK(exec(master, "DROP TABLE " + table) && exec(replica, "ROLLBACK"), "drop");
  return 0;
}
