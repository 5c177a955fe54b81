/*
 * The waiting step: a statement that meets a lock held by another
 * connection of SQLite's shared cache sleeps on a condition variable of its
 * own until SQLite's unlock notification fires (called on the thread that
 * releases the lock), then resets and steps again. When SQLite reports that
 * waiting would deadlock the step returns SQLITE_LOCKED at once.
 */
#include <apr_pools.h>
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>

#include "cupboard/sqldb.h"
#include "kitbag/sys_log.h"

namespace {

struct UnlockWait {
  int fired = 0;
  apr_pool_t* pool = nullptr;
  apr_thread_mutex_t* mutex = nullptr;
  apr_thread_cond_t* cond = nullptr;
};

void unlock_notify_cb(void** args, int count) {
  for (int i = 0; i < count; ++i) {
    auto* wait = static_cast<UnlockWait*>(args[i]);
    apr_thread_mutex_lock(wait->mutex);
    wait->fired = 1;
    apr_thread_cond_signal(wait->cond);
    apr_thread_mutex_unlock(wait->mutex);
  }
}

int wait_for_unlock_notify(sqlite3* db) {
  UnlockWait wait;
  if (apr_pool_create(&wait.pool, nullptr) != APR_SUCCESS) return SQLITE_NOMEM;
  if (apr_thread_mutex_create(&wait.mutex, APR_THREAD_MUTEX_DEFAULT, wait.pool) != APR_SUCCESS ||
      apr_thread_cond_create(&wait.cond, wait.pool) != APR_SUCCESS) {
    apr_pool_destroy(wait.pool);
    return SQLITE_NOMEM;
  }
  int rc = sqlite3_unlock_notify(db, unlock_notify_cb, &wait);
  sys_assert(rc == SQLITE_LOCKED || rc == SQLITE_OK);
  if (rc == SQLITE_OK) {
    apr_thread_mutex_lock(wait.mutex);
    while (!wait.fired) apr_thread_cond_wait(wait.cond, wait.mutex);
    apr_thread_mutex_unlock(wait.mutex);
  }
  apr_pool_destroy(wait.pool);
  return rc;
}

}  // namespace

extern "C" int sqlite3_blocking_step(sqlite3_stmt* stmt) {
  int rc = sqlite3_step(stmt);
  while ((rc & 0xff) == SQLITE_LOCKED) {
    rc = wait_for_unlock_notify(sqlite3_db_handle(stmt));
    if (rc != SQLITE_OK) break;
    sqlite3_reset(stmt);
    rc = sqlite3_step(stmt);
  }
  return rc;
}
