/*
 * cupboard sequencers: named 64-bit counters in the table Sequencer of the
 * main database (SeqNm VARCHAR(16) PRIMARY KEY, SeqNo INTEGER NOT NULL
 * DEFAULT 0), seeded at start-up from PersistenceComponent.sequences. A new
 * value is published, when a bus handle is given, as the synchronous event
 * REPLICATE_SEQUENCER (type: the name; data: <Event subject="..."
 * type="..."><Seq no="..."/></Event>) before the change is committed.
 *
 * Concurrency: the change, its read-back and the event run inside one
 * transaction on the caller's connection, so every connection and process
 * sharing the main database sees each value once. A listener that does not
 * answer holds that transaction open (the event has no time limit). One
 * thread per connection at a time.
 */
#ifndef CUPBOARD_SQLDB_SEQUENCER_H
#define CUPBOARD_SQLDB_SEQUENCER_H

#include <apr_pools.h>
#include <stdint.h>

#include "cupboard/sqldb.h"
#include "switchyard/easy.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Subject of the sequencer event. */
#define CUPBOARD_SEQUENCER_EVENT "REPLICATE_SEQUENCER"

/* Adds 1 to the named sequencer and hands the new value out in *value once
 * it is committed. `bus` (may be NULL) publishes the value first; a missing
 * or refusing listener is only logged at WARN. Returns 0; 9 for a closed
 * connection; 22 for a missing argument; the status of a BEGIN that fails;
 * 20014 when the sequencer has no row or cannot be changed or read (rolled
 * back; *value is left as it was, or 0 when the read-back failed); the
 * status of a COMMIT that fails (rolled back, *value left as it was). The
 * name is bound as a statement parameter. */
int incrementSequencer(apr_pool_t* pool, SqlDBConn* conn, const char* name, MB_EasyContext* bus, uint64_t* value);

/* Sets the named sequencer to `text` (a decimal integer; NULL stores 0) and
 * hands it out in *value as above. Returns as incrementSequencer, and 22
 * for a text that is not a decimal integer (nothing started). */
int resetSequencer(apr_pool_t* pool, SqlDBConn* conn, const char* name, const char* text, MB_EasyContext* bus,
                   uint64_t* value);

#ifdef __cplusplus
}
#endif

#endif
