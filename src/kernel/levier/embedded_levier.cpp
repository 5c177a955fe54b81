/*
 * liblevier.so: the in-process tax calculation. Its one exported symbol is
 * embedded_levier (calc_embedded_fn in calc/calcconn.h), which the sale
 * control component looks up by name; everything else is hidden. The
 * second step runs only when the first succeeded; the code is the last
 * step's.
 */
#include <apr_dbd.h>
#include <apr_pools.h>
#include <stdint.h>

#include <cstring>

#include "calc/calcconn.h"
#include "calc/embedded.h"
#include "levier/tax.h"

namespace {

int tax(apr_pool_t* pool, calcconn* conn, const char* document, const char** text, size_t* length) {
  apr_xml_doc* parsed = nullptr;
  int rc = firstStep(pool, conn, document, &parsed);
  if (rc != 0) return rc;
  char* out = nullptr;
  rc = secondStep(pool, conn, parsed, &out);
  if (rc == 0) {
    *text = out;
    *length = std::strlen(out);
  }
  return rc;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int embedded_levier(apr_pool_t* pool, const apr_dbd_driver_t* driver,
                                                                       apr_dbd_t* handle, const char* document,
                                                                       char** result, int32_t* resultLength) {
  return calc::run_embedded(pool, driver, handle, document, result, resultLength, tax);
}
