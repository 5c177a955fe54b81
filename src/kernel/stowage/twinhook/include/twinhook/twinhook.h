/*
 * twinhook: the SQLite extension that captures every committed transaction
 * of a connection as replayable SQL for replication.
 *
 * Load it into a connection by its file name "libtwinhook.so" (the entry
 * point is the default sqlite3_extension_init). From then on each committed
 * transaction that changed rows outside the database "temp" is written as a
 * `Transaction` document:
 *
 *   <Transaction id="7" commitId="7301444403492618243">
 *   	<Statement>INSERT OR REPLACE INTO main.t(id, name) VALUES(1, 'x')</Statement>
 *   	<Statement>DELETE FROM main.t WHERE  id=2 AND name='y'</Statement>
 *   	<Databases>main</Databases>
 *   </Transaction>
 *
 * and handed to the registered ReplicationCallback on the committing thread,
 * after the commit and before the statement that committed returns to its
 * caller. Inserted and updated rows are re-read after the commit (their
 * committed values); deleted rows carry the values they had when the
 * transaction first touched them.
 */
#ifndef TWINHOOK_TWINHOOK_H
#define TWINHOOK_TWINHOOK_H

#include <sqlite3.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Called once per captured commit with the connection, the 64-bit commit id,
 * the names of the databases written joined by "|", the `Transaction`
 * document and the registered user argument. The texts belong to the
 * extension and are valid only during the call. The callback may not close
 * the connection. */
typedef void (*ReplicationCallback)(sqlite3* db, uint64_t commitId, const char* databases, const char* xml,
                                    void* usrptr);

/* Registers the process-wide callback (NULL: capture goes on, nothing is
 * handed out), its user argument and the 16-bit id that ends every commit
 * id. Replaces an earlier registration. Any thread; commits already being
 * dispatched use the registration they read. */
void setReplicationCallback(ReplicationCallback callback, void* usrptr, uint16_t id);

/* The commit id of a commit at `seconds` since 1970 (cut to 32 bits) with
 * the commit counter's value before its increment and the registered id:
 * bits 63-32 the seconds, bits 31-16 the counter modulo 65535, bits 15-0
 * the id. */
uint64_t twinhook_commit_id(int64_t seconds, uint32_t counter, uint16_t id);

/* SQLite's entry point: installs the capture on the connection. Returns
 * SQLITE_OK, or SQLITE_ERROR with a message in *errmsg (allocated with
 * sqlite3_malloc, freed by SQLite's loader) when the capture cannot work in
 * this process. The capture state is freed when the connection closes. */
int sqlite3_extension_init(sqlite3* db, char** errmsg, const struct sqlite3_api_routines* api);

#ifdef __cplusplus
}
#endif

#endif
