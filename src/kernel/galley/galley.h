/*
 * galley: the kitchen display controller. One context (kdsctx) per kitchen
 * display read from the group KDS of the bundle file, the controller record
 * that owns them, and the life of the component: start, the message loop
 * that hands every request to a pool of workers, the dispatch of the
 * workers and the stop.
 *
 * The code is the static library galleycore, which the program and the
 * tests link. Request handlers drop in through the dispatch and event
 * tables (routes.cpp); a test gives its own tables through Options.
 *
 * Locks: the display list is guarded by the controller's reader-writer
 * lock (written only while the contexts are made, before the loop starts),
 * each display's fields by its own nested mutex. The list lock is always
 * taken before a display's lock and released before a request is answered.
 * Contexts live from the start to the stop, so a display found under the
 * list lock stays valid after it is released.
 */
#ifndef GALLEY_GALLEY_H
#define GALLEY_GALLEY_H

#include <apr_pools.h>
#include <apr_thread_mutex.h>
#include <apr_thread_pool.h>
#include <apr_thread_rwlock.h>
#include <stdint.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "almanac/almanac.h"
#include "kitbag/sys_list.h"
#include "kitbag/sys_pool.h"
#include "kitbag/xmlstr.h"
#include "switchyard/cxx/params.h"
#include "switchyard/easy.h"
#include "switchyard/message.h"

namespace galley {

// ---- display contexts ----

// One entry of a table (colours, modifier prefixes, bump-bar commands,
// buzzer parameters: name and value) or of a list of texts (cell actions,
// DisplayOn: value only, name NULL). Tracked texts, owned by the entry.
struct KdsEntry {
  ll_node link;
  char* name;
  char* value;
};

// A table or text list; entries in configuration order. A display without
// the table holds NULL, which is not the same as an empty table.
struct KdsTable {
  KdsEntry* first;
};

struct ZoomLevel {
  ll_node link;
  char* name;  // its group name
  int32_t cols, rows, hold, total, lines, fontsize, imageLines;
};

struct BumpBar {
  ll_node link;
  char* name;           // the name its BUMP_BAR events carry
  KdsTable* commands;   // command name to key-code text
};

struct Buzzer {
  ll_node link;
  char* name;             // the bus service of the buzzer
  KdsTable* parameters;   // parameter name to value
};

constexpr int kThresholdSlots = 100;  // index 1 to 99 used

struct kdsctx {
  ll_node link;
  int32_t kdsId;
  char* view;
  char* language;
  char* title;
  char* configuredTitle;
  char* effects;
  char* carousel;
  char* cellHeader;
  char* cellFooter;
  bool showCellItems;
  bool showVoidOrders;
  BumpBar* bumpBars;        // head first: the reverse of the configuration
  Buzzer* buzzers;          // likewise
  ZoomLevel* zoomLevels;    // configuration order
  ZoomLevel* currentZoom;
  const char* pendingCommand;  // transient, not owned
  const char* pendingOrder;    // transient, not owned
  bool simulateBumpBar;
  bool simulateBuzzer;
  char* printer;
  char* report;
  char* selectableIds;
  int32_t replacementId;          // -1: shows its own view
  const char* replacementView;    // that display's configured view (not owned)
  bool enableTagging;
  bool enabled;
  apr_thread_mutex_t* lock;       // nested
  // Guards title, statistics and enabled, which requests change (under
  // `lock` too): taken for nothing else and never held while waiting for
  // another lock, so another display's model may read them.
  apr_thread_mutex_t* fieldLock;
  KdsTable* colors;
  char* thresholds[kThresholdSlots];
  KdsTable* cellActions;
  bool showIdTabs;
  KdsTable* displayOn;
  char* cellDoubleClick;
  bool showOrderCounter;
  bool showMultipliedQuantity;
  KdsTable* modifierPrefixes;
  int32_t servedQty, servedTimeAverage, taggedQty, taggedTimeAverage;
  char* displayTimeGoal;          // NULL when not configured
  bool showHeader;
};

// The view a display shows now: the borrowed view when it has one.
inline const char* current_view(const kdsctx* display) {
  return display->replacementId != -1 && display->replacementView ? display->replacementView : display->view;
}

struct KdsController;

// ---- the model and its change events (model.cpp) ----

// A display's changing fields, copied under its field lock.
struct Changing {
  std::string title;
  int32_t servedQty = 0, servedTimeAverage = 0, taggedQty = 0, taggedTimeAverage = 0;
  bool enabled = false;
};
Changing read_changing(const kdsctx* display);

// The display whose appearance the display shows: the one of its
// replacementId, enabled or not, else the display itself.
const kdsctx* appearance_of(const KdsController& controller, const kdsctx* display);

// The parts of the model; the caller holds the display's lock.
void write_model(xmlstr* xml, const KdsController& controller, const kdsctx* display);
void write_layout(xmlstr* xml, const KdsController& controller, const kdsctx* display);
void write_title_and_statistics(xmlstr* xml, const KdsController& controller, const kdsctx* display);

// Writes the changed part inside the event's element.
using PartWriter = std::function<void(xmlstr* xml)>;

// Publishes one change of the display as the event "KDS<id>" of the type
// (not synchronous, value 0, no queue, 45 s). The caller holds the
// display's lock once; it is released during the send and held again on
// return. 0, the send's status (logged), or ENOMEM (12) when no builder
// can be made (logged).
int notify_model_change(KdsController& controller, kdsctx* display, const char* type, const PartWriter& part);

// A zeroed context with the id, replacementId -1, enabled, statistics 0 and
// its nested mutex (made in `pool`); NULL when memory or the mutex cannot
// be had (logged). Released with release_kdsctx.
kdsctx* create_kdsctx(int32_t id, apr_pool_t* pool);
// Frees every text, list and table of the context, destroys its mutex and
// frees it. NULL does nothing.
void release_kdsctx(kdsctx* display);

// Builds every display of the configuration's group KDS under the list
// lock (written) and inserts each at the head of controller.displays. 0, or
// 6003 (SE_CFGGROUP) without a KDS group (logged). A display whose group
// has no name, no View or a copy that cannot be made is left out with its
// line; that does not fail the call. Needs controller.pool and
// controller.listLock.
int create_contexts(KdsController& controller, almanac_config* config);
// Releases every display of the list (the caller serves no request).
void release_contexts(KdsController& controller);

// ---- the controller ----

// A request handler: answers the message exactly once.
using Handler = void (*)(KdsController& controller, MB_Message* message);
// An event handler: answers the event exactly once; `values` are the
// event's values (data, subject, type, ...).
using EventHandler = void (*)(KdsController& controller, MB_Message* message,
                              const switchyard::ParamValues& values);

// A row of the dispatch table; a NULL handler is answered TK_SYS_NAK, as a
// token without a row is.
struct Route {
  int32_t token;
  Handler handler;
};
// A row of the event table: the subject is subscribed at start; a NULL
// handler leaves its events unhandled (answered with the event's token).
struct EventRoute {
  const char* subject;
  EventHandler handler;
};

// The tables the program serves.
std::span<const Route> default_routes();
std::span<const EventRoute> default_event_routes();

struct Options {
  std::span<const Route> routes = default_routes();
  std::span<const EventRoute> events = default_event_routes();
  int initialThreads = 1;
  int maxThreads = 60;
  int idleThreads = 30;
};

struct KdsController {
  volatile uint32_t stopping;   // apr_atomic: read by every worker without a lock
  MB_EasyContext* bus;          // client name KDSController
  apr_thread_pool_t* workers;
  apr_thread_rwlock_t* listLock;
  kdsctx* displays;
  apr_pool_t* pool;             // the controller's long-lived objects
  syspool* tasks;               // KdsTask records
  const Route* routes;          // the dispatch table (Options::routes)
  size_t routeCount;
  const EventRoute* events;     // the event table (Options::events)
  size_t eventCount;
};

// What a worker is handed: the request and its controller.
struct KdsTask {
  MB_Message* message;
  KdsController* controller;
};

bool is_stopping(const KdsController& controller);

// The start of main, step by step with its log lines and exit codes: 0
// with *out the running controller, or the exit code; *out is then the
// record to stop (NULL when none could be allocated).
int controller_start(const Options& options, KdsController** out);
// Takes every request until TK_CMP_TERM_NOW or the end of the bus; 0.
int messageloop(KdsController& controller);
// Stops and frees the controller: the bus shut down first, the workers
// drained, every request left unanswered released, the displays freed,
// the bus handle freed last. NULL does nothing.
void controller_stop(KdsController* controller);
// controller_start, messageloop and controller_stop; the exit code.
int run(const Options& options = {});

// The handler of TK_EVT_EVENT: the subject (value 1 of at most ten) looked
// up in the event table exactly, letter case included; fewer than three
// values, no row or a row without handler answer the event's own token.
void dispatch_event(KdsController& controller, MB_Message* message);

// ---- display requests (display_requests.cpp) ----

// The first enabled display of the list with the id; the caller holds the
// list lock.
kdsctx* find_enabled_display(KdsController& controller, int64_t id);

// What the handlers read of a production order: the attributes of its
// first ProductionOrder element (found), each as its request reads it.
struct OrderData {
  int64_t id = 0;          // order_id from its leading digits
  bool buzz = false;       // buzz_flag "true" in any letter case
  std::string state;       // state, at most its first 19 bytes
  std::string prodState;   // prod_state, likewise
  bool found = false;
};

// The document read as a stream up to its first ProductionOrder element;
// the rest is not read, so a fault after it does not matter. Without the
// element (or with a fault before it) nothing is found. No parser: FATAL
// "[kds] Out of memory" and nothing found. Any thread.
OrderData find_order_data(std::string_view document);

void handlemsg_getmodel(KdsController& controller, MB_Message* message);
void handlemsg_updateview(KdsController& controller, MB_Message* message);
void handlemsg_refresh_end(KdsController& controller, MB_Message* message);
void handlemsg_change_view(KdsController& controller, MB_Message* message);
void handlemsg_disable_view(KdsController& controller, MB_Message* message);
void handlemsg_enable_view(KdsController& controller, MB_Message* message);
void handlemsg_update_info(KdsController& controller, MB_Message* message);
void handlemsg_reload(KdsController& controller, MB_Message* message);

// ---- commands to the production system (production_commands.cpp) ----

void handlemsg_refresh(KdsController& controller, MB_Message* message);
void handlemsg_refresh_view(KdsController& controller, MB_Message* message);
void handlemsg_set_state(KdsController& controller, MB_Message* message);
void handlemsg_undo_serve(KdsController& controller, MB_Message* message);
void handlemsg_toggle_tag_line(KdsController& controller, MB_Message* message);
void handlemsg_global_serve(KdsController& controller, MB_Message* message);

// ---- bump bars (bumpbar.cpp) ----

// A key code whose whole text is one unsigned number: decimal, hexadecimal
// after "0x" or octal after a leading 0; nothing otherwise.
std::optional<unsigned long> parse_keycode(std::string_view text);
// What a BUMP_BAR event's document names: the bar, the key (nothing when
// its text is no key code) and the timestamp (nothing without one).
struct BumpBarKey {
  std::string name;
  std::optional<unsigned long> key;
  std::optional<std::string> timestamp;
};
// Reads a BUMP_BAR event's document: the name, keycode and timestamp of the
// root's first child element BumpBar. Nothing when it cannot be read, after
// the WARN line that says why: "[kds] Error parsing event XML (error #%d:
// %s).", "[kds] <BumpBar> tag not found!" or "[kds] 'name' and 'keycode'
// attributes are mandatory". Any thread.
std::optional<BumpBarKey> read_bumpbar_event(const char* text);
// The BUMP_BAR event: answered at once with its own token, then handled.
void event_bumpbar(KdsController& controller, MB_Message* message, const switchyard::ParamValues& values);

// Answers the request with the token (and no data) through the bus
// context, which consumes the message also when the context is closing.
void answer(KdsController& controller, MB_Message* message, int32_t token);

}  // namespace galley

#endif
