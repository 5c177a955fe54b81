/*
 * The records behind APR's opaque connection, transaction and prepared
 * statement types in the "stowage" plug-in, the process-wide service cache,
 * and the exchange every slot uses to reach the persistence service.
 */
#ifndef STOWAGE_DRIVERS_STOWAGE_INTERNAL_H
#define STOWAGE_DRIVERS_STOWAGE_INTERNAL_H

#include <apr_dbd.h>
#include <apr_pools.h>
#include <apr_tables.h>
#include <apr_time.h>

#include <cstdarg>

#include "dbd_results.h"
#include "persist_protocol.h"
#include "switchyard/context.h"
#include "switchyard/service.h"

struct apr_dbd_t {
  MB_Context* bus;              /* the caller's bus context */
  MB_Service* service;          /* the persistence service; released by close */
  apr_pool_t* pool;             /* sub-pool of the open's pool; holds this record */
  apr_dbd_transaction_t* trans; /* the open transaction, or nullptr */
  char error[4096];             /* last failure text */
  char instance[31];            /* INSTANCE text; empty until set_dbname */
  int instance_count;           /* instances reported by the service */
  apr_array_header_t* instances; /* the service's instance map (int), or nullptr */
  apr_interval_time_t limit;    /* longest exchange (start-up waits included); 0: none */
};

struct apr_dbd_transaction_t {
  apr_pool_t* pool;          /* a pool of its own, without parent */
  apr_dbd_t* handle;         /* nullptr once close has detached it */
  char connid[37];
  int mode;
  int redirect;
  MB_Service* redirect_service; /* released with the pool */
  int lost;                  /* the service lost the pinned connection (rc 2) */
  char chosen[31];           /* the instance it named for its handle, or "" */
};

struct apr_dbd_prepared_t {
  apr_pool_t* pool;
  apr_dbd_t* handle;
  const char* name; /* the stored procedure */
};

namespace stowage {

constexpr const char* kDefaultService = "Persistence";
constexpr int kLostConnection = 2;
// The pool key of the longest exchange, in milliseconds (a decimal text set
// on the open's pool); none or not a positive number: no limit.
constexpr const char* kTimeoutKey = "PERSISTENCE_TIMEOUT";

// The time an exchange still has, in microseconds: -1 without a limit, at
// least 1 while the limit has not passed, 0 once it has.
apr_interval_time_t time_left(const apr_dbd_t* handle, apr_time_t start);
// The handle's limit in milliseconds (for the failure texts).
int limit_ms(const apr_dbd_t* handle);
// Sleeps before the next question to a service that is starting: a second,
// or what is left of the limit; false when the limit has passed.
bool wait_for_start(const apr_dbd_t* handle, apr_time_t start);
// The time-out of the next send: time_left, but never 0.
int64_t send_timeout(const apr_dbd_t* handle, apr_time_t start);

// The component name written in COMPONENT (guarded by the cache mutex).
const char* component_name();
// Empties the service location cache (after a bus failure).
void clear_cache();

void set_error(apr_dbd_t* handle, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Sends the Request document to the persistence service (the redirect
// service of the open transaction when it has one and `redirectable`) and
// reads the Response into `out`, applying the exchange rules: "init in
// progress" answers are waited out one second at a time, a refusal or a bus
// failure is 20014, a lost connection inside a transaction marks it lost; a
// document with a text XML cannot carry is not sent (22, logged at ERROR).
// Returns 0 or the operation's status; the text is in handle->error.
int exchange(apr_pool_t* pool, apr_dbd_t* handle, int32_t token, apr_array_header_t* lines, const char* operation,
             bool redirectable, persist::ResponseOut out);
// A new list of lines, with nothing in it, or nullptr with the text
// "<operation>: Memory allocation failure".
apr_array_header_t* new_lines(apr_pool_t* pool, apr_dbd_t* handle, const char* operation);
// Appends TIMEOUT, CONNID (while a transaction is open), INSTANCE and
// COMPONENT.
void add_trailer(apr_dbd_t* handle, apr_array_header_t* lines);
// Fails the request (2) without sending when the open transaction was lost.
int check_lost(apr_dbd_t* handle, const char* operation);

void init(apr_pool_t* pool);
void* native_handle(apr_dbd_t* handle);
apr_dbd_t* open(apr_pool_t* pool, const char* params, const char** error);
apr_status_t check_conn(apr_pool_t* pool, apr_dbd_t* handle);
apr_status_t close(apr_dbd_t* handle);
int set_dbname(apr_pool_t* pool, apr_dbd_t* handle, const char* name);
int start_transaction(apr_pool_t* pool, apr_dbd_t* handle, apr_dbd_transaction_t** trans);
int end_transaction(apr_dbd_transaction_t* trans);
int transaction_mode_get(apr_dbd_transaction_t* trans);
int transaction_mode_set(apr_dbd_transaction_t* trans, int mode);
const char* error(apr_dbd_t* handle, int errnum);

int query(apr_dbd_t* handle, int* nrows, const char* statements);
int select(apr_pool_t* pool, apr_dbd_t* handle, apr_dbd_results_t** res, const char* statement, int random);
int prepare(apr_pool_t* pool, apr_dbd_t* handle, const char* query, const char* label, int nargs, int nvals,
            apr_dbd_type_e* types, apr_dbd_prepared_t** statement);
int pquery(apr_pool_t* pool, apr_dbd_t* handle, int* nrows, apr_dbd_prepared_t* statement, const char** args);
int pselect(apr_pool_t* pool, apr_dbd_t* handle, apr_dbd_results_t** res, apr_dbd_prepared_t* statement,
            int random, const char** args);
int pvquery(apr_pool_t* pool, apr_dbd_t* handle, int* nrows, apr_dbd_prepared_t* statement, va_list args);
int pvselect(apr_pool_t* pool, apr_dbd_t* handle, apr_dbd_results_t** res, apr_dbd_prepared_t* statement,
             int random, va_list args);

}  // namespace stowage

#endif
