/*
 * Block time: a configured number of hours after the local midnight that
 * ends a POS's business day, an OPENED POS becomes BLOCKED (in memory
 * only), unless an order is in progress; a BLOCKED POS whose block time
 * lies ahead again, or that gets an order in progress, is OPENED again.
 *
 * The block-time thread is started at the end of the start and ended by
 * the stop: the stop sets the stop flag and signals the controller's
 * block-time condition under its mutex, then joins the thread.
 */
#ifndef TILLMIND_BLOCKTIME_H
#define TILLMIND_BLOCKTIME_H

#include <apr_thread_proc.h>

#include "tillmind.h"

/* Sets ctx->block_at (microseconds since the APR epoch; 0: none) from the
 * block time in hours and the business period: the local wall time that
 * many hours after the midnight that ends the period's day (days and
 * hours carried over), converted with the zone's offset at that moment.
 * 0 when the hours are negative or there is no period; also 0, with ERROR
 * "Error calling apr_time_exp_get", when the period is no date. Called
 * with the context's mutex held. */
void calculate_blocktime(posctx* ctx);

/* Checks the POS against its block time under its mutex (taken here; the
 * caller may hold it): returns 1 when the POS state changed, else 0. With
 * `notify` a change is published as "BLOCKTIME" with the state part. */
int verify_blocktime(controller_ctx* ctl, posctx* ctx, int notify);

/* The thread's body; `data` is the controller_ctx. Checks every POS, then
 * waits until the earliest block time (at most 60 s) or the stop; returns
 * once the stop flag is set. */
void* APR_THREAD_FUNC blocktime_thread(apr_thread_t* thread, void* data);

#endif
