/*
 * The database access the start and the stop call: the access record of
 * the process and the load of one POS context from the database.
 */
#ifndef TILLMIND_DATABASE_H
#define TILLMIND_DATABASE_H

#include "tillmind.h"

struct dbinstance;
struct dbconn;

/* Creates the database access record: 0 with *out the record (NULL while
 * the process has none), or the failure's code with *out NULL. Start-up
 * step 4 only warns about a failure. */
int initdb(dbinstance** out);

/* Releases the record and clears the reference (NULL: nothing). */
void finishdb(dbinstance** db);

/* Loads one POS context from the database over `conn` (NULL: a connection
 * of its own). 0, or the failing statement's code; the context's loaded
 * flag is set after a successful load. Takes the context's mutex. */
int read_dbctx(controller_ctx* ctl, posctx* ctx, dbconn* conn);

#endif
