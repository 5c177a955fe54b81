/*
 * The in-process database driver "stowlocal" (plug-in apr_dbd_stowlocal-1.so,
 * loaded with apr_dbd_get_driver(pool, "stowlocal", &driver)). A caller
 * opens it with apr_dbd_open, passing a StowlocalParams record (cast to the
 * parameter text) instead of a parameter string. Every open makes one system
 * connection on an in-memory main database with the configured databases
 * attached and the stored procedures prepared; statements, scripts and
 * procedures then run on the calling thread. Transactions are bookkeeping
 * only: the caller sends BEGIN/COMMIT itself through apr_dbd_query.
 *
 * Statuses: 0 success; 12 out of memory; 17 a transaction is already open;
 * 22 invalid argument; 20014 no database instances (apr_dbd_set_dbname);
 * 70014 no more rows; 70023 not implemented; otherwise cupboard's or
 * SQLite's status, with the database's text behind the slot's name in
 * apr_dbd_error.
 *
 * Threads: one thread uses a connection, its transaction and its result
 * sets at a time.
 */
#ifndef STOWAGE_STOWLOCAL_H
#define STOWAGE_STOWLOCAL_H

#include "cupboard/sqldb_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What an open of "stowlocal" is given in place of the parameter string.
 * The lists and texts must stay valid while connections are opened. */
typedef struct StowlocalParams {
  void* reserved;                 /* not used; leave NULL */
  SqlDBProcedure* procedures;     /* stored procedures to prepare, or NULL */
  DBDef* databases;               /* configured databases to attach, or NULL */
  const char* tempddl;            /* temporary DDL file run on the connection, or NULL */
} StowlocalParams;

/* The driver's name for apr_dbd_get_driver. */
#define STOWLOCAL_DRIVER_NAME "stowlocal"

#ifdef __cplusplus
}
#endif

#endif
