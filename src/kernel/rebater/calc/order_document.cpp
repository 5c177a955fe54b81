/*
 * The order document of the calculators: parsing with APR-util's XML parser
 * (which refuses entity declarations, so a document cannot expand itself;
 * documents in XML namespaces are refused, as their prefixes cannot be
 * written back), attribute lookup and update on the parsed tree, the serialiser that
 * escapes every value once through kitbag's XML escape, and the checks
 * numbers and periods pass before they become SQL text.
 */
#include "calc/order_document.h"

#include <apr_strings.h>

#include <strings.h>

#include <cstring>

#include "calc/calcconn.h"
#include "kitbag/cxx/xml.h"
#include "kitbag/cxx/xml_read.h"
#include "kitbag/sys_log.h"

namespace calc {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The escaped text (`which` as kitbag's escape takes it); a text XML cannot
// carry (a value set from the database may hold one) is thrown out as
// kitbag::XmlTextError, never written.
void write_escaped(std::string& out, std::string_view text, int which) {
  if (!kitbag::xml_escape_append(out, text, which)) throw kitbag::XmlTextError(kitbag::xml_unfit_at(text));
}

void write_text(std::string& out, const apr_text_header& text) {
  for (const apr_text* t = text.first; t; t = t->next)
    if (t->text) write_escaped(out, t->text, XMLSTR_ESCAPE_ALL);
}

// Writes the attributes oldest first: the list runs newest first.
void write_attributes(std::string& out, const apr_xml_attr* attr) {
  if (!attr) return;
  write_attributes(out, attr->next);
  out += ' ';
  out += attr->name;
  out += "=\"";
  write_escaped(out, attr->value ? attr->value : "", XMLSTR_ESCAPE_ALL | XMLSTR_ESCAPE_ATTR);
  out += '"';
}

void write_element(std::string& out, const apr_xml_elem* elem) {
  out += '<';
  out += elem->name;
  // The parser takes xml:lang out of the attributes, and keeps it with
  // & < > and " already written as entities; it is written back where it
  // changes, with the blanks an attribute value would lose as references.
  const char* inherited = elem->parent ? elem->parent->lang : nullptr;
  if (elem->lang && (!inherited || std::strcmp(elem->lang, inherited) != 0)) {
    out += " xml:lang=\"";
    for (const char* c = elem->lang; *c; ++c) {
      if (*c == '\r') {
        out += "&#13;";
      } else if (*c == '\t') {
        out += "&#9;";
      } else if (*c == '\n') {
        out += "&#10;";
      } else {
        out += *c;
      }
    }
    out += '"';
  }
  write_attributes(out, elem->attr);
  if (!elem->first_child && !elem->first_cdata.first) {
    out += "/>";
    return;
  }
  out += '>';
  write_text(out, elem->first_cdata);
  for (const apr_xml_elem* child = elem->first_child; child; child = child->next) {
    write_element(out, child);
    write_text(out, child->following_cdata);
  }
  out += "</";
  out += elem->name;
  out += '>';
}

// The first element or attribute in a namespace, or nullptr. The parser
// keeps of a name only its namespace's number (the prefix and the
// declaration are gone), so such a document cannot be written back as it
// came.
const char* first_namespaced(const apr_xml_elem* elem) {
  if (elem->ns != APR_XML_NS_NONE) return elem->name;
  for (const apr_xml_attr* a = elem->attr; a; a = a->next)
    if (a->ns != APR_XML_NS_NONE) return a->name;
  for (const apr_xml_elem* child = elem->first_child; child; child = child->next)
    if (const char* name = first_namespaced(child)) return name;
  return nullptr;
}

// A name the parser has changed: "xml:lang" or "xmlns..." left among the
// attributes, or a colon left in a name whose prefix is not xml... (the
// parser drops an empty prefix, so ":a:b" reads as "a:b", whose prefix
// is then undeclared).
bool changed_name(const char* name, bool attribute) {
  if (attribute && (std::strcmp(name, "xml:lang") == 0 || std::strncmp(name, "xmlns", 5) == 0)) return true;
  // ":1a" reads as "1a" and ":" as "", which no longer start as a name must.
  if (name[0] == '\0' || (name[0] >= '0' && name[0] <= '9') || name[0] == '-' || name[0] == '.') return true;
  // The parser takes the Latin-1 letters of U+00AA, U+00B5 and U+00BA as name
  // characters in a document declared in Latin-1, but not in the UTF-8 text
  // written back, which would then not read.
  for (const char* odd : {"\xC2\xAA", "\xC2\xB5", "\xC2\xBA"})
    if (std::strstr(name, odd)) return true;
  return std::strchr(name, ':') && strncasecmp(name, "xml", 3) != 0;
}

// The first name the parser reads as another one, or nullptr: a name with
// an empty prefix loses its colon (":qty" is read as a second "qty",
// ":xml:lang" as an attribute "xml:lang"), so the text written back would
// repeat an attribute or mean something else.
const char* first_confused(const apr_xml_elem* elem) {
  if (changed_name(elem->name, false)) return elem->name;
  for (const apr_xml_attr* a = elem->attr; a; a = a->next) {
    if (changed_name(a->name, true)) return a->name;
    for (const apr_xml_attr* b = a->next; b; b = b->next)
      if (std::strcmp(a->name, b->name) == 0) return a->name;
  }
  for (const apr_xml_elem* child = elem->first_child; child; child = child->next)
    if (const char* name = first_confused(child)) return name;
  return nullptr;
}

}  // namespace

int parse_document(apr_pool_t* pool, const char* document, const char* operation, apr_xml_doc** doc) {
  const kitbag::XmlDocument parsed = kitbag::xml_parse(pool, document);
  if (parsed.status == APR_ENOMEM) {
    sys_log_as(SYS_LOG_ERROR, operation, "Failed to create a XML parser");
    return CALC_NOMEMORY;
  }
  if (!parsed.ok()) {
    const int code = static_cast<int>(parsed.status);
    sys_log_as(SYS_LOG_ERROR, operation, "Parser error (%d): %s", code, parsed.error);
    return code;
  }
  if (const char* name = first_namespaced(parsed.root())) {
    sys_log_as(SYS_LOG_ERROR, operation, "The order document uses XML namespaces, which are not supported (%s)", name);
    return CALC_INVALID;
  }
  if (const char* name = first_confused(parsed.root())) {
    sys_log_as(SYS_LOG_ERROR, operation, "The order document has a name the parser reads as another (%s)", name);
    return CALC_INVALID;
  }
  *doc = parsed.doc;
  return 0;
}

apr_xml_elem* order_element(const apr_xml_doc* doc) {
  if (!doc || !doc->root) return nullptr;
  apr_xml_elem* first = doc->root->first_child;
  return first && kitbag::xml_name_is(first->name, "Order") ? first : nullptr;
}

const char* attribute(const apr_xml_elem* elem, std::string_view name) {
  // Newest first: after a set_attribute the replaced value is the one seen.
  for (const apr_xml_attr* a = elem->attr; a; a = a->next)
    if (a->ns == APR_XML_NS_NONE && a->name && name == a->name) return a->value;
  return nullptr;
}

bool set_attribute(apr_pool_t* pool, apr_xml_elem* elem, const char* name, const char* value) {
  const char* copy = apr_pstrdup(pool, value);
  if (!copy) return false;
  for (apr_xml_attr* a = elem->attr; a; a = a->next) {
    if (a->name && std::strcmp(a->name, name) == 0) {
      a->value = copy;
      return true;
    }
  }
  auto* added = static_cast<apr_xml_attr*>(apr_pcalloc(pool, sizeof(apr_xml_attr)));
  const char* name_copy = apr_pstrdup(pool, name);
  if (!added || !name_copy) return false;
  added->name = name_copy;
  added->ns = APR_XML_NS_NONE;
  added->value = copy;
  added->next = elem->attr;
  elem->attr = added;
  return true;
}

void remove_attribute(apr_xml_elem* elem, std::string_view name) {
  apr_xml_attr** link = &elem->attr;
  while (*link) {
    if ((*link)->name && name == (*link)->name) {
      *link = (*link)->next;
    } else {
      link = &(*link)->next;
    }
  }
}

std::string serialise(const apr_xml_elem* elem) {
  std::string out;
  write_element(out, elem);
  return out;
}

bool is_decimal(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  bool digits = false;
  bool point = false;
  for (; i < text.size(); ++i) {
    if (is_digit(text[i])) {
      digits = true;
    } else if (text[i] == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digits;
}

bool is_period(std::string_view text) {
  if (text.size() != 8) return false;
  for (char c : text)
    if (!is_digit(c)) return false;
  return true;
}

std::string period_text(std::string_view period) {
  std::string out;
  out.reserve(10);
  out.append(period.substr(0, 4)).append("-").append(period.substr(4, 2)).append("-").append(period.substr(6, 2));
  return out;
}

std::string leading_number(std::string_view text) {
  size_t end = 0;
  while (end < text.size() && is_digit(text[end])) ++end;
  size_t start = 0;
  while (start + 1 < end && text[start] == '0') ++start;
  return end == 0 ? std::string("0") : std::string(text.substr(start, end - start));
}

}  // namespace calc
