/*
 * cupboard export documents: a database's schema (tables, views, indexes,
 * triggers) and the rows of every table with their row ids written as one
 * XML document, and read back into another database file.
 *
 * Threads: any thread; the export holds an exclusive transaction on the
 * source database until its document is complete.
 */
#ifndef CUPBOARD_SQLDB_EXPORT_H
#define CUPBOARD_SQLDB_EXPORT_H

#include <apr_pools.h>

#include "cupboard/sqldb_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What importDatabase reads from the document. */
#define CUPBOARD_IMPORT_SCHEMA 1
#define CUPBOARD_IMPORT_DATA 2

/* Writes the export document of the database `source` (NULL: def->dbfile)
 * to `document` (created or truncated); `def` gives the names written in the
 * root element. With `skip_schema_version` non-zero the table
 * schema_version is left out. Returns 0; 22 for a missing argument; the
 * open status of the source; the APR status of a document that cannot be
 * made or written; SQLite's code of a failing query. On failure after the
 * document was created it is removed; the source is never changed. */
int exportDatabase(apr_pool_t* pool, DBDef* def, const char* document, const char* source,
                   int skip_schema_version);

/* Reads the export document and applies its schema (`what` & 1) and/or its
 * data (`what` & 2) to the target database file (created when missing),
 * then sets the target's user version to the document's. Returns 0; 22 for
 * a document whose root is not `exp`, a row id that is not an integer, or a
 * missing argument; the parser's status (logged); the target's open status;
 * SQLite's code of the first failing script or row (data rolled back). A
 * failure after the target was opened removes the target file. A row that
 * changes nothing ends its table; the rows left out are reported at WARN. */
int importDatabase(apr_pool_t* pool, const char* document, int what, const char* target);

#ifdef __cplusplus
}
#endif

#endif
