/*
 * Sequencers: increment and reset inside one transaction on the caller's
 * connection, with the new value published over the bus before the commit.
 *
 * Names and values go into the statements as bound parameters. The value is
 * handed out only after the commit succeeded: a commit that fails is rolled
 * back and reported, so no value is ever issued twice.
 */
#include <apr_strings.h>

#include <cerrno>
#include <cinttypes>

#include "cupboard/sqldb_sequencer.h"
#include "internal.h"
#include "kitbag/cxx/xml.h"
#include "kitbag/sys_log.h"
#include "switchyard/message.h"
#include "switchyard/tokens.h"

namespace {

bool is_decimal(const char* text) {
  if (*text == '-' || *text == '+') ++text;
  if (!*text) return false;
  for (; *text; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

// Runs the change with the name bound as ?1 (and the value text as ?2);
// true when one or more rows changed.
bool change(SqlDBConn* conn, const char* sql, const char* name, const char* text) {
  cupboard::StmtGuard g;
  if (sqlite3_prepare_v2(conn->sqlite, sql, -1, &g.stmt, nullptr) != SQLITE_OK) return false;
  sqlite3_bind_text(g.stmt, 1, name, -1, SQLITE_TRANSIENT);
  if (text) sqlite3_bind_text(g.stmt, 2, text, -1, SQLITE_TRANSIENT);
  if (cupboard::step_waiting(g.stmt) != SQLITE_DONE) return false;
  return sqlite3_changes(conn->sqlite) > 0;
}

// Reads the largest value of the name; false without a row.
bool read_back(SqlDBConn* conn, const char* name, uint64_t* out) {
  cupboard::StmtGuard g;
  if (sqlite3_prepare_v2(conn->sqlite, "SELECT SeqNo FROM Sequencer WHERE SeqNm = ?1 ORDER BY SeqNo DESC LIMIT 1", -1,
                         &g.stmt, nullptr) != SQLITE_OK)
    return false;
  sqlite3_bind_text(g.stmt, 1, name, -1, SQLITE_TRANSIENT);
  if (cupboard::step_waiting(g.stmt) != SQLITE_ROW) return false;
  const unsigned char* text = sqlite3_column_text(g.stmt, 0);
  *out = text ? static_cast<uint64_t>(apr_strtoi64(reinterpret_cast<const char*>(text), nullptr, 10)) : 0;
  return true;
}

// Publishes the value and waits for the replica's answer; failures are
// only logged.
void publish(apr_pool_t* pool, MB_EasyContext* bus, const char* name, uint64_t value) {
  // The name is escaped inside the document so that any name keeps it
  // well-formed for the replica (inside double quotes: & < > ", and the
  // blanks a reader would change). A name XML cannot carry is not sent.
  const char* escaped =
      kitbag::xml_escaped(pool, name, XMLSTR_ESCAPE_MARKUP | XMLSTR_ESCAPE_QUOT | XMLSTR_ESCAPE_ATTR);
  if (!escaped) {
    sys_log_error("[REPLICATION] The sequencer's name holds bytes XML cannot carry; its value [%" PRIu64
                  "] is not replicated.",
                  value);
    return;
  }
  const char* data = apr_psprintf(pool, "<Event subject=\"%s\" type=\"%s\"><Seq no=\"%" PRIu64 "\"/></Event>",
                                  CUPBOARD_SEQUENCER_EVENT, escaped, value);
  int status = 0;
  MB_Message* reply =
      MB_EasyEvtSend(bus, CUPBOARD_SEQUENCER_EVENT, name, data, 1, 0, nullptr, -1, &status, __FILE__, __LINE__);
  if (status != 0 || !reply || reply->token != TK_SYS_ACK)
    sys_log_warn(
        "[REPLICATION] Failed to replicate the sequencer [%s] current value [%" PRIu64
        "]. No replica instance is active. Continuing anyway ...",
        name, value);
  if (reply) MB_ReleaseMessage(reply);
}

int run(apr_pool_t* pool, SqlDBConn* conn, const char* name, const char* sql, const char* text, MB_EasyContext* bus,
        uint64_t* value) {
  if (!conn || !conn->handle || !conn->sqlite) return EBADF;
  if (!pool || !name || !value) return EINVAL;
  int rv = sqlDBExecScrt(pool, conn, "BEGIN TRANSACTION", nullptr);
  if (rv != 0) return rv;
  if (!change(conn, sql, name, text)) {
    sqlDBExecScrt(pool, conn, "ROLLBACK TRANSACTION", nullptr);
    return APR_EGENERAL;
  }
  uint64_t fresh = 0;
  if (!read_back(conn, name, &fresh)) {
    *value = 0;
    sqlDBExecScrt(pool, conn, "ROLLBACK TRANSACTION", nullptr);
    return APR_EGENERAL;
  }
  if (bus) publish(pool, bus, name, fresh);
  rv = sqlDBExecScrt(pool, conn, "COMMIT TRANSACTION", nullptr);
  if (rv != 0) {
    if (!sqlite3_get_autocommit(conn->sqlite)) sqlDBExecScrt(pool, conn, "ROLLBACK TRANSACTION", nullptr);
    return rv;
  }
  *value = fresh;
  return 0;
}

}  // namespace

extern "C" int incrementSequencer(apr_pool_t* pool, SqlDBConn* conn, const char* name, MB_EasyContext* bus,
                                  uint64_t* value) {
  return run(pool, conn, name, "UPDATE Sequencer SET SeqNo = SeqNo + 1 WHERE SeqNm = ?1", nullptr, bus, value);
}

extern "C" int resetSequencer(apr_pool_t* pool, SqlDBConn* conn, const char* name, const char* text,
                              MB_EasyContext* bus, uint64_t* value) {
  if (!text) text = "0";
  if (!is_decimal(text)) return EINVAL;
  return run(pool, conn, name, "UPDATE Sequencer SET SeqNo = CAST(?2 AS INTEGER) WHERE SeqNm = ?1", text, bus, value);
}
