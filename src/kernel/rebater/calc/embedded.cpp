/*
 * The shared body of embedded_rebater and embedded_levier. The order of
 * work keeps the caller's pool clean: everything the calculation makes
 * lives in a sub-pool that is destroyed before returning, and only the
 * answer text is written into the caller's pool. No transaction call is
 * made here: the connection and its transaction stay the caller's.
 */
#include "calc/embedded.h"

#include <apr_strings.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "kitbag/cxx/apr.h"

namespace calc {

int run_embedded(apr_pool_t* pool, const apr_dbd_driver_t* driver, apr_dbd_t* handle, const Calculation& calculation,
                 char** result, int32_t* resultLength) noexcept {
  kitbag::PoolPtr sub = kitbag::make_subpool(pool);
  if (!sub) return CALC_NOMEMORY;
  auto* conn = static_cast<calcconn*>(apr_pcalloc(sub.get(), sizeof(calcconn)));
  if (!conn) return CALC_NOMEMORY;
  conn->pool = sub.get();
  conn->driver = driver;
  conn->handle = handle;
  conn->transaction = nullptr;

  const char* document = nullptr;
  size_t length = 0;
  int code = CALC_NOMEMORY;
  try {
    code = calculation(sub.get(), conn, &document, &length);
  } catch (...) {
    code = CALC_NOMEMORY;
  }
  if (code != 0) document = nullptr;

  // "code|document": the first "|" is the separator (the code is digits and
  // a sign) and becomes the NUL.
  char digits[16];
  const int ndigits = std::snprintf(digits, sizeof(digits), "%d", code);
  const size_t total = static_cast<size_t>(ndigits) + (document ? 1 + length : 0);
  if (total > INT32_MAX) return CALC_NOMEMORY;
  auto* text = static_cast<char*>(apr_palloc(pool, total + 1));
  if (!text) return CALC_NOMEMORY;
  std::memcpy(text, digits, static_cast<size_t>(ndigits));
  if (document) {
    text[ndigits] = '|';
    std::memcpy(text + ndigits + 1, document, length);
  }
  text[total] = '\0';
  *result = text;
  *resultLength = static_cast<int32_t>(total);
  if (char* bar = std::strchr(text, '|')) *bar = '\0';
  return code;
}

}  // namespace calc
