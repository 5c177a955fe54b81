/*
 * The calling conventions of tabulon's SQL (sqlcall.h): statement lists,
 * procedures by name, rows, the last driver error of the record, and the
 * values written into statements.
 */
#include "sqlcall.h"

#include <apr_strings.h>
#include <apr_time.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tabulon {

// Text from the caller becomes driver calls here, and driver failures become text kept on the
// record. Procedure calls gather their arguments in ProcArgs, prepare the procedure by name, hand
// over a pool-held array and return a result that read_rows and cell then take apart. Statements
// written by tabulon pass through statement_list to run_statements or run_select, their values
// first made fit by the parsers or sql_literal. Failing driver calls on these paths go through
// record_error, so the session's last error outlives the call. Results, rows and literals live in
// the caller's pool, the error text in the session's own.
std::string statement_list(std::initializer_list<std::string_view> statements) {
  std::string out;
  for (std::string_view s : statements) {
    out.append(s);
    out.push_back('\0');
  }
  out.push_back('\0');
  return out;
}

// Two statements "A" and "B" become the five bytes A, NUL, B, NUL, NUL. An empty statement in the
// middle would read as the end of the list, so callers must not put one in.
std::string statement_list(const std::vector<std::string>& statements) {
  std::string out;
  for (const std::string& s : statements) {
    out.append(s);
    out.push_back('\0');
  }
  out.push_back('\0');
  return out;
}

// A zero rc leaves the earlier error text in place. Because rc is handed back unchanged, callers
// can record and return in one expression.
int record_error(TabulonDbSession* session, int rc) {
  if (!session || rc == 0) return rc;
  const char* text = session->driver && session->handle ? apr_dbd_error(session->driver, session->handle, rc) : nullptr;
  char fallback[256];
  // A driver without a text for the code still leaves something readable: APR's own wording of the
  // number.
  if (!text || !*text) text = apr_strerror(rc, fallback, sizeof(fallback));
  set_last_error(session, text);
  return rc;
}

void set_last_error(TabulonDbSession* session, std::string_view text) {
  // The error pool is made on first use as a child of the session's pool and cleared for each new
  // text, so repeated failures do not pile up memory in a long-lived session.
  if (!session->error_pool && apr_pool_create(&session->error_pool, session->pool) != APR_SUCCESS)
    session->error_pool = nullptr;
  if (!session->error_pool) return;
  // The text may be the one kept before.
  const std::string copy(text);
  apr_pool_clear(session->error_pool);
  session->last_error = apr_pstrmemdup(session->error_pool, copy.data(), copy.size());
}

void clear_last_error(TabulonDbSession* session) {
  // The pointer goes first, since clearing the pool frees the text it points to.
  session->last_error = nullptr;
  if (session->error_pool) apr_pool_clear(session->error_pool);
}

int run_statements(TabulonDbSession* session, const std::string& list, int* changed) {
  int rows = 0;
  // The list holds NULs inside, so it must come from statement_list; c_str() passes the whole
  // buffer and the driver finds the end by the empty statement.
  const int rc = apr_dbd_query(session->driver, session->handle, &rows, list.c_str());
  if (rc != 0) return record_error(session, rc);
  if (changed) *changed = rows;
  return 0;
}

int run_select(apr_pool_t* pool, TabulonDbSession* session, const std::string& statement, apr_dbd_results_t** rows) {
  *rows = nullptr;
  const std::string list = statement_list({statement});
  // The last argument, 0, asks for a result without random access.
  const int rc = apr_dbd_select(session->driver, pool, session->handle, rows, list.c_str(), 0);
  if (rc != 0) {
    *rows = nullptr;
    return record_error(session, rc);
  }
  return 0;
}

ProcArgs& ProcArgs::add(std::string_view name, std::string_view value) {
  std::string arg(name);
  arg.push_back('=');
  arg.append(value);
  args_.push_back(std::move(arg));
  return *this;
}

// NULL leaves the argument out altogether, while an empty text is still sent as "name=".
ProcArgs& ProcArgs::add_given(std::string_view name, const char* value) {
  if (value) add(name, std::string_view(value));
  return *this;
}

ProcArgs& ProcArgs::add(std::string_view name, long long value) { return add(name, std::to_string(value)); }

namespace {

// The arguments as the NULL-ended array the driver reads, in `pool`.
const char** argument_array(apr_pool_t* pool, const ProcArgs& args) {
  const auto& texts = args.texts();
  // One slot more than there are arguments, zeroed by apr_pcalloc, so the closing NULL is already
  // there. The texts are copied because args may end before the pool does.
  auto** array = static_cast<const char**>(apr_pcalloc(pool, (texts.size() + 1) * sizeof(const char*)));
  if (!array) return nullptr;
  for (size_t i = 0; i < texts.size(); ++i) {
    array[i] = apr_pstrmemdup(pool, texts[i].data(), texts[i].size());
    if (!array[i]) return nullptr;
  }
  return array;
}

int prepare(apr_pool_t* pool, TabulonDbSession* session, const char* procedure, apr_dbd_prepared_t** statement) {
  // The procedure name travels as the statement's label and the query text stays empty.
  const int rc = apr_dbd_prepare(session->driver, pool, session->handle, "", procedure, statement);
  return rc != 0 ? record_error(session, rc) : 0;
}

}  // namespace

int call_select(apr_pool_t* pool, TabulonDbSession* session, const char* procedure, const ProcArgs& args,
                apr_dbd_results_t** rows) {
  *rows = nullptr;
  apr_dbd_prepared_t* statement = nullptr;
  if (int rc = prepare(pool, session, procedure, &statement)) return rc;
  const char** array = argument_array(pool, args);
  // This failure comes from the pool, not the driver, so no error text is recorded.
  if (!array) return APR_ENOMEM;
  const int rc = apr_dbd_pselect(session->driver, pool, session->handle, rows, statement, 0,
                                 static_cast<int>(args.texts().size()), array);
  if (rc != 0) {
    *rows = nullptr;
    return record_error(session, rc);
  }
  return 0;
}

int call_execute(apr_pool_t* pool, TabulonDbSession* session, const char* procedure, const ProcArgs& args,
                 int* changed) {
  apr_dbd_prepared_t* statement = nullptr;
  if (int rc = prepare(pool, session, procedure, &statement)) return rc;
  const char** array = argument_array(pool, args);
  if (!array) return APR_ENOMEM;
  int rows = 0;
  const int rc = apr_dbd_pquery(session->driver, pool, session->handle, &rows, statement,
                                static_cast<int>(args.texts().size()), array);
  if (rc != 0) return record_error(session, rc);
  if (changed) *changed = rows;
  return 0;
}

Rows read_rows(apr_pool_t* pool, TabulonDbSession* session, apr_dbd_results_t* result) {
  Rows out;
  if (!result) return out;
  for (int i = 0;; ++i) {
    apr_dbd_row_t* row = nullptr;
    if (apr_dbd_get_row(session->driver, pool, result, &row, i) != 0 || !row) break;
    out.rows.push_back(row);
  }
  return out;
}

const char* cell(TabulonDbSession* session, apr_dbd_row_t* row, int column) {
  if (!row) return nullptr;
  return apr_dbd_get_entry(session->driver, row, column);
}

const char* cell_text(TabulonDbSession* session, apr_dbd_row_t* row, int column) {
  const char* value = cell(session, row, column);
  return value ? value : "";
}

int tuple_count(TabulonDbSession* session, apr_dbd_results_t* result) {
  return result ? apr_dbd_num_tuples(session->driver, result) : 0;
}

// The whole text must be used up: " 42 " gives 42, while "42x", "" and a number beyond 64 bits
// give nullopt.
std::optional<long long> parse_integer(const char* text) {
  if (!text) return std::nullopt;
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  if (!*text) return std::nullopt;
  // strtoll sets errno on overflow but never resets it, so a stale ERANGE would reject a good
  // number.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text || errno == ERANGE) return std::nullopt;
  while (std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end) return std::nullopt;
  return value;
}

std::optional<unsigned long long> parse_unsigned(const char* text) {
  if (!text) return std::nullopt;
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  // strtoull would accept "-1" and wrap it to 18446744073709551615, so the first character after
  // the blanks must be a digit; "+5" is refused too.
  if (!std::isdigit(static_cast<unsigned char>(*text))) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno == ERANGE) return std::nullopt;
  while (std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end) return std::nullopt;
  return value;
}

// Lenient where parse_integer is strict: "12abc" gives 12 and "abc" gives 0. An overflowing number
// gives 0 instead of the limit strtoll clamps to.
long long integer_of(const char* text) {
  if (!text) return 0;
  errno = 0;
  const long long value = std::strtoll(text, nullptr, 10);
  return errno == ERANGE ? 0 : value;
}

const char* sql_literal(apr_pool_t* pool, TabulonDbSession* session, std::string_view text) {
  // A string_view need not end in a NUL, but the escape call takes a C string, hence the copy.
  const char* copy = apr_pstrmemdup(pool, text.data(), text.size());
  if (!copy) return nullptr;
  const char* quoted = apr_dbd_escape(session->driver, pool, copy, session->handle);
  if (!quoted) return nullptr;
  return apr_pstrcat(pool, "'", quoted, "'", nullptr);
}

std::vector<std::string> split_any(std::string_view text, std::string_view delimiters) {
  std::vector<std::string> out;
  size_t start = 0;
  // start may equal the size after a trailing delimiter; substr then gives an empty piece and the
  // loop breaks. "1|2,,3" split at "|," gives 1, 2 and 3.
  while (start <= text.size()) {
    const size_t end = text.find_first_of(delimiters, start);
    const std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) out.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out.append(separator);
    out.append(pieces[i]);
  }
  return out;
}

// APR counts time in microseconds; the macro divides by 1000.
int64_t now_ms() { return apr_time_as_msec(apr_time_now()); }

}  // namespace tabulon
