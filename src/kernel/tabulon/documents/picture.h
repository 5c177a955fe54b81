/*
 * Order picture documents: the order picture (one order with its state
 * history, custom properties, tender history and one SaleLine per line
 * with its comments and taxes; or, in the list form, root Orders with one
 * Order per listed order over every database instance, in ascending order
 * id), the order summary picture and the fiscal line picture. Written with
 * the XML builder (declaration first, absent values left out) from rows of
 * the deployment's procedures; pictures run on the order thread under the
 * request's order mutex.
 *
 * Every failure of the order picture and of the fiscal line picture (but
 * 11 and 20022) leaves the driver's text as the record's last error.
 */
#ifndef TABULON_PICTURE_H
#define TABULON_PICTURE_H

#include <apr_dbd.h>
#include <apr_pools.h>

#include "tabulon.h"

// The order picture. list 0: the current order of `posid`; list 1: the
// orders of `orderids` (split at ";| ,"), refused with 20014 while the
// record has an open transaction. Out (each may be NULL): the state id
// and column 0 of the last order written, the text (none when there are no
// rows). 0, 12, 20014 or the driver's code.
int ordermgr_pos_orderPicture(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, int list,
                              const char* posid, const char* orderids, int state_history, int tender_history,
                              int taxes, const char* extra, int* state, const char** picture, const char** instance);
// The order summary picture of the order (or the latest one): 0, the
// driver's end-of-rows code without a row, 12 or the driver's code.
int ordermgr_pos_simplifiedOrderPicture(apr_pool_t* pool, TabulonDbSession* session, const char* orderid,
                                        const char* extra, const char** picture, const char** posid);
// The rows of orderFiscalPicture(orderid, linenumber, onlypriced=0).
int ordermgr_basicquery_orderFiscalLinePicture(apr_pool_t* pool, TabulonDbSession* session, const char* orderid,
                                               const char* linenumber, apr_dbd_results_t** rows);
// The fiscal line picture, with changedQty against the earlier rows of the
// line (none: the whole quantity). 0, 11 (no rows), 20022 (the line is not
// reported), 12 or the driver's code.
int ordermgr_pos_orderFiscalLinePicture(apr_pool_t* pool, TabulonDbSession* session, const char* orderid,
                                        const char* linenumber, apr_dbd_results_t* earlier, const char** picture,
                                        const char** posid);
// Registers the listed orders under a new temporary POS id (10000 + n) in
// temp.TempPOS, in a transaction of their own that stays open until the
// unregistration. 0 with *temporary set, or a code (nothing left open).
int ordermgr_basic_registerTemporaryPOSId(apr_pool_t* pool, TabulonDbSession* session, const char* orderids,
                                          int instance, int* temporary);
// Removes the registration and ends its transaction. 0 or the driver's code.
int ordermgr_basic_unregisterTemporaryPOSId(apr_pool_t* pool, TabulonDbSession* session, int temporary);

#endif
