/*
 * A fake APR DBD connection for the calculators' tests: a driver table of
 * our own (filled through the drivers' private declaration of the table,
 * src/kernel/stowage/drivers/dbd_driver.h) whose slots record every call
 * and answer from tables the test fills. The calculations call it through
 * the public apr_dbd_* functions, as they call "stowage" and "stowlocal".
 *
 * Records: every script (split into its statements), every procedure
 * prepared and selected with its arguments, and the order of all calls,
 * transaction calls included. Answers: the rows of each procedure, a
 * status for the script, a procedure's prepare or select, an escape that
 * fails. One test thread uses a fake at a time.
 */
#ifndef CALC_TEST_FAKE_DBD_H
#define CALC_TEST_FAKE_DBD_H

#include <apr_dbd.h>
#include <apr_pools.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dbd_driver.h"

namespace calc_test {

using Cell = std::optional<std::string>;
using Rows = std::vector<std::vector<Cell>>;

struct Selected {
  std::string procedure;
  std::vector<std::string> args;
  int random = 0;
};

class FakeDb;

}  // namespace calc_test

struct apr_dbd_t {
  calc_test::FakeDb* db;
};

namespace calc_test {

class FakeDb {
 public:
  FakeDb();
  FakeDb(const FakeDb&) = delete;
  FakeDb& operator=(const FakeDb&) = delete;

  const apr_dbd_driver_t* driver() const { return &table_; }
  apr_dbd_t* handle() { return &handle_; }

  // ---- answers ----
  std::map<std::string, Rows> rows;        // by procedure name; none: no rows
  int query_status = 0;                    // the script's status
  std::optional<int> query_nrows;          // changed rows reported; default: the statement count
  std::map<std::string, int> prepare_status;  // by procedure name
  std::map<std::string, int> select_status;   // by procedure name
  bool escape_fails = false;

  // ---- records ----
  std::vector<std::vector<std::string>> scripts;  // each query's statements
  std::vector<std::string> prepared;              // procedure names, in order
  std::vector<Selected> selected;
  std::vector<std::string> calls;                 // slot names, in order
  int transaction_calls = 0;                      // start, end, mode get/set

 private:
  apr_dbd_driver_t table_;
  apr_dbd_t handle_;
};

}  // namespace calc_test

#endif
