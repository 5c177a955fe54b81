/*
 * tabulon, the sale control component: its component record
 * (TabulonContext), the database record every job works with
 * (TabulonDbSession), one queued request (TabulonJob), and the entry points
 * of configuration, start-up, the message loop and the jobs.
 *
 * One TabulonContext lives for the whole process. The main thread alone
 * reads the bus queue and places each request as a job on one of three
 * thread pools (order requests and events, product requests, purge). A
 * POS-bound process (configured POS id) shares one TabulonDbSession between
 * its jobs; every other process makes one per job. A shared record is
 * reference-counted: a job keeps the record it started with until its pool
 * goes, even when placeJob has meanwhile put a new one in its place, and
 * a job holds the record's use lock for as long as it runs, so two jobs
 * never use one record at the same time.
 *
 * Everything here is the program's library (tabuloncore): the program
 * `tabulon` and the tests link it. Its files, by layer (every folder is on
 * the include path):
 *
 *   (top)       this record and its life: config.cpp (the bundle's keys,
 *               the embedded databases), startup.cpp (start, test client,
 *               shut-down), loop.cpp (the message loop and the jobs),
 *               main.cpp (the program)
 *   frame/      the request frame of both services: frame.h, reply.cpp
 *               (TabulonRSP, the parsing of a request), order_table.cpp
 *               (the order token table), order_frame.cpp (order_manager),
 *               transaction.cpp (the request transaction and savepoints),
 *               xmldoc.h (the owned XML builder)
 *   tokens/     the token families (tokens_<family>.cpp, their operations
 *               in order_operations.h) and the product service (product.cpp)
 *   orders/     the order operations: orderlife (ids, creation, recall,
 *               totals), orderlists (whole orders), lines, modifiers and
 *               modifier_quantities, options, properties, tenders, and
 *               operation_support.h
 *   documents/  the documents and events: picture (order pictures),
 *               events (ORDER_MODIFIED), business and calculators (business
 *               events and the calculator exchange), sysevents (the events
 *               tabulon listens to), purge
 *   sql/        the SQL gateway: session.cpp (the database record over the
 *               persistence driver), sqlcall (statements, procedures, rows,
 *               errors), queries (the shared order queries)
 */
#ifndef TABULON_TABULON_H
#define TABULON_TABULON_H

#include <apr_dbd.h>
#include <apr_hash.h>
#include <apr_pools.h>
#include <apr_tables.h>
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>
#include <apr_thread_pool.h>
#include <stdint.h>

#include "cupboard/sqldb_config.h"
#include "switchyard/context.h"
#include "switchyard/easy.h"
#include "switchyard/message.h"
#include "switchyard/service.h"

/* The tag of the "[%s]" messages and the bus client name. */
#define TABULON_TAG "TABULON"
/* The type both services are registered with. */
#define TABULON_SERVICE_TYPE "SALECTRL"
/* The temporary-database DDL file of the embedded databases. */
#define TABULON_TEMP_DDL "salectrltempdb.ddl"
/* The persistence service's name when none is configured. */
#define TABULON_DEFAULT_PERSISTENCE "Persistence"
/* Size of the purge output folder text. */
#define TABULON_PATH_MAX 4096

/* Status of a purge output folder that does not expand (not in the system's
 * status table; kept as it always was). */
#define TABULON_SE_PURGE_FOLDER 100032

struct TabulonContext;
struct TabulonDbSession;
struct TabulonJob;
struct TabulonOrderToken;

/* The notification sender (sendNotification): subject, type, synchronous
 * flag, data, queue name or NULL, POS id text or NULL; out answer data and
 * length. 0, 12 or 20014. */
typedef int (*TabulonNotifyFn)(apr_pool_t* pool, TabulonContext* context, const char* subject, const char* type,
                               int synchronous, const char* data, const char* queue, const char* posid,
                               char** answer, apr_size_t* length);
/* The extra-SQL runner (doExtraDBOperations): 0 or the driver code of the
 * first failing statement. */
typedef int (*TabulonExtraSqlFn)(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                                 const char* const* statements, int count);
/* The process-wide id counter (getNextId). */
typedef uint32_t (*TabulonIdFn)(void);
/* The in-process calculator entry points (embedded_levier, embedded_rebater):
 * pool, driver, connection, event text; out answer text and its length. */
typedef int (*TabulonCalcEntry)(apr_pool_t* pool, const apr_dbd_driver_t* driver, apr_dbd_t* handle,
                                const char* event, char** answer, int32_t* length);
/* A job function: replies to the job's message, destroys the job's pool and
 * returns 0. */
typedef int (*TabulonJobFn)(TabulonJob* job);

/* The database record of a job (fields in the order the component has
 * always kept them; the ones after `instances` are this build's own). */
typedef struct TabulonDbSession {
  apr_pool_t* pool;                      /* root pool of the record; destroying it frees the record */
  const apr_dbd_driver_t* driver;        /* stowage or stowlocal */
  apr_dbd_t* handle;
  apr_pool_t* transaction_pool;          /* holds the open request transaction */
  apr_pool_t* picture_transaction_pool;  /* the short transaction of a list picture */
  apr_dbd_transaction_t* transaction;    /* the open request transaction, or NULL */
  int in_request;                        /* the current request opened the transaction or a savepoint */
  char savepoint_base[128];              /* token name of the current request */
  uint32_t savepoint_number;             /* last savepoint opened in the open transaction */
  int failed_commits;                    /* failed transaction ends; non-zero: replaced by the next job */
  const char* last_error;                /* driver text of the last failure an operation recorded */
  uint64_t commit_time;                  /* milliseconds of the last transaction end */
  apr_array_header_t* instances;         /* int: the persistence service's database instances */

  apr_dbd_transaction_t* picture_transaction; /* open while a list picture registers its orders */
  int began_in_request;                  /* the open transaction began in the current request */
  volatile apr_uint32_t refs;            /* shared record: the context's reference and each job's */
  apr_thread_mutex_t* use_lock;          /* held by the job that uses a shared record */
  apr_pool_t* error_pool;                /* holds last_error; cleared at each new failure */
} TabulonDbSession;

/* The component record. */
typedef struct TabulonContext {
  apr_pool_t* pool;
  const char* hypervisor_address; /* WARDENIP */
  uint32_t hypervisor_port;       /* WARDENPORT, 14000 when unset */
  uint32_t component_port;        /* WARDENCOMPPORT */
  MB_Context* bus_context;        /* first member of the bus handle */
  MB_EasyContext* bus;
  MB_Service* hypervisor;         /* hypervisor address and port */
  MB_Service* own;                /* hypervisor address, component port (test client: the test service) */
  apr_thread_pool_t* order_pool;
  apr_thread_pool_t* product_pool;
  apr_thread_pool_t* purge_pool;
  TabulonNotifyFn send_notification;
  TabulonExtraSqlFn extra_sql;
  int instances_addressable;
  uint32_t posid;
  int sync_mode;
  const char* order_service;
  const char* product_service;
  int default_sale_type;
  int rounding_mode;
  int rounding_scale;
  int force_total;
  int purge_wait;
  int purge_enabled;
  int purge_days;
  char purge_folder[TABULON_PATH_MAX];
  int purge_files;
  TabulonDbSession* shared_session;
  apr_hash_t* picture_cache;      /* POS id text -> picture entry */
  apr_thread_mutex_t* cache_mutex;
  apr_pool_t* embedded_pool;
  int embedded_count;
  DBDef* databases;
  SqlDBProcedure* procedures;
  TabulonIdFn next_id;
  TabulonCalcEntry embedded_levier;
  TabulonCalcEntry embedded_rebater;
  int instance_number;
  int embedded;
  apr_thread_mutex_t* order_mutex;
  volatile apr_uint32_t job_running;
  const char* persistence_service; /* NULL: "Persistence" */
  const char* order_prefix;
  const char* product_prefix;
  int extended_modifiers;
  apr_hash_t* sale_types;         /* description -> id text */

  /* This build's own bookkeeping. */
  const char* default_sale_type_name; /* SaleController.DefaultSaleType until start-up converts it */
  volatile apr_uint32_t jobs_pending; /* placed and not yet ended */
  apr_thread_mutex_t* jobs_mutex;
  apr_thread_cond_t* jobs_done; /* signalled when jobs_pending drops to 0 */
  TabulonJobFn order_job;         /* order_manager; tests put their own */
  TabulonJobFn product_job;       /* product_manager */
  TabulonJobFn event_job;         /* system_events */
  apr_pool_t* test_pool;          /* the test client's pool */
  const TabulonOrderToken* order_overrides; /* rows consulted before the order token table (tests) */
  size_t order_override_count;
  apr_pool_t* cache_pool;         /* holds the picture cache's table; used under the cache mutex */
} TabulonContext;

/* One queued request; lives in a sub-pool of the context pool that it owns. */
typedef struct TabulonJob {
  apr_pool_t* pool;
  TabulonContext* context;
  TabulonDbSession* session;
  MB_Message* message;

  int shared;      /* the session is the context's shared record (a reference is held) */
  int locked;      /* the job holds the shared record's use lock */
  TabulonJobFn function;
} TabulonJob;

/* A picture cache entry: its own pool with the POS id and the picture. */
typedef struct TabulonCachedPicture {
  apr_pool_t* pool;
  const char* posid;
  const char* picture;
} TabulonCachedPicture;

/* ---- Component record and configuration ---- */

/* Prepares a zeroed record: the context pool as a sub-pool of `parent`
 * (a root pool when NULL), INSTNUMBER, the id counter, the picture cache,
 * the sale-type table, the order, cache and job mutexes and the default
 * job functions. 0, or the failing status (12 for the tables and mutexes). */
int tabulon_context_init(TabulonContext* context, apr_pool_t* parent);

/* Reads LOADERCFG into the record: the SaleController keys, the service
 * names and the embedded databases (when embedded mode is on and there is
 * no instance number). 0, or the status of the failing step with its ERROR
 * line (100004, 3, the reader's status, 100032, 100023, 3000). */
int tabulon_read_configuration(TabulonContext* context);

/* The services and dependencies texts of the start handshake. */
const char* tabulon_services_text(apr_pool_t* pool, const TabulonContext* context);
const char* tabulon_dependencies_text(apr_pool_t* pool, const TabulonContext* context);

/* Fills the sale-type table from the rows of orderdb.SaleType and converts
 * the configured default sale type. 0 or the driver's status. */
int tabulon_load_sale_types(TabulonContext* context, TabulonDbSession* session, apr_pool_t* pool);

/* The store switch's loading: a new embedded database pool, the
 * configuration file read again, SALECTRL_EMBEDDED_ID set to `embedded_id`,
 * then the database and procedure lists built and the databases created
 * or updated. 0, or 100023 / 100004 / the reader's status / 3000. */
int tabulon_load_embedded_databases(TabulonContext* context, const char* embedded_id);
/* Destroys the embedded database pool and forgets the lists. */
void tabulon_drop_embedded_databases(TabulonContext* context);

uint32_t getNextId(void);
int salectrl_saletype_fromstr(TabulonContext* context, const char* description);
int ordermgr_getHypervisorMode(apr_pool_t* pool);

/* ---- Database record ---- */

int initPersistenceLayer(apr_pool_t* owner, MB_EasyContext* bus, TabulonDbSession** session, DBDef* databases,
                         SqlDBProcedure* procedures, const char* persistence_service);
apr_status_t releasePersistenceLayer(void* session);
int ordermgr_isInTransaction(TabulonDbSession* session);

/* A new shared record: created in the context pool with one reference (the
 * context's). */
int tabulon_session_shared(TabulonContext* context, TabulonDbSession** session);
/* Adds a reference to a shared record. */
void tabulon_session_ref(TabulonDbSession* session);
/* Drops a reference; the last one releases the record. */
void tabulon_session_unref(TabulonDbSession* session);
/* The context drops its shared record (unregistered from the context pool,
 * its reference given up): used by placeJob's replacement and the reset. */
void tabulon_forget_shared_session(TabulonContext* context);

/* ---- Start-up, loop, jobs ---- */

/* The command line, as parsed. */
typedef struct TabulonTestRecord {
  const char* token;   /* --test */
  const char* service; /* --service, "ORDERMGR" when not given */
  const char* params;  /* --params */
} TabulonTestRecord;

/* The whole start-up (steps 1 to 17): returns 1 when the message loop is to
 * run, 0 when the process goes to its shut-down (after a failure, logged,
 * or after the test client ran). */
int tabulon_startup(TabulonContext* context, int argc, const char* const* argv);
/* The message loop, until TK_CMP_TERM_NOW or the end of the bus. */
void tabulon_message_loop(TabulonContext* context);
/* Shut-down in its order (pools, test pool, records, bus, mutexes, context
 * pool). */
void tabulon_shutdown(TabulonContext* context);
/* The program: start-up, loop, shut-down, APR and the leak report. 0. */
int tabulon_main(int argc, const char* const* argv);

/* Loads liblevier.so and librebater.so with their entry points. 0, or the
 * status of the first failure (logged); librebater.so is not opened when
 * liblevier.so fails. */
int tabulon_load_calculators(TabulonContext* context);
/* Creates the three thread pools. 0 or the failing status (FATAL logged). */
int tabulon_create_thread_pools(TabulonContext* context);
/* Handles one TK_SLCTRL_RESET message (replies to it). */
void tabulon_reset(TabulonContext* context, MB_Message* message);

apr_status_t placeJob(TabulonContext* context, TabulonJobFn function, apr_thread_pool_t* pool, MB_Message* message,
                      uint32_t posid);
apr_status_t releaseJob(void* job);
/* Waits until every placed job has ended. */
void tabulon_wait_for_jobs(TabulonContext* context);

/* Replies to a message the loop or a job does not take further: the token
 * set, no data; the message is freed whatever happens. */
void tabulon_reply_empty(TabulonContext* context, MB_Message* message, int32_t token);

/* ---- Jobs ---- */
int product_manager(TabulonJob* job);
int order_manager(TabulonJob* job);
int system_events(TabulonJob* job);
/* Sets the major and minor numbers of the order a POST_MAJORMINOR names:
 * 0, 12, 22 (invalid data, also text that is not well formed), 20014 (another
 * POS), a parser code or the driver's code. */
int sysevt_updateMajorMinor(apr_pool_t* pool, TabulonDbSession* session, TabulonContext* context, const char* data);
/* Subscribes the two business events this component listens to. */
int subscribe_events(MB_EasyContext* bus, const char* order_service);

#endif
