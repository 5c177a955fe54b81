/*
 * How every operation of tabulon reaches SQL through its database record:
 * statement lists (each statement NUL-ended, an empty one closing the
 * list), stored procedures called by name with "name=value" arguments
 * (lists of integers as "PreparedIntegerTable=", lists of texts as
 * "PreparedStringTable=" or its "json:" form), the rows read back, and the
 * driver's text of the last failure kept in the record.
 *
 * The statements tabulon writes itself never carry a request's text as it
 * came: numbers are parsed and written back (integers, or decimal text),
 * texts become single-quoted literals made with the driver's escape, and a
 * value that cannot be quoted stops the statement (12) instead of running
 * it with the raw text.
 *
 * Everything here works in the caller's pool on the caller's thread; a
 * record is used by one job at a time.
 */
#ifndef TABULON_SQLCALL_H
#define TABULON_SQLCALL_H

#include <apr_dbd.h>
#include <apr_pools.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabulon.h"

namespace tabulon {

// ---- statement lists ----

// The statements as one list: each followed by a NUL, then one more NUL.
std::string statement_list(std::initializer_list<std::string_view> statements);
std::string statement_list(const std::vector<std::string>& statements);

// Keeps the driver's text for `rc` as the record's last error (replacing
// the one before). Returns rc.
int record_error(TabulonDbSession* session, int rc);
// Sets the record's last error text.
void set_last_error(TabulonDbSession* session, std::string_view text);
// Forgets the session's last error text (a new request starts without one).
void clear_last_error(TabulonDbSession* session);

// apr_dbd_query with a statement list; *changed (when given) gets the
// changed-row count. 0 or the driver's status (recorded).
int run_statements(TabulonDbSession* session, const std::string& list, int* changed = nullptr);
// apr_dbd_select with one statement (sent as a list); rows in `pool`.
int run_select(apr_pool_t* pool, TabulonDbSession* session, const std::string& statement, apr_dbd_results_t** rows);

// ---- procedures ----

// The "name=value" arguments of one call, in the order they are added.
class ProcArgs {
 public:
  ProcArgs& add(std::string_view name, std::string_view value);
  // Only when the value is given (not NULL).
  ProcArgs& add_given(std::string_view name, const char* value);
  ProcArgs& add(std::string_view name, long long value);
  ProcArgs& integer_table(std::string_view joined_values) { return add("PreparedIntegerTable", joined_values); }
  ProcArgs& string_table(std::string_view joined_values) { return add("PreparedStringTable", joined_values); }
  bool empty() const { return args_.empty(); }
  const std::vector<std::string>& texts() const { return args_; }

 private:
  std::vector<std::string> args_;
};

// Prepares the procedure by name and runs it as a select (rows in `pool`)
// or as an execute (*changed rows). 0 or the driver's status (recorded).
int call_select(apr_pool_t* pool, TabulonDbSession* session, const char* procedure, const ProcArgs& args,
                apr_dbd_results_t** rows);
int call_execute(apr_pool_t* pool, TabulonDbSession* session, const char* procedure, const ProcArgs& args,
                 int* changed = nullptr);

// ---- reading rows ----

// The rows of a result (a NULL result has none).
struct Rows {
  std::vector<apr_dbd_row_t*> rows;
  size_t size() const { return rows.size(); }
  bool empty() const { return rows.empty(); }
};
Rows read_rows(apr_pool_t* pool, TabulonDbSession* session, apr_dbd_results_t* result);
// A column of a row: NULL for an SQL NULL or a missing column.
const char* cell(TabulonDbSession* session, apr_dbd_row_t* row, int column);
// The same with "" for NULL.
const char* cell_text(TabulonDbSession* session, apr_dbd_row_t* row, int column);
// The row count the driver reports for a result (for a procedure, the
// procedure's own count).
int tuple_count(TabulonDbSession* session, apr_dbd_results_t* result);

// ---- values written into statements ----

// The text as a 64-bit decimal integer when the whole text (blanks around
// it allowed) is one; nullopt otherwise.
std::optional<long long> parse_integer(const char* text);
// The same for an unsigned 64-bit integer (order ids): digits only.
std::optional<unsigned long long> parse_unsigned(const char* text);
// Decimal value of a text as the procedures take them: the integer of its
// leading digits (strtoll), 0 for text that is not a number.
long long integer_of(const char* text);
// A single-quoted SQL literal of the text made with the driver's escape,
// in `pool`; NULL when it cannot be made (the statement must not be built).
const char* sql_literal(apr_pool_t* pool, TabulonDbSession* session, std::string_view text);

// The text split at any of the delimiters; empty pieces are dropped.
std::vector<std::string> split_any(std::string_view text, std::string_view delimiters);
// The pieces joined with the separator.
std::string join(const std::vector<std::string>& pieces, std::string_view separator);

// Milliseconds since the epoch, for the timing of requests.
int64_t now_ms();

}  // namespace tabulon

#endif
