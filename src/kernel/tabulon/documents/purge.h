/*
 * The purge of old orders: at the business end of a POS the order
 * database's purge script goes to the persistence service ("Persistence",
 * TK_PURGE_DB), which archives and deletes the orders outside the kept
 * window. One purge at a time: a business end that arrives while a purge
 * waits or runs schedules nothing. The job runs on the purge thread pool.
 */
#ifndef TABULON_PURGE_H
#define TABULON_PURGE_H

#include <apr_pools.h>

#include <string>

#include "tabulon.h"

// The purge job: 0, 12, 20014 or the status of a failed pool creation.
int tabulonDataPurge(TabulonContext* context);

// Places the purge job on the purge pool unless one is waiting or running
// (or the pool is busy). True when it was placed.
bool tabulon_schedule_purge(TabulonContext* context);

// Ends a purge's wait before it sends its request (shut-down); a new
// schedule clears it.
void tabulon_cancel_purge();

// The purge script keeping `days` days before the latest business period.
std::string tabulon_purge_script(int days);

// The five values of the purge request, NUL-separated, without a final
// NUL.
std::string tabulon_purge_request(const TabulonContext* context, const std::string& script);

#endif
