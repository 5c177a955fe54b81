/*
 * The Response document's forms (see response.h). Each form is appended to
 * the caller's text, so that an answer buffer is written in one piece.
 */
#include "response.h"

#include <apr_errno.h>

#include <charconv>
#include <cstring>

namespace scullery {
namespace {

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr std::string_view kEnd = "\n</Response>";

void append_number(std::string& out, long long value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof(digits), value);
  out.append(digits, result.ptr);
}

void append_head(std::string& out, int code, int count) {
  out += kDeclaration;
  out += "\n<Response rc=\"";
  append_number(out, code);
  out += "\" nRows=\"";
  append_number(out, count);
  out += "\">";
}

// A value or name as C text: up to the first NUL within its length.
std::string_view c_text(const char* text, size_t length) {
  if (!text) return {};
  const void* nul = std::memchr(text, '\0', length);
  return std::string_view(text, nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : length);
}

}  // namespace

void xml_escape_append(std::string& out, std::string_view text) {
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* entity = nullptr;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '\'': entity = "&apos;"; break;
      default: continue;
    }
    out.append(text.substr(plain, i - plain));
    out += entity;
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

void query_xmlresult_callback(void* context, SqlDBRow* row) {
  auto* rows = static_cast<ResultRows*>(context);
  if (rows->overflow) return;
  std::string& out = rows->lines;
  if (!rows->header) {
    out += "\n  <Header>";
    for (int i = 0; i < row->ncols; ++i) {
      const SqlDBColumn& column = row->cols[i];
      out += "\n    <ColProp nm=\"";
      if (column.name) xml_escape_append(out, column.name);
      out += "\" tp=\"";
      append_number(out, column.type);
      out += "\"/>";
    }
    out += "\n  </Header>";
    rows->header = true;
  }
  out += "\n  <R>";
  for (int i = 0; i < row->ncols; ++i) {
    const SqlDBColumn& column = row->cols[i];
    if (!column.value) {
      out += "\n    <C NULL=\"1\"/>";
      continue;
    }
    out += "\n    <C>";
    xml_escape_append(out, c_text(column.value, column.length > 0 ? static_cast<size_t>(column.length) : 0));
    out += "</C>";
  }
  out += "\n  </R>";
  if (out.size() > rows->limit) {
    rows->overflow = true;
    out.clear();
    out.shrink_to_fit();
  }
}

void build_xml_response(std::string& out, const ResultRows* rows, int count, int code) {
  append_head(out, code, count);
  if (rows) out += rows->lines;
  out += kEnd;
}

void build_error_xml_response(std::string& out, int code, const char* message) {
  append_head(out, code, 0);
  out += "\n  ";
  xml_escape_append(out, message ? std::string_view(message) : std::string_view(status_text(code)));
  out += kEnd;
}

void build_text_response(std::string& out, std::string_view text) {
  append_head(out, 0, 0);
  out += "\n";
  out += text;
  out += kEnd;
}

std::string status_text(int status) {
  char text[256] = "";
  apr_strerror(status, text, sizeof(text));
  return text;
}

}  // namespace scullery
