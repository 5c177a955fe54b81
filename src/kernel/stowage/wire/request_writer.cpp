/*
 * Building Request documents: one line per element, four blanks in front,
 * collected in the pool of the driver call and joined by "\n". Element
 * texts have &, < and > written as entities, and a carriage return as
 * "&#13;" (a reader would turn it into a line feed); quotation marks stand
 * as they are, so the service reads back exactly the caller's SQL. The
 * PROCPARAM name is an attribute value: its double quotes, tabs and line
 * feeds are written as references too. A text that XML cannot carry at all
 * (a control byte such as GS 0x1D, bytes that are not UTF-8) is refused:
 * its line becomes a refusal, and the document of such a list is NULL with
 * the refusal's text, so nothing is sent. A line that cannot be built for
 * want of memory leaves a NULL in the list, and the document of such a list
 * is NULL as well: no request goes out incomplete or changed.
 */
#include <apr_strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "kitbag/cxx/c_entry.h"
#include "kitbag/cxx/xml.h"
#include "stowage/persist_wire.h"

namespace persist {
namespace {

// A refused line starts with this byte (a built line starts with blanks);
// the text after it says what was refused.
constexpr char kRefusal = '\x01';

void push(apr_array_header_t* lines, const std::string& line) {
  APR_ARRAY_PUSH(lines, const char*) = apr_pstrmemdup(lines->pool, line.data(), line.size());
}

// Builds and appends one line; a line that cannot be built marks the list.
template <typename Build>
void add_line(apr_array_header_t* lines, Build&& build) {
  kitbag::c_entry_void([&] { push(lines, build()); }, [&] { APR_ARRAY_PUSH(lines, const char*) = nullptr; });
}

// Appends the escaped text, or turns the line into the refusal of `what`.
void append_escaped(std::string& line, std::string_view text, int which, std::string_view what) {
  if (kitbag::xml_escape_append(line, text, which)) return;
  const size_t at = kitbag::xml_unfit_at(text);
  char detail[96];
  std::snprintf(detail, sizeof detail, " holds byte 0x%02X at offset %zu, which XML cannot carry",
                static_cast<unsigned>(static_cast<unsigned char>(text[at])), at);
  line.assign(1, kRefusal);
  line.append(what);
  line += detail;
}

constexpr int kText = XMLSTR_ESCAPE_MARKUP;
constexpr int kAttribute = XMLSTR_ESCAPE_MARKUP | XMLSTR_ESCAPE_QUOT | XMLSTR_ESCAPE_ATTR;

}  // namespace

apr_array_header_t* lines_new(apr_pool_t* pool) { return pool ? apr_array_make(pool, 8, sizeof(const char*)) : nullptr; }

void add_element(apr_array_header_t* lines, const char* name, std::string_view value) {
  add_line(lines, [&] {
    std::string line = std::string("    <") + name + ">";
    append_escaped(line, value, kText, name);
    if (line[0] != kRefusal) line += std::string("</") + name + ">";
    return line;
  });
}

void add_procparam(apr_array_header_t* lines, std::string_view name, std::string_view value) {
  add_line(lines, [&] {
    std::string line = std::string("    <") + kProcParam + " " + kProcParamName + "=\"";
    append_escaped(line, name, kAttribute, "a PROCPARAM name");
    if (line[0] == kRefusal) return line;
    line += "\">";
    std::string what = "the value of PROCPARAM ";
    what.append(name);
    append_escaped(line, value, kText, what);
    if (line[0] != kRefusal) line += std::string("</") + kProcParam + ">";
    return line;
  });
}

void add_number(apr_array_header_t* lines, const char* name, int value) {
  add_line(lines, [&] { return std::string("    <") + name + ">" + std::to_string(value) + "</" + name + ">"; });
}

unsigned thread_identity() { return static_cast<unsigned>(syscall(SYS_gettid)); }

void add_component(apr_array_header_t* lines, const char* component) {
  add_element(lines, kComponent,
              apr_psprintf(lines->pool, "%s.(%d:0x%X)", component ? component : "", static_cast<int>(getpid()),
                           thread_identity()));
}

const char* document(apr_array_header_t* lines, size_t* length, const char** refused) {
  if (length) *length = 0;
  if (refused) *refused = nullptr;
  return kitbag::c_entry_ptr([&]() -> const char* {
    std::string text(kDeclaration);
    text += std::string("\n<") + kRequest + ">\n";
    for (int i = 0; i < lines->nelts; ++i) {
      const char* line = APR_ARRAY_IDX(lines, i, const char*);
      if (!line) return nullptr;  // a line that could not be built
      if (line[0] == kRefusal) {
        if (refused) *refused = line + 1;
        return nullptr;
      }
      text += line;
      text += '\n';
    }
    text += std::string("</") + kRequest + ">";
    if (length) *length = text.size();
    return apr_pstrmemdup(lines->pool, text.data(), text.size());
  });
}

}  // namespace persist
