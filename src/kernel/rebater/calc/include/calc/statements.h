/*
 * C++ only: how the calculators talk to the database through the caller's
 * APR DBD driver.
 *
 * Statements: a list of SQL statements in the call's pool, joined into the
 * script form of the drivers (each statement followed by a NUL, then one
 * more NUL) and sent as one apr_dbd_query, so that a whole table load is a
 * single request. Values from the order document enter a statement only as
 * literals: texts quoted with the driver's own escape (apr_dbd_escape,
 * which doubles every single quote; it gives no text when quoting fails),
 * numbers only after calc::is_decimal accepted them.
 *
 * Procedures: apr_dbd_prepare with an empty SQL text and the procedure's
 * name as label, then apr_dbd_pvselect with "name=value" arguments.
 *
 * Threads: one list per call, on the caller's thread.
 */
#ifndef CALC_STATEMENTS_H
#define CALC_STATEMENTS_H

#include <apr_dbd.h>
#include <apr_pools.h>
#include <apr_tables.h>

#include <optional>
#include <string>
#include <string_view>

#include "calc/calcconn.h"

namespace calc {

class Statements {
 public:
  // A list in the pool for the connection's driver; check made() before
  // use (false when the array cannot be allocated).
  Statements(apr_pool_t* pool, const calcconn* conn);
  bool made() const { return list_ != nullptr; }

  // The text as a quoted SQL literal ('it''s'), "NULL" for a null text;
  // nullopt when the driver's escape gives no text. Throws std::bad_alloc.
  std::optional<std::string> text(const char* value) const;

  // Appends a statement (copied into the pool); false when memory is short.
  bool add(std::string_view statement);
  int count() const { return list_ ? list_->nelts : 0; }

  // The script: every statement followed by a NUL, and a final NUL; in the
  // pool, nullptr when memory is short.
  const char* script() const;

 private:
  apr_pool_t* pool_;
  const calcconn* conn_;
  apr_array_header_t* list_;
};

// A prepared procedure's result set, opened by select().
struct ProcedureCall {
  apr_dbd_prepared_t* statement = nullptr;
  apr_dbd_results_t* results = nullptr;
};

// Prepares the procedure. 0 or the driver's code.
int prepare_procedure(apr_pool_t* pool, const calcconn* conn, const char* name, ProcedureCall* call);

// Selects the prepared procedure with the "name=value" arguments (random
// access when `random`). 0 or the driver's code.
template <typename... Args>
int select_procedure(apr_pool_t* pool, const calcconn* conn, ProcedureCall* call, int random, Args... args) {
  return apr_dbd_pvselect(conn->driver, pool, conn->handle, &call->results, call->statement, random, args...,
                          static_cast<const char*>(nullptr));
}

// "name=value" in the pool, with the word "null" for an absent value (the
// drivers then leave the parameter unset); nullptr when memory is short.
const char* argument(apr_pool_t* pool, const char* name, const char* value);

}  // namespace calc

#endif
