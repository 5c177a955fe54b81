/*
 * Request handling of the node service. One thread, the message loop, takes
 * every message of the "Hypervisor" bus context: the stop requests it
 * answers and acts on itself; every other message becomes a task of the
 * worker pool, which looks its token up in the one dispatch table below and
 * runs the row's handler. Every message is answered exactly once: a token
 * without a row, and a request whose data is missing or badly formed, get
 * TK_SYS_NAK and change nothing. The process table is read and changed only
 * under the instance lock, the peer list only under the peer lock (never
 * the instance lock while the peer lock is held).
 *
 * Names and types that come from components or peers are written into the
 * XML replies escaped by the XML text builder, so that a quote or an angle
 * bracket in a service name cannot break the documents; ordinary names give
 * the plain text.
 */
#include "requests.h"

#include <apr_strings.h>
#include <apr_thread_pool.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "config.h"
#include "documents.h"
#include "events.h"
#include "kitbag/cxx/list.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_pool.h"
#include "logpipe.h"
#include "peers.h"
#include "process.h"
#include "service_directory.h"
#include "sndmsg.h"
#include "switchyard/context.h"
#include "switchyard/cxx/handles.h"
#include "switchyard/cxx/params.h"
#include "switchyard/cxx/reply.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

namespace {

// The task record handed to the worker pool.
struct TaskRecord {
  // Records come from the state's tasks pool in the message loop, and the worker function that
  // receives one recycles it there after the handler returns.
  WardenState* state;
  MB_Message* message;
};
// Two 8-byte pointers give 16 bytes, so a third field, or a build with 4-byte pointers, stops
// compilation here.
static_assert(sizeof(TaskRecord) == 16, "task records are 16 bytes");

// How long a lookup waits for the answer to its ANNOUNCE_LOOKUP.
constexpr apr_interval_time_t kLookupWaitUsec = 250000;

// Lets table strings that are null go into comparisons and log formats. A null then compares equal
// to an empty string, which is why some handlers refuse an empty name first.
const char* text_or_empty(const char* text) { return text ? text : ""; }

bool has_data(const MB_Message* m) { return m->size > 0 && m->data; }

// Sends address and port as two NUL-terminated values in one FM_PARAM block. The length counts the
// final NUL, and a text that does not fit the 512 bytes is cut. Returns the result of
// warden_reply, where 0 means sent.
int reply_location(WardenState* state, MB_Message* m, const char* address, int32_t port) {
  char text[512];
  const int32_t length = warden_location_text(text, sizeof text, address, port);
  return warden_reply(state, m, TK_SYS_ACK, FM_PARAM, text, length);
}

// ---- components ----

void compstart(WardenState* state, MB_Message* m) {
  // An empty name is refused because an entry with a null location or name reads as an empty
  // string and would match it.
  if (!has_data(m) || m->format != FM_STRING || m->data[0] == '\0') {
    warden_nak(state, m);
    return;
  }
  bool matched = false;
  {
    const WardenLockGuard instance_lock(state, __FILE__, __LINE__);
    // There is no early exit: a location can be shared by several entries, and one request starts
    // each of them.
    for (ProcessEntry* e : kitbag::ll_items<ProcessEntry>(state->processes)) {
      if (apr_strnatcasecmp(text_or_empty(e->location), m->data) != 0 &&
          apr_strnatcasecmp(text_or_empty(e->name), m->data) != 0) {
        continue;
      }
      matched = true;
      // The audit notice goes out only for a start that succeeded. An entry already running is
      // left alone but still counts as matched, so the ACK below says that the name was found, not
      // that something was started.
      if (e->status != PROCESS_RUNNING && startprocess(state, e) == 0) {
        warden_async_notify(WARDEN_AUDIT_COMPSTATE, state, e);
      }
    }
  }
  if (matched) {
    warden_ack(state, m);
  } else {
    warden_nak(state, m);
  }
}

void compstop(WardenState* state, MB_Message* m) {
  if (!has_data(m) || m->format != FM_STRING) {
    warden_nak(state, m);
    return;
  }
  // One handler serves both stop tokens; the token decides whether the entry is also marked as
  // killed.
  const bool kill = m->token == TK_WARDEN_COMPKILL;
  // Text that does not begin with a number gives 0, and the pid test below ignores 0. The text
  // "4711" can therefore select by pid as well as by name, while "web" selects by name alone.
  const long pid = std::strtol(m->data, nullptr, 10);
  bool matched = false;
  {
    const WardenLockGuard instance_lock(state, __FILE__, __LINE__);
    for (ProcessEntry* e : kitbag::ll_items<ProcessEntry>(state->processes)) {
      const bool by_name = apr_strnatcasecmp(text_or_empty(e->location), m->data) == 0 ||
                           apr_strnatcasecmp(text_or_empty(e->name), m->data) == 0;
      const bool by_pid = pid != 0 && e->proc.pid == pid;
      if (!by_name && !by_pid) continue;
      matched = true;
      // Set before stopprocess so that the mark is already on the entry while it is being stopped.
      if (kill) e->killed = 1;
      stopprocess(state, e);
    }
  }
  if (matched) {
    warden_ack(state, m);
  } else {
    warden_nak(state, m);
  }
}

// Builds the whole document in memory while the table is locked and sends it after the lock is
// released. A filter that matches nothing still gets an ACK, with an empty compList.
void complist(WardenState* state, MB_Message* m) {
  // Only an FM_PARAM request can carry a filter; with other formats, or without data, the full
  // table is listed.
  const char* filter = has_data(m) && m->format == FM_PARAM ? m->data : nullptr;
  std::string document = document_head("TK_WARDEN_COMPLIST");
  document += "<compList";
  xml_attribute(document, "hypervisor", WARDEN_NAME);
  xml_attribute(document, "version", WARDEN_VERSION);
  document += ">\n";
  {
    const WardenLockGuard instance_lock(state, __FILE__, __LINE__);
    for (ProcessEntry* e : kitbag::ll_items<ProcessEntry>(state->processes)) {
      if (filter && apr_strnatcasecmp(text_or_empty(e->name), filter) != 0) continue;
      document += "\t<component";
      xml_attribute(document, "name", e->name);
      xml_attribute(document, "exename", e->exepath);
      xml_attribute(document, "status", e->status);
      xml_attribute(document, "pid", static_cast<int>(e->proc.pid));
      xml_attribute(document, "initialstate", e->initialstate);
      xml_attribute(document, "location", e->location);
      xml_attribute(document, "ip", e->address);
      xml_attribute(document, "port", e->port);
      xml_attribute(document, "restartcount", e->restartcount);
      document += ">\n";
      for (ServiceEntry* s : kitbag::ll_items<ServiceEntry>(e->services)) {
        document += "\t\t<service";
        xml_attribute(document, "name", s->name);
        xml_attribute(document, "type", s->type);
        document += "/>\n";
      }
      document += "\t</component>\n";
    }
  }
  document += "</compList>";
  warden_reply(state, m, TK_SYS_ACK, FM_XML, document.data(), static_cast<int32_t>(document.size()));
}

void listwardens(WardenState* state, MB_Message* m) {
  std::string document = document_head("TK_WARDEN_LISTWARDENS");
  document += "<wardenList";
  xml_attribute(document, "hypervisor", WARDEN_NAME);
  xml_attribute(document, "version", WARDEN_VERSION);
  xml_attribute(document, "sourceip", m->sender);
  document += ">\n";
  // One writer for both this node and its peers, so their elements have the same attributes in the
  // same order.
  auto hypervisor = [&document](const char* name, const char* ip, int64_t port) {
    document += "\t<hypervisor";
    xml_attribute(document, "name", name);
    xml_attribute(document, "ip", ip);
    xml_attribute(document, "port", port);
    document += " />\n";
  };
  {
    kitbag::AprLockGuard guard(state->peerlock);
    // This node comes first and is written from its own state, so the list has an entry even when
    // no peer is known.
    hypervisor(state->curnodeid, state->address, state->port);
    for (WardenPeer* p : kitbag::ll_items<WardenPeer>(state->peers)) hypervisor(p->name, p->address, p->port);
  }
  document += "</wardenList>";
  warden_reply(state, m, TK_SYS_ACK, FM_XML, document.data(), static_cast<int32_t>(document.size()));
}

// ---- service directory ----

// Asks every peer warden in turn with TK_WARDEN_QUERY_SERVICE; the first
// acknowledgement is passed on. True when one was.
bool ask_peers(WardenState* state, MB_Message* m) {
  // Held through all the round trips, because the loop walks the list and uses the address strings
  // of its entries. Anything else that needs the peer lock waits until the last peer has answered
  // or timed out.
  kitbag::AprLockGuard guard(state->peerlock);
  for (WardenPeer* p : kitbag::ll_items<WardenPeer>(state->peers)) {
    const switchyard::ServicePtr where(MB_CreateService(p->address, p->port, nullptr, __FILE__, __LINE__));
    if (!where) continue;
    int status = 0;
    // The token matters: a warden that receives TK_WARDEN_QUERY_SERVICE answers from its own
    // process table and then stops, so a question is not passed on from peer to peer without end.
    const switchyard::MessagePtr reply(sndmsg(nullptr, 5, where.get(), m->size, TK_WARDEN_QUERY_SERVICE, FM_STRING,
                                              m->data, 5000000, &status, __FILE__, __LINE__));
    if (reply && reply->token == TK_SYS_ACK) {
      // The reply's format and bytes go through unchanged, and they must be sent before the reply
      // handle leaves scope at the end of this pass.
      warden_reply(state, m, TK_SYS_ACK, reply->format, reply->data, reply->data ? reply->size : 0);
      return true;
    }
  }
  return false;
}

// Searches from the cheapest source to the dearest: this service's own name, the local process
// table, the known peer services, those again after an announcement request, and finally a direct
// question to each peer. The first hit answers and returns, and the NAK at the end covers a miss
// in all of them.
void lookup(WardenState* state, MB_Message* m) {
  if (!has_data(m) || m->data[0] == '\0') {
    warden_nak(state, m);
    return;
  }
  const char* name = m->data;
  if (apr_strnatcasecmp(name, WARDEN_NAME) == 0) {
    reply_location(state, m, state->address, state->port);
    return;
  }
  {
    const WardenLockGuard instance_lock(state, __FILE__, __LINE__);
    ProcessEntry* provider = checkservice(state, name, nullptr);
    // Only an on-demand component is started by a lookup. One that is down with another initial
    // state stays down, and the search goes on to the peers.
    if (provider && provider->status != PROCESS_RUNNING && provider->initialstate == INITSTATE_ONDEMAND) {
      if (startprocess(state, provider) != 0) {
        sys_log_error("handlemsg: error starting process: %s", text_or_empty(provider->name));
        if (provider->onloadfailure == POLICY_ABORT) {
          sys_log_fatal("Hypervisor is ABORTING because it could not start process %s.",
                        text_or_empty(provider->name));
          warden_abort(state);
        }
      }
    }
    // The status is read again because the start above may just have changed it. The reply is sent
    // with the instance lock held, since the address belongs to the table entry.
    if (provider && provider->status == PROCESS_RUNNING) {
      if (reply_location(state, m, provider->address, provider->port) != 0) sys_log_error("error replying message!");
      return;
    }
  }
  // A query from another warden ends here, after the local table; only TK_WARDEN_FIND_SERVICE goes
  // on to the peers.
  if (m->token == TK_WARDEN_QUERY_SERVICE) {
    warden_nak(state, m);
    return;
  }
  std::string address;
  int32_t port = 0;
  bool found = find_peer_service(state, name, &address, &port);
  if (!found && state->announcer) {
    // Ask the store, give the owner time to announce it, and look again.
    state->announcer(state, ANNOUNCE_LOOKUP, name);
    // The instance lock was released above, so this wait of a quarter of a second holds up one
    // worker but not the process table. It happens at most once per lookup.
    apr_sleep(kLookupWaitUsec);
    found = find_peer_service(state, name, &address, &port);
  }
  if (found) {
    reply_location(state, m, address.c_str(), port);
    return;
  }
  // Used only when services_tcp is set; ask_peers has already sent the reply when it returns true,
  // so a NAK here would be a second answer.
  if (state->services_tcp && ask_peers(state, m)) return;
  warden_nak(state, m);
}

void query_by_type(WardenState* state, MB_Message* m) {
  if (!has_data(m) || (m->format != FM_STRING && m->format != FM_PARAM)) {
    warden_nak(state, m);
    return;
  }
  const std::string type(m->data);
  bool local_only = false;
  if (m->format == FM_PARAM) {
    // The second value starts after the first one's NUL. For type "http" that is offset 5, and it
    // is read only if the message is longer than 5 bytes. A missing or empty flag, or one starting
    // with 0, means peers are included.
    const size_t second = type.size() + 1;
    if (second < static_cast<size_t>(m->size)) {
      const char* flag = m->data + second;
      local_only = flag[0] != '\0' && flag[0] != '0';
    }
  }
  const std::string names = service_names_of_type(state, type.c_str(), local_only);
  // The last byte of the list is left out, so 4 bytes go out as 3. The test for empty comes first
  // because size() - 1 would wrap around on an empty string.
  const int32_t length = names.empty() ? 0 : static_cast<int32_t>(names.size() - 1);
  // Answers with the request's own token instead of TK_SYS_ACK, also when no service has the type;
  // the reply is then empty.
  warden_reply(state, m, m->token, FM_PARAM, length > 0 ? names.data() : nullptr, length);
}

void getstate(WardenState* state, MB_Message* m) {
  warden_reply(state, m, TK_SYS_ACK, FM_PARAM, state->active ? "1" : "0", 1);
}

// The active state: -1, 0 or 1 as the first FM_PARAM value. With a loader
// plug-in the plug-in decides (and switches through its callback later);
// without one the switch happens at once.
void setstate(WardenState* state, MB_Message* m) {
  if (!has_data(m) || m->format != FM_PARAM) {
    warden_nak(state, m);
    return;
  }
  char* end = nullptr;
  const long value = std::strtol(m->data, &end, 10);
  // The whole text must be a number in range: "1" passes, while "", "1x" and "2" are refused
  // before anything changes.
  if (end == m->data || *end != '\0' || value < -1 || value > 1) {
    warden_nak(state, m);
    return;
  }
  if (state->ldr_handle && state->ldr_setstate) {
    // A non-zero result means the plug-in refused, and the caller gets a NAK. An ACK on this path
    // says that the request was accepted, not that the state has already changed.
    if (state->ldr_setstate(state->ldr_handle, static_cast<int>(value)) != 0) {
      warden_nak(state, m);
      return;
    }
  } else {
    change_warden_state(static_cast<int>(value), state);
  }
  warden_reply(state, m, TK_SYS_ACK, FM_PARAM, nullptr, 0);
}

void loghandler(WardenState* state, MB_Message* m) {
  if (m->format != FM_PARAM) {
    sys_log_warn("Received log command with unknown format: 0x%08X.", static_cast<unsigned>(m->format));
    warden_nak(state, m);
    return;
  }
  if (!has_data(m)) {
    sys_log_warn("Hypervisor log - unexpected data size (message should contain the level, function and message).");
    warden_nak(state, m);
    return;
  }
  const switchyard::ParamValues texts = switchyard::read_params(m, 3);
  if (switchyard::param_count(texts) < 3) {
    sys_log_warn(
        "Hypervisor log - invalid quantity of parameters received (message should contain the level, function and "
        "message).");
    warden_nak(state, m);
    return;
  }
  // The text is passed as an argument to "%s", never as the format, so percent signs sent by a
  // component are logged as they are.
  sys_logimpl(texts[0]->c_str(), texts[1]->c_str(), __FILE__, __LINE__, "%s", texts[2]->c_str());
  warden_ack(state, m);
}

void loglevel(WardenState* state, MB_Message* m) {
  if (has_data(m)) {
    // Every logging thread reads the mask while it changes.
    const auto mask = static_cast<uint32_t>(std::strtoul(m->data, nullptr, 10));
    // Relaxed order is enough because the mask stands alone: readers need a whole value, but no
    // other data is published with it. A request without data skips the store and still gets an
    // ACK.
    __atomic_store_n(&state->logmask, mask, __ATOMIC_RELAXED);
  }
  warden_reply(state, m, TK_SYS_ACK, FM_PARAM, nullptr, 0);
}

void regservice(WardenState* state, MB_Message* m) {
  const switchyard::ParamValues texts = switchyard::read_params(m, 4);
  if (!has_data(m) || switchyard::param_count(texts) < 4) {
    sys_log_error("TK_CMP_REGSERVICE invalid parameter");
    warden_nak(state, m);
    return;
  }
  const char* type = texts[0]->c_str();
  const char* name = texts[1]->c_str();
  const char* address = texts[2]->c_str();
  const long port = std::strtol(texts[3]->c_str(), nullptr, 10);
  bool done = false;
  {
    const WardenLockGuard instance_lock(state, __FILE__, __LINE__);
    done = register_service(state, type, name, address, port);
  }
  if (done) {
    // Multicast at once (from a copy, after the lock is released).
    ServiceEntry registered{};
    // The record borrows the strings held by texts, which live until this function returns. The
    // casts are needed because the fields of ServiceEntry are not const.
    registered.type = const_cast<char*>(type);
    registered.name = const_cast<char*>(name);
    registered.address = const_cast<char*>(address);
    registered.port = static_cast<uint16_t>(port);
    if (state->announcer) state->announcer(state, ANNOUNCE_SERVICE, &registered);
    warden_ack(state, m);
  } else {
    warden_nak(state, m);
  }
}

// The one dispatch table. TK_EVT_EVENT is not in it: the message loop
// queues it or hands it to a worker as an event task.
const WardenRequestHandler kHandlers[] = {
    {TK_WARDEN_COMPSTART, compstart},       {TK_WARDEN_COMPSTOP, compstop},
    {TK_WARDEN_COMPKILL, compstop},         {TK_WARDEN_COMPLIST, complist},
    {TK_WARDEN_QUERY_SERVICE, lookup},      {TK_WARDEN_FIND_SERVICE, lookup},
    {TK_WARDEN_QUERY_BY_TYPE, query_by_type}, {TK_WARDEN_GETSTATE, getstate},
    {TK_WARDEN_SETSTATE, setstate},
    {TK_WARDEN_LOG, loghandler},            {TK_WARDEN_LOGLEVEL, loglevel},
    {TK_WARDEN_LISTWARDENS, listwardens},   {TK_CMP_REGSERVICE, regservice},
    {TK_EVT_SUBSCRIBE, evt_handle_subscribe}, {TK_EVT_UNSUBSCRIBE, evt_handle_subscribe},
    {TK_EVT_GETLISTENERS, evt_handle_getlisteners},
};

}  // namespace

// Returns the handler of the first row with this token, or null when there is none, which
// warden_dispatch turns into a NAK.
warden_request_fn warden_request_handler(int32_t token) {
  for (const WardenRequestHandler& row : kHandlers) {
    if (row.token == token) return row.handle;
  }
  return nullptr;
}

int32_t warden_location_text(char* buffer, size_t size, const char* address, int32_t port) {
  const int n = std::snprintf(buffer, size, "%s%c%d", text_or_empty(address), '\0', port);
  if (n < 0) return 0;
  return static_cast<size_t>(n) + 1 <= size ? n + 1 : static_cast<int32_t>(size);
}

int warden_reply(WardenState* state, MB_Message* message, int32_t token, int32_t format, const void* data,
                 int32_t size) {
  // Null data, or a size of zero or less, becomes an empty view, so callers may pass a null
  // pointer with any size.
  return switchyard::reply(state->context, message, token, format,
                           std::string_view(static_cast<const char*>(data), data && size > 0 ? static_cast<size_t>(size) : 0));
}

int warden_ack(WardenState* state, MB_Message* message) {
  return warden_reply(state, message, TK_SYS_ACK, FM_UNDEFINED, nullptr, 0);
}

int warden_nak(WardenState* state, MB_Message* message) {
  return warden_reply(state, message, TK_SYS_NAK, FM_UNDEFINED, nullptr, 0);
}

void warden_dispatch(WardenState* state, MB_Message* message) {
  if (warden_request_fn handle = warden_request_handler(message->token)) {
    handle(state, message);
  } else {
    warden_nak(state, message);
  }
}

// Worker-pool entry for every queued message that is not an event. The state pointer is copied out
// first because the record must not be used once it is recycled.
void* APR_THREAD_FUNC handlemsg(apr_thread_t* /*thread*/, void* task) {
  auto* record = static_cast<TaskRecord*>(task);
  WardenState* state = record->state;
  warden_dispatch(state, record->message);
  syspool_recycle(state->tasks, record);
  return nullptr;
}

// The worker-pool task of one TK_EVT_EVENT that no queue took.
static void* APR_THREAD_FUNC handleevent(apr_thread_t* /*thread*/, void* task) {
  auto* record = static_cast<TaskRecord*>(task);
  WardenState* state = record->state;
  evt_event(state, record->message, 1);
  syspool_recycle(state->tasks, record);
  return nullptr;
}

// Runs until the context yields no more messages or a stop request arrives. Both ways out pass
// through the leave signal at the end, so a thread waiting for shutdown is woken in either case.
void* APR_THREAD_FUNC messagesloop(apr_thread_t* /*thread*/, void* usrptr) {
  auto* state = static_cast<WardenState*>(usrptr);
  for (;;) {
    MB_Message* m = MB_GetMessage(state->context, 0, 0, __FILE__, __LINE__);
    if (!m) break;
    if (m->token != TK_WARDEN_GETSTATE && m->token != TK_EVT_EVENT) {
      sys_log_debug("hypervisor message received, token: 0x%08X (%s) size: %d format: 0x%08X from: %s",
                    static_cast<unsigned>(m->token), MB_GetTokenName(m->token), m->size,
                    static_cast<unsigned>(m->format), text_or_empty(m->sender));
    }
    // Handled on this thread because only the loop itself can break out; a worker could not end
    // it.
    if (m->token == TK_CMP_TERM_NOW || m->token == TK_WARDEN_RESTART || m->token == TK_WARDEN_GLOBALRESTART) {
      const bool stop = m->token == TK_CMP_TERM_NOW;
      const bool global = m->token == TK_WARDEN_GLOBALRESTART;
      // Set before the leave flag is raised below, so whoever wakes on that flag finds the final
      // value.
      state->exitstatus = stop ? 0 : 200;
      warden_ack(state, m);
      warden_async_notify(stop ? WARDEN_AUDIT_SHUTDOWN : WARDEN_AUDIT_RESTART, state, nullptr);
      // Every other warden of the store restarts as well.
      if (global && state->announcer) state->announcer(state, ANNOUNCE_RESTART, nullptr);
      break;
    }
    // A true result means the event was taken over, and the loop must not touch the message again.
    // Otherwise it goes to a worker like a request, but through handleevent.
    if (m->token == TK_EVT_EVENT && evt_queue(state, m)) continue;
    auto* record = static_cast<TaskRecord*>(syspool_get(state->tasks));
    if (!record) {
      sys_log_fatal("Out of memory");
      warden_abort(state);
    }
    record->state = state;
    record->message = m;
    apr_thread_start_t task = m->token == TK_EVT_EVENT ? handleevent : handlemsg;
    // Without a worker pool the push is skipped and the failure branch runs. There the sender
    // still gets an answer, and the record is recycled here because no task will do it.
    if (!state->workers || apr_thread_pool_push(state->workers, task, record, APR_THREAD_TASK_PRIORITY_NORMAL,
                                                state) != APR_SUCCESS) {
      sys_log_error("Could not push task to thread pool.");
      warden_nak(state, m);
      syspool_recycle(state->tasks, record);
    }
  }
  sys_log_debug("exiting");
  {
    // The flag changes under the lock that belongs to the condition, so a waiter cannot test it,
    // miss the broadcast and then sleep. Broadcast wakes all waiters, not just one.
    kitbag::AprLockGuard guard(state->leavelock);
    state->leave = 1;
    apr_thread_cond_broadcast(state->leavecond);
  }
  return nullptr;
}
