/*
 * Payments and discounts of an order: tenders added or changed (the order
 * closed as PAID once fully tendered), tenders cleared, the tenders of a
 * paid or stored order replaced from a JSON list, the discounts listed,
 * applied and removed. The figures are the deployment's procedures'; the
 * tender reply is an empty Order element:
 *   <Order posId orderId totalTender dueAmount change tip tenderId
 *          tipAmountTendered totalAmount/>
 * from the tender result row (columns 1, 2, 4, 5, 6, 7, 8; column 3 is the
 * fully-tendered flag, 9 tip-on-order, 10 tip-to-distribute).
 *
 * Results as in properties.h; a tender reset also answers 70015 (its
 * procedure returned no row).
 */
#ifndef TABULON_TENDERS_H
#define TABULON_TENDERS_H

#include <apr_pools.h>

#include "tabulon.h"

// What a tender request gives; NULL where not given.
struct TenderRequest {
  const char* tenderid = nullptr;
  const char* amount = nullptr;
  int donotclose = 0;
  const char* ordertenderid = nullptr;
  const char* tipamount = nullptr;
  const char* tenderdetail = nullptr;
};

// Adds (or, with an order tender id, changes) a tender of the POS's current
// order; once fully tendered, and unless donotclose, the tip is settled and
// the order paid. *body: the tender reply.
int ordermgr_pos_doTender(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                          const TenderRequest& tender, const char** body);
// Removes the tenders of the POS's current order (of one tender kind, or
// one order tender).
int ordermgr_pos_clearTenders(apr_pool_t* pool, TabulonDbSession* session, const char* posid, const char* tenderid,
                              const char* ordertenderid);
// Replaces the tenders of the PAID (else STORED) order `orderid` of the
// POS's own instance by the JSON list; refused while the POS has a current
// order. A STORED order that becomes fully tendered is paid; a PAID one
// that would not stay fully tendered is refused (20022).
int ordermgr_pos_resetOrderTender(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                                  const char* posid, const char* orderid, const char* ordertenders,
                                  const char** body);
// The discounts applied to the POS's current order (applied nonzero) or
// those that can still be applied: an Order with OrderDiscount children.
int ordermgr_pos_getCurrentOrderDiscounts(apr_pool_t* pool, TabulonDbSession* session, const char* posid,
                                          int applied, const char** body);
// Applies a discount to the POS's current order: to each item (forcebyitem),
// to one item (linenumber, itemid, level, partcode) or to the order; a
// totalled order is totalled again.
int ordermgr_pos_applyDiscount(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                               const char* posid, const char* discountid, const char* amount, const char* linenumber,
                               const char* itemid, const char* level, const char* partcode, int forcebyitem);
// Removes discounts of the POS's current order (only `discountid` when
// given; only those of the item when a line is given); a totalled order
// that lost some is totalled again. A line without a discount id: 20022.
int ordermgr_pos_clearDiscounts(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                                const char* posid, const char* discountid, const char* linenumber,
                                const char* itemid, const char* level, const char* partcode);

#endif
