/*
 * Checks the XML targets share: whether expat reads a text as one whole
 * document, what expat reads of the first elements along a path under the
 * root (each the first child element of that name of the one before, the
 * last one's attributes), and whether bytes are text that an XML document
 * can carry (shortest-form UTF-8 of the characters XML 1.0 allows).
 */
#ifndef QUENZO_FUZZ_XML_CHECKS_H
#define QUENZO_FUZZ_XML_CHECKS_H

#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"

namespace quenzo_fuzz {

inline bool expat_reads(std::string_view xml) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  FUZZ_CHECK(parser != nullptr, "parser");
  const bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

// What expat reads of `path` under the root: path[0] is the root's first
// child element of that name, path[1] that element's first child element
// of its name, and so on (a later element of the same name is passed
// over, as is everything under an element not taken).
struct FirstElements {
  size_t found = 0;  // how many of the path's elements were there
  std::optional<std::map<std::string, std::string>> attributes;  // the last one's, when all were there
};

namespace xml_checks_detail {
struct PathRead {
  std::vector<std::string> path;
  std::vector<bool> taken;
  size_t depth = 0;
  size_t open = 0;  // the path's elements the parser is inside of
  FirstElements* out = nullptr;
};

inline void XMLCALL path_start(void* user, const XML_Char* name, const XML_Char** attributes) {
  auto* read = static_cast<PathRead*>(user);
  ++read->depth;
  if (read->depth != read->open + 2 || read->open >= read->path.size() || read->taken[read->open] ||
      std::strcmp(name, read->path[read->open].c_str()) != 0)
    return;
  read->taken[read->open++] = true;
  read->out->found = read->open;
  if (read->open < read->path.size()) return;
  read->out->attributes.emplace();
  for (const XML_Char** a = attributes; a[0]; a += 2) (*read->out->attributes)[a[0]] = a[1];
}

inline void XMLCALL path_end(void* user, const XML_Char*) {
  auto* read = static_cast<PathRead*>(user);
  if (read->open > 0 && read->depth == read->open + 1) --read->open;
  --read->depth;
}
}  // namespace xml_checks_detail

// The first elements along `path` (see FirstElements) as expat reads the
// document; false when expat does not read it whole (then *out holds
// nothing to go by).
inline bool expat_first_elements(std::string_view xml, std::vector<std::string> path, FirstElements* out) {
  *out = FirstElements{};
  xml_checks_detail::PathRead read;
  read.taken.assign(path.size(), false);
  read.path = std::move(path);
  read.out = out;
  XML_Parser parser = XML_ParserCreate(nullptr);
  FUZZ_CHECK(parser != nullptr, "parser");
  XML_SetUserData(parser, &read);
  XML_SetElementHandler(parser, xml_checks_detail::path_start, xml_checks_detail::path_end);
  const bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

inline bool xml_text(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0;
    size_t n = 0;
    if (b < 0x80) cp = b, n = 1;
    else if ((b & 0xE0) == 0xC0) cp = b & 0x1F, n = 2;
    else if ((b & 0xF0) == 0xE0) cp = b & 0x0F, n = 3;
    else if ((b & 0xF8) == 0xF0) cp = b & 0x07, n = 4;
    else return false;
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    const bool shortest = n == 1 || (n == 2 && cp >= 0x80) || (n == 3 && cp >= 0x800) || (n == 4 && cp >= 0x10000);
    const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
    if (!shortest || !allowed) return false;
    i += n;
  }
  return true;
}

}  // namespace quenzo_fuzz

#endif
