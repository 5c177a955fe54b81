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
#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/sys_log.h"

namespace {

struct UnlockWait {
  int fired = 0;
  apr_thread_mutex_t* mutex = nullptr;
  apr_thread_cond_t* cond = nullptr;
};

void unlock_notify_cb(void** args, int count) {
  for (int i = 0; i < count; ++i) {
    auto* wait = static_cast<UnlockWait*>(args[i]);
    const kitbag::AprLockGuard guard(wait->mutex);
    wait->fired = 1;
    apr_thread_cond_signal(wait->cond);
  }
}

int wait_for_unlock_notify(sqlite3* db) {
  apr_pool_t* raw = nullptr;
  if (apr_pool_create(&raw, nullptr) != APR_SUCCESS) return SQLITE_NOMEM;
  const kitbag::PoolPtr pool(raw);
  UnlockWait wait;
  if (apr_thread_mutex_create(&wait.mutex, APR_THREAD_MUTEX_DEFAULT, pool.get()) != APR_SUCCESS ||
      apr_thread_cond_create(&wait.cond, pool.get()) != APR_SUCCESS) {
    return SQLITE_NOMEM;
  }
  int rc = sqlite3_unlock_notify(db, unlock_notify_cb, &wait);
  sys_assert(rc == SQLITE_LOCKED || rc == SQLITE_OK);
  if (rc == SQLITE_OK) {
    const kitbag::AprLockGuard guard(wait.mutex);
    while (!wait.fired) apr_thread_cond_wait(wait.cond, wait.mutex);
  }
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
