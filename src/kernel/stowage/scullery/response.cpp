/*
 * The Response document's forms (see response.h). Each form is appended to
 * the caller's text, so that an answer buffer is written in one piece; every
 * name, value and message leaves through the XML builder's escape.
 */
#include "response.h"

#include <apr_errno.h>

#include <charconv>
#include <cstring>
#include <new>

#include "kitbag/cxx/xml.h"
#include "stowage/persist_wire.h"

namespace scullery {
namespace {

using persist::kDeclaration;

// "</Response>" on a line of its own.
void append_end(std::string& out) {
  out += "\n</";
  out += persist::kResponse;
  out += '>';
}

// "<NAME" and " NAME=\"" written from the names of persist_wire.h.
void append_open(std::string& out, std::string_view indent, const char* name) {
  out += indent;
  out += '<';
  out += name;
}
void append_attribute(std::string& out, const char* name) {
  out += ' ';
  out += name;
  out += "=\"";
}

void append_number(std::string& out, long long value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof(digits), value);
  out.append(digits, result.ptr);
}

void append_head(std::string& out, int code, int count) {
  out += kDeclaration;
  append_open(out, "\n", persist::kResponse);
  append_attribute(out, persist::kRc);
  append_number(out, code);
  out += '"';
  append_attribute(out, persist::kRows);
  append_number(out, count);
  out += "\">";
}

// A value as C text: up to the first NUL within its length.
std::string_view c_text(const char* text, int32_t length) {
  if (!text || length <= 0) return {};
  const void* nul = std::memchr(text, '\0', static_cast<size_t>(length));
  return std::string_view(text, nul ? static_cast<size_t>(static_cast<const char*>(nul) - text)
                                    : static_cast<size_t>(length));
}

void write_row(ResultRows& rows, const SqlDBRow* row) {
  std::string& out = rows.lines;
  if (!rows.header) {
    append_open(out, "\n  ", persist::kHeader);
    out += '>';
    for (int i = 0; i < row->ncols; ++i) {
      const SqlDBColumn& column = row->cols[i];
      append_open(out, "\n    ", persist::kColumn);
      append_attribute(out, persist::kColumnName);
      if (column.name && !kitbag::xml_escape_append(out, column.name, XMLSTR_ESCAPE_ALL | XMLSTR_ESCAPE_ATTR)) {
        rows.unfit = true;
        return;
      }
      out += '"';
      append_attribute(out, persist::kColumnType);
      append_number(out, column.type);
      out += "\"/>";
    }
    out += "\n  </";
    out += persist::kHeader;
    out += '>';
    rows.header = true;
  }
  append_open(out, "\n  ", persist::kRow);
  out += '>';
  for (int i = 0; i < row->ncols; ++i) {
    const SqlDBColumn& column = row->cols[i];
    if (!column.value) {
      append_open(out, "\n    ", persist::kCell);
      append_attribute(out, persist::kNull);
      out += "1\"/>";
      continue;
    }
    append_open(out, "\n    ", persist::kCell);
    out += '>';
    if (!kitbag::xml_escape_append(out, c_text(column.value, column.length))) {
      rows.unfit = true;
      return;
    }
    out += "</";
    out += persist::kCell;
    out += '>';
  }
  out += "\n  </";
  out += persist::kRow;
  out += '>';
  if (out.size() > rows.limit) {
    rows.overflow = true;
    std::string().swap(out);
  }
}

}  // namespace

void query_xmlresult_callback(void* context, SqlDBRow* row) {
  auto* rows = static_cast<ResultRows*>(context);
  if (rows->overflow || rows->failed || rows->unfit) return;
  try {
    write_row(*rows, row);
    if (rows->unfit) std::string().swap(rows->lines);
  } catch (const std::bad_alloc&) {
    rows->failed = true;  // the rows cannot be answered; free what they took
    std::string().swap(rows->lines);
  }
}

void build_xml_response(std::string& out, const ResultRows* rows, int count, int code) {
  append_head(out, code, count);
  if (rows) out += rows->lines;
  append_end(out);
}

void build_error_xml_response(std::string& out, int code, const char* message) {
  append_head(out, code, 0);
  out += "\n  ";
  std::string text = message ? std::string(message) : status_text(code);
  // A message quoting bytes XML cannot carry (a database's text of a value)
  // keeps its other bytes; those become "?".
  for (size_t at; (at = kitbag::xml_unfit_at(text)) != std::string::npos;) text[at] = '?';
  if (!kitbag::xml_escape_append(out, text)) out += "?";
  append_end(out);
}

void build_text_response(std::string& out, std::string_view text) {
  append_head(out, 0, 0);
  out += "\n";
  out += text;
  append_end(out);
}

std::string status_text(int status) {
  char text[256] = "";
  apr_strerror(status, text, sizeof(text));
  return text;
}

}  // namespace scullery
