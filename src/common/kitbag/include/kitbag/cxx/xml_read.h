/*
 * C++ only: reading an XML document into APR's tree (apr_xml.h), once for
 * every component.
 *
 *   kitbag::XmlDocument parsed = kitbag::xml_parse(pool, text);
 *   if (!parsed.ok()) log(parsed.status, parsed.error);
 *   for (const apr_xml_elem* line : kitbag::xml_children(parsed.root(), "Line"))
 *     use(kitbag::xml_attr(line, "qty"), kitbag::xml_text(line));
 *
 * The tree and every text it holds live in the pool given to the parse.
 * Names compare exactly (byte for byte); a component whose documents name
 * things in any case asks for XmlNames::any_case at its call (ASCII letters
 * only, as strcasecmp). A document that reads a stream chunk by chunk feeds
 * an XmlParser; a stream scan that hands each element to expat itself is
 * not this layer's. Nothing here logs; nothing throws except xml_text's
 * string form (std::bad_alloc). Any thread; a parser belongs to one.
 */
#ifndef KITBAG_CXX_XML_READ_H
#define KITBAG_CXX_XML_READ_H

#include <apr_pools.h>
#include <apr_xml.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace kitbag {

// How a name is compared: exactly, or ASCII letters in any case.
enum class XmlNames { exact, any_case };

// True when the element's or attribute's name is `name` under the rule.
bool xml_name_is(const char* actual, std::string_view name, XmlNames rule = XmlNames::exact);

// A parsed document, or why there is none.
struct XmlDocument {
  // APR_SUCCESS with a root; APR_ENOMEM when no parser could be made (no
  // pool, no memory); the parser's status (APR_EGENERAL for text that is
  // not well formed) otherwise, or APR_EGENERAL for a document without a
  // root.
  apr_status_t status = APR_SUCCESS;
  // The tree, in the parse's pool; NULL unless ok().
  apr_xml_doc* doc = nullptr;
  // The parser's error text ("XML parser error code: ..."); empty when the
  // parse succeeded or no parser could be made.
  char error[512] = "";

  bool ok() const { return status == APR_SUCCESS; }
  // The root element; NULL unless ok().
  apr_xml_elem* root() const { return doc ? doc->root : nullptr; }
};

// Parses `text` (which need not be NUL-terminated) into a tree in `pool`.
XmlDocument xml_parse(apr_pool_t* pool, std::string_view text);

// A document fed in chunks, for a reader of a file or a stream.
class XmlParser {
 public:
  // The parser lives in `pool` (released with it); created() is false when
  // the pool is NULL or has no room.
  explicit XmlParser(apr_pool_t* pool);
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;

  bool created() const { return parser_ != nullptr; }
  // Parses the next bytes: APR_SUCCESS, the parser's status for text that
  // is not well formed, APR_ENOMEM without a parser. After a failure the
  // parser takes nothing more.
  apr_status_t feed(const char* bytes, size_t length);
  // Ends the document and hands out the tree or why there is none (after a
  // failed feed: its status and text). Once only.
  XmlDocument finish();

 private:
  apr_xml_parser* parser_;
  apr_status_t failed_ = APR_SUCCESS;
};

// The value of the element's attribute `name`, or NULL (also for a NULL
// element). When the rule lets two attributes match, the later one in the
// document wins.
const char* xml_attr(const apr_xml_elem* element, std::string_view name, XmlNames rule = XmlNames::exact);

// The element's own text: its character data before its first child,
// entities decoded and blanks kept; "" when it has none (or for a NULL
// element). Throws std::bad_alloc.
std::string xml_text(const apr_xml_elem* element);
// The same text in `pool`: the parser's own piece when there is one, a
// joined copy when there are several; NULL when the element has no text
// (or is NULL) or the pool has no room.
const char* xml_text(apr_pool_t* pool, const apr_xml_elem* element);

// The direct children of an element, in document order; with a name, those
// so named under the rule. A NULL parent has none. The range and its
// iterators keep the name's view: the name must outlive them.
class XmlChildren {
 public:
  struct Match {
    std::string_view name;
    XmlNames rule = XmlNames::exact;
    bool named = false;
    bool operator()(const apr_xml_elem* child) const { return !named || xml_name_is(child->name, name, rule); }
  };

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = apr_xml_elem*;
    using difference_type = std::ptrdiff_t;
    using pointer = apr_xml_elem**;
    using reference = apr_xml_elem*;

    iterator() = default;
    iterator(apr_xml_elem* from, Match match) : at_(skip(from, match)), match_(match) {}
    apr_xml_elem* operator*() const { return at_; }
    iterator& operator++() {
      at_ = skip(at_->next, match_);
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    static apr_xml_elem* skip(apr_xml_elem* from, const Match& match) {
      while (from && !match(from)) from = from->next;
      return from;
    }
    apr_xml_elem* at_ = nullptr;
    Match match_;
  };

  XmlChildren(const apr_xml_elem* parent, Match match) : parent_(parent), match_(match) {}

  iterator begin() const { return iterator(parent_ ? parent_->first_child : nullptr, match_); }
  iterator end() const { return iterator(); }
  bool empty() const { return begin() == end(); }
  // The first such child, or NULL.
  apr_xml_elem* first() const { return *begin(); }

 private:
  const apr_xml_elem* parent_;
  Match match_;
};

inline XmlChildren xml_children(const apr_xml_elem* parent) { return XmlChildren(parent, {}); }
inline XmlChildren xml_children(const apr_xml_elem* parent, std::string_view name,
                                XmlNames rule = XmlNames::exact) {
  return XmlChildren(parent, {name, rule, true});
}
// The first direct child so named, or NULL.
inline apr_xml_elem* xml_child(const apr_xml_elem* parent, std::string_view name, XmlNames rule = XmlNames::exact) {
  return xml_children(parent, name, rule).first();
}

}  // namespace kitbag

#endif
