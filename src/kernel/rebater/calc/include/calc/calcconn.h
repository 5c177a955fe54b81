/*
 * What the discount and tax calculations share with their callers: the
 * connection record a calculation works on, the status codes they return,
 * and the signature of the two in-process entry points (embedded_rebater in
 * librebater.so, embedded_levier in liblevier.so) that the sale control
 * component loads by file name and looks up by name.
 *
 * A calculation never opens, starts, commits, ends or closes anything of
 * the record: the caller owns the connection and its transaction.
 */
#ifndef CALC_CALCCONN_H
#define CALC_CALCCONN_H

#include <apr_dbd.h>
#include <apr_pools.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The database connection of one calculation. */
typedef struct calcconn {
  apr_pool_t* pool;                   /* the pool that owns the record */
  const apr_dbd_driver_t* driver;     /* "stowage" or "stowlocal" (any APR DBD driver) */
  apr_dbd_t* handle;                  /* the open connection */
  apr_dbd_transaction_t* transaction; /* the caller's open transaction, or NULL */
} calcconn;

/* Status codes of the calculations besides 0, the XML parser's code and
 * the database driver's code, which pass through unchanged. */
#define CALC_NOMEMORY 12 /* memory, a statement text or the XML builder cannot be had */
#define CALC_INVALID 22  /* the order document is not acceptable */

/* The in-process entry points. `pool` is the caller's: the result text is
 * allocated in it, everything else in a sub-pool that is gone on return.
 * `driver` and `handle` are the caller's open connection (normally inside
 * its transaction); `document` is the event document (an element whose
 * first child element is the Order). On return *result holds the code in
 * decimal and, when the calculation made a document, a NUL and the
 * document, the whole ended by a NUL; *resultLength counts the code, the
 * NUL and the document, not the final NUL (so a failure gives the code
 * alone, "22" with length 2). Returns the code (0 success). When no
 * sub-pool or record can be made the result is 12 and both outputs are left
 * untouched. Any thread, one call per connection at a time. */
typedef int (*calc_embedded_fn)(apr_pool_t* pool, const apr_dbd_driver_t* driver, apr_dbd_t* handle,
                                const char* document, char** result, int32_t* resultLength);

/* The file and entry-point names the sale control component loads. */
#define CALC_REBATER_LIBRARY "librebater.so"
#define CALC_REBATER_ENTRY "embedded_rebater"
#define CALC_LEVIER_LIBRARY "liblevier.so"
#define CALC_LEVIER_ENTRY "embedded_levier"

#ifdef __cplusplus
}
#endif

#endif
