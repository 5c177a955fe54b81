/*
 * librebater.so: the in-process discount calculation. Its one exported
 * symbol is embedded_rebater (calc_embedded_fn in calc/calcconn.h), which
 * the sale control component looks up by name; everything else is hidden.
 */
#include <apr_dbd.h>
#include <apr_pools.h>
#include <stdint.h>

#include "calc/calcconn.h"
#include "calc/embedded.h"
#include "rebater/discount.h"

namespace {

int discount(apr_pool_t* pool, calcconn* conn, const char* document, const char** text, size_t* length) {
  char* out = nullptr;
  int size = 0;
  const int rc = calcDiscount(pool, conn, document, &out, &size);
  if (rc == 0) {
    *text = out;
    *length = size > 0 ? static_cast<size_t>(size - 1) : 0;
  }
  return rc;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int embedded_rebater(apr_pool_t* pool,
                                                                        const apr_dbd_driver_t* driver,
                                                                        apr_dbd_t* handle, const char* document,
                                                                        char** result, int32_t* resultLength) {
  return calc::run_embedded(pool, driver, handle, document, result, resultLength, discount);
}
