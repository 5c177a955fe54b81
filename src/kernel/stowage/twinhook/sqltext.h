/*
 * Internal: SQL text of the captured statements. Values become literals that
 * read back as the same value and type (integers in decimal, reals with 17
 * significant digits and a decimal point, or near the ends of the range as
 * exact arithmetic on their binary digits, text quoted with its quotes
 * doubled, blobs and text that a quoted literal cannot carry as
 * hexadecimal), and names are quoted only when they would not read back as
 * themselves.
 */
#ifndef TWINHOOK_SQLTEXT_H
#define TWINHOOK_SQLTEXT_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace twinhook {

// A column value, copied out of SQLite.
struct Value {
  int type = 5;  // SQLITE_INTEGER 1, SQLITE_FLOAT 2, SQLITE_TEXT 3, SQLITE_BLOB 4, SQLITE_NULL 5
  int64_t integer = 0;
  double real = 0;
  std::string bytes;  // text (UTF-8) or blob
  bool operator==(const Value&) const = default;
};

// Tells whether a name is an SQL keyword (and so must be quoted).
using KeywordCheck = std::function<bool(std::string_view)>;

// The name as it is when it is a plain identifier and no keyword, otherwise
// between double quotes with each double quote doubled.
std::string sql_name(std::string_view name, const KeywordCheck& is_keyword);

// True for a text that a quoted literal cannot carry intact through SQL and
// the XML document: NUL (which ends an SQL text), other control bytes,
// carriage return (which XML readers turn into a line feed), DEL, and bytes
// that are not UTF-8 (legacy Latin-1 text). Such text is written in the
// hexadecimal form CAST(X'..' AS TEXT), which gives back the same bytes.
bool needs_hex(std::string_view text);

// The literal of a value.
std::string sql_literal(const Value& value);
// The same, appended to `out`.
void append_literal(std::string& out, const Value& value);

// One row of a table: the quoted column names and the values, in order.
struct Row {
  std::vector<std::string> columns;
  std::vector<Value> values;
};

// "INSERT OR REPLACE INTO <db>.<table>(<columns>) VALUES(<values>)"; the
// database part is left out when `database` is empty.
std::string insert_statement(std::string_view database, std::string_view table, const Row& row);
// The same, written into `out` (its old text replaced, its room kept).
void write_insert_statement(std::string& out, std::string_view database, std::string_view table, const Row& row);

// "DELETE FROM <db>.<table> WHERE <conditions>", one condition per column:
// " name=literal" (blobs included), " name IS NULL".
std::string delete_statement(std::string_view database, std::string_view table, const Row& row);

}  // namespace twinhook

#endif
