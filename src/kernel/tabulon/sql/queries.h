/*
 * The order queries every order operation shares: thin wrappers around one
 * stored procedure (or one statement) of the order database, run on the
 * record's connection inside whatever request transaction is open (they
 * open none). Rows stay in the caller's pool.
 *
 * Results: 0; 12 out of memory; 17 the POS has no current order; 22 the
 * order was not found in any instance (instance search); the driver's
 * code otherwise, its text kept as the record's last error.
 */
#ifndef TABULON_QUERIES_H
#define TABULON_QUERIES_H

#include <apr_dbd.h>
#include <apr_hash.h>
#include <apr_pools.h>
#include <apr_xml.h>

#include <string>
#include <vector>

#include "tabulon.h"

// getCurrentPOSOrder(posid, inclpaid): from the first row the order id
// (copied into the pool), column 1 fiscal flag, 2 state id, 3 an integer
// (-1 when empty), 4 recalculation flag (1 when empty). Each out-value may
// be NULL. No row: 17, out-values untouched.
int ordermgr_basicquery_getPOSOrderId(apr_pool_t* pool, TabulonDbSession* session, const char* posid, int inclpaid,
                                      const char** orderid, int* fiscal, int* state, int* column3, int* recalc);
// setLastModifiedLine(orderid, linenumber); *changed rows when given.
int ordermgr_basic_setLastModifiedLine(apr_pool_t* pool, TabulonDbSession* session, const char* orderid,
                                       const char* linenumber, int* changed);
// getDimension(itemid, dimchar).
int ordermgr_basicquery_getDimension(apr_pool_t* pool, TabulonDbSession* session, const char* itemid, char dimchar,
                                     apr_dbd_results_t** rows);
// listOptions(orderid, opened, closed, optional, [optionid], [seloptionid]),
// or listOptionsInLines with PreparedIntegerTable = the lines when given.
int ordermgr_basicquery_listOptions(apr_pool_t* pool, TabulonDbSession* session, const char* orderid, int opened,
                                    int closed, int optional, const char* optionid, const char* seloptionid,
                                    const char* lines, apr_dbd_results_t** rows);
// listOptionsMade(orderid, PreparedIntegerTable = lines, [itemid], getall=1
// when the item id ends with ".*").
int ordermgr_basicquery_listOptionsMade(apr_pool_t* pool, TabulonDbSession* session, const char* orderid,
                                        const char* lines, const char* itemid, apr_dbd_results_t** rows);
// checkOptionSolution(orderid, linenumber, level, opt_itemid, opt_partcode,
// chk_itemid, hashcontext): *quantity column 0 (-1 without a row),
// *solution column 1 (copied). Without a row: the driver's end-of-rows code.
int ordermgr_basicquery_checkOptionSolution(apr_pool_t* pool, TabulonDbSession* session, const char* orderid,
                                            const char* linenumber, const char* level, const char* opt_itemid,
                                            const char* opt_partcode, const char* chk_itemid, int* quantity,
                                            const char** solution);
// getOrderTenderHistory(orderid).
int ordermgr_basicquery_tenderHistory(apr_pool_t* pool, TabulonDbSession* session, const char* orderid,
                                      apr_dbd_results_t** rows);
// getExtraModifierItemVariations([itemid]).
int ordermgr_basicquery_getExtraModifierItemVariations(apr_pool_t* pool, TabulonDbSession* session,
                                                       const char* itemid, apr_dbd_results_t** rows);
// Custom properties: with `orders` (order id text -> apr_hash_t* of key ->
// value) the orders whose table is still empty through
// getMultiOrderCustomProperties (their rows filed into their tables);
// else getOrderItemCustomProperties (with a line number) or
// getOrderCustomProperties. `key` and `linenumber` are added when given.
// *properties (when asked) a new table key -> value; *rows (when asked)
// the result. On failure *properties is cleared.
int ordermgr_basicquery_getCustomProperties(apr_pool_t* pool, TabulonDbSession* session, const char* orderid,
                                            const char* key, const char* linenumber, apr_hash_t* orders,
                                            apr_hash_t** properties, apr_dbd_results_t** rows);
// The instance that holds the order (with a state id: in that state;
// without: in any state but RECALLED). *instance above 0 limits the search
// to that instance. 0 with *instance set, or 22 (WARN logged).
int ordermgr_basicquery_searchOrderInInstances(apr_pool_t* pool, TabulonDbSession* session, const char* orderid,
                                               const char* stateid, int* instance);
// Appends the statement pair of each modifier element (elements from
// `first` along their siblings) that has itemId, level, partCode and newQty
// to `statements`; the new level's suffix ".%03d" when `newlevel` is
// given. Values enter as validated integers or escaped literals: 0, 22 (a
// number that is not one) or 12 (a literal that cannot be made; nothing of
// that element is appended).
int ordermgr_basic_applyModifiers(apr_pool_t* pool, TabulonDbSession* session, std::vector<std::string>& statements,
                                  const apr_xml_elem* first, const char* orderid, const char* linenumber,
                                  const char* newlevel);

#endif
