/*
 * The driver's Response reading: read_response of the input (after a first
 * byte choosing the reply's token) into a result set. It must return 0 or
 * a failure status with its text; every row and entry of a result set it
 * builds must be readable.
 */
#include <apr_pools.h>

#include <cstring>
#include <string>

#include "dbd_results.h"
#include "fuzz_support.h"
#include "persist_protocol.h"
#include "switchyard/tokens.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr int kTokens[] = {TK_PERSIST_QUERYEXEC, TK_PERSIST_PROCEXEC, TK_PERSIST_CONNALLOC,
                                    TK_PERSIST_SCRIPTEXEC};
  const int token = kTokens[data[0] % 4];
  // Exactly the document's bytes, so a read past its end is seen.
  const std::string document(reinterpret_cast<const char*>(data + 1), size - 1);

  apr_pool_t* pool = nullptr;
  FUZZ_CHECK(apr_pool_create(&pool, nullptr) == APR_SUCCESS, "pool");
  int nrows = -1;
  int rc = -1;
  char connid[37];
  std::memset(connid, 'x', sizeof connid);
  int redirect = -1;
  apr_dbd_results_t* results = nullptr;
  char error[256];
  std::memset(error, 'x', sizeof error);
  persist::ResponseOut out{&nrows, &rc, connid, &redirect, &results, nullptr};
  const int status = persist::read_response(pool, document.data(), document.size(), token, out, error, sizeof error);
  FUZZ_CHECK(std::memchr(error, '\0', sizeof error) != nullptr, "error text not terminated");
  FUZZ_CHECK(std::memchr(connid, '\0', sizeof connid) != nullptr, "connection id not terminated");
  if (status != 0) {
    FUZZ_CHECK(error[0] != '\0', "status %d without a text", status);
    FUZZ_CHECK(results == nullptr, "a result set with status %d", status);
  } else if (rc != 0) {
    FUZZ_CHECK(error[0] != '\0', "rc %d without a text", rc);
  }
  if (connid[0] != '\0') FUZZ_CHECK(std::strlen(connid) == 36, "connection id of %zu characters", std::strlen(connid));
  if (results) {
    const int columns = dbd::num_cols(results);
    const int rows = dbd::num_tuples(results);
    FUZZ_CHECK(columns >= 0 && rows >= 0, "%d columns, %d rows", columns, rows);
    for (int c = 0; c < columns; ++c) {
      const char* name = dbd::get_name(results, c, false);
      if (name) (void)std::strlen(name);
    }
    for (int r = 0; r < rows; ++r) {
      // The count may be the one the document announces, above the rows
      // it carries.
      apr_dbd_row_t* row = nullptr;
      const int got = dbd::get_row(pool, results, &row, r);
      FUZZ_CHECK(got == dbd::kNoMoreRows || (got == 0 && row), "row %d of %d: status %d", r, rows, got);
      if (got != 0) break;
      for (int c = 0; c < columns; ++c) {
        const char* entry = dbd::get_entry(row, c);
        if (entry) (void)std::strlen(entry);
      }
    }
  }
  apr_pool_destroy(pool);
  return 0;
}
