/*
 * Order life: the basic steps every order operation combines. Creating an
 * order (STORED, with a new order id), recalling a stored order onto the
 * POS (2 -> 1), totalling (1 -> 3), the quick total, resetting taxes,
 * default options and paying (3 -> 5). Each step opens the request
 * transaction (a no-op when the request has it open already), calls its
 * stored procedure, publishes the business events around it and marks the
 * transaction: commit on 0, roll back otherwise.
 *
 * Results: 0; 12 out of memory; 20014 no order id; 20022 the procedure
 * changed or returned too few rows (the order's state does not allow the
 * step; no event then); 100000 + n a listener refused with status n (its
 * message in the pool's EvtErrMsg); any other value the driver's code.
 *
 * Order ids: in embedded mode computed here from the POS id, the local
 * time and the process-wide counter, checked unused in orderdb.Orders;
 * otherwise the persistence service's sequencer "OrderIdGen", or SQL on the
 * Sequencer table once the service has shown it does not handle it.
 */
#ifndef TABULON_ORDERLIFE_H
#define TABULON_ORDERLIFE_H

#include <apr_pools.h>
#include <apr_time.h>
#include <stdint.h>

#include "tabulon.h"

// Order states.
enum TabulonOrderState {
  kOrderUndefined = 0,
  kOrderInProgress = 1,
  kOrderStored = 2,
  kOrderTotaled = 3,
  kOrderVoided = 4,
  kOrderPaid = 5,
  kOrderRecalled = 6,
  kOrderSystemVoided = 7,
  kOrderAbandoned = 8,
};

// Order types.
enum TabulonOrderType { kOrderSale = 0, kOrderRefund = 1, kOrderWaste = 2, kOrderSkipCar = 3 };

// The order type of a request's text (compared exactly): SALE, REFUND,
// WASTE, SKIPCAR; 0 for anything else or NULL.
int tabulon_order_type(const char* text);

int ordermgr_basic_newOrder(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, int ordertype,
                            const char* subtype, int saletype, const char* posid, const char* origid,
                            const char* pricelists, const char* orignumber, const char* busper, const char* pod,
                            const char* sessionid, const char* addinfo, const char* morderid, const char** orderid,
                            int* fiscal);
int ordermgr_basic_recallOrder(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                               const char* orderid, const char* posid, int fiscal, const char* sessionid);
int ordermgr_basic_resetOrderTax(apr_pool_t* pool, TabulonDbSession* session, const char* orderid);
// `posid` is the request's POS id (the ORDER_STATE value). Out-values
// (each may be NULL): total amount, total gross, total tax amount as texts;
// the total amount is cleared on failure.
int ordermgr_basic_totalOrder(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                              const char* posid, int state, const char* orderid, const char** total,
                              const char** gross, const char** tax);
int ordermgr_basic_quickOrderTotal(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                                   const char* posid, const char* orderid);
int ordermgr_basic_applyDefaultOptions(apr_pool_t* pool, TabulonDbSession* session, const char* orderid,
                                       const char* linenumber, const char* level);
// `posid` is the request's POS id (the ORDER_STATE value).
int ordermgr_basic_paidOrder(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                             const char* posid, const char* orderid, int fiscal);

// The order creation of the create token and of a sale that finds no
// order: order type and sub type as given, the sale type from its text
// (`saletype` through the sale-type table, else the configured default),
// the originator `origid` or "POS%04d", then newOrder and the recall that
// makes the order the POS's current one. *orderid the new id. The codes of
// the two steps.
int ordermgr_pos_createOrder(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                             const char* posid, int ordertype, const char* subtype, const char* saletype,
                             const char* origid, const char* pricelist, const char* orignumber, const char* busper,
                             const char* pod, const char* sessionid, const char* addinfo, const char* morderid,
                             const char** orderid);

// A new order id for the POS; 0 when none could be had (ERROR "FAILED TO
// GENERATE A NEW ORDERID" logged, but for a time that cannot be read).
uint64_t ordermgr_getNextOrderId(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                                 const char* posid);

// ---- seams and state for tests ----

// The local time the embedded ids are made from (apr_time_exp_lt of now).
typedef apr_status_t (*TabulonLocalTimeFn)(apr_time_exp_t* result);
// Replaces the clock (NULL: the real one); returns the previous one.
TabulonLocalTimeFn tabulon_set_local_time(TabulonLocalTimeFn clock);
// The embedded formula: (posid << 32) + (MMDDHHMM << 8) + (n mod 255).
uint64_t tabulon_embedded_order_id(uint32_t posid, const apr_time_exp_t& time, uint32_t n);
// The process-wide "the persistence service hands out order ids" flag.
int tabulon_sequencer_newmethod();
void tabulon_set_sequencer_newmethod(int value);

#endif
