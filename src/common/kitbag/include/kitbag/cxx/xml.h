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
 * double quotes that keeps its apostrophes; add XMLSTR_ESCAPE_ATTR for
 * every attribute value, so that its tabs and line feeds read back as
 * themselves. Text that XML cannot carry is refused by every form (see
 * xml_unfit_at). The string forms throw std::bad_alloc when the string
 * cannot grow (the text appended so far stays); the pool form throws
 * nothing. Any thread.
 */
#ifndef KITBAG_CXX_XML_H
#define KITBAG_CXX_XML_H

#include <apr_pools.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "kitbag/xmlstr.h"

namespace kitbag {

// Offset of the first byte of the text that XML 1.0 cannot carry (a control
// byte other than tab, line feed and carriage return; a byte sequence that
// is not UTF-8, a surrogate, U+FFFE or U+FFFF), or npos when it can carry
// all of it.
size_t xml_unfit_at(std::string_view text);

// Thrown by xml_escaped for a text that XML cannot carry.
class XmlTextError : public std::invalid_argument {
 public:
  explicit XmlTextError(size_t offset)
      : std::invalid_argument("text holds a byte XML cannot carry at offset " + std::to_string(offset)),
        offset_(offset) {}
  size_t offset() const { return offset_; }

 private:
  size_t offset_;
};

// Appends the text with the chosen characters replaced by their entities.
// False, with nothing appended, for a text that XML cannot carry.
[[nodiscard]] bool xml_escape_append(std::string& out, std::string_view text, int which = XMLSTR_ESCAPE_ALL);

// The escaped text as a new string; XmlTextError for a text that XML cannot
// carry.
std::string xml_escaped(std::string_view text, int which = XMLSTR_ESCAPE_ALL);

// The escaped text, NUL-terminated, in `pool`; NULL when XML cannot carry
// the text or the pool has no room (or is NULL).
inline const char* xml_escaped(apr_pool_t* pool, std::string_view text, int which = XMLSTR_ESCAPE_ALL) {
  if (!pool) return nullptr;
  const size_t length = xmlstr_escape(nullptr, 0, text.data(), text.size(), which);
  if (length == XMLSTR_ESCAPE_UNFIT) return nullptr;
  auto* out = static_cast<char*>(apr_palloc(pool, length + 1));
  if (out) xmlstr_escape(out, length + 1, text.data(), text.size(), which);
  return out;
}

}  // namespace kitbag

#endif
