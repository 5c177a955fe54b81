/*
 * Checks the XML targets share: whether expat reads a text as one whole
 * document, and whether bytes are text that an XML document can carry
 * (shortest-form UTF-8 of the characters XML 1.0 allows).
 */
#ifndef QUENZO_FUZZ_XML_CHECKS_H
#define QUENZO_FUZZ_XML_CHECKS_H

#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"

namespace quenzo_fuzz {

inline bool expat_reads(std::string_view xml) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  FUZZ_CHECK(parser != nullptr, "parser");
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
