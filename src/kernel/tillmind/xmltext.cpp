/*
 * Helpers on XML texts the model keeps.
 */
#include "xmltext.h"

#include <cstring>

char* remove_xml_prolog(char* text) {
  if (!text) return text;
  const char* start = std::strstr(text, "<?xml ");
  if (!start) return text;
  const char* end = std::strstr(start, "?>");
  if (!end) return text;
  end += 2;
  std::memmove(text, end, std::strlen(end) + 1);
  return text;
}

char* remove_surrounding_event(char* text) {
  if (!text) return text;
  const char* start = std::strstr(text, "<Event ");
  if (!start || !std::strstr(text, "</Event>")) return text;
  const char* content = std::strchr(start, '>');
  if (!content) return text;
  ++content;
  // The end tag is looked for behind the start tag, so that a text whose
  // "</Event>" comes first is left as it is rather than cut backwards.
  const char* end = std::strstr(content, "</Event>");
  if (!end) return text;
  const size_t length = static_cast<size_t>(end - content);
  std::memmove(text, content, length);
  text[length] = '\0';
  return text;
}
