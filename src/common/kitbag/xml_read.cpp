// Reading an XML document into APR's tree: the parser's sequence (create,
// feed, done, the error text) written once, and the look-ups every reader
// of the tree needs (an attribute, the element's text, its children).
// The parser is always ended with apr_xml_parser_done, also after a failed
// feed, so that expat's memory goes back at once instead of with the pool;
// the error text is the same either way.
#include "kitbag/cxx/xml_read.h"

#include <apr_strings.h>
#include <strings.h>

#include <cstring>

namespace kitbag {

bool xml_name_is(const char* actual, std::string_view name, XmlNames rule) {
  if (!actual) return false;
  const size_t length = std::strlen(actual);
  if (length != name.size()) return false;
  if (rule == XmlNames::exact) return std::memcmp(actual, name.data(), length) == 0;
  return strncasecmp(actual, name.data(), length) == 0;
}

XmlParser::XmlParser(apr_pool_t* pool) : parser_(pool ? apr_xml_parser_create(pool) : nullptr) {}

apr_status_t XmlParser::feed(const char* bytes, size_t length) {
  if (!parser_) return APR_ENOMEM;
  if (failed_ != APR_SUCCESS) return failed_;
  failed_ = apr_xml_parser_feed(parser_, bytes ? bytes : "", bytes ? length : 0);
  return failed_;
}

XmlDocument XmlParser::finish() {
  XmlDocument out;
  if (!parser_) {
    out.status = APR_ENOMEM;
    return out;
  }
  apr_xml_doc* doc = nullptr;
  const apr_status_t done = apr_xml_parser_done(parser_, &doc);
  out.status = failed_ != APR_SUCCESS ? failed_ : done;
  if (out.status == APR_SUCCESS && (!doc || !doc->root)) out.status = APR_EGENERAL;
  if (out.status == APR_SUCCESS) {
    out.doc = doc;
  } else {
    apr_xml_parser_geterror(parser_, out.error, sizeof out.error);
  }
  parser_ = nullptr;
  return out;
}

XmlDocument xml_parse(apr_pool_t* pool, std::string_view text) {
  XmlParser parser(pool);
  parser.feed(text.data(), text.size());
  return parser.finish();
}

const char* xml_attr(const apr_xml_elem* element, std::string_view name, XmlNames rule) {
  if (!element) return nullptr;
  // APR lists the attributes newest first: the first match is the
  // document's last.
  for (const apr_xml_attr* a = element->attr; a; a = a->next) {
    if (xml_name_is(a->name, name, rule)) return a->value;
  }
  return nullptr;
}

std::string xml_text(const apr_xml_elem* element) {
  std::string text;
  if (!element) return text;
  for (const apr_text* piece = element->first_cdata.first; piece; piece = piece->next) {
    if (piece->text) text += piece->text;
  }
  return text;
}

const char* xml_text(apr_pool_t* pool, const apr_xml_elem* element) {
  const apr_text* first = element ? element->first_cdata.first : nullptr;
  if (!first) return nullptr;
  if (!first->next) return first->text;
  if (!pool) return nullptr;
  size_t total = 0;
  for (const apr_text* t = first; t; t = t->next) total += t->text ? std::strlen(t->text) : 0;
  auto* joined = static_cast<char*>(apr_palloc(pool, total + 1));
  if (!joined) return nullptr;
  char* out = joined;
  for (const apr_text* t = first; t; t = t->next) {
    if (!t->text) continue;
    const size_t n = std::strlen(t->text);
    std::memcpy(out, t->text, n);
    out += n;
  }
  *out = '\0';
  return joined;
}

}  // namespace kitbag
