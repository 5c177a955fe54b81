/*
 * Private helpers of the audit file layer: a pool owned for one scope and
 * one statement run through the driver with its failure logged at DEBUG.
 */
#ifndef CHRONICLER_AUDIT_INTERNAL_H
#define CHRONICLER_AUDIT_INTERNAL_H

#include <apr_dbd.h>
#include <apr_pools.h>

#include "chronicler/audit_file.h"

namespace chronicler {

// A child pool of `parent` released when the scope ends; get() is NULL when
// it could not be made.
class ScopedPool {
 public:
  explicit ScopedPool(apr_pool_t* parent) {
    if (apr_pool_create(&pool_, parent) != APR_SUCCESS) pool_ = nullptr;
  }
  ~ScopedPool() {
    if (pool_) apr_pool_destroy(pool_);
  }
  ScopedPool(const ScopedPool&) = delete;
  ScopedPool& operator=(const ScopedPool&) = delete;
  apr_pool_t* get() const { return pool_; }

 private:
  apr_pool_t* pool_ = nullptr;
};

// Runs one statement that gives no rows; 0 or the driver's status, logged
// at DEBUG with the driver's message.
int run_statement(const AuditStore& store, apr_dbd_t* handle, const char* sql);

}  // namespace chronicler

#endif
