/*
 * An XML builder (kitbag/xmlstr.h, owned by kitbag::XmlBuilderPtr) for one
 * scope, writing for the encoding "UTF-8" (so the text begins with the XML
 * declaration), and its text copied out into a pool.
 */
#ifndef TABULON_XMLDOC_H
#define TABULON_XMLDOC_H

#include <apr_pools.h>
#include <apr_strings.h>

#include "kitbag/cxx/xml_builder.h"
#include "kitbag/xmlstr.h"

namespace tabulon {

class XmlDoc {
 public:
  XmlDoc() : x_(kitbag::make_xml_builder("UTF-8")) {}

  // NULL when no builder could be made.
  xmlstr* get() const { return x_.get(); }
  // The whole text (everything closed) copied into the pool; NULL when the
  // builder failed or the copy cannot be made.
  const char* text(apr_pool_t* pool) {
    char* out = nullptr;
    uint32_t length = 0;
    if (!x_ || xmlstr_getBuffer(x_.get(), &out, &length) != 0 || !out) return nullptr;
    return apr_pstrmemdup(pool, out, length);
  }

 private:
  kitbag::XmlBuilderPtr x_;
};

}  // namespace tabulon

#endif
