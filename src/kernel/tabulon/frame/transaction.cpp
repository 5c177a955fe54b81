/*
 * The request transaction of an order request and its savepoints
 * (frame.h): opened by the first change of a request, ended by the frame
 * with the request's sync flag.
 *
 * Sync mode 0 keeps one transaction open across requests, each request
 * ending only its own savepoint. Work a request has released is never lost
 * by a later one: when a request with sync flag 1 rolls back in a
 * transaction that earlier requests left open, it rolls back to its own
 * savepoint and commits the rest; a request with sync flag 1 that opened
 * nothing commits what the earlier requests released. A driver
 * transaction whose first statements failed is ended at once, so that no
 * persistence connection stays pinned for it.
 */
#include <apr_strings.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "frame.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/sys_log.h"
#include "sqlcall.h"

namespace {

std::string savepoint(const TabulonDbSession* session) {
  return std::string(session->savepoint_base) + "_" + std::to_string(session->savepoint_number);
}

// Forgets the transaction after the driver's end.
void finish(TabulonDbSession* session) {
  const int rc = apr_dbd_transaction_end(session->driver, session->transaction_pool, session->transaction);
  if (rc != 0) {
    // The driver has forgotten the transaction all the same; the record is
    // replaced before the next job (a shared one) rather than kept, so
    // that job opens the service anew.
    tabulon::record_error(session, rc);
    sys_log_warn("Failed to end the database transaction (%d): %s", rc,
                 session->last_error ? session->last_error : "");
    ++session->failed_commits;
  }
  session->transaction = nullptr;
  session->in_request = 0;
  session->began_in_request = 0;
  tabulon::drop_pool(session->transaction_pool);
}

std::string joined(const std::vector<std::string>& statements) {
  std::string out;
  for (const std::string& s : statements) {
    if (!out.empty()) out += "; ";
    out += s;
  }
  return out;
}

}  // namespace

int ordermgr_openTransaction(apr_pool_t*, TabulonDbSession* session, const char* kind) {
  if (session->transaction && session->in_request) return 0;
  if (session->transaction) {
    ++session->savepoint_number;
    const std::string statement = "SAVEPOINT " + savepoint(session);
    if (int rc = tabulon::run_statements(session, tabulon::statement_list({statement}))) {
      --session->savepoint_number;
      return rc;
    }
    session->began_in_request = 0;
  } else {
    apr_pool_t* created = nullptr;
    if (apr_status_t rv = apr_pool_create(&created, session->pool); rv != APR_SUCCESS) return rv;
    kitbag::PoolPtr pool(created);
    apr_dbd_transaction_t* transaction = nullptr;
    if (int rc = apr_dbd_transaction_start(session->driver, pool.get(), session->handle, &transaction); rc != 0) {
      tabulon::record_error(session, rc);
      return rc;
    }
    session->savepoint_number = 1;
    const std::string begin = std::string("BEGIN ") + (kind ? kind : "") + " TRANSACTION";
    const std::string first = "SAVEPOINT " + savepoint(session);
    if (int rc = tabulon::run_statements(session, tabulon::statement_list({begin, first}))) {
      // The driver's transaction (a pinned connection of the persistence
      // service) must not outlive the failed start; the text of the
      // failure stays the record's.
      int ignored = 0;
      apr_dbd_query(session->driver, session->handle, &ignored, "ROLLBACK TRANSACTION\0");
      apr_dbd_transaction_mode_set(session->driver, transaction, APR_DBD_TRANSACTION_ROLLBACK);
      apr_dbd_transaction_end(session->driver, pool.get(), transaction);
      return rc;
    }
    session->transaction_pool = pool.release();
    session->transaction = transaction;
    session->began_in_request = 1;
  }
  apr_dbd_transaction_mode_set(session->driver, session->transaction, APR_DBD_TRANSACTION_ROLLBACK);
  session->in_request = 1;
  return 0;
}

int ordermgr_closeTransaction(apr_pool_t*, TabulonDbSession* session, int sync) {
  if (!session->transaction || (sync == 0 && !session->in_request)) return 0;
  const bool rollback =
      (apr_dbd_transaction_mode_get(session->driver, session->transaction) & APR_DBD_TRANSACTION_ROLLBACK) != 0;
  std::vector<std::string> statements;
  if (sync == 0) {
    statements.push_back((rollback ? "ROLLBACK TRANSACTION TO SAVEPOINT " : "RELEASE SAVEPOINT ") + savepoint(session));
  } else if (!session->in_request) {
    // Every earlier request has ended its own savepoint: what is left is
    // work that was answered as done.
    statements.push_back("COMMIT TRANSACTION");
  } else if (rollback && !session->began_in_request) {
    statements.push_back("ROLLBACK TRANSACTION TO SAVEPOINT " + savepoint(session));
    statements.push_back("COMMIT TRANSACTION");
  } else {
    statements.push_back(rollback ? "ROLLBACK TRANSACTION" : "COMMIT TRANSACTION");
  }

  const int64_t start = tabulon::now_ms();
  const int rc = tabulon::run_statements(session, tabulon::statement_list(statements));
  const int64_t duration = tabulon::now_ms() - start;
  session->commit_time = static_cast<uint64_t>(duration);
  if (rc != 0) {
    const std::string error = session->last_error ? session->last_error : "";
    int ignored = 0;
    apr_dbd_query(session->driver, session->handle, &ignored, "ROLLBACK TRANSACTION\0");
    session->in_request = 0;
    sys_log_debug("[%s] [sync:%d] [commit time: %lu ms] rc:%d", joined(statements).c_str(), 1,
                  static_cast<unsigned long>(duration), rc);
    apr_dbd_transaction_mode_set(session->driver, session->transaction, APR_DBD_TRANSACTION_ROLLBACK);
    finish(session);
    tabulon::set_last_error(session, error);
    return rc;
  }
  session->in_request = 0;
  sys_log_debug("[%s] [sync:%d] [commit time: %lu ms] rc:%d", joined(statements).c_str(), sync,
                static_cast<unsigned long>(duration), 0);
  if (sync == 0) return 0;
  finish(session);
  return 0;
}

void ordermgr_setTransactionState(TabulonDbSession* session, int mode) {
  if (!session || !session->transaction) return;
  apr_dbd_transaction_mode_set(session->driver, session->transaction,
                               mode ? APR_DBD_TRANSACTION_ROLLBACK : APR_DBD_TRANSACTION_COMMIT);
}

namespace tabulon {

void drop_pool(apr_pool_t*& slot) { const kitbag::PoolPtr gone(std::exchange(slot, nullptr)); }

void end_open_transaction(TabulonDbSession* session) {
  if (session->picture_transaction) {
    apr_dbd_transaction_mode_set(session->driver, session->picture_transaction, APR_DBD_TRANSACTION_ROLLBACK);
    apr_dbd_transaction_end(session->driver, session->picture_transaction_pool, session->picture_transaction);
    session->picture_transaction = nullptr;
  }
  drop_pool(session->picture_transaction_pool);
  if (!session->transaction) return;
  if (session->in_request) {
    int ignored = 0;
    apr_dbd_query(session->driver, session->handle, &ignored, "ROLLBACK TRANSACTION\0");
    apr_dbd_transaction_mode_set(session->driver, session->transaction, APR_DBD_TRANSACTION_ROLLBACK);
  } else {
    const std::string last = savepoint(session);
    const int rc = run_statements(session, statement_list({"COMMIT TRANSACTION"}));
    if (rc == 0)
      sys_log_info("Committed the open transaction (requests up to savepoint %s) before releasing its database record",
                   last.c_str());
    else
      sys_log_error("Failed to commit the open transaction (requests up to savepoint %s) before releasing its "
                    "database record (%d): %s",
                    last.c_str(), rc, session->last_error ? session->last_error : "");
    apr_dbd_transaction_mode_set(session->driver, session->transaction,
                                 rc == 0 ? APR_DBD_TRANSACTION_COMMIT : APR_DBD_TRANSACTION_ROLLBACK);
  }
  apr_dbd_transaction_end(session->driver, session->transaction_pool, session->transaction);
  session->transaction = nullptr;
  session->in_request = 0;
  drop_pool(session->transaction_pool);
}

}  // namespace tabulon
