/*
 * Building Request documents: one line per element, four blanks in front,
 * collected in the pool of the driver call and joined by "\n". Statement
 * and parameter texts have &, < and > written as entities and nothing else
 * changed, so that the service reads back exactly the caller's SQL. A line
 * that cannot be built for want of memory leaves a NULL in the list, and
 * the document of such a list is NULL: no request goes out incomplete.
 */
#include <apr_strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "kitbag/cxx/c_entry.h"
#include "kitbag/cxx/xml.h"
#include "persist_protocol.h"

namespace persist {
namespace {

void push(apr_array_header_t* lines, const std::string& line) {
  APR_ARRAY_PUSH(lines, const char*) = apr_pstrmemdup(lines->pool, line.data(), line.size());
}

// Builds and appends one line; a line that cannot be built marks the list.
template <typename Build>
void add_line(apr_array_header_t* lines, Build&& build) {
  kitbag::c_entry_void([&] { push(lines, build()); }, [&] { APR_ARRAY_PUSH(lines, const char*) = nullptr; });
}

}  // namespace

apr_array_header_t* lines_new(apr_pool_t* pool) { return pool ? apr_array_make(pool, 8, sizeof(const char*)) : nullptr; }

void add_element(apr_array_header_t* lines, const char* name, std::string_view value, bool escape) {
  add_line(lines, [&] {
    std::string line = std::string("    <") + name + ">";
    if (escape)
      kitbag::xml_escape_append(line, value, XMLSTR_ESCAPE_MARKUP);
    else
      line.append(value);
    line += std::string("</") + name + ">";
    return line;
  });
}

void add_procparam(apr_array_header_t* lines, std::string_view name, std::string_view value) {
  add_line(lines, [&] {
    std::string line = "    <PROCPARAM name=\"";
    line.append(name);
    line += "\">";
    kitbag::xml_escape_append(line, value, XMLSTR_ESCAPE_MARKUP);
    line += "</PROCPARAM>";
    return line;
  });
}

void add_number(apr_array_header_t* lines, const char* name, int value) {
  add_line(lines, [&] { return std::string("    <") + name + ">" + std::to_string(value) + "</" + name + ">"; });
}

unsigned thread_identity() { return static_cast<unsigned>(syscall(SYS_gettid)); }

void add_component(apr_array_header_t* lines, const char* component) {
  add_line(lines, [&] {
    return std::string("    <COMPONENT>") +
           apr_psprintf(lines->pool, "%s.(%d:0x%X)", component ? component : "", static_cast<int>(getpid()),
                        thread_identity()) +
           "</COMPONENT>";
  });
}

const char* document(apr_array_header_t* lines, size_t* length) {
  if (length) *length = 0;
  return kitbag::c_entry_ptr([&]() -> const char* {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Request>\n";
    for (int i = 0; i < lines->nelts; ++i) {
      const char* line = APR_ARRAY_IDX(lines, i, const char*);
      if (!line) return nullptr;  // a line that could not be built
      text += line;
      text += '\n';
    }
    text += "</Request>";
    if (length) *length = text.size();
    return apr_pstrmemdup(lines->pool, text.data(), text.size());
  });
}

}  // namespace persist
