/*
 * Named message queues shared by the processes of one machine.
 *
 * A queue is one shared-memory segment (name + "_shm") holding a fixed
 * store of 4096-byte blocks and 96 message descriptors, plus one system
 * semaphore (name + "_sem") that wakes a blocked reader; both are found from
 * the SHA-1 of the whole name, so two names never share either, and the
 * processes of a queue are ordered by its lock file
 * ($TMPDIR/conduit_lock_<SHA-1 of the name>). The last process to close a
 * queue removes all three; what a killed process leaves is listed and
 * removed by name (conduit_ipc_info, conduit_ipc_clean). Messages of 1
 * to 33,554,432 bytes are copied in by conduit_put and out by conduit_get in
 * the order they were put; a signal is served before any queued message.
 *
 * Every function may be called from any thread; the threads of a process and
 * the processes of the machine are ordered by the queue's locks. A handle is
 * used until conduit_finalize by any number of threads; a received message
 * belongs to its receiver and lives until conduit_release, independent of the
 * handle.
 */
#ifndef CONDUIT_CONDUIT_H
#define CONDUIT_CONDUIT_H

#include <apr_pools.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes of the queue operations. */
#define CONDUIT_OK 0
#define CONDUIT_ERR_CREATE 3      /* the segment could not be created */
#define CONDUIT_ERR_SIGNATURE 5   /* existing segment with another signature */
#define CONDUIT_ERR_MEMORY 6      /* pool, mutex, buffer, or no free blocks for a put */
#define CONDUIT_ERR_WAIT 7        /* waiting on the semaphore failed */
#define CONDUIT_ERR_WAKE 8        /* waking after a put failed (the message is queued) */
#define CONDUIT_ERR_STATE 9       /* inconsistent queue */
#define CONDUIT_ERR_LOCK 10       /* the segment lock could not be taken or given back */
#define CONDUIT_ERR_TOOLONG 12    /* message longer than CONDUIT_MAX_MESSAGE */
#define CONDUIT_ERR_EMPTY 13      /* empty message */
#define CONDUIT_SIGNALED 14       /* the queue was signaled */
#define CONDUIT_ERR_SYSTEM 15     /* conduit_checksys: the system cannot run the queues */
#define CONDUIT_ERR_FULL 16       /* no free descriptor: 96 messages queued */

/* conduit_checksys answers */
#define CONDUIT_CHECK_OK 0
#define CONDUIT_CHECK_WARNING 1
#define CONDUIT_CHECK_ERROR 15

/* Limits of one queue. */
#define CONDUIT_BLOCK_SIZE 4096
#define CONDUIT_BLOCK_COUNT 8192
#define CONDUIT_MAX_MESSAGES 96
#define CONDUIT_MAX_MESSAGE (CONDUIT_BLOCK_SIZE * CONDUIT_BLOCK_COUNT)
#define CONDUIT_SEGMENT_SIZE 33622316
#define CONDUIT_SIGNATURE 0x02104B6C

typedef struct ConduitQueue ConduitQueue;
typedef struct ConduitMessage ConduitMessage;

/* One operating-system resource found under a queue name. */
typedef struct conduit_ipc_entry {
  const char* type;    /* "shm" (the segment) or "sem" (the wake-up semaphore set) */
  const char* key;     /* name + "_shm" (the segment) or name + "_sem" (the set) */
  const char* keyfile; /* the queue's lock file, removed with the resource */
  int32_t id;          /* the system's identifier of the resource */
  int32_t cpid;        /* creator's process id, 0 when the system does not keep it */
  int32_t lpid;        /* process id of the last user, 0 when none */
} conduit_ipc_entry;

/* Opens the queue, creating its segment when there is none. With `reset`
 * set, or an `owner` other than 0 that differs from the segment's owner, the
 * queue is emptied, takes that owner and its consumer state and semaphore
 * count start over. Returns 0 and the handle in *queue; otherwise *queue is
 * NULL and the status is returned (3 also for a missing or empty name or
 * handle output; 5, 6 or 10) with "%s (reason: %d)" written into `errbuf`
 * when one is given. The caller
 * owns the handle and closes it with conduit_finalize. Any thread. */
int conduit_initialize(const char* name, int owner, int reset, ConduitQueue** queue, char* errbuf,
                       size_t errsize);

/* Closes the handle: detaches the segment (the last process to detach
 * removes it, the semaphore set and the lock file) and frees the handle.
 * NULL is ignored. Returns 0. No other thread may use the handle any
 * more. */
int conduit_finalize(ConduitQueue* queue);

/* Appends a copy of the `length` bytes. Returns 0, 12 (too long), 13 (empty
 * or no data), 16 (96 messages queued), 6 (not enough free blocks), 9
 * (inconsistent queue), 10 (lock), or 8 when the message was queued but the
 * reader could not be woken. Any thread. */
int conduit_put(ConduitQueue* queue, const void* data, int length);

/* Takes the oldest message, waiting without limit while the queue is empty
 * (`timeout` is not used). Returns 0 with *message set (the caller owns it
 * and frees it with conduit_release); 14 when a signal was pending (signals
 * are served before messages); 13 for a queued empty message (taken off the
 * queue); 6 when no buffer could be allocated (the message stays queued);
 * 7, 9 or 10. Any thread. */
int conduit_get(ConduitQueue* queue, int timeout, ConduitMessage** message);

/* The received bytes (not NUL-terminated) and their number; either output
 * may be NULL. The data belongs to the message. */
void conduit_message(ConduitMessage* message, void** data, int* length);

/* Frees a received message; NULL is ignored. */
void conduit_release(ConduitMessage* message);

/* Adds one pending signal and wakes one reader. Returns 0 or 10. */
int conduit_signal(ConduitQueue* queue);

/* Empties the queue in place, keeping its owner. Returns 0 or 10. */
int conduit_reset(ConduitQueue* queue);

/* Number of queued messages; 0 when the segment cannot be read. */
int conduit_depth(ConduitQueue* queue);

/* The queue name (the handle's copy), or NULL for no handle. */
const char* conduit_getkey(ConduitQueue* queue);

/* Stores 1 for a positive state and 0 for 0; a negative state changes
 * nothing. Returns 0 or 10. */
int conduit_set_consumer_state(ConduitQueue* queue, int state);

/* The stored consumer state, 0 when the segment cannot be read. */
int conduit_get_consumer_state(ConduitQueue* queue);

/* The text of the handle's last failure (valid until the next failure on
 * the handle), or NULL when there was none or there is no handle. */
const char* conduit_error_message(ConduitQueue* queue);

/* Checks that the system can hold `count` queues at once. Returns 0 (able),
 * 1 (warning: they may not all fit) or 15 (they cannot, or memory ran out
 * while checking), with a line for the caller's log in `text` (cut to
 * `size`; empty after a failed check) when it is given. Any thread. */
int conduit_checksys(int count, char* text, size_t size);

/* Lists the system resources that exist under the queue name (the segment
 * first, then the semaphore set; never a resource of another name): an
 * array allocated in `pool`, ended by a NULL entry (empty when there is
 * none), or NULL when the pool or the name is missing or memory runs out. */
conduit_ipc_entry** conduit_ipc_info(apr_pool_t* pool, const char* name);

/* Removes one listed resource (and the queue's lock file), whether or not
 * a process still uses it. Returns 0, or 1 with the system error in *syserr
 * (which may be NULL) when it could not be removed. */
int conduit_ipc_clean(apr_pool_t* pool, const conduit_ipc_entry* entry, int* syserr);

/* Opens the system semaphore named `name` as it is (the wake-up semaphore
 * of queue Q is "Q_sem"), making it with the count `initial` when there is
 * none; with `create` it is taken over and its count set to `initial`. It
 * acquires it once when `acquire` is set (waiting while its count is 0),
 * otherwise releases it once, and closes it (a semaphore made or taken over
 * here is removed). Returns 0 whatever the acquire or release gave, 1 when the
 * semaphore itself could not be opened. */
int conduit_test_sem(const char* name, int initial, int create, int acquire);

#ifdef __cplusplus
}
#endif

#endif
