/*
 * The common pieces of the hypervisor's XML documents (see documents.h).
 */
#include "documents.h"

#include "kitbag/cxx/xml.h"
#include "kitbag/sys_time.h"

std::string document_head(const char* token_name) {
  char stamp[128];
  int64_t now = 0;
  time_now(&now, nullptr, nullptr, nullptr);
  time_format(now, stamp, sizeof stamp, "%a %b %d %H:%M:%S %Y");
  return std::string("<?xml version=\"1.0\"?>\n<!-- ") + token_name + " response file generated at " + stamp + " -->\n";
}

void xml_attribute(std::string& document, const char* name, const char* value) {
  document += ' ';
  document += name;
  document += "=\"";
  const std::string_view text = value ? value : "";
  if (!kitbag::xml_escape_append(document, text, XMLSTR_ESCAPE_ALL | XMLSTR_ESCAPE_ATTR)) {
    // A value XML cannot carry (a name or path with control bytes): its
    // other bytes are kept, those become "?", and the document stays one
    // a reader takes.
    std::string fit(text);
    for (size_t at; (at = kitbag::xml_unfit_at(fit)) != std::string::npos;) fit[at] = '?';
    (void)kitbag::xml_escape_append(document, fit, XMLSTR_ESCAPE_ALL | XMLSTR_ESCAPE_ATTR);
  }
  document += '"';
}

void xml_attribute(std::string& document, const char* name, int64_t value) {
  document += ' ';
  document += name;
  document += "=\"";
  document += std::to_string(value);
  document += '"';
}
