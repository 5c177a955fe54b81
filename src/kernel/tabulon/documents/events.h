/*
 * The publication of ORDER_MODIFIED after an order request has been
 * answered: the picture of the POS's current order (or the list picture of
 * the given orders), kept as the POS's entry of the picture cache, then
 * published through the component's notification sender on the queue
 * "ORDER_MODIFIED_QUEUE". Without a notification sender nothing is
 * published (and nothing cached): 0.
 */
#ifndef TABULON_EVENTS_H
#define TABULON_EVENTS_H

#include <apr_pools.h>

#include "tabulon.h"

// 0, the picture's code (logged), or the sender's code other than 20014
// (logged).
int notify_orderModified(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* operation,
                         const char* posid, const char* orderids);

#endif
