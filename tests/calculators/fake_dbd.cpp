/*
 * The slots of the calculators' fake DBD driver (fake_dbd.h). Result sets,
 * rows and prepared statements live in the pool the caller gives, like the
 * real drivers'.
 */
#include "fake_dbd.h"

#include <apr_strings.h>

#include <cstdarg>
#include <cstring>

// Answers APR's database calls from tables a test fills in a FakeDb and records them there, with
// no database behind them. A read runs prepare, pvselect, get_row, get_entry: prepare keeps the
// procedure's name, pvselect finds that name's rows, get_row steps through them and get_entry
// reads one cell. Results and rows hold pointers into the FakeDb's tables, so a test must leave
// those rows alone while a result is in use. The constructor puts the slots into the driver table
// through which APR calls them.
struct apr_dbd_results_t {
  const calc_test::Rows* rows;
  int next;
};
struct apr_dbd_row_t {
  const std::vector<calc_test::Cell>* cells;
};
struct apr_dbd_prepared_t {
  const char* label;
};
struct apr_dbd_transaction_t {
  apr_dbd_t* handle;
  int mode;
};

namespace calc_test {
namespace {

constexpr int kEof = 70014;  // APR_EOF
// Results keep a pointer to their rows, so the empty set needs static lifetime; a local one would
// dangle once pvselect returned.
const Rows kNoRows;

FakeDb* db_of(apr_dbd_t* handle) { return handle ? handle->db : nullptr; }

// A null handle has no FakeDb to write to, so the call is simply not recorded.
void note(apr_dbd_t* handle, const char* slot) {
  if (FakeDb* db = db_of(handle)) db->calls.emplace_back(slot);
}

void init(apr_pool_t*) {}
void* native_handle(apr_dbd_t* handle) { return handle; }
apr_dbd_t* open(apr_pool_t*, const char*, const char** error) {
  if (error) *error = "the fake is not opened by name";
  return nullptr;
}
apr_status_t check_conn(apr_pool_t*, apr_dbd_t*) { return APR_SUCCESS; }
// The handle is a member of its FakeDb, so closing records the call and frees nothing.
apr_status_t close(apr_dbd_t* handle) {
  note(handle, "close");
  return APR_SUCCESS;
}
int set_dbname(apr_pool_t*, apr_dbd_t* handle, const char*) {
  note(handle, "set_dbname");
  return 0;
}
int start_transaction(apr_pool_t* pool, apr_dbd_t* handle, apr_dbd_transaction_t** trans) {
  note(handle, "start_transaction");
  // CalcTest::TearDown expects this counter to be zero, so one transaction call through any of
  // these four slots fails the test.
  if (FakeDb* db = db_of(handle)) ++db->transaction_calls;
  *trans = static_cast<apr_dbd_transaction_t*>(apr_pcalloc(pool, sizeof(apr_dbd_transaction_t)));
  (*trans)->handle = handle;
  return 0;
}
int end_transaction(apr_dbd_transaction_t* trans) {
  if (trans) {
    note(trans->handle, "end_transaction");
    if (FakeDb* db = db_of(trans->handle)) ++db->transaction_calls;
  }
  return 0;
}
int transaction_mode_get(apr_dbd_transaction_t* trans) {
  if (trans) {
    note(trans->handle, "transaction_mode_get");
    if (FakeDb* db = db_of(trans->handle)) ++db->transaction_calls;
  }
  return trans ? trans->mode : -1;
}
int transaction_mode_set(apr_dbd_transaction_t* trans, int mode) {
  if (!trans) return -1;
  note(trans->handle, "transaction_mode_set");
  if (FakeDb* db = db_of(trans->handle)) ++db->transaction_calls;
  const int old = trans->mode;
  trans->mode = mode;
  return old;
}

// The script is a run of NUL-terminated statements closed by an empty one: "A\0B\0\0" is recorded
// as {A, B} and reports 2 changed rows unless query_nrows is set. Without the second NUL the loop
// would read past the text. The script is recorded before query_status is returned, so a failing
// one shows up too.
int query(apr_dbd_t* handle, int* nrows, const char* statement) {
  note(handle, "query");
  FakeDb* db = db_of(handle);
  std::vector<std::string> statements;
  for (const char* s = statement; s && *s; s += std::strlen(s) + 1) statements.emplace_back(s);
  const int count = static_cast<int>(statements.size());
  db->scripts.push_back(std::move(statements));
  if (nrows) *nrows = db->query_nrows.value_or(count);
  return db->query_status;
}

int select(apr_pool_t*, apr_dbd_t* handle, apr_dbd_results_t**, const char*, int) {
  note(handle, "select");
  return 70023;  // APR_ENOTIMPL: the calculations select procedures only
}

// Rows may differ in length, so the widest one counts: rows of 2 and 3 cells give 3, no rows give
// 0.
int num_cols(apr_dbd_results_t* res) {
  size_t most = 0;
  for (const auto& row : *res->rows) most = std::max(most, row.size());
  return static_cast<int>(most);
}
int num_tuples(apr_dbd_results_t* res) { return static_cast<int>(res->rows->size()); }

int get_row(apr_pool_t* pool, apr_dbd_results_t* res, apr_dbd_row_t** row, int rownum) {
  // A negative rownum takes the next row; the cursor starts at 0 because the result is
  // zero-filled. With two rows, the third such call gets index 2 and returns kEof, leaving *row
  // untouched. Any other rownum is used as the index itself and does not move the cursor.
  const int index = rownum < 0 ? res->next++ : rownum;
  if (index >= static_cast<int>(res->rows->size())) return kEof;
  *row = static_cast<apr_dbd_row_t*>(apr_pcalloc(pool, sizeof(apr_dbd_row_t)));
  (*row)->cells = &(*res->rows)[static_cast<size_t>(index)];
  return 0;
}

// Null stands both for a column outside the row and for an empty cell, the fake's SQL NULL. Other
// text belongs to the test's table and is not copied.
const char* get_entry(const apr_dbd_row_t* row, int col) {
  if (!row || col < 0 || col >= static_cast<int>(row->cells->size())) return nullptr;
  const Cell& cell = (*row->cells)[static_cast<size_t>(col)];
  return cell ? cell->c_str() : nullptr;
}

const char* error(apr_dbd_t*, int) { return "fake driver error"; }

const char* escape(apr_pool_t* pool, const char* text, apr_dbd_t* handle) {
  FakeDb* db = db_of(handle);
  if (db) db->calls.emplace_back("escape");
  if (!text || (db && db->escape_fails)) return nullptr;
  // Each single quote is doubled, so O'Neil becomes O''Neil.
  std::string out;
  for (const char* p = text; *p; ++p) {
    out += *p;
    if (*p == '\'') out += '\'';
  }
  return apr_pstrdup(pool, out.c_str());
}

int prepare(apr_pool_t* pool, apr_dbd_t* handle, const char* query_text, const char* label, int, int, apr_dbd_type_e*,
            apr_dbd_prepared_t** statement) {
  note(handle, "prepare");
  FakeDb* db = db_of(handle);
  const std::string name = label ? label : "";
  // Recorded before any refusal, so a test also sees the names whose prepare failed.
  db->prepared.push_back(name);
  // Only procedures named by label are supported; a statement text of its own is refused.
  if (query_text && *query_text) return 70023;
  auto it = db->prepare_status.find(name);
  if (it != db->prepare_status.end() && it->second != 0) return it->second;
  *statement = static_cast<apr_dbd_prepared_t*>(apr_pcalloc(pool, sizeof(apr_dbd_prepared_t)));
  (*statement)->label = apr_pstrdup(pool, name.c_str());
  return 0;
}

int pvquery(apr_pool_t*, apr_dbd_t* handle, int*, apr_dbd_prepared_t*, va_list) {
  note(handle, "pvquery");
  return 70023;
}

int pvselect(apr_pool_t* pool, apr_dbd_t* handle, apr_dbd_results_t** res, apr_dbd_prepared_t* statement, int random,
             va_list args) {
  note(handle, "pvselect");
  FakeDb* db = db_of(handle);
  Selected call;
  call.procedure = statement && statement->label ? statement->label : "";
  call.random = random;
  // The arguments are C strings ended by a null pointer; without that end the loop would run past
  // the list.
  for (const char* arg = va_arg(args, const char*); arg; arg = va_arg(args, const char*)) call.args.emplace_back(arg);
  // Stored before the status is looked up, so a select made to fail still leaves its arguments on
  // record.
  db->selected.push_back(call);
  auto status = db->select_status.find(call.procedure);
  if (status != db->select_status.end() && status->second != 0) return status->second;
  auto found = db->rows.find(call.procedure);
  *res = static_cast<apr_dbd_results_t*>(apr_pcalloc(pool, sizeof(apr_dbd_results_t)));
  (*res)->rows = found == db->rows.end() ? &kNoRows : &found->second;
  return 0;
}

int pquery(apr_pool_t*, apr_dbd_t* handle, int*, apr_dbd_prepared_t*, const char**) {
  note(handle, "pquery");
  return 70023;
}
int pselect(apr_pool_t*, apr_dbd_t* handle, apr_dbd_results_t**, apr_dbd_prepared_t*, int, const char**) {
  note(handle, "pselect");
  return 70023;
}
const char* get_name(const apr_dbd_results_t*, int) { return nullptr; }
int pvbquery(apr_pool_t*, apr_dbd_t*, int*, apr_dbd_prepared_t*, va_list) { return 70023; }
int pvbselect(apr_pool_t*, apr_dbd_t*, apr_dbd_results_t**, apr_dbd_prepared_t*, int, va_list) { return 70023; }
int pbquery(apr_pool_t*, apr_dbd_t*, int*, apr_dbd_prepared_t*, const void**) { return 70023; }
int pbselect(apr_pool_t*, apr_dbd_t*, apr_dbd_results_t**, apr_dbd_prepared_t*, int, const void**) { return 70023; }
apr_status_t datum_get(const apr_dbd_row_t*, int, apr_dbd_type_e, void*) { return 70023; }

}  // namespace

// The entries are positional and must follow the field order of apr_dbd_driver_t. Some slots share
// a signature, such as pvselect and pvbselect, so swapping them would still compile. The handle
// points back to this object, which is how a slot finds its records.
FakeDb::FakeDb()
    : table_{"fake",     init,          native_handle, open,       check_conn,      close,
             set_dbname, start_transaction, end_transaction, query, select,          num_cols,
             num_tuples, get_row,       get_entry,     error,      escape,          prepare,
             pvquery,    pvselect,      pquery,        pselect,    get_name,        transaction_mode_get,
             transaction_mode_set,      "%s",          pvbquery,   pvbselect,       pbquery,
             pbselect,   datum_get},
      handle_{this} {}

}  // namespace calc_test
