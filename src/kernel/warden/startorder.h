/*
 * The start handshake of the hypervisor with each component it started
 * (TK_CMP_GETSERVICES, TK_CMP_GETDEPENDS, TK_CMP_START), the resolution of
 * the dependencies against the local providers, the cycle check and the
 * start order of the process table.
 *
 * The start order is a stable topological order: every entry named
 * "chronicler" first, then, repeatedly, among the entries whose local
 * providers are all placed, the one created first. Providers therefore
 * always start before their users, and unrelated entries keep the order in
 * which they were created.
 */
#ifndef WARDEN_STARTORDER_H
#define WARDEN_STARTORDER_H

#include <stdint.h>

#include "process.h"
#include "warden_state.h"

/* The data of TK_CMP_START on an entry's first start since the hypervisor
 * began (its restart count is 1), sent with its NUL. */
#define WARDEN_FRESH_STARTUP "FRESH_STARTUP"

/* Asks the entry TK_CMP_GETSERVICES through sndmsg (5 retries, `timeout`
 * microseconds each). A TK_SYS_ACK with data "NAME:TYPE|NAME..." appends
 * one ServiceEntry per piece (the entry's address and port, never
 * announced); any other reply adds nothing. Either way the services-known
 * flag is set and 0 returned; no reply logs WARN and returns SE_MB_SNDMSG
 * (2003). With `releaselock` the caller holds the instance lock, which is
 * released around the request and taken again. Any thread. */
int getservices(WardenState* state, ProcessEntry* entry, int64_t timeout, int releaselock);

/* The same with TK_CMP_GETDEPENDS: one DependencyEntry per piece (no
 * provider yet) and the dependencies-known flag. 0 or SE_MB_SNDMSG. */
int getdepends(WardenState* state, ProcessEntry* entry, int64_t timeout, int releaselock);

/* Sends TK_CMP_START (FM_PARAM, "FRESH_STARTUP" on the first start only)
 * through sndmsg with 5 retries. Returns 0 and sets the started flag when
 * the component answered TK_SYS_ACK; otherwise the send status, or
 * SE_MB_SNDMSG when that is 0. `releaselock` as above. */
int sendstart(WardenState* state, ProcessEntry* entry, int64_t timeout, int releaselock);

/* Appends the pieces of a services or dependencies reply to the entry's
 * lists (services: NAME:TYPE; dependencies: NAME[:TYPE]); pieces are
 * separated by "|", a piece without ":" has no type, empty pieces are
 * skipped. 0 or SE_MEMORY. Caller holds the instance lock or owns the entry. */
int startorder_add_services(ProcessEntry* entry, const char* text);
int startorder_add_depends(ProcessEntry* entry, const char* text);

/* The provider through which the service `name` is reached again from the
 * dependency list, or NULL: depth first over the resolved providers, each
 * visited once. Caller holds the instance lock. */
ProcessEntry* checkcyclic(const char* name, DependencyEntry* depends);

/* Resolves every dependency of every entry against the local providers
 * (checkservice; INFO for one not found locally). Caller holds the lock. */
void startorder_resolve(WardenState* state);

/* Sorts the process table into the start order described above. Entries
 * are only relinked. Caller holds the instance lock. */
void startorder_sort(WardenState* state);

/* The node start-up's step before checknsort: for each entry with status 1,
 * in table order, an ended process gets status 2 (ERROR "Process name: %s
 * (pid: %d) exited with code: %d"); otherwise its services and then its
 * dependencies are asked for (5 s each) unless known. With `listen_by`
 * (apr time, 0: none), each is first given until then to listen, so that
 * its questions start as soon as it does and a component started last
 * holds up no one asked before it; one whose process still runs and does
 * not listen yet is given up to 4 s more (a loaded machine). Returns 0. The caller does not hold the
 * instance lock (no other thread uses the table yet). */
int startorder_ask_all(WardenState* state, apr_time_t listen_by = 0);

/* The node start-up's step: resolves, checks for cycles (ERROR "cyclic
 * reference between process: %s and %s", SE_CYCLIC 1001, no start sent),
 * sorts under the instance lock and sends TK_CMP_START (10 s, lock not
 * held) to every running entry whose services and dependencies are known.
 * Returns 0 or SE_CYCLIC. The caller does not hold the instance lock. */
int checknsort(WardenState* state);

#endif
