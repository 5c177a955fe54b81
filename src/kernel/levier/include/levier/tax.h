/*
 * The tax calculation of one order, in two steps on the caller's
 * connection; built into liblevier.so (entry point embedded_levier) from
 * the static library leviercalc.
 *
 * firstStep parses the event document and loads temp.OrderTaxItem with one
 * script: the order row (line 0, level "0", the order's totals), then for
 * every SaleLine that has itemPrice its own row (item path "itemId.partCode")
 * and, when its level reads as a number above 0, one row per suffix of the
 * path, shortest first (12.30.5 gives 5, then 30.5). On success *parsed is
 * the parsed document (in `pool`) for secondStep.
 *   0; 12 memory, the statement list or a quoted literal cannot be had;
 *   22 the root's first child is not Order, posId, orderId, totalAmount or
 *   businessPeriod is absent, or a loaded line's lineNumber (or its
 *   partCode when present) is not a decimal number (no SQL is sent then);
 *   the parser's code; the driver's code when the script fails.
 *
 * secondStep checks the business period (eight digits, else 22), runs
 * getOrderTaxes(period, localeid, saletype, exemptcode, discOnTotal,
 * discountOnTotalPriority) and writes its rows as the TaxItem document
 * (XML declaration, Order with posId and orderId, one TaxItem per row with
 * the attributes in a fixed order, a column without value giving no
 * attribute). On success *result is the document, NUL-terminated, in
 * `pool`. 0; 12 the XML builder cannot be had; 22; the driver's code.
 *
 * Every failure is logged at ERROR under the step's name (the numeric
 * checks without a line). Neither step touches the caller's transaction.
 * Runs on the caller's thread, one call per connection at a time.
 */
#ifndef LEVIER_TAX_H
#define LEVIER_TAX_H

#include <apr_pools.h>
#include <apr_xml.h>

#include "calc/calcconn.h"

#ifdef __cplusplus
extern "C" {
#endif

int firstStep(apr_pool_t* pool, calcconn* conn, const char* document, apr_xml_doc** parsed);
int secondStep(apr_pool_t* pool, calcconn* conn, apr_xml_doc* parsed, char** result);

#ifdef __cplusplus
}
#endif

#endif
