/*
 * Test program: stores audit records in a loop through the audit file
 * layer and reports each committed one, after its commit, as the line
 * "<seq> <period> <rowid>" appended to a report file with one write.
 *
 *   audit_writer FOLDER REPORT FIRST COUNT PER_PERIOD [--encode] [--kill-in-create]
 *
 * COUNT 0 stores until killed. With --kill-in-create the process kills
 * itself with SIGKILL right after the first "CREATE TABLE AuditLog" has run,
 * inside the creation of a new file. Exit status 0 after COUNT records, 2
 * for bad arguments, 3 when the driver cannot be loaded, 4 when a store
 * fails.
 */
#include <apr_dbd.h>
#include <apr_general.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "audit_writer_text.h"
#include "chronicler/audit_file.h"

namespace {

int trace_kill(unsigned kind, void*, void* statement, void*) {
  if (kind != SQLITE_TRACE_PROFILE) return 0;
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
  if (sql && std::strncmp(sql, "CREATE TABLE AuditLog", 21) == 0) raise(SIGKILL);
  return 0;
}

int install_trace(sqlite3* db, const char**, const void*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, trace_kill, nullptr);
  return SQLITE_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  const std::string folder = argv[1];
  const int report = open(argv[2], O_WRONLY | O_APPEND | O_CREAT, 0644);
  const int64_t first = std::atoll(argv[3]);
  const int64_t count = std::atoll(argv[4]);
  const int64_t per_period = std::atoll(argv[5]);
  bool encode = false;
  for (int i = 6; i < argc; ++i) {
    if (std::strcmp(argv[i], "--encode") == 0) encode = true;
    if (std::strcmp(argv[i], "--kill-in-create") == 0)
      sqlite3_auto_extension(reinterpret_cast<void (*)()>(install_trace));
  }
  if (report < 0 || per_period <= 0) return 2;

  apr_initialize();
  apr_pool_t* pool = nullptr;
  apr_pool_create(&pool, nullptr);
  apr_dbd_init(pool);
  AuditStore store;
  store.pool = pool;
  store.output_folder = folder;
  store.encode = encode;
  if (apr_dbd_get_driver(pool, "sqlite3", &store.sqlite3) != APR_SUCCESS) return 3;

  int status = 0;
  for (int64_t seq = first; count == 0 || seq < first + count; ++seq) {
    const std::string text = audit_test::writer_text(seq);
    const std::string period = audit_test::writer_period(seq, per_period);
    AuditRecord record;
    record.pos_id = "1";
    record.period = period;
    record.type = "WRITER";
    record.fragment = text;
    const int rv = store_audit_record(store, nullptr, record, [&](const AuditStored& stored) {
      const std::string line = std::to_string(seq) + " " + period + " " + std::to_string(stored.rowid) + "\n";
      if (write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) status = 4;
    });
    if (rv != 0) {
      status = 4;
      break;
    }
  }
  close(report);
  apr_pool_destroy(pool);
  apr_terminate();
  return status;
}
