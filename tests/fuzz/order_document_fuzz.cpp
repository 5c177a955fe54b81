/*
 * The calculators' order document: parse_document of the input, and of a
 * read document the serialiser's text read back. A document is refused
 * with the parser's status, or with 22 exactly when a name in it is in an
 * XML namespace or an attribute is read as another (an empty prefix); a read document is written as text that reads back as the
 * same tree (names, attributes in order with their values, texts, xml:lang)
 * and that writes as the same text again. attribute() finds only names
 * without a prefix, and set_attribute and remove_attribute change exactly
 * the one attribute.
 *
 * Input: the document, up to its first NUL.
 */
#include <apr_pools.h>
#include <apr_xml.h>
#include <strings.h>

#include <cstring>
#include <string>

#include "calc/calcconn.h"
#include "calc/order_document.h"
#include "fuzz_support.h"
#include "kitbag/cxx/xml.h"

namespace {

std::string pieces(const apr_text_header& header) {
  std::string out;
  for (const apr_text* t = header.first; t; t = t->next) out += t->text ? t->text : "";
  return out;
}

bool namespaced(const apr_xml_elem* elem) {
  if (elem->ns != APR_XML_NS_NONE) return true;
  for (const apr_xml_attr* a = elem->attr; a; a = a->next)
    if (a->ns != APR_XML_NS_NONE) return true;
  for (const apr_xml_elem* c = elem->first_child; c; c = c->next)
    if (namespaced(c)) return true;
  return false;
}

// A name the parser has changed: "xml:lang" or "xmlns..." left among the
// attributes, or a colon left in a name whose prefix is not xml... (the
// parser drops an empty prefix, so ":a:b" reads as "a:b", whose prefix
// is then undeclared).
bool changed_name(const char* name, bool attribute) {
  if (attribute && (std::strcmp(name, "xml:lang") == 0 || std::strncmp(name, "xmlns", 5) == 0)) return true;
  // ":1a" reads as "1a" and ":" as "", which no longer start as a name must.
  if (name[0] == '\0' || (name[0] >= '0' && name[0] <= '9') || name[0] == '-' || name[0] == '.') return true;
  // U+00AA, U+00B5 and U+00BA are name letters only in a document read from Latin-1.
  for (const char* odd : {"\xC2\xAA", "\xC2\xB5", "\xC2\xBA"})
    if (std::strstr(name, odd)) return true;
  return std::strchr(name, ':') && strncasecmp(name, "xml", 3) != 0;
}

// A name the parser reads as another: a changed name, or an attribute
// repeated.
bool confused(const apr_xml_elem* elem) {
  if (changed_name(elem->name, false)) return true;
  for (const apr_xml_attr* a = elem->attr; a; a = a->next) {
    if (changed_name(a->name, true)) return true;
    for (const apr_xml_attr* b = a->next; b; b = b->next)
      if (std::strcmp(a->name, b->name) == 0) return true;
  }
  for (const apr_xml_elem* c = elem->first_child; c; c = c->next)
    if (confused(c)) return true;
  return false;
}

void same_tree(const apr_xml_elem* a, const apr_xml_elem* b, const std::string& where) {
  FUZZ_CHECK(std::strcmp(a->name, b->name) == 0, "%s: element %s read back as %s", where.c_str(), a->name, b->name);
  const apr_xml_attr* x = a->attr;
  const apr_xml_attr* y = b->attr;
  for (; x && y; x = x->next, y = y->next) {
    FUZZ_CHECK(std::strcmp(x->name, y->name) == 0 && std::strcmp(x->value, y->value) == 0,
               "%s: attribute %s changed", where.c_str(), x->name);
  }
  FUZZ_CHECK(!x && !y, "%s: attributes of %s added or lost", where.c_str(), a->name);
  const bool same_lang = (!a->lang && !b->lang) || (a->lang && b->lang && std::strcmp(a->lang, b->lang) == 0);
  FUZZ_CHECK(same_lang, "%s: xml:lang of %s changed: [%s] [%s]", where.c_str(), a->name, a->lang ? a->lang : "(none)", b->lang ? b->lang : "(none)");
  FUZZ_CHECK(pieces(a->first_cdata) == pieces(b->first_cdata), "%s: text of %s changed", where.c_str(), a->name);
  const apr_xml_elem* c = a->first_child;
  const apr_xml_elem* d = b->first_child;
  for (int i = 0; c && d; c = c->next, d = d->next, ++i) {
    FUZZ_CHECK(pieces(c->following_cdata) == pieces(d->following_cdata), "%s: text after child %d changed",
               where.c_str(), i);
    same_tree(c, d, where + "/" + std::to_string(i));
  }
  FUZZ_CHECK(!c && !d, "%s: children of %s added or lost", where.c_str(), a->name);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string document(reinterpret_cast<const char*>(data), size);
  apr_pool_t* pool = nullptr;
  FUZZ_CHECK(apr_pool_create(&pool, nullptr) == APR_SUCCESS, "pool");
  apr_xml_doc* doc = nullptr;
  const int rc = calc::parse_document(pool, document.c_str(), "fuzz", &doc);
  if (rc != 0) {
    // 22 only for a namespace or an attribute read as another: the same
    // text through the bare parser must then read, and show it.
    if (rc == CALC_INVALID) {
      apr_xml_parser* parser = apr_xml_parser_create(pool);
      apr_xml_doc* bare = nullptr;
      const bool read = apr_xml_parser_feed(parser, document.c_str(), std::strlen(document.c_str())) == APR_SUCCESS &&
                        apr_xml_parser_done(parser, &bare) == APR_SUCCESS && bare && bare->root;
      FUZZ_CHECK(read && (namespaced(bare->root) || confused(bare->root)), "22 for a document that can be written");
    }
    apr_pool_destroy(pool);
    return 0;
  }
  FUZZ_CHECK(doc && doc->root && !namespaced(doc->root) && !confused(doc->root), "a document that cannot be written read");
  std::string text;
  try {
    text = calc::serialise(doc->root);
  } catch (const kitbag::XmlTextError& e) {
    FUZZ_CHECK(false, "a read document cannot be written: %s", e.what());
  }
  apr_xml_doc* again = nullptr;
  FUZZ_CHECK(calc::parse_document(pool, text.c_str(), "fuzz", &again) == 0, "the written text does not read:\n%s",
             text.c_str());
  same_tree(doc->root, again->root, "");
  FUZZ_CHECK(calc::serialise(again->root) == text, "the text changed when written a second time");

  // Lookup and change on the root: one attribute at a time.
  if (doc->root->attr) {
    const std::string name = doc->root->attr->name;
    FUZZ_CHECK(calc::attribute(doc->root, name) != nullptr, "attribute %s not found", name.c_str());
    FUZZ_CHECK(calc::set_attribute(pool, doc->root, name.c_str(), "<&\"'>"), "set");
    FUZZ_CHECK(std::strcmp(calc::attribute(doc->root, name), "<&\"'>") == 0, "set value not read");
    // The added attribute must be another one than the attribute set.
    const char* added = name == "addedByTheFuzzer" ? "addedByTheFuzzerToo" : "addedByTheFuzzer";
    FUZZ_CHECK(calc::set_attribute(pool, doc->root, added, "1"), "add");
    const std::string changed = calc::serialise(doc->root);
    apr_xml_doc* third = nullptr;
    FUZZ_CHECK(calc::parse_document(pool, changed.c_str(), "fuzz", &third) == 0, "the changed text does not read");
    FUZZ_CHECK(std::strcmp(calc::attribute(third->root, name), "<&\"'>") == 0, "the set value changed");
    FUZZ_CHECK(std::strcmp(calc::attribute(third->root, added), "1") == 0, "the added value changed");
    calc::remove_attribute(third->root, name);
    FUZZ_CHECK(calc::attribute(third->root, name) == nullptr, "attribute %s not removed", name.c_str());
  }
  apr_pool_destroy(pool);
  return 0;
}
