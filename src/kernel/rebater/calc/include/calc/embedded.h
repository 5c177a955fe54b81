/*
 * C++ only: the body both in-process entry points share. It makes the
 * sub-pool and the connection record, runs the calculation in them, writes
 * the answer text into the caller's pool and destroys the sub-pool, as
 * calc_embedded_fn (calc/calcconn.h) describes. The calculation gets the
 * sub-pool, the record and the event document and returns its code and,
 * on success, the document text (in the sub-pool) with its length without
 * the NUL.
 */
#ifndef CALC_EMBEDDED_H
#define CALC_EMBEDDED_H

#include <apr_dbd.h>
#include <apr_pools.h>
#include <stdint.h>

#include <cstddef>

#include "calc/calcconn.h"

namespace calc {

using Calculation = int (*)(apr_pool_t* pool, calcconn* conn, const char* document, const char** text,
                            size_t* length);

// The whole entry point: 22 without result pointers; a calculation that
// throws counts as code 12.
int run_embedded(apr_pool_t* pool, const apr_dbd_driver_t* driver, apr_dbd_t* handle, const char* document,
                 char** result, int32_t* resultLength, Calculation calculation) noexcept;

}  // namespace calc

#endif
