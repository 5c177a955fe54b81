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
  kitbag::xml_escape_append(document, value ? value : "");
  document += '"';
}

void xml_attribute(std::string& document, const char* name, int64_t value) {
  document += ' ';
  document += name;
  document += "=\"";
  document += std::to_string(value);
  document += '"';
}
