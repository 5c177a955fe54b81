/*
 * Event routing (see events.h): subscription tables, the listener list,
 * direct and queued delivery of TK_EVT_EVENT and the audit events.
 *
 * Delivery copies the listeners of a subject into a private list while it
 * holds the subscription lock (then the peer lock and each peer's own lock)
 * and sends only after every lock is released. A message taken from the
 * hypervisor's context is always answered exactly once, which also takes it
 * out of the context's queue.
 *
 * Event queues: a table from queue name to a queue of at most 500 events,
 * each emptied by one thread that delivers one event at a time in arrival
 * order. Because any publisher can name a new queue, at most
 * EVT_MAX_QUEUES threads run at once and a queue that stayed empty for
 * EVT_QUEUE_IDLE_SEC seconds is retired: its thread ends, and the retired
 * record is joined and reused (same name) or freed (when a new queue is
 * made). Lock order: the event-queue lock before a queue's own lock.
 */
#include "events.h"

#include <apr_strings.h>
#include <apr_time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "documents.h"
#include "kitbag/cxx/list.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/cxx/tracked.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_time.h"
#include "kitbag/sys_util.h"
#include "peers.h"
#include "process.h"
#include "switchyard/cxx/handles.h"
#include "switchyard/cxx/params.h"
#include "switchyard/cxx/reply.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

namespace {

// The result of unsubscribing a listener that is not subscribed. A request for one subject hands
// it back to the sender; in a list of subjects evt_subscription turns it into 0.
constexpr int kNotSubscribed = 2;

// Atomic because evt_set_queue_idle may change it while queue threads run. Each thread reads it
// again before each wait, so a wait already begun keeps the old limit.
std::atomic<int64_t> g_queue_idle_ms{EVT_QUEUE_IDLE_SEC * 1000};
// By position the values are: 1 subject, 2 type, 3 the synchronous flag, 5 the timeout in seconds,
// 6 the queue name. evt_event needs the first six; only evt_queue needs the seventh.
constexpr int32_t kEventValues = 7;

// One named queue. Its own lock guards the events and the terminate flag, while the retired flag
// is read and changed under the event-queue lock. The table's key points into this record, so the
// record must leave the table before it is freed.
struct EventQueue {
  std::string name;  // the table's key
  std::mutex lock;
  // Wakes the thread, after a push or at shutdown.
  std::condition_variable notempty;
  // Wakes a publisher blocked on a full queue, after a pop or at shutdown.
  std::condition_variable notfull;
  // A message belongs to the queue from the push until the thread pops it or shutdown collects it.
  std::deque<MB_Message*> events;
  // Set only by evt_queues_shutdown. The thread then ends without retiring, and a publisher
  // waiting for room gets 0 back.
  bool terminate = false;
  bool retired = false;  // its thread has ended (idle); join before reuse
  // Must be joined before the record is destroyed or given a new thread: std::thread ends the
  // whole process if a joinable thread is destroyed or assigned over.
  std::thread worker;
};

// A private copy of a listener's address and port. The original may be unsubscribed and freed once
// the locks are released, while a send to it is still running.
struct Listener {
  std::string address;
  int32_t port = 0;
};

// Answers a message of the state's context and consumes it.
void answer(WardenState* state, MB_Message* message, int32_t token, int32_t format = FM_UNDEFINED,
            std::string_view data = {}) {
  switchyard::reply(state->context, message, token, format, data);
}

// Answers an event with the token when its sender waits for the answer
// (`reply`), else frees it.
void finish(WardenState* state, MB_Message* message, int reply, int32_t token, int32_t format = FM_UNDEFINED,
            std::string_view data = {}) {
  if (reply) {
    answer(state, message, token, format, data);
  } else {
    MB_ReleaseMessage(message);
  }
}

// The texts of an FM_PARAM payload (at most kEventValues), copied; none for
// another format or an empty payload.
switchyard::ParamValues values_of(MB_Message* message) {
  if (message->format != FM_PARAM || message->size <= 0 || !message->data) return {};
  switchyard::ParamValues values = switchyard::read_params(message, static_cast<size_t>(kEventValues));
  // After this the vector's size is the number of values present, which evt_event and evt_queue
  // compare with what they need.
  values.resize(switchyard::param_count(values));
  return values;
}

// Appends to the list, so calls for several tables add up; a listener subscribed in two tables is
// listed twice and gets the event twice. A missing table or an unknown subject adds nothing. The
// caller holds the table's lock.
void copy_listeners(apr_hash_t* table, const char* subject, std::vector<Listener>* out) {
  if (!table) return;
  auto* subscription = static_cast<EventSubscription*>(apr_hash_get(table, subject, APR_HASH_KEY_STRING));
  if (!subscription) return;
  for (EventListener* l : kitbag::ll_items<EventListener>(subscription->listeners)) {
    out->push_back(Listener{l->address ? l->address : "", l->port});
  }
}

// The listener must already be cut from its list.
void free_listener(EventListener* listener) {
  sys_free(listener->address);
  sys_free(listener);
}

// Matches the port and the address, ignoring the address's case, so one component cannot be listed
// twice under two spellings of the same host name.
EventListener* find_listener(EventSubscription* subscription, const char* address, int32_t port) {
  for (EventListener* l : kitbag::ll_items<EventListener>(subscription->listeners)) {
    if (l->port == port && apr_strnatcasecmp(l->address, address) == 0) return l;
  }
  return nullptr;
}

// Subscribes or unsubscribes one subject; the caller holds the table's lock.
int change_one(WardenState* state, apr_hash_t* table, bool subscribe, const std::string& subject, const char* address,
               int32_t port, bool announce) {
  auto* subscription = static_cast<EventSubscription*>(apr_hash_get(table, subject.c_str(), APR_HASH_KEY_STRING));
  EventListener* found = subscription ? find_listener(subscription, address, port) : nullptr;
  if (!subscribe) {
    if (!found) return kNotSubscribed;
    // Only the listener goes. The subject stays in the table even when its list is now empty, so
    // the announcer still gets a valid record and a later subscribe reuses it.
    ll_cut(&subscription->listeners, found);
    free_listener(found);
    if (announce && state->announcer) state->announcer(state, ANNOUNCE_SUBSCRIPTION, subscription);
    return 0;
  }
  if (found) return SE_ALREADY;
  if (!subscription) {
    subscription = static_cast<EventSubscription*>(sys_calloc(sizeof(EventSubscription)));
    if (!subscription) return SE_MEMORY;
    subscription->subject = kitbag::tracked_strdup(subject);
    if (!subscription->subject) {
      sys_free(subscription);
      return SE_MEMORY;
    }
    // The table keeps the pointer to the key, not a copy. The key is therefore the record's own
    // subject, which has to live as long as the entry.
    apr_hash_set(table, subscription->subject, APR_HASH_KEY_STRING, subscription);
  }
  auto* listener = static_cast<EventListener*>(sys_calloc(sizeof(EventListener)));
  // On failure here a subject just created stays in the table with an empty list.
  if (!listener) return SE_MEMORY;
  listener->address = kitbag::tracked_strdup(address);
  if (!listener->address) {
    sys_free(listener);
    return SE_MEMORY;
  }
  listener->port = port;
  ll_insert(&subscription->listeners, nullptr, listener);
  // Called after the list has changed, so the announcer sees the new state, and with the table's
  // lock still held.
  if (announce && state->announcer) state->announcer(state, ANNOUNCE_SUBSCRIPTION, subscription);
  return 0;
}

// Turns the seconds of the event into microseconds. Zero, negative and too large values give the
// maximum: "5" becomes 5000000, while the "-1" of an audit event becomes EVT_TIMEOUT_MAX_USEC. The
// range is checked before the multiplication, so that cannot overflow.
int64_t event_timeout(const char* seconds) {
  const int64_t value = sys_atoi64(seconds, nullptr);
  if (value <= 0 || value > EVT_TIMEOUT_MAX_USEC / 1000000) return EVT_TIMEOUT_MAX_USEC;
  return value * 1000000;
}

// The body of a queue's thread. It ends in two ways: at shutdown, or by retiring after an idle
// wait.
void handle_evt_queue(WardenState* state, EventQueue* queue) {
  for (;;) {
    const auto idle = std::chrono::milliseconds(g_queue_idle_ms.load());
    std::unique_lock<std::mutex> guard(queue->lock);
    // The condition is tested again on each wakeup, so a spurious one does not end the wait. On
    // return the queue has an event, is being shut down, or was idle for the whole time.
    queue->notempty.wait_for(guard, idle, [queue] { return queue->terminate || !queue->events.empty(); });
    if (queue->terminate) return;
    if (queue->events.empty()) {
      // Idle: retire under the event-queue lock (taken before the queue's).
      guard.unlock();
      bool retire = false;
      {
        kitbag::AprLockGuard queues(state->evqlock);
        guard.lock();
        // Looked at again because both locks were free for a moment: a publisher may have added an
        // event, which sends the thread back to waiting, or shutdown may have begun. In the latter
        // case the queue is not marked retired, since shutdown joins and frees it.
        retire = queue->terminate || queue->events.empty();
        if (retire && !queue->terminate) {
          queue->retired = true;
          sys_log_debug("event queue [%s] is idle and ends its thread", queue->name.c_str());
        }
        guard.unlock();
      }
      if (retire) return;
      continue;
    }
    MB_Message* message = queue->events.front();
    queue->events.pop_front();
    queue->notfull.notify_one();
    // Released before the delivery, which can last as long as the listeners' timeouts; publishers
    // can go on adding events meanwhile.
    guard.unlock();
    // evt_event consumes the message. It runs to its end before the next pop, which keeps the
    // arrival order, and a slow listener holds up only the queues its events are in.
    evt_event(state, message, 1);
  }
}

// std::thread reports a thread that cannot be started by throwing; here that becomes false, so
// that the caller can undo its own changes while it holds the event-queue lock.
bool start_worker(WardenState* state, EventQueue* queue) {
  try {
    queue->worker = std::thread(handle_evt_queue, state, queue);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Queues whose thread runs; the caller holds the event-queue lock.
int32_t live_queues(WardenState* state) {
  int32_t live = 0;
  // Without a pool APR uses the iterator stored in the table itself, so even a walk that only
  // reads needs the lock, and two walks of one table must not overlap.
  for (apr_hash_index_t* it = apr_hash_first(nullptr, state->eventqueues); it; it = apr_hash_next(it)) {
    void* value = nullptr;
    apr_hash_this(it, nullptr, nullptr, &value);
    live += static_cast<EventQueue*>(value)->retired ? 0 : 1;
  }
  return live;
}

// Joins and frees every retired queue; the caller holds the event-queue lock.
void sweep_retired(WardenState* state) {
  // Collected first, so that the table is not changed while it is being walked.
  std::vector<EventQueue*> retired;
  for (apr_hash_index_t* it = apr_hash_first(nullptr, state->eventqueues); it; it = apr_hash_next(it)) {
    void* value = nullptr;
    apr_hash_this(it, nullptr, nullptr, &value);
    if (static_cast<EventQueue*>(value)->retired) retired.push_back(static_cast<EventQueue*>(value));
  }
  for (EventQueue* queue : retired) {
    // Taken out while the name, which is the entry's key, still exists.
    apr_hash_set(state->eventqueues, queue->name.c_str(), APR_HASH_KEY_STRING, nullptr);
    // Does not block on the lock held here: a thread sets its retired flag under that same lock,
    // so by now it has released it and only has to return.
    if (queue->worker.joinable()) queue->worker.join();
    std::unique_ptr<EventQueue> owned(queue);
  }
}

}  // namespace

// Frees the subjects and their listeners and leaves the table itself empty but usable. It takes no
// lock.
void releaseListeners(apr_pool_t* /*pool*/, apr_hash_t* table) {
  if (!table) return;
  // The subjects are the table's keys: empty the table before freeing them.
  std::vector<EventSubscription*> subscriptions;
  for (apr_hash_index_t* it = apr_hash_first(nullptr, table); it; it = apr_hash_next(it)) {
    void* value = nullptr;
    apr_hash_this(it, nullptr, nullptr, &value);
    subscriptions.push_back(static_cast<EventSubscription*>(value));
  }
  apr_hash_clear(table);
  for (EventSubscription* subscription : subscriptions) {
    while (subscription->listeners) {
      EventListener* listener = subscription->listeners;
      ll_cut(&subscription->listeners, listener);
      free_listener(listener);
    }
    sys_free(subscription->subject);
    sys_free(subscription);
  }
}

// Removes a listener from every subject of the table and returns how many entries went. A NULL
// address matches any address with that port. Subjects left without listeners stay in the table.
// It neither locks nor announces.
int32_t removeListeners(apr_hash_t* table, const char* address, int32_t port) {
  if (!table) return 0;
  int32_t removed = 0;
  for (apr_hash_index_t* it = apr_hash_first(nullptr, table); it; it = apr_hash_next(it)) {
    void* value = nullptr;
    apr_hash_this(it, nullptr, nullptr, &value);
    auto* subscription = static_cast<EventSubscription*>(value);
    for (EventListener* listener : kitbag::ll_items<EventListener>(subscription->listeners)) {
      if (listener->port == port && (!address || apr_strnatcmp(listener->address, address) == 0)) {
        ll_cut(&subscription->listeners, listener);
        free_listener(listener);
        ++removed;
      }
    }
  }
  return removed;
}

// Counts subscriptions, not components: one address and port listening to three subjects counts as
// 3. A missing lock or table gives 0.
int32_t evt_listener_count(apr_thread_mutex_t* lock, apr_hash_t* table) {
  if (!lock || !table) return 0;
  kitbag::AprLockGuard guard(lock);
  int32_t count = 0;
  for (apr_hash_index_t* it = apr_hash_first(nullptr, table); it; it = apr_hash_next(it)) {
    void* value = nullptr;
    apr_hash_this(it, nullptr, nullptr, &value);
    for ([[maybe_unused]] EventListener* l :
         kitbag::ll_items<EventListener>(static_cast<EventSubscription*>(value)->listeners))
      ++count;
  }
  return count;
}

int evt_subscription(WardenState* state, apr_thread_mutex_t* lock, apr_hash_t* table, int subscribe,
                     const char* subjects, const char* address, int32_t port, int announce) {
  if (!state || !lock || !table || !subjects || !address) return SE_BADPARAM;
  // Checked for subscribing only; unsubscribing merely looks the port up. In the hypervisor's own
  // table its own port is refused too, whatever the address, as it would then send events to
  // itself.
  if (subscribe && (port < 1 || port > 65535 || (table == state->subscriptions && port == state->port))) {
    sys_log_warn(
        "subscription refused for listener %s:%d: the port is not a "
        "component's port",
        address, port);
    return SE_BADPARAM;
  }
  // Splits at each single blank: "A B" gives "A" and "B", while two blanks in a row give an empty
  // subject between them. Text without a blank is one subject.
  std::vector<std::string> pieces;
  std::string_view rest(subjects);
  for (;;) {
    const size_t blank = rest.find(' ');
    pieces.emplace_back(rest.substr(0, blank));
    if (blank == std::string_view::npos) break;
    rest = rest.substr(blank + 1);
  }
  kitbag::AprLockGuard guard(lock);
  int code = 0;
  for (const std::string& subject : pieces) {
    code = change_one(state, table, subscribe != 0, subject, address, port, announce != 0);
    // Lack of memory stops the list; the subjects handled before it stay changed.
    if (code == SE_MEMORY) {
      sys_log_fatal("error allocating memory");
      break;
    }
    // In a list a subject that was already, or never, subscribed is no failure. With a single
    // subject its own code is returned.
    if (pieces.size() > 1) code = 0;
  }
  return code;
}

// Takes the subjects from the first value and the port from the third. The address is the
// message's sender, not a value the sender writes. A token other than TK_EVT_SUBSCRIBE
// unsubscribes.
void evt_handle_subscribe(WardenState* state, MB_Message* message) {
  const switchyard::ParamValues values = switchyard::read_params(message, 3);
  if (message->size <= 0 || !message->data || switchyard::param_count(values) < 3) {
    answer(state, message, TK_SYS_NAK);
    return;
  }
  int error = 0;
  int32_t port = sys_atoi32(values[2]->c_str(), &error);
  // A port that is not a number becomes -1, which evt_subscription refuses when subscribing.
  if (error) port = -1;
  const int code = evt_subscription(state, state->sublock, state->subscriptions, message->token == TK_EVT_SUBSCRIBE,
                                    values[0]->c_str(), message->sender ? message->sender : "", port, 1);
  char text[16];
  const int length = std::snprintf(text, sizeof(text), "%d", code);
  // The answer counts the number's NUL.
  answer(state, message, code == 0 || code == SE_ALREADY ? TK_SYS_ACK : TK_SYS_NAK, FM_STRING,
         std::string_view(text, static_cast<size_t>(length) + 1));
}

// Returns a text the caller frees with sys_free, or NULL. The size leaves out the closing NUL.
char* evt_listeners_document(WardenState* state, int32_t* size) {
  if (!state || !state->subscriptions) return nullptr;
  std::string doc = document_head("TK_EVT_GETLISTENERS");
  doc += "<listeners";
  xml_attribute(doc, "hypervisor", WARDEN_NAME);
  xml_attribute(doc, "version", WARDEN_VERSION);
  doc += ">\n";
  {
    // Held only while the table is read, not while the text is copied.
    kitbag::AprLockGuard guard(state->sublock);
    for (apr_hash_index_t* it = apr_hash_first(nullptr, state->subscriptions); it; it = apr_hash_next(it)) {
      void* value = nullptr;
      apr_hash_this(it, nullptr, nullptr, &value);
      auto* subscription = static_cast<EventSubscription*>(value);
      doc += "\t<subject";
      xml_attribute(doc, "id", subscription->subject);
      doc += ">\n";
      for (EventListener* l : kitbag::ll_items<EventListener>(subscription->listeners)) {
        doc += "\t\t<listener";
        xml_attribute(doc, "ip", l->address);
        xml_attribute(doc, "port", l->port);
        doc += "/>\n";
      }
      doc += "\t</subject>\n";
    }
  }
  doc += "</listeners>";
  char* out = kitbag::tracked_strdup(doc);
  if (out && size) *size = static_cast<int32_t>(doc.size());
  return out;
}

void evt_handle_getlisteners(WardenState* state, MB_Message* message) {
  int32_t size = 0;
  char* doc = evt_listeners_document(state, &size);
  if (!doc) {
    answer(state, message, TK_SYS_NAK);
    return;
  }
  answer(state, message, TK_SYS_ACK, FM_XML, std::string_view(doc, static_cast<size_t>(size)));
  sys_free(doc);
}

// Consumes the message on every path. With `reply` set the message is answered through the
// context; otherwise it is only freed.
void evt_event(WardenState* state, MB_Message* message, int reply) {
  if (!message) return;
  const switchyard::ParamValues values = values_of(message);
  if (values.size() < 6) {
    const int found = message->format == FM_PARAM ? static_cast<int>(values.size()) : kEventValues;
    sys_log_error("bad message received - token:%s format: %d qty:%d", MB_GetTokenName(message->token), message->format,
                  found);
    static const char kBadParam[] = "7";  // sent with its NUL
    finish(state, message, reply, TK_SYS_NAK, FM_PARAM, std::string_view(kBadParam, sizeof(kBadParam)));
    return;
  }
  const std::string subject(std::string_view(*values[1]).substr(0, EVT_SUBJECT_MAX));
  // An empty value reads as a NUL character here, so it means not synchronous, as "false" does.
  const bool synchronous = (*values[3])[0] == 'T' || (*values[3])[0] == 't';
  const int64_t timeout = event_timeout(values[5]->c_str());
  sys_log_debug("Event received: subject [%s] type [%s] sync [%d] size [%d] timeout [%d]", subject.c_str(),
                values[2]->c_str(), synchronous ? 1 : 0, message->size,
                static_cast<int>(sys_atoi32(values[5]->c_str(), nullptr)));

  if (!synchronous && reply) {
    // Acknowledged at once; the record stays for the delivery.
    const int32_t own = message->token;
    // The acknowledgement is sent from the event's own record, so its token is swapped for the
    // call and put back afterwards.
    message->token = TK_SYS_ACK;
    const int rc = MB_ReplyMessageEx(state->context, message, 0, 0, nullptr, 0);
    (void)rc;              // whatever became of the answer, the record is still ours
    message->token = own;  // the listeners receive the event's own token
    // Already answered: from here on the record is only freed at the end, not answered a second
    // time.
    reply = 0;
  }

  std::vector<Listener> listeners;
  {
    kitbag::AprLockGuard guard(state->sublock);
    copy_listeners(state->subscriptions, subject.c_str(), &listeners);
  }
  {
    // Own listeners come first in the list, then those of each peer. For a synchronous event this
    // is the order in which they are asked.
    kitbag::AprLockGuard peers(state->peerlock);
    for (WardenPeer* peer : kitbag::ll_items<WardenPeer>(state->peers)) {
      kitbag::AprLockGuard guard(peer->lock);
      copy_listeners(peer->subscriptions, subject.c_str(), &listeners);
    }
  }

  bool answered = false;
  // What the sender gets if no listener acknowledges: the event's own token, or TK_SYS_NAK after a
  // timeout.
  int32_t token = message->token;
  for (const Listener& listener : listeners) {
    const switchyard::ServicePtr service(
        MB_CreateService(listener.address.c_str(), listener.port, nullptr, __FILE__, __LINE__));
    if (!service) continue;
    int status = 0;
    // Every listener is sent the event; a failed send does not keep it from the others.
    if (!synchronous) {
      MB_SendOneWayMessage(nullptr, service.get(), message->size, message->token, message->format, message->data,
                           timeout, &status, __FILE__, __LINE__);
      continue;
    }
    const apr_time_t begin = apr_time_now();
    const switchyard::MessagePtr response(MB_SendMessage(nullptr, service.get(), message->size, message->token,
                                                         message->format, message->data, timeout, &status, __FILE__,
                                                         __LINE__));
    const int64_t took = (apr_time_now() - begin) / 1000;
    if (took > 1000) {
      sys_log_debug(
          "Event subject [%s] handled by [%s:%d] took [%d ms] status "
          "[%d] rtoken [%d]",
          subject.c_str(), listener.address.c_str(), listener.port, static_cast<int>(took), status,
          response ? response->token : 0);
    }
    // The first listener to acknowledge settles a synchronous event, and the rest are not asked.
    // Its answer, data included, is passed on to the sender.
    if (response && response->token == TK_SYS_ACK) {
      if (reply)
        answer(state, message, TK_SYS_ACK, response->format,
               std::string_view(response->data, response->data ? static_cast<size_t>(response->size) : 0));
      // Without `reply` nothing has consumed the message yet, so it must still reach the freeing
      // call at the end.
      answered = reply != 0;
      break;
    }
    // Going on would let each further listener add another full timeout to the sender's wait.
    // After any other failure the next listener is tried.
    if (status == SE_TIMEOUT) {
      token = TK_SYS_NAK;
      break;
    }
  }
  if (answered) return;
  finish(state, message, reply, token);
}

// Returns 1 when the queue has taken the message, which the caller must then no longer touch. With
// 0 the message is still the caller's: it names no queue, no thread could be had, or the queue is
// shutting down.
int evt_queue(WardenState* state, MB_Message* message) {
  if (!state || !message) return 0;
  const switchyard::ParamValues values = values_of(message);
  if (values.size() < kEventValues || values[6]->empty()) return 0;
  const std::string& name = *values[6];
  kitbag::AprLockGuard queues(state->evqlock);
  auto* queue = static_cast<EventQueue*>(apr_hash_get(state->eventqueues, name.c_str(), APR_HASH_KEY_STRING));
  if (!queue || queue->retired) {
    // Not done when a retired queue of this name was found, because the sweep would free the very
    // record about to be reused.
    if (!queue) sweep_retired(state);
    const int32_t live = live_queues(state);
    if (live >= EVT_MAX_QUEUES) {
      queues.unlock();
      sys_log_error(
          "Too many event queues (%d): the events of queue [%s] are "
          "delivered directly",
          live, name.c_str());
      return 0;
    }
    bool fresh = false;
    if (!queue) {
      auto made = std::make_unique<EventQueue>();
      made->name = name;
      queue = made.release();
      fresh = true;
    } else {
      if (queue->worker.joinable()) queue->worker.join();
      queue->retired = false;
    }
    // A new queue enters the table only once its thread runs, so a failed start has just the
    // record to free. A reused one is already there and is marked retired again, leaving it for a
    // later event or sweep.
    if (!start_worker(state, queue)) {
      sys_log_error("Could not push thread to pool.");
      if (fresh) {
        std::unique_ptr<EventQueue> owned(queue);
      } else {
        queue->retired = true;
      }
      queues.unlock();
      return 0;
    }
    if (fresh) apr_hash_set(state->eventqueues, queue->name.c_str(), APR_HASH_KEY_STRING, queue);
  }
  // Taken before the event-queue lock is released, leaving no gap in which the idle thread could
  // retire the queue between lookup and push.
  std::unique_lock<std::mutex> guard(queue->lock);
  queues.unlock();
  // A full queue blocks its publisher until the thread pops an event. The event-queue lock is free
  // by now, so other queues carry on.
  queue->notfull.wait(guard, [queue] { return queue->terminate || queue->events.size() < EVT_QUEUE_SIZE; });
  if (queue->terminate) return 0;
  queue->events.push_back(message);
  queue->notempty.notify_one();
  return 1;
}

// Zero or less restores the default.
void evt_set_queue_idle(int64_t milliseconds) {
  g_queue_idle_ms = milliseconds > 0 ? milliseconds : EVT_QUEUE_IDLE_SEC * 1000;
}

int32_t evt_queue_count(WardenState* state) {
  kitbag::AprLockGuard guard(state->evqlock);
  return live_queues(state);
}

// Ends all queue threads: events still waiting are answered with TK_SYS_NAK, and an event already
// being delivered is finished first, so the joins can take as long as that delivery.
void evt_queues_shutdown(WardenState* state) {
  if (!state || !state->eventqueues) return;
  std::vector<EventQueue*> queues;
  std::vector<MB_Message*> waiting;
  {
    kitbag::AprLockGuard all(state->evqlock);
    for (apr_hash_index_t* it = apr_hash_first(nullptr, state->eventqueues); it; it = apr_hash_next(it)) {
      void* value = nullptr;
      apr_hash_this(it, nullptr, nullptr, &value);
      auto* queue = static_cast<EventQueue*>(value);
      std::lock_guard<std::mutex> guard(queue->lock);
      waiting.insert(waiting.end(), queue->events.begin(), queue->events.end());
      queue->events.clear();
      queue->terminate = true;
      queue->notempty.notify_all();
      queue->notfull.notify_all();
      queues.push_back(queue);
    }
    // Emptied before the queues are freed, since its keys are their names.
    apr_hash_clear(state->eventqueues);
  }
  // Sent after the locks are released, so that a slow answer holds nobody up.
  for (MB_Message* message : waiting) answer(state, message, TK_SYS_NAK);
  // Joined without the event-queue lock: a thread retiring just now needs it.
  for (EventQueue* queue : queues) {
    if (queue->worker.joinable()) queue->worker.join();
    std::unique_ptr<EventQueue> owned(queue);
  }
}

// Builds the text of one audit event; the caller frees it with sys_free. The code is the index
// into the type names, so their order must follow the WARDEN_AUDIT codes. A component event needs
// the entry; the others ignore it.
char* warden_audit_xml(int32_t code, WardenState* state, const ProcessEntry* entry, int64_t now) {
  static const char* const kTypes[] = {nullptr, "WARDENSTARTUP", "WARDENSHUTDOWN", "WARDENRESTART", "WARDENCOMPSTATE"};
  if (!state || code < WARDEN_AUDIT_STARTUP || code > WARDEN_AUDIT_COMPSTATE) return nullptr;
  if (code == WARDEN_AUDIT_COMPSTATE && !entry) return nullptr;
  time_rec utc{};
  // The time arrives in microseconds since 1970: it is cut to whole seconds (1999999 gives 1) and
  // moved to the epoch that time_rec counts from.
  time2time_rec(&utc, now / 1000000 + SYS_TIME_UNIX_EPOCH);
  char when[64];
  std::snprintf(when, sizeof(when), "period=\"%04d%02d%02d\" time=\"%02d:%02d:%02d\"", utc.year, utc.month, utc.day,
                utc.hour, utc.minute, utc.second);
  std::string xml = std::string("<Event subject=\"WARDENAUDIT\" type=\"") + kTypes[code] + "\"><Hypervisor " + when;
  xml_attribute(xml, "node", state->curnodeid);
  if (code != WARDEN_AUDIT_COMPSTATE) {
    xml_attribute(xml, "type", state->slave);
    xml_attribute(xml, "active", state->active);
    xml_attribute(xml, "fiscal", state->fiscal);
    xml_attribute(xml, "ip", state->address);
    xml_attribute(xml, "port", state->port);
    xml += "/></Event>";
  } else {
    xml_attribute(xml, "componentName", entry->name);
    xml_attribute(xml, "exeName", entry->exepath);
    xml_attribute(xml, "status", entry->status);
    xml_attribute(xml, "pid", static_cast<int>(entry->proc.pid));
    xml_attribute(xml, "restartCount", entry->restartcount);
    xml += "><Services>";
    for (const ServiceEntry* s : kitbag::ll_items(entry->services)) {
      xml += "<Service";
      xml_attribute(xml, "name", s->name);
      xml_attribute(xml, "type", s->type);
      xml_attribute(xml, "port", s->port);
      xml_attribute(xml, "ip", s->address);
      xml += "/>";
    }
    xml += "</Services></Hypervisor></Event>";
  }
  return kitbag::tracked_strdup(xml);
}

// Publishes an audit event on the caller's thread, without a queue. The result tells only whether
// the event could be built, not whether a listener got it.
int warden_async_notify(int32_t code, WardenState* state, const ProcessEntry* entry) {
  static const char* const kTypes[] = {nullptr, "WARDENSTARTUP", "WARDENSHUTDOWN", "WARDENRESTART", "WARDENCOMPSTATE"};
  if (!state || code < WARDEN_AUDIT_STARTUP || code > WARDEN_AUDIT_COMPSTATE ||
      (code == WARDEN_AUDIT_COMPSTATE && !entry)) {
    return SE_BADPARAM;
  }
  char* xml = warden_audit_xml(code, state, entry, apr_time_now());
  // The arguments were checked above, so NULL can only mean a lack of memory.
  if (!xml) return SE_MEMORY;
  std::string payload(xml);
  sys_free(xml);
  // Each value is preceded by the NUL that ends the one before it. With the XML as value 0 this
  // makes seven: "false" asks for one-way delivery, "-1" for the longest timeout, and the last,
  // empty one names no queue.
  for (const char* value : {"WARDENAUDIT", kTypes[code], "false", "0", "-1", ""}) {
    payload.push_back('\0');
    payload += value;
  }
  payload.push_back('\0');
  auto* message = static_cast<MB_Message*>(sys_calloc(sizeof(MB_Message)));
  char* data = message ? kitbag::tracked_strdup(payload) : nullptr;
  if (!data) {
    sys_free(message);
    return SE_MEMORY;
  }
  // Copied by length because the payload has NULs inside; a copy that stopped at the first would
  // keep only the XML.
  std::memcpy(data, payload.data(), payload.size());
  message->magic = MB_MAGIC;
  message->token = TK_EVT_EVENT;
  message->format = FM_PARAM;
  message->size = static_cast<int32_t>(payload.size());
  message->data = data;
  message->kind = MB_KIND_ONEWAY;
  // Nobody waits for an answer, so evt_event frees the message and its data when it is done.
  evt_event(state, message, 0);
  return 0;
}
