/*
 * An XML builder (kitbag/xmlstr.h) owned for one scope, writing for the
 * encoding "UTF-8" (so the text begins with the XML declaration), and its
 * text copied out into a pool.
 */
#ifndef TABULON_XMLDOC_H
#define TABULON_XMLDOC_H

#include <apr_pools.h>
#include <apr_strings.h>

#include "kitbag/xmlstr.h"

namespace tabulon {

class XmlDoc {
 public:
  XmlDoc() : x_(xmlstr_new("UTF-8", __FILE__, __LINE__)) {}
  ~XmlDoc() {
    if (x_) xmlstr_destroy(x_);
  }
  XmlDoc(const XmlDoc&) = delete;
  XmlDoc& operator=(const XmlDoc&) = delete;

  // NULL when no builder could be made.
  xmlstr* get() const { return x_; }
  // The whole text (everything closed) copied into the pool; NULL when the
  // builder failed or the copy cannot be made.
  const char* text(apr_pool_t* pool) {
    char* out = nullptr;
    uint32_t length = 0;
    if (!x_ || xmlstr_getBuffer(x_, &out, &length) != 0 || !out) return nullptr;
    return apr_pstrmemdup(pool, out, length);
  }

 private:
  xmlstr* x_;
};

}  // namespace tabulon

#endif
