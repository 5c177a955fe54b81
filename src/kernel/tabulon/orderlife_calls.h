/*
 * The order life steps the tender, discount and property operations call
 * (totalling again, paying), until the order life header is in the tree.
 */
#ifndef TABULON_ORDERLIFE_CALLS_H
#define TABULON_ORDERLIFE_CALLS_H

#include <apr_errno.h>
#include <apr_pools.h>

#include "tabulon.h"

// Two order steps are declared as weak symbols, so a program links even when nothing defines them
// and their addresses are then null. The inline functions in the tabulon namespace test that
// address before each call and give APR_ENOTIMPL in its place. Callers that go through them get an
// ordinary error code, where a direct call would jump to address zero.
__attribute__((weak)) int ordermgr_basic_quickOrderTotal(apr_pool_t* pool, TabulonContext* context,
                                                         TabulonDbSession* session, const char* posid,
                                                         const char* orderid);
__attribute__((weak)) int ordermgr_basic_paidOrder(apr_pool_t* pool, TabulonContext* context,
                                                   TabulonDbSession* session, const char* posid,
                                                   const char* orderid, int fiscal);

namespace tabulon {
inline int quick_total(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                       const char* orderid) {
  // The test is on the function's address, and the step's own result comes back unchanged.
  return ordermgr_basic_quickOrderTotal ? ordermgr_basic_quickOrderTotal(pool, context, session, posid, orderid)
                                        : APR_ENOTIMPL;
}
inline int paid_order(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                      const char* orderid, int fiscal) {
  return ordermgr_basic_paidOrder ? ordermgr_basic_paidOrder(pool, context, session, posid, orderid, fiscal)
                                  : APR_ENOTIMPL;
}
}  // namespace tabulon

#endif
