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
