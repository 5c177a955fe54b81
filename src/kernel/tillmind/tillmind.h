/*
 * tillmind, the POS controller: its records and the entry points of its
 * start, its message loop and its stop.
 *
 * One controller_ctx lives for the whole process. It holds one posctx per
 * configured POS (sorted by POS id once the configuration is read), each
 * with its posmodel, and the thread pools that serve the requests: the
 * action pool for the two action tokens, the dialog pool for the answers
 * and updates of dialogs, the POS pool for everything else.
 * Every access to a posctx or its model is made holding the context's
 * nested mutex, and no thread ever holds two context mutexes at once.
 *
 * Everything here is the program's library (tillmindcore): the program
 * `tillmind` and the tests link it. Its files:
 *   tillmind.h     these records and the process entry points
 *   config.cpp     the PosController group and the defaults
 *   contexts.cpp   the POS contexts: creation from the POS groups, used
 *                  services and drawers, lookup, destruction
 *   reload.cpp     the start-up reload: store id, drawers, current orders
 *   order_scan.cpp find_order_data, the scan of an order picture
 *   startup.cpp    the start, step by step
 *   loop.cpp       the message loop, the two pools and the overload rule,
 *                  and the pool of the dialogs' answers outside that rule
 *   dispatch.h     the handler table, common_poschecks and the dispatch of
 *                  one request on a pool thread (dispatch.cpp); the table
 *                  itself is dispatch_table.cpp, one row per token
 *   handlers.h     the handlers the table names
 *   events.cpp     the events the controller subscribes to (events.h)
 *   actions.cpp    the POS actions and their POS_ACTION event (actions.h)
 *   stop.cpp       the orderly stop
 *   screens.cpp    the current and main screen and the message line
 *   dialogs.h      dialog boxes: shown, answered, updated, woken at stop
 *   state.h        the POS and operator state machine: the state check
 *                  (state_check.cpp), the write of the six operations
 *                  (state_machine.cpp) and what both share (state_ops.h)
 *   database.h     the database access
 *   model.h        the PosModel document: its part writers
 *                  (model_parts.cpp) and the model-change events
 *                  (model_change.cpp)
 *   blocktime.h    block time: its computation, the check of one POS and
 *                  the thread the start and stop run
 *   queries.cpp    the model, configuration and POS-list queries
 *   state_queries.cpp  the state record and the user list queries
 *   xmltext.h      the XML declaration and the surrounding Event removed
 *                  from texts the model keeps
 *
 * Records are plain structures with intrusive lists (ll_node first); their
 * texts are tracked copies owned by the record and freed with it.
 */
#ifndef TILLMIND_TILLMIND_H
#define TILLMIND_TILLMIND_H

#include <apr_hash.h>
#include <apr_pools.h>
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>
#include <apr_thread_pool.h>
#include <apr_thread_proc.h>
#include <apr_time.h>
#include <stdint.h>

#include <atomic>

#include "almanac/almanac.h"
#include "kitbag/sys_list.h"
#include "kitbag/sys_pool.h"
#include "kitbag/true_decimal.h"
#include "switchyard/easy.h"
#include "switchyard/message.h"

/* The bus client name, the announced service and the start dependencies. */
#define TILLMIND_CLIENT_NAME "POSController"
#define TILLMIND_SERVICES "PosController:PosController"
#define TILLMIND_DEPENDENCIES "I18N|Persistence|StoreWideConfig"
/* The type of every per-POS service "POS%d". */
#define TILLMIND_POS_SERVICE_TYPE "POS"
/* At most this many additional event subjects are read. */
#define TILLMIND_MAX_EVENTS 32
/* At most this many values of one UsedServices key are read. */
#define TILLMIND_MAX_SERVICE_VALUES 512
/* Depth of a model's screen stack. */
#define TILLMIND_SCREEN_STACK 256

/* POS states of the model. */
enum { POS_STATE_UNDEFINED = 0, POS_STATE_BLOCKED = 1, POS_STATE_OPENED = 2, POS_STATE_CLOSED = 3 };
/* Operator states. */
enum {
  OPER_STATE_UNDEFINED = 0,
  OPER_STATE_OPENED = 1,
  OPER_STATE_LOGGEDIN = 2,
  OPER_STATE_PAUSED = 3,
  OPER_STATE_LOGGEDOUT = 4
};
/* User control types (PosController.userControlType); 0 when the group is
 * missing. */
enum { USER_CONTROL_NONE = 0, USER_CONTROL_QSR = 1, USER_CONTROL_TS = 2 };

struct controller_ctx;
struct posctx;
/* The records of dialogs and actions and the database access record belong
 * to the files that serve them. */
struct posdialog;
struct posaction;
struct dbinstance;
struct pos_handler_row;

/* The check every request passes before its handler (see state.h). */
typedef int (*verify_state_fn)(controller_ctx* ctl, MB_Message* request, char* message, size_t size);
/* The clock of the handlers: microseconds since the APR epoch. */
typedef apr_time_t (*clock_fn)(void);

/* One service a POS uses. */
struct usedservice {
  ll_node link;
  char* type;          /* the UsedServices key, e.g. "cashdrawer" */
  char* name;          /* the service name */
  uint16_t is_default; /* the first value of its key */
};

/* One cash drawer of a POS. */
struct posdrawer {
  ll_node link;
  char* name;      /* the drawer's service name */
  uint16_t opened; /* 1: OPENED */
};

/* One operator opened in the business period, or the current operator. */
struct posoperator {
  ll_node link;
  char* name; /* NULL when none */
  int id;
  int state;  /* OPER_STATE_* */
  true_decimal initial_float;
  int count;  /* openings of this operator in the business period */
  char* level;      /* NULL when none */
  char* session_id; /* NULL when none */
};

/* The model of one POS, owned by its posctx; read and changed under the
 * context's mutex. */
struct posmodel {
  int state;           /* POS_STATE_* */
  int business_period; /* YYYYMMDD, 0: none */
  int main_screen;
  int current_screen;
  int booth;
  int screen_stack[TILLMIND_SCREEN_STACK];
  int screen_depth; /* 0..TILLMIND_SCREEN_STACK */

  int64_t order_id;    /* current order, 0: none */
  int order_state;     /* 1 and 3: an order in progress */
  char* order_picture; /* without its XML declaration; NULL: none */

  char* info_text;
  char* info_type;
  int info_timeout;    /* milliseconds */
  int64_t info_expiry; /* milliseconds of the clock, 0: never */

  posoperator* oper;      /* the current operator, NULL: none */
  posoperator* operators; /* one per operator opened in the period */
  posdrawer* drawers;
  posdialog* dialogs; /* newest first */
  usedservice* usedservices;
  posaction* actions;

  char* language;
  char* pod_type;
  char* pos_function;
  char* modifiers_data; /* XML text or NULL */
  char* recall_data;    /* XML text or NULL */
  apr_hash_t* custom;            /* name -> value, owned texts */
  apr_hash_t* additional_events; /* subject -> last event body, owned texts */
  const char* current_event;     /* the subject whose part is being written */
};

/* One configured POS. */
struct posctx {
  ll_node link;
  int posid;
  int store_id; /* -1 when it could not be read */
  posmodel* model;
  int main_screen;  /* as configured */
  char* language;   /* as configured; NULL: none */
  int block_time;   /* hours, negative: never block */
  apr_thread_mutex_t* mutex; /* nested */
  uint16_t loaded;  /* read from the database since last invalidated (under the mutex) */
  int dialog_counter; /* posid * 10000; the next dialog gets the counter + 1 */
  int action_counter; /* 0; the next action gets the counter + 1 */
  int actions_running;
  const char* version; /* the controller's version text */
  int64_t block_at;    /* microseconds since the APR epoch, 0: no block time */
  controller_ctx* ctl;
  apr_pool_t* pool; /* the mutex and the model's hash tables */
  /* The order of the model-change events (model.h): the next ticket, taken
   * under the mutex when a part is written, and the ticket whose event may
   * be sent now. */
  uint64_t notify_ticket;
  uint64_t notify_turn;
  /* The arrival number of the last ORDER_MODIFIED event applied (events.cpp):
   * an older picture that a pool thread serves late is dropped. */
  uint64_t order_arrival;
};

/* The controller, one per process. */
struct controller_ctx {
  std::atomic<uint16_t> stop; /* set once, never cleared; read by every thread */
  MB_EasyContext* bus;
  apr_thread_pool_t* pos_pool;
  apr_thread_pool_t* action_pool;
  /* Answers and updates of dialogs (dialogs.h): never behind the dialogs
   * that wait in the POS pool. */
  apr_thread_pool_t* dialog_pool;
  std::atomic<int> dialog_handlers; /* dialog requests not yet answered (dialogs.h) */
  posctx* contexts; /* sorted by POS id after start-up step 11 */
  char* config_file; /* LOADERCFG */
  char* version;     /* QUENZO_VERSION_STRING */
  int default_main_screen;
  char* default_language; /* NULL: none */
  int default_block_time;
  int event_count;
  char* events[TILLMIND_MAX_EVENTS]; /* additional event subjects */
  int user_control_type; /* USER_CONTROL_* */
  apr_pool_t* pool;
  syspool* work_items; /* of work_item */
  dbinstance* db;
  apr_thread_mutex_t* blocktime_mutex;
  apr_thread_cond_t* blocktime_cond;
  apr_thread_t* blocktime_thread;
  almanac_config* config; /* held from step 7 to step 12 */

  /* Seams: the handler table, the state check and the clock. The start
   * sets the process's own; a test may put its own before the loop. */
  const pos_handler_row* handlers;
  size_t handler_count;
  verify_state_fn verify;
  clock_fn now;

  /* The number the message loop gave the last message it took (the loop's
   * thread only); the first message gets 1. */
  uint64_t arrivals;
};

/* One received message on its way to a pool thread (an object of the
 * work-item pool), with the number the loop gave it as it arrived. */
struct work_item {
  MB_Message* message;
  controller_ctx* ctl;
  uint64_t arrival;
};
static_assert(sizeof(void*) != 8 || sizeof(work_item) == 24, "a work item is 24 bytes on 64-bit builds");

/* ---- The process: start, loop, stop ---- */

/* Start-up steps 1 to 15. Returns 0 with *out the controller, ready for
 * the loop; otherwise the code of the first failure (the process's exit
 * code), with *out the controller when it was made (to be stopped) or
 * NULL. Main thread. */
int tillmind_start(controller_ctx** out);

/* The message loop: takes every message until TK_CMP_TERM_NOW or the end
 * of the bus and hands it to a pool. Returns 0 (the exit code). Main
 * thread. */
int tillmind_messageloop(controller_ctx* ctl);

/* The orderly stop of the controller (NULL: nothing to stop); logs "POS
 * Controller leaving with code: %d" with `code` and returns it. The
 * controller is freed. Main thread, after the loop or a failed start. */
int tillmind_stop(controller_ctx* ctl, int code);

/* ---- Configuration (config.cpp) ---- */

/* Reads the PosController group of the configuration into the controller's
 * defaults (the missing-group defaults and warning when it is absent).
 * 0, or SE_MEMORY when a text cannot be copied. */
int read_controller_config(controller_ctx* ctl, almanac_config* config);

/* Frees the defaults and subjects read_controller_config copied. */
void release_controller_config(controller_ctx* ctl);

/* ---- POS contexts (contexts.cpp) ---- */

/* Start-up steps 8 to 11: one posctx per child group of POS, its service
 * "POS%d" registered, its used services and drawers, the list sorted.
 * 0, SE_CFGGROUP (6003) without a POS group, or the failing registration's
 * code; logs "Error executing create_contexts. rc: %d" on failure. */
int create_contexts(controller_ctx* ctl, almanac_config* config);

/* The POS id a group name gives: the letters P, O, S in any case skipped,
 * the rest read as a decimal number. */
int posid_from_name(const char* name);

/* The context of the POS id, or NULL. The list is fixed after start-up, so
 * any thread may look up without a lock. */
posctx* find_posctx(controller_ctx* ctl, int posid);

/* Frees the context, its model and their lists and texts. */
void destroy_posctx(posctx* ctx);

/* Destroys every context of the controller and empties its list. */
void destroy_contexts(controller_ctx* ctl);

/* ---- The start-up reload (reload.cpp) ---- */

/* Steps 14 and 14a: the store id, each context's drawers and current
 * order. Failures are logged and leave the defaults. */
void reload_models(controller_ctx* ctl);

/* Step 14a for one context, under its mutex. */
void reload_current_order(controller_ctx* ctl, posctx* ctx);

/* The scan of an order picture: the attributes orderId, posId and stateId
 * of the first element named Order, the parse stopped there; values not
 * found keep what the caller put in. Logs FATAL "Out of memory" when no
 * parser can be made. Any thread. */
void find_order_data(const char* xml, size_t length, int* posid, int64_t* order_id, int* state_id);

#endif
