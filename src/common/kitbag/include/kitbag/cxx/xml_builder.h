/*
 * C++ only: the owner of an XML builder (kitbag/xmlstr.h) for a scope.
 *
 *   kitbag::XmlBuilderPtr xml = kitbag::make_xml_builder("UTF-8");
 *   if (!xml) return no_memory();
 *   xmlstr_addTag(xml.get(), "Answer");
 *
 * make_xml_builder names the caller's file and line as the creator (in
 * every allocation and in the builder's out-of-memory line), as a call of
 * xmlstr_new with __FILE__ and __LINE__ at that place would. Any thread; a
 * builder belongs to one at a time.
 */
#ifndef KITBAG_CXX_XML_BUILDER_H
#define KITBAG_CXX_XML_BUILDER_H

#include <memory>

#include "kitbag/cxx/source_location.h"
#include "kitbag/xmlstr.h"

namespace kitbag {

struct XmlBuilderDelete {
  void operator()(xmlstr* builder) const noexcept { xmlstr_destroy(builder); }
};
// An XML builder owned for a scope; destroyed with it.
using XmlBuilderPtr = std::unique_ptr<xmlstr, XmlBuilderDelete>;

// A new builder (see xmlstr_new: with an encoding the text starts with the
// XML declaration); empty when memory is short.
inline XmlBuilderPtr make_xml_builder(const char* encoding, source_location where = source_location::current()) {
  return XmlBuilderPtr(xmlstr_new(encoding, where.file_name(), static_cast<int>(where.line())));
}

}  // namespace kitbag

#endif
