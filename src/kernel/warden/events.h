/*
 * Event routing of the hypervisor, one of its three jobs: the subscription
 * tables (local, and one per peer warden) with their subjects and
 * listeners, the listener list document, the delivery of
 * TK_EVT_EVENT to every listener of its subject (one-way for asynchronous
 * events, one listener after another until one acknowledges for
 * synchronous ones), the event queues that deliver the events of one queue
 * name one at a time in arrival order, and the hypervisor's own audit
 * events under the subject WARDENAUDIT.
 *
 * Every subject, name and type written into a document goes through the XML
 * builder's escape (kitbag/cxx/xml.h). Subscriptions naming a port outside
 * 1-65535 or the hypervisor's own bus port are refused. At most
 * EVT_MAX_QUEUES queue threads exist; a queue idle for EVT_QUEUE_IDLE_SEC
 * seconds is dropped with its thread.
 */
#ifndef WARDEN_EVENTS_H
#define WARDEN_EVENTS_H

#include <apr_hash.h>
#include <apr_thread_mutex.h>
#include <stdint.h>

#include "kitbag/sys_list.h"
#include "switchyard/message.h"
#include "warden_state.h"

/* Events an event queue holds before its publisher has to wait. */
#define EVT_QUEUE_SIZE 500
/* Queue threads that may exist at once; an event naming a further queue is
 * delivered directly (ERROR line). */
#define EVT_MAX_QUEUES 64
/* Seconds an empty queue waits before it is dropped with its thread. */
#define EVT_QUEUE_IDLE_SEC 30
/* Longest subject kept for the log and the lookup. */
#define EVT_SUBJECT_MAX 510
/* Longest wait for a listener: 1200 s. */
#define EVT_TIMEOUT_MAX_USEC INT64_C(1200000000)

/* One listener of a subject. */
typedef struct EventListener {
  ll_node links;
  char* address;
  int32_t port;
} EventListener;

/* One subject of a subscription table (the table's key is its subject). */
typedef struct EventSubscription {
  char* subject;
  EventListener* listeners;
  int64_t announced; /* seconds; 0 never */
} EventSubscription;

/* Audit events of the hypervisor. */
#define WARDEN_AUDIT_STARTUP 1
#define WARDEN_AUDIT_SHUTDOWN 2
#define WARDEN_AUDIT_RESTART 3
#define WARDEN_AUDIT_COMPSTATE 4

/* Frees every subscription of the table with its listeners and empties the
 * table (pool: the table's pool, unused otherwise). */
void releaseListeners(apr_pool_t* pool, apr_hash_t* table);

/* Removes, in every subject of the table, the listeners with this address
 * (case-sensitive; NULL: any address) and port; subjects left without
 * listeners stay. Returns the number removed. The caller holds the table's
 * lock. */
int32_t removeListeners(apr_hash_t* table, const char* address, int32_t port);

/* The listener entries of all subjects of `table`, counted under `lock`.
 * Any thread; the caller does not hold `lock`. */
int32_t evt_listener_count(apr_thread_mutex_t* lock, apr_hash_t* table);

/* Subscribes (or unsubscribes) the listener `address`:`port` to every
 * subject of `subjects` (separated by single blanks; an empty piece is a
 * subject too) in `table` under `lock`. With `announce` each changed subject
 * is handed to the state's announcer (ANNOUNCE_SUBSCRIPTION). Returns 0;
 * 2 when unsubscribing a listener that is not there; 13 (SE_ALREADY) when
 * subscribing one that is (with several subjects only a memory failure is
 * reported); 3 (SE_MEMORY, FATAL "error allocating memory"); 7
 * (SE_BADPARAM, WARN) for a NULL argument, or when subscribing a port
 * outside 1-65535 or, in the local table, the hypervisor's own bus port.
 * Any thread; the caller does not hold `lock`. */
int evt_subscription(WardenState* state, apr_thread_mutex_t* lock, apr_hash_t* table, int subscribe,
                     const char* subjects, const char* address, int32_t port, int announce);

/* Serves TK_EVT_SUBSCRIBE and TK_EVT_UNSUBSCRIBE taken from the state's
 * context: the data must hold three FM_PARAM values (subjects, address,
 * port), else NAK without data; the listener is the request's sender
 * address with the port value. Replies FM_STRING "%d" with the result code
 * and its NUL, TK_SYS_ACK for 0 and 13, else TK_SYS_NAK. The message is
 * consumed. Any thread. */
void evt_handle_subscribe(WardenState* state, MB_Message* message);

/* The listener list of the local table as an XML document
 * (TK_EVT_GETLISTENERS), a tracked text the caller frees with sys_free, its
 * length in *size. NULL when there is no table or memory runs out. Any thread.
 */
char* evt_listeners_document(WardenState* state, int32_t* size);

/* Serves TK_EVT_GETLISTENERS: ACK with the FM_XML document, NAK without a
 * table. The message is consumed. */
void evt_handle_getlisteners(WardenState* state, MB_Message* message);

/* Delivers one event. With `reply` set the message was taken from the
 * state's context and is answered there (see the routing rules above);
 * without, it is the caller's record (as warden_async_notify builds) and
 * only released. The message is consumed either way. Worker threads, queue
 * threads, any publisher of audit events; sends without holding a lock. */
void evt_event(WardenState* state, MB_Message* message, int reply);

/* Called by the message loop for every TK_EVT_EVENT: an FM_PARAM event
 * with seven values and a non-empty queue name goes to its queue (created
 * with its thread when missing; waits while the queue is full) and 1 is
 * returned; 0 means the caller delivers it directly (no queue name, or the
 * queue could not be made or the cap of queues is reached, logged). */
int evt_queue(WardenState* state, MB_Message* message);

/* Sets how long an empty queue waits before it is dropped (milliseconds;
 * 0 or less restores EVT_QUEUE_IDLE_SEC). For every queue made or waiting
 * afterwards; any thread. */
void evt_set_queue_idle(int64_t milliseconds);

/* Number of event queues whose thread runs. Any thread. */
int32_t evt_queue_count(WardenState* state);

/* At shut-down: under the event-queue lock, every waiting event is answered
 * TK_SYS_NAK without data, every queue thread is ended and joined and every
 * queue freed. Call once, after the message loop stopped queueing. */
void evt_queues_shutdown(WardenState* state);

/* The data of an audit event (exact XML, texts escaped) for the code and,
 * with WARDEN_AUDIT_COMPSTATE, the entry, at the given time (microseconds,
 * UTC). A tracked text (sys_free) or NULL for a bad code or no memory. */
char* warden_audit_xml(int32_t code, WardenState* state, const ProcessEntry* entry, int64_t now);

/* Publishes the audit event `code` (one-way to every local and peer
 * listener of WARDENAUDIT). 0, or 3 (SE_MEMORY) when it could not be built,
 * or SE_BADPARAM for an unknown code or a missing entry. Any thread; the
 * caller may hold the instance lock (the subscription and peer locks come
 * after it). */
int warden_async_notify(int32_t code, WardenState* state, const ProcessEntry* entry);

#endif
