/*
 * Business events of the order service and the calculator exchange.
 *
 * While a request changes an order, tabulon publishes events around each
 * step. Synchronous ones wait for the first listener that acknowledges:
 * its answer is an FM_PARAM list, a status (0 accepts) followed either by
 * the refusal's message or by SQL statements that run in the request
 * transaction. A refusal ends the step with 4 here (the caller reports
 * 100000 + the listener's status, the message kept under the pool key
 * "EvtErrMsg"). An event nobody acknowledged, or one the bus could not
 * deliver, counts as accepted.
 *
 * Every event function publishes through the context's sender
 * (context->send_notification, normally sendNotification) and runs
 * statements through context->extra_sql (normally doExtraDBOperations);
 * without a sender nothing is published and the functions return 0.
 *
 * The calculators (tax LEVIER, discount REBATER, promotion
 * PROMOTION_ENGINE) get the order picture and answer an Order document
 * that tabulon writes into the order tables itself, inside the request
 * transaction. An answer is applied only when its posId and orderId are
 * those of the order that was sent. In embedded mode the tax and discount
 * calculations call the libraries' entry points in this process on the
 * record's connection.
 *
 * All of it runs on the order thread while the request holds the order
 * mutex; values from answers enter statements as validated numbers or
 * escaped literals, never as they came.
 */
#ifndef TABULON_BUSINESS_H
#define TABULON_BUSINESS_H

#include <apr_pools.h>

#include <string>

#include "events.h"
#include "tabulon.h"

// Pool user-data key of a refusing listener's message.
#define TABULON_EVENT_MESSAGE_KEY "EvtErrMsg"

// ---- the frame ----

// Publishes one event (the data wrapped in the Event element, a leading
// XML declaration dropped) with the POS id as value and 60 s. A
// synchronous event acknowledged with data hands back a copy of the data
// (NUL-ended; *length without that NUL) in `pool`. 0 (also when nobody
// acknowledged), 12 or 20014 (not delivered, or TK_SYS_NAK).
int sendNotification(apr_pool_t* pool, TabulonContext* context, const char* subject, const char* type,
                     int synchronous, const char* data, const char* queue, const char* posid, char** answer,
                     apr_size_t* length);

// The Event element of an event: the data without a leading XML
// declaration inside <Event subject= type= persistence=>. Throws
// std::bad_alloc.
std::string tabulon_event_element(const TabulonContext* context, const char* subject, const char* type,
                                  const char* data);

// Runs each statement as a one-statement list on the record's connection,
// in order, inside the open request transaction. 0 or the driver code of
// the first failure (the rest do not run).
int doExtraDBOperations(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                        const char* const* statements, int count);

// ---- order events (0 or a code as above; *status a refusing listener's) ----

// MERGE_ORDER, asynchronous without queue.
int notify_orderMerged(apr_pool_t* pool, TabulonContext* context, const char* posid, const char* orderid,
                       const char* orderids);
// LEVIER/PRODTXIDX (its answer replaces the picture), then
// FISCAL_ORDER_LINE with `type` (FISCAL_ORDER_LINE or FISCAL_ORDER_QTY).
int notify_fiscalOrderLine(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                           const char* type, const char* picture, int* status);
// PRE_NEW_ORDER; *fiscal gets FISCALMODE's value when the exchange ended
// normally, else 0.
int notify_preNewOrder(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                       const char* origid, const char* orignumber, int* fiscal, int* status);
// POST_NEW_ORDER.
int notify_postNewOrder(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                        const char* origid, const char* orderid, const char* orignumber, const char* addinfo,
                        int ordertype, const char* subtype, int* status);
// OPTIONS_SOLVED with the solved-options document.
int notify_optionsSolved(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                         const char* document, int* status);
// PRE_NEW_LINE / POST_NEW_LINE: qty is `fraction` (decimal text) when
// given, else the integer quantity.
int notify_preNewOrderLine(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                           const char* orderid, const char* itemid, const char* partcode, int qty,
                           const char* fraction, int* status);
int notify_postNewOrderLine(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                            const char* orderid, const char* itemid, const char* partcode, int qty,
                            const char* fraction, const char* linenumber, int* status);
// PRE_LINE_QTY / POST_LINE_QTY.
int notify_preLineQtyChange(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                            const char* orderid, const char* linenumber, int level, const char* itemid,
                            const char* partcode, int qty, int incqty, int decqty, int newqty, int* status);
int notify_postLineQtyChange(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                             const char* orderid, const char* linenumber, int level, const char* itemid,
                             const char* partcode, int qty, int incqty, int decqty, int* status);
// ORDER_STATE with the target state's name as type and the request's POS
// id as value. A fiscal order whose POS has it as current order sends its
// full picture (through LEVIER/PRODTXIDX); otherwise the Order/State
// elements.
int notify_orderStatusChanged(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                              const char* posid, const char* orderid, int from_state, int to_state, int fiscal,
                              int* status);
// PRE_CHANGE_MODIFIER (type given by the caller) with the modifier changes
// document.
int notify_preApplyModifiers(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                             const char* type, const char* document, int* status);

// The name of an order state id (0 to 8), "UNDEFINED" for others.
const char* tabulon_state_name(int state);

// ---- calculators (document NULL: the plain picture of the POS's current
// order) ----

// Tax: 0, 4 (nonzero status), 12, 20014 (no usable Order, or another
// order's answer), a parser code, or a send, entry-point or driver code.
int notify_levierCalculation(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                             const char* posid, const char* document);
// Discount: the same; *answer (when given) the answer document on success
// (NULL when there was none).
int notify_rebaterCalculation(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                              const char* posid, const char* document, const char** answer);
// Promotion: 0 (no change), 11 (the lines were replaced), or the codes
// above.
int notify_promoCalculation(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                            const char* posid, const char* document);

#endif
