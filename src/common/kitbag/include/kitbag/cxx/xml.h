/*
 * C++ only: the XML escape of the XML builder (kitbag/xmlstr.h), appending
 * to a std::string. Every XML text the programs write outside the builder
 * leaves through this escape or its C form xmlstr_escape, so that one table
 * decides what becomes an entity.
 *
 * `which` is a set of XMLSTR_ESCAPE_ flags: XMLSTR_ESCAPE_ALL (the builder's
 * own: & < > " ') for attribute values and text; XMLSTR_ESCAPE_MARKUP
 * (& < > only) for element text of formats that show quotation marks as
 * they are; XMLSTR_ESCAPE_MARKUP | XMLSTR_ESCAPE_QUOT for a value between
 * double quotes that keeps its apostrophes. The string forms throw
 * std::bad_alloc when the string cannot grow (the text appended so far
 * stays); the pool form throws nothing. Any thread.
 */
#ifndef KITBAG_CXX_XML_H
#define KITBAG_CXX_XML_H

#include <apr_pools.h>

#include <string>
#include <string_view>

#include "kitbag/xmlstr.h"

namespace kitbag {

// Appends the text with the chosen characters replaced by their entities.
void xml_escape_append(std::string& out, std::string_view text, int which = XMLSTR_ESCAPE_ALL);

// The escaped text as a new string.
inline std::string xml_escaped(std::string_view text, int which = XMLSTR_ESCAPE_ALL) {
  std::string out;
  xml_escape_append(out, text, which);
  return out;
}

// The escaped text, NUL-terminated, in `pool`; NULL when the pool has no
// room (or is NULL).
inline const char* xml_escaped(apr_pool_t* pool, std::string_view text, int which = XMLSTR_ESCAPE_ALL) {
  if (!pool) return nullptr;
  const size_t length = xmlstr_escape(nullptr, 0, text.data(), text.size(), which);
  auto* out = static_cast<char*>(apr_palloc(pool, length + 1));
  if (out) xmlstr_escape(out, length + 1, text.data(), text.size(), which);
  return out;
}

}  // namespace kitbag

#endif
