/*
 * The discount calculation of one order, shared by the in-process entry
 * point embedded_rebater (librebater.so) and the discount component
 * rebater, both of which link it from the static library rebatercalc.
 *
 * calcDiscount reads the Order of the event document, loads its sale lines
 * and their applied discounts into temp.OrderDiscountItem with one script,
 * runs the deployment's procedures getCalculateDiscounts and
 * getDiscountTotals on the caller's connection and returns the Order
 * element with the discounts merged in:
 *   - on each SaleLine that the first matching row of getCalculateDiscounts
 *     answers: itemDiscount, discountsApplied and itemPriceAD set (replaced
 *     or added); a row without discounts applied removes discountsApplied;
 *     a row without the item discount or the price after discount leaves
 *     the line as it came (WARN);
 *   - on the Order, when getDiscountTotals gives a row: discountTotal and
 *     totalAmountAD.
 *
 * Returns 0 with *result (the Order element as XML, no declaration) and
 * *length (its length with the terminating NUL) allocated in `pool`; else
 * the code with the outputs untouched:
 *   12  memory, the statement list or a quoted literal cannot be had;
 *   22  the document is not acceptable: its root's first child is not
 *       Order; businessPeriod absent or not eight digits; posId, orderId or
 *       totalAmount absent; a SaleLine without a numeric lineNumber, level,
 *       multipliedQty or qty, with a non-numeric partCode, or with a
 *       discountsApplied entry that is not "id:amount" with a numeric id
 *       and an amount. Nothing is sent to the database then;
 *   the XML parser's code for a document that does not parse;
 *   the driver's code when the script or a procedure fails.
 * Every failure is logged at ERROR under "calcDiscount" (the numeric checks
 * without a line). Nothing is rolled back here: the caller owns the
 * connection and its transaction, which is never touched.
 *
 * Runs on the caller's thread, one call per connection at a time.
 */
#ifndef REBATER_DISCOUNT_H
#define REBATER_DISCOUNT_H

#include <apr_pools.h>

#include "calc/calcconn.h"

#ifdef __cplusplus
extern "C" {
#endif

int calcDiscount(apr_pool_t* pool, calcconn* conn, const char* document, char** result, int* length);

#ifdef __cplusplus
}
#endif

#endif
