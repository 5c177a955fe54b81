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

#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/c_entry.h"

namespace calc {

namespace {

int run(apr_pool_t* pool, const apr_dbd_driver_t* driver, apr_dbd_t* handle, const char* document, char** result,
        int32_t* resultLength, Calculation calculation) {
  kitbag::PoolPtr sub = kitbag::make_subpool(pool);
  if (!sub) return CALC_NOMEMORY;
  auto* conn = static_cast<calcconn*>(apr_pcalloc(sub.get(), sizeof(calcconn)));
  if (!conn) return CALC_NOMEMORY;
  conn->pool = sub.get();
  conn->driver = driver;
  conn->handle = handle;
  conn->transaction = nullptr;

  const char* text = nullptr;
  size_t length = 0;
  const int code = calculation(sub.get(), conn, document, &text, &length);
  if (code != 0) text = nullptr;

  // "code|document": the first "|" is the separator (the code is digits and
  // a sign) and becomes the NUL.
  char digits[16];
  const int ndigits = std::snprintf(digits, sizeof(digits), "%d", code);
  const size_t total = static_cast<size_t>(ndigits) + (text ? 1 + length : 0);
  if (total > INT32_MAX) return CALC_NOMEMORY;
  auto* answer = static_cast<char*>(apr_palloc(pool, total + 1));
  if (!answer) return CALC_NOMEMORY;
  std::memcpy(answer, digits, static_cast<size_t>(ndigits));
  if (text) {
    answer[ndigits] = '|';
    std::memcpy(answer + ndigits + 1, text, length);
  }
  answer[total] = '\0';
  *result = answer;
  *resultLength = static_cast<int32_t>(total);
  if (char* bar = std::strchr(answer, '|')) *bar = '\0';
  return code;
}

}  // namespace

int run_embedded(apr_pool_t* pool, const apr_dbd_driver_t* driver, apr_dbd_t* handle, const char* document,
                 char** result, int32_t* resultLength, Calculation calculation) noexcept {
  return kitbag::c_entry(CALC_NOMEMORY, [&] {
    if (!result || !resultLength) return CALC_INVALID;
    return run(pool, driver, handle, document, result, resultLength, calculation);
  });
}

}  // namespace calc
