/*
 * SQL text of the captured statements: literals, names, and the INSERT OR
 * REPLACE and DELETE statements built from one row. The text is exact: a
 * replayed statement writes the same value with the same type (a real never
 * loses digits or turns into an integer, a blob never turns into text cut at
 * its first NUL byte), and a DELETE finds its row by every column, blobs
 * included. Reals near the ends of the range, which SQLite does not read
 * back exactly from decimal text, are written as exact arithmetic.
 */
#include "sqltext.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "kitbag/cxx/xml.h"

namespace twinhook {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void append_hex(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + bytes.size() * 2 + 3);
  out += "X'";
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  out += '\'';
}

}  // namespace

bool needs_hex(std::string_view text) {
  if (kitbag::xml_unfit_at(text) != std::string_view::npos) return true;
  for (unsigned char c : text) {
    if (c == '\r' || c == 0x7F) return true;
  }
  return false;
}

namespace {

// 2^62, the largest power of two an integer literal holds.
constexpr const char* kTwoTo62 = "4611686018427387904";

// The value as arithmetic on exact doubles: CAST(m AS REAL) for the odd
// integer m of at most 53 bits, then multiplied or divided by powers of two.
// Each step is exact (every intermediate is m times a power of two lying
// between m and the value, so it is a double), whatever the precision of
// SQLite's reading of decimal text.
void append_exact_real(std::string& out, double value) {
  int exponent = 0;
  const double fraction = std::frexp(value, &exponent);  // value = fraction * 2^exponent
  auto mantissa = static_cast<int64_t>(std::ldexp(fraction, 53));
  exponent -= 53;
  while (mantissa % 2 == 0) {
    mantissa /= 2;
    ++exponent;
  }
  char digits[24];
  out += "(CAST(";
  out.append(digits, std::to_chars(digits, digits + sizeof digits, mantissa).ptr);
  out += " AS REAL)";
  const char op = exponent < 0 ? '/' : '*';
  int left = exponent < 0 ? -exponent : exponent;
  for (; left >= 62; left -= 62) {
    out += op;
    out += kTwoTo62;
  }
  if (left > 0) {
    out += op;
    out.append(digits, std::to_chars(digits, digits + sizeof digits, int64_t{1} << left).ptr);
  }
  out += ')';
}

void append_real(std::string& out, double value) {
  if (std::isinf(value)) {
    out += value > 0 ? "9e999" : "-9e999";
    return;
  }
  // SQLite's reading of decimal text is exact for seventeen digits in the
  // middle of the range, but near the ends (below about 1e-290 for 3.40)
  // it rounds twice and can come back one unit in the last place off.
  if (value != 0 && (std::fabs(value) < 1e-250 || std::fabs(value) > 1e250)) {
    append_exact_real(out, value);
    return;
  }
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%.17g", value);
  const std::string_view text = buffer;
  out += text;
  // Keep it a real when read back: "3" would be an integer.
  if (text.find_first_of(".eEn") == std::string_view::npos) out += ".0";
}

void append_table(std::string& out, std::string_view database, std::string_view table) {
  if (!database.empty()) {
    out += database;
    out += '.';
  }
  out += table;
}

}  // namespace

std::string sql_name(std::string_view name, const KeywordCheck& is_keyword) {
  bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) plain = false;
  }
  if (plain && !(is_keyword && is_keyword(name))) return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

void append_literal(std::string& out, const Value& value) {
  switch (value.type) {
    case 1: {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, value.integer).ptr;
      out.append(digits, end);
      return;
    }
    case 2:
      append_real(out, value.real);
      return;
    case 3: {
      if (needs_hex(value.bytes)) {
        out += "CAST(";
        append_hex(out, value.bytes);
        out += " AS TEXT)";
        return;
      }
      out += '\'';
      for (char c : value.bytes) {
        out += c;
        if (c == '\'') out += '\'';
      }
      out += '\'';
      return;
    }
    case 4:
      append_hex(out, value.bytes);
      return;
    default:
      out += "NULL";
  }
}

std::string sql_literal(const Value& value) {
  std::string out;
  append_literal(out, value);
  return out;
}

void write_insert_statement(std::string& out, std::string_view database, std::string_view table, const Row& row) {
  out.assign("INSERT OR REPLACE INTO ");
  append_table(out, database, table);
  out += '(';
  for (size_t i = 0; i < row.columns.size(); ++i) {
    if (i) out += ", ";
    out += row.columns[i];
  }
  out += ") VALUES(";
  for (size_t i = 0; i < row.values.size(); ++i) {
    if (i) out += ", ";
    append_literal(out, row.values[i]);
  }
  out += ')';
}

std::string insert_statement(std::string_view database, std::string_view table, const Row& row) {
  std::string out;
  write_insert_statement(out, database, table, row);
  return out;
}

std::string delete_statement(std::string_view database, std::string_view table, const Row& row) {
  std::string out = "DELETE FROM ";
  append_table(out, database, table);
  out += " WHERE ";
  for (size_t i = 0; i < row.columns.size() && i < row.values.size(); ++i) {
    if (i) out += " AND";
    out += ' ';
    out += row.columns[i];
    if (row.values[i].type == 5) {
      out += " IS NULL";
    } else {
      out += '=';
      append_literal(out, row.values[i]);
    }
  }
  return out;
}

}  // namespace twinhook
