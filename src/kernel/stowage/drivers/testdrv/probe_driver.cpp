/*
 * Test plug-in "probe" (apr_dbd_probe-1.so): every slot answers with its own
 * mark (a number 1000 + its position in the table, or its own name as text),
 * so a test can call each public apr_dbd_* function and see that it reached
 * the slot it belongs to. Not part of any deliverable.
 */
#include <cstdarg>

#include "dbd_driver.h"

// The apr_dbd API only declares this type and the four below and leaves their content to each
// driver. The one dummy member completes them, so that a static object of each can exist and its
// address can be handed out.
struct apr_dbd_t {
  int unused;
};
struct apr_dbd_results_t {
  int unused;
};
struct apr_dbd_row_t {
  int unused;
};
struct apr_dbd_transaction_t {
  int unused;
};
struct apr_dbd_prepared_t {
  int unused;
};

namespace {

// Set by init and read by native_handle. The init slot returns nothing, so its effect shows only
// through the text native_handle gives. It is not set back to false.
bool init_ran = false;
// This object and the four after it are shared by all callers. Nothing is allocated from the pools
// passed in, so close and end_transaction have nothing to release.
apr_dbd_t the_handle;
apr_dbd_results_t the_results;
apr_dbd_row_t the_row;
apr_dbd_transaction_t the_trans;
apr_dbd_prepared_t the_statement;

// Counts the texts before the closing null pointer, which is not counted: "a", "b", null gives 2.
// The caller must end the list with that null, or va_arg reads past the arguments.
int count_args(va_list args) {
  int n = 0;
  while (va_arg(args, const char*)) ++n;
  return n;
}

void init(apr_pool_t*) { init_ran = true; }
// The slot's return type is void*, hence the cast. The result is a string literal and must only be
// read.
void* native_handle(apr_dbd_t*) { return const_cast<char*>(init_ran ? "native_handle" : "init not run"); }
apr_dbd_t* open(apr_pool_t*, const char* params, const char** error) {
  // Params starting with 'x' take the failure path: a null handle, and a message if the caller
  // gave a place for it. Null, empty or other params succeed.
  if (params && params[0] == 'x') {
    if (error) *error = "open refused";
    return nullptr;
  }
  return &the_handle;
}
// APR_ENOTIMPL: accepted by apr_dbd_open_ex, and unlike every other mark.
apr_status_t check_conn(apr_pool_t*, apr_dbd_t*) { return 70023; }
apr_status_t close(apr_dbd_t*) { return 1005; }
int set_dbname(apr_pool_t*, apr_dbd_t*, const char*) { return 1006; }
int start_transaction(apr_pool_t*, apr_dbd_t*, apr_dbd_transaction_t** t) {
  *t = &the_trans;
  return 1007;
}
int end_transaction(apr_dbd_transaction_t*) { return 1008; }
int query(apr_dbd_t*, int*, const char*) { return 1009; }
int select(apr_pool_t*, apr_dbd_t*, apr_dbd_results_t** r, const char*, int) {
  *r = &the_results;
  return 1010;
}
int num_cols(apr_dbd_results_t*) { return 1011; }
int num_tuples(apr_dbd_results_t*) { return 1012; }
int get_row(apr_pool_t*, apr_dbd_results_t*, apr_dbd_row_t** row, int) {
  *row = &the_row;
  return 1013;
}
const char* get_entry(const apr_dbd_row_t*, int) { return "get_entry"; }
const char* error(apr_dbd_t*, int) { return "error"; }
const char* escape(apr_pool_t*, const char*, apr_dbd_t*) { return "escape"; }
int prepare(apr_pool_t*, apr_dbd_t*, const char*, const char*, int, int, apr_dbd_type_e*, apr_dbd_prepared_t** s) {
  *s = &the_statement;
  return 1017;
}
// Hands the argument count back through nrows, so a test can check that the variable arguments
// arrived as well as the call itself.
int pvquery(apr_pool_t*, apr_dbd_t*, int* nrows, apr_dbd_prepared_t*, va_list args) {
  *nrows = count_args(args);
  return 1018;
}
// Gives 1019 only for random 7 with exactly two texts before the null, else -1019. The results
// pointer is left untouched.
int pvselect(apr_pool_t*, apr_dbd_t*, apr_dbd_results_t**, apr_dbd_prepared_t*, int random, va_list args) {
  return random == 7 && count_args(args) == 2 ? 1019 : -1019;
}
int pquery(apr_pool_t*, apr_dbd_t*, int*, apr_dbd_prepared_t*, const char**) { return 1020; }
int pselect(apr_pool_t*, apr_dbd_t*, apr_dbd_results_t**, apr_dbd_prepared_t*, int, const char**) { return 1021; }
const char* get_name(const apr_dbd_results_t*, int) { return "get_name"; }
int transaction_mode_get(apr_dbd_transaction_t*) { return 1023; }
int transaction_mode_set(apr_dbd_transaction_t*, int) { return 1024; }
int pvbquery(apr_pool_t*, apr_dbd_t*, int*, apr_dbd_prepared_t*, va_list) { return 1026; }
int pvbselect(apr_pool_t*, apr_dbd_t*, apr_dbd_results_t**, apr_dbd_prepared_t*, int, va_list) { return 1027; }
int pbquery(apr_pool_t*, apr_dbd_t*, int*, apr_dbd_prepared_t*, const void**) { return 1028; }
int pbselect(apr_pool_t*, apr_dbd_t*, apr_dbd_results_t**, apr_dbd_prepared_t*, int, const void**) { return 1029; }
apr_status_t datum_get(const apr_dbd_row_t*, int, apr_dbd_type_e, void*) { return 1030; }

}  // namespace

// The initialisers are positional, so their order must follow the struct's fields. The name is
// position 0, which makes close 5 and its mark 1005. Position 25 is a format text rather than a
// function, so no function carries 1025. The C linkage keeps the symbol's name unmangled for the
// lookup by name at load time.
extern "C" DBD_PLUGIN_EXPORT const apr_dbd_driver_t apr_dbd_probe_driver = {
    "probe",     init,       native_handle, open,        check_conn,           close,
    set_dbname,  start_transaction,          end_transaction, query,  select,   num_cols,
    num_tuples,  get_row,    get_entry,     error,       escape,               prepare,
    pvquery,     pvselect,   pquery,        pselect,     get_name,             transaction_mode_get,
    transaction_mode_set,    "%s",          pvbquery,    pvbselect,            pbquery,
    pbselect,    datum_get,
};
