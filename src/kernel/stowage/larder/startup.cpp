/*
 * The persistence component's life: the start steps in their order (APR and
 * the process pool, the environment check, the configuration, the queue
 * capacity check, the clean-up of queue resources an earlier run left, the
 * bus start, the wait for another persistence service, the start-up
 * responder, the databases, the start-up events, the agent queues, the
 * replier and the monitor, the readiness wait), the request loop, and the
 * one shut-down sequence that every path ends in and that releases only
 * what was made. The exit status is 0 on every path.
 *
 * While the databases and the agents are made, the start-up responder
 * takes the bus messages and answers each TK_PERSIST_INITINPROGRESS
 * (clients send again a second later); TK_CMP_TERM_NOW makes it note the
 * abort, which ends the start at the readiness wait. It ends when the start
 * asks it to (TK_PERSIST_INITTHRDTERM) and says so in a flag of its own, so
 * the start never waits for an answer from a responder that is gone.
 */
#include <apr_dbd.h>
#include <apr_general.h>
#include <apr_strings.h>
#include <apr_tables.h>
#include <apr_time.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "almanac/almanac.h"
#include "cupboard/cupboard.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/list.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/cxx/xml.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_util.h"
#include "larder.h"
#include "switchyard/cxx/handles.h"
#include "switchyard/context.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace larder {
namespace {

constexpr const char* kStartupSubject = "PERSISTENCE_STARTUP";
constexpr const char* kStartupType = "STARTUP_STATUS";
constexpr const char* kStartupQueue = "PERSISTENCE_START_STATUS_QUEUE";
constexpr const char* kModifiedSubject = "DATAFILE_MODIFIED";
constexpr const char* kLoading = "Loading Persistence Component ...";
constexpr const char* kLoadingAgents = "Loading Persistence Component Agents ...";
// How long the start waits for the responder's answer before it looks
// again whether the responder still runs.
constexpr int64_t kCloseWait = 2'000'000;
constexpr auto kPoll = std::chrono::milliseconds(100);

// Sleeps about a second, in steps, until the start is aborted.
void sleep_unless_aborted(LarderContext* ctx) {
  // The flag is read before each step of 100 ms, so an abort is noticed within about one step
  // instead of after the full second.
  for (int i = 0; i < 10 && !ctx->aborted.load(); ++i) std::this_thread::sleep_for(kPoll);
}

// The outcome reaches the caller only through status. The answer is held just so that it is
// released on return.
void publish(MB_EasyContext* bus, const char* subject, const char* type, const std::string& data, const char* queue,
             int* status) {
  // The answer, if any, is not read.
  const switchyard::MessagePtr answer(
      MB_EasyEvtSend(bus, subject, type, data.c_str(), 0, 0, queue, -1, status, __FILE__, __LINE__));
}

// One resource line of a queue name, at the given level.
void log_resources(apr_pool_t* pool, const std::string& name, const char* when, bool clean) {
  // The list ends with a null entry, while a null list means that it could not be made. With clean
  // set, whatever carries the name is removed, so that mode may run only before this process has
  // made its own queues.
  conduit_ipc_entry** entries = conduit_ipc_info(pool, name.c_str());
  if (!entries) {
    sys_log_warn("Unable to allocated memory for IPC info");
    return;
  }
  for (; *entries; ++entries) {
    const conduit_ipc_entry* e = *entries;
    if (clean) {
      sys_log_warn("(%s) IPC resource info (cpid:%d) (lpid:%d) (%s)-(%s:%d): %s", when, e->cpid, e->lpid, e->type,
                   e->key, e->id, e->keyfile);
      int syserr = 0;
      const int rc = conduit_ipc_clean(pool, e, &syserr);
      if (rc == 0) {
        sys_log_info("IPC resource released successfully (%s): %s", e->type, e->key);
      } else {
        sys_log_error("Attempt to release resource failed (%d). System errno: %d.", rc, syserr);
      }
    } else {
      sys_log_debug("(%s) IPC resource info (cpid:%d) (lpid:%d) (%s)-(%s:%d): %s", when, e->cpid, e->lpid, e->type,
                    e->key, e->id, e->keyfile);
    }
  }
}

// There are always instances + 2 names. The replication queue is listed even when replication is
// off, so that one left by an earlier run with it on is still found.
std::vector<std::string> queue_names(const LarderContext* ctx) {
  std::vector<std::string> names;
  for (int k = 0; k < ctx->instances; ++k) names.push_back(request_queue_name(ctx->componentName, k));
  names.push_back(response_queue_name(ctx->componentName));
  names.push_back(replication_queue_name(ctx->componentName));
  return names;
}

// Makes a queue as its only owner (this process, reset): 0, or the queue
// library's status with its text in `error`.
int make_queue(const std::string& name, ConduitQueue** queue, char (&error)[kErrorText]) {
  // The callers print the text on failure, so it must be a valid string even if the library writes
  // nothing into it.
  error[0] = '\0';
  return conduit_initialize(name.c_str(), static_cast<int>(getpid()), 1, queue, error, sizeof(error));
}

// Starts the thread; the status of a failed start (0 on success).
template <typename F>
int start_thread(std::thread* thread, F body, std::string* what) {
  try {
    *thread = std::thread(body);
    return 0;
  } catch (const std::system_error& e) {
    *what = e.what();
    // A failed start leaves the thread object without a thread, so shut_down finds it not joinable
    // and skips the join. The text in what is set only in this case.
    return e.code().value();
  }
}

// Carries one context through start and end. run may return at any step and undoes nothing itself;
// shut_down must follow it and judges by the context's pointers and threads what there is to
// release.
class Larder {
 public:
  explicit Larder(LarderContext* ctx) : ctx_(ctx) {}
  void run();
  void shut_down();

 private:
  bool start_bus();
  void wait_for_other_service();
  void send_modified_events(apr_array_header_t* files);
  bool make_agents();
  void wait_for_agents();

  // Not owned: larder_main keeps the context and destroys it after shut_down.
  LarderContext* ctx_;
};

// The bus is stored before the wait for the start, so when that wait fails shut_down still
// finalizes it.
bool Larder::start_bus() {
  int status = 0;
  ctx_->bus = MB_EasyInitialize(ctx_->tag(), &status, __FILE__, __LINE__);
  if (!ctx_->bus) {
    sys_log_fatal("[%s] MB initialization error (%d)", ctx_->tag(), status);
    return false;
  }
  std::string services;
  const char* depends = nullptr;
  // A replica registers under a fixed name and waits for no other service. A service named abc
  // registers as abc:DATAPERSISTENCE and passes its required services, if it has some.
  if (ctx_->replica) {
    services = "Replica:DATAREPLICATION";
  } else {
    services = ctx_->serviceName + ":DATAPERSISTENCE";
    depends = ctx_->requiredServices ? ctx_->requiredServices->c_str() : nullptr;
  }
  if (MB_EasyWaitStart(ctx_->bus, services.c_str(), depends, nullptr) != 0) {
    sys_log_fatal("[%s] MB wait start failure.", ctx_->tag());
    return false;
  }
  return true;
}

// Waits by running a trivial query through the stowage driver. This is a best effort: each failure
// just returns or logs a warning, and the start goes on.
void Larder::wait_for_other_service() {
  const std::string& other = *ctx_->otherService;
  sys_log_debug("[%s] Checking for other persistence service ... [%s].", kTag, other.c_str());
  kitbag::PoolPtr pool = kitbag::make_root_pool();
  if (!pool) return;
  // The name is copied into the pool because user data keeps only the pointer, and so the copy
  // lasts as long as the pool does.
  apr_pool_userdata_set(apr_pstrdup(pool.get(), other.c_str()), "PERSISTENCE_SERVICE", nullptr, pool.get());
  const apr_dbd_driver_t* driver = nullptr;
  apr_dbd_t* handle = nullptr;
  if (apr_dbd_init(pool.get()) != APR_SUCCESS || apr_dbd_get_driver(pool.get(), "stowage", &driver) != APR_SUCCESS ||
      apr_dbd_open(driver, pool.get(), reinterpret_cast<const char*>(ctx_->bus->context), &handle) != APR_SUCCESS ||
      !handle) {
    return;
  }
  apr_dbd_results_t* results = nullptr;
  if (apr_dbd_select(driver, pool.get(), handle, &results, "SELECT 1", 1) != 0) {
    sys_log_warn("[%s] Failed to wait for persistence service [%s]. Continuing anyway ....", kTag, other.c_str());
  }
  // The handle belongs to the pool, so it is closed while the pool still exists.
  apr_dbd_close(driver, handle);
}

void Larder::send_modified_events(apr_array_header_t* files) {
  if (!files) return;
  for (int i = 0; i < files->nelts; ++i) {
    const char* file = APR_ARRAY_IDX(files, i, const char*);
    const std::string data = modified_event(ctx_->nodeId, file ? file : "");
    // An empty text means that the event could not be written as XML. That concerns this file
    // alone, so the loop goes on to the next one.
    if (data.empty()) {
      sys_log_error("[%s] %s not sent: the node id or the file name [%s] holds bytes XML cannot carry.", kTag,
                    kModifiedSubject, file ? file : "");
      continue;
    }
    int status = 0;
    publish(ctx_->bus, kModifiedSubject, kModifiedSubject, data, nullptr, &status);
    // A bus failure would meet the remaining files as well, so the first one ends the sending.
    if (status != 0) break;
  }
}

// Locks and queues come before the threads that use them, with the monitor last. On failure it
// returns at once and leaves the half-made set to shut_down.
bool Larder::make_agents() {
  if (apr_status_t rv = apr_thread_mutex_create(&ctx_->pendingLock, APR_THREAD_MUTEX_DEFAULT, ctx_->pool);
      rv != APR_SUCCESS) {
    // Null tells shut_down that there is no lock to take or destroy.
    ctx_->pendingLock = nullptr;
    sys_log_fatal("[%s] Failed to create the messages list mutex object (%d): %s", kTag, rv, status_text(rv).c_str());
    return false;
  }
  try {
    ctx_->agents = std::make_unique<AgentSlot[]>(static_cast<size_t>(ctx_->instances));
  } catch (const std::bad_alloc&) {
    sys_log_fatal("[%s] Fatal initialization error: unable to create the array of agents.", kTag);
    return false;
  }
  notify_startup_procedures(ctx_->bus, ctx_->replica, 0, kLoadingAgents);
  for (int k = 0; k < ctx_->instances; ++k) {
    AgentSlot& slot = ctx_->agents[k];
    if (apr_status_t rv = apr_thread_mutex_create(&slot.lock, APR_THREAD_MUTEX_DEFAULT, ctx_->pool);
        rv != APR_SUCCESS) {
      slot.lock = nullptr;
      sys_log_fatal("[%s] Unable to create the instance [%d] mutex object (%d): %s", kTag, k, rv,
                    status_text(rv).c_str());
      return false;
    }
    slot.queueName = request_queue_name(ctx_->componentName, k);
    char error[kErrorText];
    // If this loop stops at agent 2, the queues of agents 0 and 1 exist and the later ones are
    // null, which is how shut_down knows which to finalize. The slot locks come from the context's
    // pool and go with it.
    if (const int rc = make_queue(slot.queueName, &slot.requestQueue, error); rc != 0) {
      sys_log_fatal("[%s] IPC send queue for agent [%d] could not be created [%d]: %s.", kTag, k, rc, error);
      return false;
    }
  }
  char error[kErrorText];
  if (const int rc = make_queue(response_queue_name(ctx_->componentName), &ctx_->responseQueue, error); rc != 0) {
    sys_log_fatal("[%s] IPC response queue could not be created [%d]: %s.", kTag, rc, error);
    return false;
  }
  if (ctx_->replication) {
    // The queue must exist before its thread starts, because replication_thread returns at once
    // when it finds none.
    if (const int rc = make_queue(replication_queue_name(ctx_->componentName), &ctx_->replicationQueue, error);
        rc != 0) {
      sys_log_fatal("[%s] IPC replication queue could not be created [%d]: %s.", kTag, rc, error);
      return false;
    }
    LarderContext* self = ctx_;
    std::string what;
    if (const int rc = start_thread(&ctx_->replicationThread, [self] { replication_thread(self); }, &what); rc != 0) {
      sys_log_fatal("[%s] Failed to create replication thread (%d): %s", kTag, rc, what.c_str());
      return false;
    }
  }
  if (kitbag::PoolPtr pool = kitbag::make_root_pool()) {
    for (const std::string& name : queue_names(ctx_)) log_resources(pool.get(), name, "after", false);
  }
  LarderContext* ctx = ctx_;
  std::string what;
  if (const int rc = start_thread(&ctx_->replier, [ctx] { replier_thread(ctx); }, &what); rc != 0) {
    sys_log_fatal("[%s] Failed to create replier thread (%d): %s", kTag, rc, what.c_str());
    return false;
  }
  if (const int rc = start_thread(&ctx_->monitor, [ctx] { agent_monitor_thread(ctx); }, &what); rc != 0) {
    sys_log_fatal("[%s] Failed to create monitor thread (%d): %s", kTag, rc, what.c_str());
    return false;
  }
  return true;
}

// Has no time limit: it ends when the agents are ready or the start is aborted, so the caller must
// check which of the two it was.
void Larder::wait_for_agents() {
  sys_log_info("[%s] Waiting for the agents become ready ...", kTag);
  while (!ctx_->aborted.load()) {
    // The count alone is not enough: each request queue must also report its consumer, and only
    // then can place_job's buffers be taken. With 3 instances, 3 running agents but 2 consumers
    // means another round.
    if (ctx_->runningAgents.load() >= ctx_->instances) {
      int ready = 0;
      for (int k = 0; k < ctx_->instances; ++k) {
        kitbag::AprLockGuard guard(ctx_->agents[k].lock);
        if (conduit_get_consumer_state(ctx_->agents[k].requestQueue) == 1) ++ready;
      }
      if (ready >= ctx_->instances) return;
    }
    notify_startup_procedures(ctx_->bus, ctx_->replica, 0, kLoading);
    sleep_unless_aborted(ctx_);
  }
}

void Larder::run() {
  LarderContext* ctx = ctx_;
  // A replica leaves run before make_agents and makes none of these queues, so it skips both the
  // capacity check and the clean-up.
  if (!ctx->replica) {
    char text[kErrorText] = "";
    // The 2 covers the response and the replication queue, so 4 instances ask for 6. The result is
    // only logged; even an error does not stop the start.
    const int rc = conduit_checksys(ctx->instances + 2, text, sizeof(text));
    if (rc == CONDUIT_CHECK_OK) {
      sys_log_info("[%s] %s", kTag, text);
    } else if (rc == CONDUIT_CHECK_WARNING) {
      sys_log_warn("[%s] %s", kTag, text);
    } else if (rc == CONDUIT_CHECK_ERROR) {
      sys_log_error("[%s] %s", kTag, text);
    }
    if (kitbag::PoolPtr pool = kitbag::make_root_pool()) {
      // The clean-up has to come before make_agents, which creates queues under these same names.
      for (const std::string& name : queue_names(ctx)) log_resources(pool.get(), name, "before", true);
    } else {
      sys_log_warn("Unable to allocated memory for IPC info");
    }
  }
  if (!start_bus()) return;
  if (!ctx->replica && ctx->otherService) wait_for_other_service();

  sqlDBConnInitialize(ctx->pool);
  notify_startup_procedures(ctx->bus, ctx->replica, 0, kLoading);
  if (!ctx->replica) {
    // Set before the thread starts. Set afterwards, it could overwrite the false of a responder
    // that had already ended, and close_initialization_thread would keep asking one that is gone.
    ctx->responderRunning.store(true);
    std::string what;
    if (const int rc = start_thread(&ctx->startupResponder, [ctx] { initialization_thread(ctx); }, &what); rc != 0) {
      // The start goes on without a responder; there is then nothing to join, and
      // close_initialization_thread returns at once.
      ctx->responderRunning.store(false);
      sys_log_error("[%s] Failed to create initilization thread (%d): %s", kTag, rc, what.c_str());
    }
  }

  // Here 0 means failure, unlike the status calls around it.
  if (loadConfiguredDatabaseList(ctx->pool, &ctx->databases, ctx->config, ctx->instances, ctx->replication) == 0) {
    sys_log_fatal("[%s] Fail while loading configured databases", kTag);
    return;
  }
  getPersistenceProcedures(ctx->pool, ctx->config, &ctx->procedures);
  if (ctx->replication) {
    bool any = false;
    for (const DBDef* db : kitbag::ll_items<DBDef>(ctx->databases)) any = any || db->replication;
    // With no replicated database, make_agents creates neither the replication queue nor its
    // thread, and shut_down leaves the replica versions alone.
    if (!any) ctx->replication = 0;
  }
  notify_startup_procedures(ctx->bus, ctx->replica, 0, kLoading);
  notify_startup_procedures(ctx->bus, ctx->replica, 0, kLoading);

  apr_array_header_t* files = nullptr;
  const int rc = initializeConfiguredDatabases(ctx->pool, ctx->replica ? nullptr : &ctx->systemConnections,
                                               ctx->procedures, ctx->config, ctx->databases, ctx->replica, 0, &files);
  if (rc != 0) {
    sys_log_fatal("[%s] Fail while initializing configured databases (%d): %s", kTag, rc, status_text(rc).c_str());
    return;
  }
  if (ctx->replica) {
    // This call is the replica's whole working life; when it returns, shut_down follows directly.
    persistence_replica(ctx);
    return;
  }
  send_modified_events(files);

  if (!make_agents()) return;
  wait_for_agents();
  // The responder must be gone before request_loop starts, or it would go on taking messages and
  // answer them with TK_PERSIST_INITINPROGRESS. Joining it before the flag is read also catches an
  // abort that came in at the last moment.
  close_initialization_thread(ctx);
  if (ctx->aborted.load()) {
    sys_log_fatal("[%s] The Persistence initialization process was aborted probably by a WARDEN request.", kTag);
    return;
  }
  sys_log_info("[%s] Persistence agents are ready.", kTag);
  notify_startup_procedures(ctx->bus, ctx->replica, 1, "");
  sys_log_info("[%s] Waiting for incoming events/requests ...", kTag);
  ctx->stopping.store(0);
  request_loop(ctx);
}

// The order matters: threads end before the queues they read are finalized, and waiting requests
// are answered before the bus closes. Each step tests what it releases, so it works after a start
// that stopped anywhere.
void Larder::shut_down() {
  LarderContext* ctx = ctx_;
  if (ctx->replication && ctx->databases) setReplicaVersionByList(ctx->databases);
  sys_log_info("[%s] Finalizing ...", kTag);
  // A start that failed early has not ended the responder yet, and that thread reads from the bus
  // finalized below.
  if (ctx->startupResponder.joinable()) close_initialization_thread(ctx);
  // The monitor is joined before the request queues are finalized and set to null, so it cannot be
  // running while they change.
  if (ctx->monitor.joinable()) {
    ctx->monitorStop.store(1);
    ctx->monitor.join();
  }
  // The array itself is missing when make_agents never got that far.
  for (int k = 0; ctx->agents && k < ctx->instances; ++k) {
    if (!ctx->agents[k].requestQueue) continue;
    sys_log_debug("Releasing IPC resource key: %s", conduit_getkey(ctx->agents[k].requestQueue));
    conduit_finalize(ctx->agents[k].requestQueue);
    ctx->agents[k].requestQueue = nullptr;
  }
  if (ctx->replier.joinable()) {
    // The flag goes up before the signal: a replier woken without it takes the signal for a
    // foreign one and asks for a restart of the component.
    ctx->stopping.store(1);
    conduit_signal(ctx->responseQueue);
    ctx->replier.join();
  }
  // Tested apart from the thread, because the queue also exists when the replier could not be
  // started.
  if (ctx->responseQueue) {
    sys_log_debug("Releasing IPC resource key: %s", conduit_getkey(ctx->responseQueue));
    conduit_finalize(ctx->responseQueue);
    ctx->responseQueue = nullptr;
  }
  if (ctx->replicationQueue) {
    // Set again since the replier's branch may have been skipped. The signal ends the wait for the
    // next transaction, and the flag ends the retries of one being sent.
    ctx->stopping.store(1);
    conduit_signal(ctx->replicationQueue);
    if (ctx->replicationThread.joinable()) ctx->replicationThread.join();
    sys_log_debug("Releasing IPC resource key: %s", conduit_getkey(ctx->replicationQueue));
    conduit_finalize(ctx->replicationQueue);
    ctx->replicationQueue = nullptr;
  }
  // The replier is gone, so requests still listed would get no answer; each is refused with
  // TK_SYS_NAK here, while the bus is still open.
  if (ctx->pendingLock) {
    kitbag::AprLockGuard guard(ctx->pendingLock);
    for (PendingRequest* p : kitbag::ll_items<PendingRequest>(ctx->pending)) {
      ll_cut(&ctx->pending, p);
      reply_token(ctx, p->message, TK_SYS_NAK);
      release_mbmessageslist_elem(p);
    }
  }
  if (ctx->bus) MB_EasyFinalize(ctx->bus);
  ctx->bus = nullptr;
  // The guard above has left its scope by now, so the mutex is destroyed unlocked.
  if (ctx->pendingLock) apr_thread_mutex_destroy(ctx->pendingLock);
  ctx->pendingLock = nullptr;
  for (SqlDBConn* conn : kitbag::ll_items<SqlDBConn>(ctx->systemConnections)) sqlDBConnClose(conn);
  ctx->systemConnections = nullptr;
  if (ctx->config) almanac_Release(ctx->config);
  ctx->config = nullptr;
  sqlDBConnFinalize();
}

}  // namespace

// Gives an empty text when either value cannot be written as XML, and the half-built event is
// dropped. A complete event is never empty, so callers can test for that.
std::string modified_event(std::string_view node, std::string_view file) {
  // The node id and the file name are attribute values: escaped, so that a
  // '&', '<' or '"' in them leaves the event readable.
  constexpr int kAttribute = XMLSTR_ESCAPE_ALL | XMLSTR_ESCAPE_ATTR;
  std::string data = std::string("<Event subject=\"") + kModifiedSubject + "\" type=\"" + kModifiedSubject +
                     "\"><DataFile node=\"";
  if (!kitbag::xml_escape_append(data, node, kAttribute)) return {};
  data += "\" name=\"";
  if (!kitbag::xml_escape_append(data, file, kAttribute)) return {};
  data += "\"/></Event>";
  return data;
}

std::string status_text(int status) {
  char text[256];
  // The message is copied into the returned string before the local buffer goes.
  return apr_strerror(static_cast<apr_status_t>(status), text, sizeof(text));
}

// State 0 goes out while loading and 1 once the agents are ready. The message is inserted
// unescaped, so callers must pass text without quotes, ampersands or angle brackets. A failed send
// is ignored and does not hold up the start.
void notify_startup_procedures(MB_EasyContext* bus, int replica, int state, const char* message) {
  if (replica || !bus) return;
  const std::string data = std::string("<Event subject=\"") + kStartupSubject + "\" type=\"" + kStartupType +
                           "\"><Persistence><Startup state=\"" + std::to_string(state) + "\" message=\"" +
                           (message ? message : "") + "\"/></Persistence></Event>";
  int status = 0;
  publish(bus, kStartupSubject, kStartupType, data, kStartupQueue, &status);
}

// Body of the startup responder: one reply per message, until it is told to end, the component is
// told to stop, or no message comes back.
void initialization_thread(LarderContext* ctx) {
  for (;;) {
    MB_Message* message = MB_EasyGetMessage(ctx->bus, __FILE__, __LINE__);
    if (!message) break;
    if (message->token == TK_CMP_TERM_NOW) {
      // Stored before the acknowledgement, so whoever receives that can rely on the abort being
      // noted.
      ctx->aborted.store(1);
      reply_token(ctx, message, TK_SYS_ACK);
      break;
    }
    if (message->token == TK_PERSIST_INITTHRDTERM) {
      reply_token(ctx, message, TK_SYS_ACK);
      break;
    }
    reply_token(ctx, message, TK_PERSIST_INITINPROGRESS);
  }
  sys_log_debug("[%s] Initialization thread finalized. Aborted: %d", kTag, ctx->aborted.load());
  // This comes last on each way out, as close_initialization_thread takes it to mean that no more
  // messages will be answered.
  ctx->responderRunning.store(false);
}

// May be called twice, from run and from shut_down: after the first join the thread is no longer
// joinable and the second call does nothing.
void close_initialization_thread(LarderContext* ctx) {
  if (!ctx->startupResponder.joinable()) return;
  // A responder that another sender's TK_PERSIST_INITTHRDTERM (or the
  // hypervisor's TK_CMP_TERM_NOW) already ended is only joined; one that
  // ends on its own while the question is out is not waited for further.
  while (ctx->responderRunning.load() && ctx->bus) {
    int status = 0;
    const switchyard::MessagePtr reply(MB_EasySendMessage(ctx->bus, ctx->serviceName.c_str(), 0,
                                                          TK_PERSIST_INITTHRDTERM, FM_PARAM, nullptr, kCloseWait,
                                                          &status, __FILE__, __LINE__));
    // Whatever its token, a reply ends the asking.
    if (reply) break;
    // The pause keeps a send that fails at once from spinning; after status 4 the next try follows
    // directly.
    if (status != 4) std::this_thread::sleep_for(kPoll);
  }
  ctx->startupResponder.join();
}

int larder_main(int argc, const char* const* argv) {
  const int64_t start = apr_time_now();
  sys_setcompname(kTag);
  sys_log_info("[%s] Initializing ...", kTag);
  apr_status_t rv = apr_initialize();
  kitbag::PoolPtr pool;
  if (rv == APR_SUCCESS) pool = kitbag::make_root_pool(&rv);
  // The pool is null both when APR did not start and when the pool could not be made; rv holds the
  // reason in either case.
  if (!pool) {
    sys_log_fatal("[%s] Fatal initialization error (%d): %s", kTag, rv, status_text(rv).c_str());
  } else if (sys_check_env_vars() != 0) {
    sys_log_error("Invalid environment variable detected. ABORTING!");
  } else {
    std::unique_ptr<LarderContext> ctx;
    if (read_config(pool.get(), argc, argv, &ctx) != 0) {
      sys_log_fatal("[%s] Fatal initialization error: unable to read configuration file.", kTag);
    } else {
      ctx->startTime = start;
      Larder larder(ctx.get());
      larder.run();
      // Runs however far run got, since run reports no result.
      larder.shut_down();
      // The context goes before the pool because its locks were made from that pool, and the pool
      // goes before APR itself ends.
      ctx.reset();
      pool.reset();
      apr_terminate();
      sys_log_info("[%s] finalized successfully.", kTag);
      return 0;
    }
  }
  // Starts that failed before run end here; a context, if there was one, has already left its
  // scope, so the order is the same.
  pool.reset();
  apr_terminate();
  return 0;
}

}  // namespace larder
