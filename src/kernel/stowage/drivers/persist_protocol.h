/*
 * The persistence request protocol as the "stowage" plug-in speaks it: the
 * Request document built as lines and the COMPONENT identity of the calling
 * thread (stowage/persist_wire.h), and the Response document read back into
 * a result set.
 */
#ifndef STOWAGE_DRIVERS_PERSIST_PROTOCOL_H
#define STOWAGE_DRIVERS_PERSIST_PROTOCOL_H

#include <apr_pools.h>
#include <apr_tables.h>

#include <cstddef>
#include <string_view>

#include "dbd_results.h"
#include "stowage/persist_wire.h"

namespace persist {

// What reading a Response fills in; every pointer may be null.
struct ResponseOut {
  int* nrows = nullptr;
  int* rc = nullptr;
  char* connid = nullptr; /* 37 bytes */
  int* redirect = nullptr;
  apr_dbd_results_t** results = nullptr;
  apr_dbd_t* conn = nullptr; /* stored in a result set */
};

// Reads the Response document of a reply with the given token. Returns 0
// when the document was read (*out.rc then tells the outcome, with the
// failure text in `error`), or a failure status with its text in `error`:
// 12 no parser or memory, the parser's status for a document that is not
// well-formed, 20014 a root that is not Response.
int read_response(apr_pool_t* pool, const char* data, size_t size, int token, const ResponseOut& out, char* error,
                  size_t error_size);

}  // namespace persist

#endif
