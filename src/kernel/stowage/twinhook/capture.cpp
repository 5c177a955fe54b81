/*
 * The capture of committed transactions on one connection.
 *
 * Loading installs, once per connection: the update hook (inserted and
 * updated rows by row id), the pre-update hook (the values of deleted rows,
 * and of rows whose row id an update changes, as the transaction first saw
 * them; while it is registered SQLite also reports "DELETE FROM t" without
 * WHERE row by row), the commit and rollback hooks, and a profile callback
 * that runs at the end of every statement. The state belongs to the
 * connection: it rides on a function registered on the connection, whose
 * destructor SQLite calls when the connection closes, so there is no table
 * of connections and no limit on how many there are in a process' life.
 *
 * A commit with replicable changes (insert, update or delete outside the
 * database "temp") is queued with its commit id; the profile callback at the
 * end of the statement that committed, once the connection is back in
 * autocommit, re-reads the inserted and updated rows on the same connection
 * and hands the document to the callback. Hooks never stop a transaction,
 * and no lock is held across a call into SQLite.
 */
#include <dlfcn.h>
#include <sqlite3ext.h>
SQLITE_EXTENSION_INIT1

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "document.h"
#include "kitbag/cxx/c_entry.h"
#include "kitbag/cxx/xml.h"
#include "kitbag/sys_log.h"
#include "sqltext.h"
#include "twinhook/twinhook.h"

namespace twinhook {
namespace {

constexpr int kOpOther = 1;
constexpr int kOpInsert = 2;
constexpr int kOpUpdate = 3;
constexpr int kOpDelete = 4;
constexpr const char* kStateFunction = "twinhook_capture";

// The pre-update hook's functions are not in SQLite's routine table; they
// are taken from the SQLite library of the process, after checking that it
// is the one that handed us the table.
struct PreUpdateApi {
  void* (*hook)(sqlite3*, void (*)(void*, sqlite3*, int, const char*, const char*, sqlite3_int64, sqlite3_int64),
                void*) = nullptr;
  int (*old_value)(sqlite3*, int, sqlite3_value**) = nullptr;
  int (*count)(sqlite3*) = nullptr;
};

struct Registration {
  ReplicationCallback callback = nullptr;
  void* usrptr = nullptr;
  uint16_t id = 0;
};

std::mutex registration_lock;
Registration registration;
std::atomic<int> transaction_counter{0};
std::atomic<uint32_t> commit_counter{0};
PreUpdateApi preupdate;

struct Entry {
  int op = kOpOther;
  std::string database;
  std::string table;
  int64_t rowid = 0;
  std::vector<Value> old_values;  // deletes: the row as the transaction first saw it
};

struct Record {
  int id = 0;
  uint64_t commit_id = 0;
  std::vector<Entry> entries;
  // Values of rows as first seen by an update, for a later delete of the row.
  std::map<std::tuple<std::string, std::string, int64_t>, std::vector<Value>> first_seen;
};

struct Capture {
  sqlite3* db = nullptr;
  std::optional<Record> open;      // the transaction in progress
  std::deque<Record> committed;    // committed, waiting for the end of the statement
  bool commit_unconfirmed = false;  // a commit hook ran and no statement has ended since
  bool dispatching = false;
};

const char* op_name(int op) {
  switch (op) {
    case kOpInsert:
      return "SQLITE_INSERT";
    case kOpUpdate:
      return "SQLITE_UPDATE";
    case kOpDelete:
      return "SQLITE_DELETE";
    default:
      return "SQLITE_SELECT";
  }
}

bool is_temp(const std::string& database) { return sqlite3_stricmp(database.c_str(), "temp") == 0; }

bool replicable(const Entry& e) { return e.op != kOpOther && !is_temp(e.database); }

// Copies the value into `out`, reusing the room its bytes had.
void copy_value_into(Value& out, sqlite3_value* v) {
  out.type = sqlite3_value_type(v);
  out.integer = 0;
  out.real = 0;
  out.bytes.clear();
  switch (out.type) {
    case SQLITE_INTEGER:
      out.integer = sqlite3_value_int64(v);
      break;
    case SQLITE_FLOAT:
      out.real = sqlite3_value_double(v);
      break;
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
      if (text) out.bytes.assign(text, static_cast<size_t>(sqlite3_value_bytes(v)));
      break;
    }
    case SQLITE_BLOB: {
      const void* blob = sqlite3_value_blob(v);
      const int n = sqlite3_value_bytes(v);
      if (blob && n > 0) out.bytes.assign(static_cast<const char*>(blob), static_cast<size_t>(n));
      break;
    }
    default:
      out.type = SQLITE_NULL;
  }
}

Value copy_value(sqlite3_value* v) {
  Value out;
  copy_value_into(out, v);
  return out;
}

Record& open_record(Capture& capture) {
  if (!capture.open) {
    capture.open.emplace();
    capture.open->id = transaction_counter.fetch_add(1) + 1;
  }
  return *capture.open;
}

std::vector<Value> old_row(sqlite3* db) {
  std::vector<Value> values;
  const int n = preupdate.count(db);
  values.reserve(static_cast<size_t>(n > 0 ? n : 0));
  for (int i = 0; i < n; ++i) {
    sqlite3_value* v = nullptr;
    values.push_back(preupdate.old_value(db, i, &v) == SQLITE_OK && v ? copy_value(v) : Value{});
  }
  return values;
}

void on_preupdate(void* arg, sqlite3* db, int op, const char* database, const char* table, sqlite3_int64 key1,
                  sqlite3_int64 key2) {
  auto& capture = *static_cast<Capture*>(arg);
  if (op != SQLITE_DELETE && op != SQLITE_UPDATE) return;
  kitbag::c_entry_void(
      [&] {
        Record& record = open_record(capture);
        auto key = std::make_tuple(std::string(database ? database : ""), std::string(table ? table : ""),
                                   static_cast<int64_t>(key1));
        auto seen = record.first_seen.find(key);
        if (op == SQLITE_UPDATE && key1 == key2) {
          if (seen == record.first_seen.end()) record.first_seen.emplace(std::move(key), old_row(db));
          return;
        }
        // A delete, or an update that moves the row to another row id: the old
        // row goes away.
        Entry entry;
        entry.op = kOpDelete;
        entry.database = std::get<0>(key);
        entry.table = std::get<1>(key);
        entry.rowid = key1;
        entry.old_values = seen != record.first_seen.end() ? seen->second : old_row(db);
        record.entries.push_back(std::move(entry));
      },
      [] { sys_log_error("[TWINHOOK] failed to create a new Statement structure."); });
}

void on_update(void* arg, int sqlite_op, const char* database, const char* table, sqlite3_int64 rowid) {
  auto& capture = *static_cast<Capture*>(arg);
  const int op = sqlite_op == SQLITE_INSERT ? kOpInsert
                 : sqlite_op == SQLITE_UPDATE ? kOpUpdate
                 : sqlite_op == SQLITE_DELETE ? kOpDelete
                                              : kOpOther;
  if (op == kOpDelete) return;  // taken with its values by the pre-update hook
  Record* record = kitbag::c_entry_ptr(
      [&] { return &open_record(capture); },
      [&] { sys_log_error("Unable to acquire a database transaction [%s]", op_name(op)); });
  if (!record) return;
  kitbag::c_entry_void(
      [&] {
        Entry entry;
        entry.op = op;
        entry.database = database ? database : "";
        entry.table = table ? table : "";
        entry.rowid = rowid;
        record->entries.push_back(std::move(entry));
      },
      [] { sys_log_error("[TWINHOOK] failed to create a new Statement structure."); });
}

int on_commit(void* arg) {
  auto& capture = *static_cast<Capture*>(arg);
  if (!capture.open) return 0;
  Record record = std::move(*capture.open);
  capture.open.reset();
  bool any = false;
  for (const Entry& e : record.entries) any = any || replicable(e);
  if (!any) return 0;
  Registration reg;
  {
    std::lock_guard guard(registration_lock);
    reg = registration;
  }
  record.commit_id = twinhook_commit_id(static_cast<int64_t>(std::time(nullptr)), commit_counter.fetch_add(1), reg.id);
  record.first_seen.clear();
  kitbag::c_entry_void(
      [&] {
        capture.committed.push_back(std::move(record));
        capture.commit_unconfirmed = true;
      },
      [] { sys_log_error("[TWINHOOK] memory allocation failure"); });
  return 0;
}

void on_rollback(void* arg) {
  auto& capture = *static_cast<Capture*>(arg);
  capture.open.reset();
  // A rollback right after a commit hook, before any statement ended, means
  // that commit failed and was rolled back.
  if (capture.commit_unconfirmed && !capture.committed.empty()) capture.committed.pop_back();
  capture.commit_unconfirmed = false;
}

// What a table's rows look like to the re-read: the prepared query and the
// columns that a statement names (generated columns left out; the row id
// first when the table has no INTEGER PRIMARY KEY, so that replicas keep the
// same row ids and an update never turns into a second row). The row last
// read is kept, so that its room serves the next one.
struct TableReader {
  sqlite3_stmt* stmt = nullptr;
  bool with_rowid = false;
  std::vector<int> columns;  // indexes into the table's columns (SELECT * order)
  std::vector<std::string> names;  // quoted names, in statement order
  std::string database;            // the quoted database and table names
  std::string table;
  Row row;                         // the last row read, with `names`
  ~TableReader() {
    if (stmt) sqlite3_finalize(stmt);
  }
};

bool is_keyword(std::string_view name) { return sqlite3_keyword_check(name.data(), static_cast<int>(name.size())) != 0; }

int prepare(sqlite3* db, const std::string& sql, sqlite3_stmt** stmt) {
  const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, stmt, nullptr);
  if (rc != SQLITE_OK) sys_log_error("[TWINHOOK] sqlite3_prepare_v2 failed (%d): %s", rc, sqlite3_errmsg(db));
  return rc;
}

int make_reader(sqlite3* db, const Entry& entry, TableReader& reader) {
  const std::string table = sql_name(entry.database, is_keyword) + "." + sql_name(entry.table, is_keyword);
  sqlite3_stmt* info = nullptr;
  int rc = prepare(db, "SELECT name, type, pk, hidden FROM pragma_table_xinfo(?1, ?2)", &info);
  if (rc != SQLITE_OK) return rc;
  sqlite3_bind_text(info, 1, entry.table.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(info, 2, entry.database.c_str(), -1, SQLITE_TRANSIENT);
  int pk_columns = 0;
  bool integer_pk = false;
  int index = 0;
  std::vector<std::string> names;
  while ((rc = sqlite3_step(info)) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(info, 0));
    const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(info, 1));
    const int pk = sqlite3_column_int(info, 2);
    const int hidden = sqlite3_column_int(info, 3);
    if (pk > 0) {
      ++pk_columns;
      integer_pk = type && sqlite3_stricmp(type, "INTEGER") == 0;
    }
    if (hidden == 0) {
      reader.columns.push_back(index);
      names.push_back(sql_name(name ? name : "", is_keyword));
    }
    ++index;
  }
  sqlite3_finalize(info);
  if (rc != SQLITE_DONE) return rc;
  reader.with_rowid = !(pk_columns == 1 && integer_pk);
  if (reader.with_rowid) reader.names.emplace_back("_ROWID_");
  reader.names.insert(reader.names.end(), names.begin(), names.end());
  reader.row.columns = reader.names;
  reader.database = sql_name(entry.database, is_keyword);
  reader.table = sql_name(entry.table, is_keyword);
  return prepare(db,
                 std::string("SELECT ") + (reader.with_rowid ? "_ROWID_, " : "") + "* FROM " + table +
                     " WHERE _ROWID_=?1",
                 &reader.stmt);
}

// Reads the row with the id into reader.row; SQLITE_ROW with the row,
// SQLITE_DONE when there is none, or the step's failure. The statement is
// left reset.
int read_row(TableReader& reader, int64_t rowid) {
  sqlite3_bind_int64(reader.stmt, 1, rowid);
  const int rc = sqlite3_step(reader.stmt);
  if (rc != SQLITE_ROW) {
    sqlite3_reset(reader.stmt);
    return rc;
  }
  std::vector<Value>& values = reader.row.values;
  const int offset = reader.with_rowid ? 1 : 0;
  values.resize(reader.columns.size() + static_cast<size_t>(offset));
  if (reader.with_rowid) copy_value_into(values[0], sqlite3_column_value(reader.stmt, 0));
  for (size_t i = 0; i < reader.columns.size(); ++i) {
    sqlite3_value* value = sqlite3_column_value(reader.stmt, reader.columns[i] + offset);
    copy_value_into(values[i + static_cast<size_t>(offset)], value);
  }
  sqlite3_reset(reader.stmt);
  return SQLITE_ROW;
}

// The deleted row as the transaction first saw it, in statement order.
Row deleted_row(const TableReader& reader, const Entry& entry) {
  Row row;
  row.columns = reader.names;
  if (reader.with_rowid) {
    Value id;
    id.type = SQLITE_INTEGER;
    id.integer = entry.rowid;
    row.values.push_back(id);
  }
  for (int c : reader.columns)
    row.values.push_back(static_cast<size_t>(c) < entry.old_values.size() ? entry.old_values[c] : Value{});
  return row;
}

// One read transaction around the re-reading of a commit's rows: read on
// their own, each row would take and give back the database's read locks.
// Only worth it for more than one row; ended before the callback runs, so
// that the callback finds the connection as the commit left it.
class ReadTransaction {
 public:
  ReadTransaction(sqlite3* db, bool wanted) : db_(db) {
    open_ = wanted && sqlite3_get_autocommit(db) && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~ReadTransaction() { end(); }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

  void end() {
    if (!open_) return;
    open_ = false;
    // Nothing was written: the end cannot fail for a conflict, and a
    // failure leaves nothing to undo but the transaction itself.
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK && !sqlite3_get_autocommit(db_)) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

int on_statement_end(unsigned type, void* arg, void* stmt, void* elapsed);

// The statement callback is off while the capture re-reads rows (its own
// statements need no timing and no look at the queue), and on again before
// anything else runs on the connection.
class StatementCallbackPause {
 public:
  StatementCallbackPause(sqlite3* db, Capture* capture) : db_(db), capture_(capture) {
    sqlite3_trace_v2(db_, 0, nullptr, nullptr);
  }
  ~StatementCallbackPause() { resume(); }
  StatementCallbackPause(const StatementCallbackPause&) = delete;
  StatementCallbackPause& operator=(const StatementCallbackPause&) = delete;

  void resume() {
    if (!capture_) return;
    sqlite3_trace_v2(db_, SQLITE_TRACE_PROFILE, on_statement_end, capture_);
    capture_ = nullptr;
  }

 private:
  sqlite3* db_;
  Capture* capture_;
};

// True when XML can carry the names of the entry's database, table and
// columns. There is no escape for an SQL name, so a table whose names XML
// cannot carry cannot be captured at all.
bool names_carried(const Entry& entry, const TableReader& reader) {
  if (kitbag::xml_unfit_at(entry.database) != std::string_view::npos) return false;
  if (kitbag::xml_unfit_at(entry.table) != std::string_view::npos) return false;
  for (const std::string& name : reader.names) {
    if (kitbag::xml_unfit_at(name) != std::string_view::npos) return false;
  }
  return true;
}

// A name for a log line: bytes outside printable ASCII as \xHH.
std::string printable(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

void dispatch(Capture& capture, const Record& record) {
  if (record.entries.empty()) {
    sys_log_warn("[TWINHOOK] empty transaction");
    return;
  }
  sqlite3* db = capture.db;
  size_t rows = 0;
  for (const Entry& entry : record.entries) rows += replicable(entry) ? 1 : 0;
  StatementCallbackPause paused(db, &capture);
  ReadTransaction reading(db, rows > 1);
  std::unique_ptr<TransactionDocument> doc;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<TableReader>> readers;
  // The rows of a commit mostly come table by table.
  const Entry* last_entry = nullptr;
  TableReader* last_reader = nullptr;
  std::string databases;
  std::string statement;
  for (const Entry& entry : record.entries) {
    if (!replicable(entry)) continue;
    if (!doc) {
      doc = std::make_unique<TransactionDocument>(record.id, record.commit_id);
      if (!doc->ok()) {
        sys_log_error("[TWINHOOK] failed to create a XML document");
        return;
      }
    }
    const bool same_table =
        last_entry && last_entry->table == entry.table && last_entry->database == entry.database;
    if (!same_table) {
      auto& reader = readers[{entry.database, entry.table}];
      if (!reader) {
        reader = std::make_unique<TableReader>();
        if (make_reader(db, entry, *reader) != SQLITE_OK) {
          if (entry.op != kOpDelete)
            sys_log_error("[TWINHOOK] failed to retrieve the database update/insert queries for replication");
          return;
        }
        if (!names_carried(entry, *reader)) {
          sys_log_error(
              "[TWINHOOK] table [%s.%s] cannot be replicated: a name of it holds bytes XML cannot carry; "
              "transaction %d is not replicated",
              printable(entry.database).c_str(), printable(entry.table).c_str(), record.id);
          return;
        }
      }
      last_reader = reader.get();
      last_entry = &entry;
    }
    TableReader& reader = *last_reader;
    const std::string& database = reader.database;
    const std::string& table = reader.table;
    const int rc = read_row(reader, entry.rowid);
    const Row& row = reader.row;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      sys_log_error("[TWINHOOK] sqlite3_step failed (%d): %s", rc, sqlite3_errmsg(db));
      if (entry.op != kOpDelete)
        sys_log_error("[TWINHOOK] failed to retrieve the database update/insert queries for replication");
      return;
    }
    if (entry.op == kOpDelete) {
      statement = delete_statement(database, table, deleted_row(reader, entry));
      // The same row still there: the delete was undone (a failed statement
      // inside the transaction) or the row was put back as it was.
      if (rc == SQLITE_ROW && delete_statement(database, table, row) == statement) continue;
      if (!doc->statement(statement)) break;
    } else if (rc == SQLITE_ROW) {
      write_insert_statement(statement, database, table, row);
      if (!doc->statement(statement)) break;
    }
    add_database(databases, entry.database);
  }
  if (!doc) return;
  reading.end();
  paused.resume();
  // The text stays the document's; it lives until `doc` goes out of scope,
  // after the callback.
  const char* xml = doc->finish(databases);
  if (!xml) {
    sys_log_error("[TWINHOOK] failed to write the XML document; the transaction is not replicated");
    return;
  }
  Registration reg;
  {
    std::lock_guard guard(registration_lock);
    reg = registration;
  }
  if (reg.callback) reg.callback(db, record.commit_id, databases.c_str(), xml, reg.usrptr);
}

int on_statement_end(unsigned type, void* arg, void* /*stmt*/, void* /*elapsed*/) {
  if (type != SQLITE_TRACE_PROFILE) return 0;
  auto& capture = *static_cast<Capture*>(arg);
  capture.commit_unconfirmed = false;
  if (capture.dispatching || capture.committed.empty() || !sqlite3_get_autocommit(capture.db)) return 0;
  capture.dispatching = true;
  while (!capture.committed.empty()) {
    Record record = std::move(capture.committed.front());
    capture.committed.pop_front();
    kitbag::c_entry_void([&] { dispatch(capture, record); },
                         [] { sys_log_error("[TWINHOOK] memory allocation failure"); });
  }
  capture.dispatching = false;
  return 0;
}

void count_captures(sqlite3_context* context, int /*argc*/, sqlite3_value** /*argv*/) {
  sqlite3_result_int(context, transaction_counter.load());
}

void free_capture(void* arg) { std::unique_ptr<Capture> owned(static_cast<Capture*>(arg)); }

void remove_hooks(sqlite3* db) {
  sqlite3_update_hook(db, nullptr, nullptr);
  sqlite3_commit_hook(db, nullptr, nullptr);
  sqlite3_rollback_hook(db, nullptr, nullptr);
  sqlite3_trace_v2(db, 0, nullptr, nullptr);
  preupdate.hook(db, nullptr, nullptr);
}

// Finds the pre-update functions in the SQLite library that loaded us.
bool find_preupdate_api() {
  auto* update_hook = dlsym(RTLD_DEFAULT, "sqlite3_update_hook");
  if (!update_hook || update_hook != reinterpret_cast<void*>(sqlite3_api->update_hook)) return false;
  preupdate.hook = reinterpret_cast<decltype(preupdate.hook)>(dlsym(RTLD_DEFAULT, "sqlite3_preupdate_hook"));
  preupdate.old_value = reinterpret_cast<decltype(preupdate.old_value)>(dlsym(RTLD_DEFAULT, "sqlite3_preupdate_old"));
  preupdate.count = reinterpret_cast<decltype(preupdate.count)>(dlsym(RTLD_DEFAULT, "sqlite3_preupdate_count"));
  return preupdate.hook && preupdate.old_value && preupdate.count;
}

}  // namespace
}  // namespace twinhook

extern "C" void setReplicationCallback(ReplicationCallback callback, void* usrptr, uint16_t id) {
  std::lock_guard guard(twinhook::registration_lock);
  twinhook::registration = {callback, usrptr, id};
}

extern "C" uint64_t twinhook_commit_id(int64_t seconds, uint32_t counter, uint16_t id) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(seconds)) << 32) |
         (static_cast<uint64_t>(counter % 65535u) << 16) | id;
}

extern "C" int sqlite3_extension_init(sqlite3* db, char** errmsg, const sqlite3_api_routines* api) {
  using namespace twinhook;
  SQLITE_EXTENSION_INIT2(api);
  auto fail = [&](const char* text) {
    sys_log_error("%s", text);
    if (errmsg) *errmsg = sqlite3_mprintf("%s", text);
    return SQLITE_ERROR;
  };
  if (!db) return SQLITE_ERROR;
  if (!find_preupdate_api()) return fail("[TWINHOOK] the pre-update hook of this process' SQLite is not available");

  std::unique_ptr<Capture> capture(kitbag::c_entry_ptr([] { return std::make_unique<Capture>().release(); }));
  if (!capture) return fail("[TWINHOOK] memory allocation failure");
  capture->db = db;
  Capture* state = capture.get();
  sqlite3_update_hook(db, on_update, state);
  sqlite3_commit_hook(db, on_commit, state);
  sqlite3_rollback_hook(db, on_rollback, state);
  preupdate.hook(db, on_preupdate, state);
  if (sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, on_statement_end, state) != SQLITE_OK) {
    remove_hooks(db);
    return fail("[TWINHOOK] failed to install the statement callback");
  }
  // The connection owns the state from here: SQLite frees it when the
  // connection closes (or at once, when the registration fails).
  const int rc = sqlite3_create_function_v2(db, kStateFunction, 0, SQLITE_UTF8, capture.release(), count_captures,
                                            nullptr, nullptr, free_capture);
  if (rc != SQLITE_OK) {
    remove_hooks(db);
    return fail("[TWINHOOK] failed to attach the capture to the connection");
  }
  return SQLITE_OK;
}
