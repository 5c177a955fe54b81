/*
 * The block-time thread, started at the end of the start and ended by the
 * stop: the stop sets the stop flag and signals the controller's
 * block-time condition under its mutex, then joins the thread.
 */
#ifndef TILLMIND_BLOCKTIME_H
#define TILLMIND_BLOCKTIME_H

#include <apr_thread_proc.h>

/* The thread's body; `data` is the controller_ctx. Returns once the stop
 * flag is set. */
void* APR_THREAD_FUNC blocktime_thread(apr_thread_t* thread, void* data);

#endif
