/*
 * Sale lines of the POS's current order: selling an item as a new line,
 * splitting a line, changing the quantity of a line or of one of its items,
 * voiding lines, voiding and totalling the whole order, and detaching the
 * order from its POS.
 *
 * Every operation runs on the order thread inside the request transaction
 * of the order frame (frame.h): one that changes data first makes sure the
 * transaction is open and leaves it in commit mode on success and in
 * rollback mode on failure. With an event context the synchronous business
 * events around each step are published (a listener's veto ends the step
 * with 100000 + its status); without one (NULL) nothing is published.
 *
 * Results: 0; 12 out of memory; 17 the POS has no current order (or the
 * named order does not exist); 22 the line, option or item does not exist,
 * or the product data is inconsistent; 20022 nothing was changed or the
 * order's state does not allow it; 100000 + n a veto; any other value is
 * the driver's code, its text kept as the record's last error.
 */
#ifndef TABULON_LINES_H
#define TABULON_LINES_H

#include <apr_pools.h>

#include "tabulon.h"

// Detaches the POS's current order from the POS (resetCurrentPOSOrder);
// opens no transaction of its own. *changed (when given) the rows changed.
// 0 or the driver's code.
int ordermgr_pos_resetCurrentOrder(apr_pool_t* pool, TabulonDbSession* session, const char* posid, int* changed);

// Sells `itemid` (its size by `dimension`; a part code behind its last ".")
// as a new line of the order: `qty` whole units, or the decimal text
// `fractqty`; `after_total` sells on a TOTALED order and totals it again;
// `apply_default_options` fills the new line's default options. *linenumber
// (when given) the new line, 0 when none was made; *body (when given) the
// reply's SaleLine element.
int ordermgr_pos_doSale(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                        const char* orderid, const char* itemid, int qty, const char* fractqty, const char* dimension,
                        int after_total, int apply_default_options, int* linenumber, const char** body);

// Splits a line of the POS's current order: it keeps `newqty` units, a new
// line gets the rest.
int ordermgr_pos_splitOrderLine(apr_pool_t* pool, TabulonDbSession* session, const char* posid, const char* linenumber,
                                const char* newqty);
// Splits a line whose quantity is `actualqty`: it keeps `newqty`; *newline
// (when given) the new line's number, copied into the pool.
int ordermgr_basic_splitOrderLine(apr_pool_t* pool, TabulonDbSession* session, const char* orderid,
                                  const char* linenumber, int newqty, int actualqty, const char** newline);

// Sets the quantity of a line's item (the line's own item when `itemid` is
// NULL) to `newqty`, keeping the increase and decrease bookkeeping; a
// `fiscaladj` that reads as a positive integer suppresses the fiscal event.
int ordermgr_basic_changeQty(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* orderid,
                             const char* linenumber, int newqty, const char* itemid, const char* fiscaladj);
// The quantity request: every listed line to `newqty`, or, with
// `consolidate`, the listed lines together to `newqty`.
int ordermgr_pos_changeQty(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                           const char* lines, int newqty, const char* itemid, int consolidate);

// Voids the listed lines ("|"-separated) with their chosen options.
int ordermgr_pos_voidLine(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                          const char* lines, const char* fiscaladj);
// Voids the POS's current order (a paid one too with `cancel_last_paid`),
// or the order `orderid`; `abandon` stores it as ABANDONED.
int ordermgr_pos_voidOrder(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                           int cancel_last_paid, const char* orderid, int abandon);
// Totals the POS's current order with its calculators; `backup` marks it
// for restore. *body (when given) the reply's Order element.
int ordermgr_pos_total(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                       int backup, const char** body);

#endif
