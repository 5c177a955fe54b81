/*
 * C++ only: the order document of the calculators, read with APR-util's XML
 * parser, and the checks its values go through before they reach SQL.
 *
 * The document is an element (the event's, whose name and attributes are
 * not looked at) whose first child element is the Order. Attribute names
 * are matched exactly, letter case included. The parsed tree lives in the
 * pool it was parsed in; attributes set later live there too.
 *
 * apr_xml keeps an element's attributes newest first (it prepends each one
 * it reads), so the serialiser writes them from the tail of the list: the
 * document's own in document order, then the ones set afterwards.
 *
 * Threads: a tree belongs to the thread that parsed it.
 */
#ifndef CALC_ORDER_DOCUMENT_H
#define CALC_ORDER_DOCUMENT_H

#include <apr_pools.h>
#include <apr_xml.h>

#include <string>
#include <string_view>

namespace calc {

// Parses the NUL-terminated document in the pool. Returns 0 with *doc set;
// 12 when no parser can be made ("Failed to create a XML parser"); the
// parser's code when the text is not well-formed ("Parser error (%d): %s");
// 22 when an element or attribute is in an XML namespace ("The order
// document uses XML namespaces, which are not supported (%s)"), and when an
// attribute is read as another because of an empty prefix (":qty" beside
// "qty"; "The order document has a name the parser reads as another
// (%s)").
// Each failure is logged at ERROR under `operation`.
int parse_document(apr_pool_t* pool, const char* document, const char* operation, apr_xml_doc** doc);

// The root's first child element when it is named Order, else nullptr.
apr_xml_elem* order_element(const apr_xml_doc* doc);

// The value of the attribute of that exact name without a prefix, or
// nullptr.
const char* attribute(const apr_xml_elem* elem, std::string_view name);

// Replaces the value of the attribute of that name or, when the element
// has none, adds it after the others. The value is copied into the pool;
// false (nothing changed) when memory is short.
bool set_attribute(apr_pool_t* pool, apr_xml_elem* elem, const char* name, const char* value);

// Removes every attribute of that name.
void remove_attribute(apr_xml_elem* elem, std::string_view name);

// The element as XML text without declaration: its tag and attributes,
// its text and child elements in order (comments and processing
// instructions are not kept by the parser; xml:lang where it changes), every attribute value and text
// escaped once. Throws std::bad_alloc, and kitbag::XmlTextError for a value
// XML cannot carry (control bytes, bytes that are not UTF-8), which is
// never written.
std::string serialise(const apr_xml_elem* elem);

// A decimal number as SQL takes it for a numeric literal: an optional sign,
// digits with at most one point, at least one digit.
bool is_decimal(std::string_view text);

// Exactly eight digits (a business period YYYYMMDD; no calendar check).
bool is_period(std::string_view text);

// The YYYY-MM-DD form of an eight-digit period.
std::string period_text(std::string_view period);

// The leading digits of the text read as a non-negative integer, in
// decimal without leading zeros ("0" when there are none): "01" and "1x"
// give "1", "-3" and "" give "0". Exact for any length.
std::string leading_number(std::string_view text);

}  // namespace calc

#endif
