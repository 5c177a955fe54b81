/*
 * Request routing: every SQL request becomes a text buffer on the
 * shared-memory request queue of one agent, and the agents' answers come
 * back on the one response queue, where the replier matches them by request
 * id and answers the waiting bus message.
 *
 * A request enters the pending list only under its agent's lock, right
 * before its buffer is put, with the agent's index and run recorded, so the
 * monitor (which fails the requests of an agent that ended under the same
 * lock) never sees a request whose agent is not known yet, and a request
 * whose buffer could not be put is taken out again before anyone else can
 * answer it. Whoever takes a request out of the list answers it: exactly
 * one answer per request.
 */
#include <apr_strings.h>
#include <apr_xml.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/list.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/cxx/tracked.h"
#include "kitbag/cxx/xml_read.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_time.h"
#include "kitbag/sys_util.h"
#include "larder.h"
#include "stowage/persist_wire.h"
#include "switchyard/context.h"
#include "switchyard/cxx/reply.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace larder {
namespace {

constexpr int kInvalid = 22;      // EINVAL
constexpr int kNoMemory = 12;     // ENOMEM
constexpr int kGeneral = 20014;   // APR_EGENERAL

// The text of the first direct child of the root with exactly that name
// (all its text pieces joined); nothing when there is no such child.
std::optional<std::string> child_text(const apr_xml_elem* root, const char* name) {
  const apr_xml_elem* child = kitbag::xml_child(root, name);
  if (!child) return std::nullopt;
  return kitbag::xml_text(child);
}

// Lowers the agent's count by one, never below 0.
void lower(std::atomic<uint32_t>& count) {
  uint32_t seen = count.load();
  while (seen > 0 && !count.compare_exchange_weak(seen, seen - 1)) {
  }
}

// Takes the pending request with the id out of the list; NULL when none
// has it. Its agent's count is lowered when it belongs to the agent's
// current run.
PendingRequest* take_answered(LarderContext* ctx, uint64_t id) {
  kitbag::AprLockGuard guard(ctx->pendingLock);
  for (PendingRequest* p : kitbag::ll_items<PendingRequest>(ctx->pending)) {
    if (p->id != id) continue;
    ll_cut(&ctx->pending, p);
    AgentSlot& slot = ctx->agents[p->agent];
    if (slot.run == p->run) lower(slot.pendingCount);
    return p;
  }
  return nullptr;
}

// Asks the component itself to stop (the hypervisor then restarts it).
void request_restart(LarderContext* ctx) {
  sys_log_debug("[%s] Restarting the persistence component service ...", kTag);
  int status = 0;
  MB_Message* reply = MB_EasySendMessage(ctx->bus, ctx->serviceName.c_str(), 0, TK_CMP_TERM_NOW, FM_PARAM, "", -1,
                                         &status, __FILE__, __LINE__);
  MB_ReleaseMessage(reply);
}

struct ElementRelease {
  void operator()(PendingRequest* element) const { release_mbmessageslist_elem(element); }
};
using ElementPtr = std::unique_ptr<PendingRequest, ElementRelease>;

}  // namespace

std::string genkey(int agent) {
  const int n = agent + 1;
  std::string key(static_cast<size_t>(n / 25), 'Z');
  if (n % 25 != 0) key += static_cast<char>(64 + n % 25);
  return key;
}

std::string request_queue_name(std::string_view component, int agent) {
  return "QZSNDQueue" + std::string(component) + genkey(agent);
}

std::string response_queue_name(std::string_view component) { return "QZRSPQueue" + std::string(component); }

std::string replication_queue_name(std::string_view component) { return "QZRPLQueue" + std::string(component); }

std::string request_buffer(uint64_t id, std::string_view token, int64_t seconds, unsigned milliseconds,
                           std::string_view document, std::string_view requester_host) {
  std::string buffer = persist::agent_buffer(std::to_string(id), token, std::to_string(seconds),
                                             std::to_string(milliseconds), document);
  if (!requester_host.empty()) {
    buffer += requester_host;
    buffer += '\0';
  }
  return buffer;
}

namespace {

// This machine's interface addresses as text, read at most once a minute.
class LocalAddresses {
 public:
  bool contains(const std::string& address) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto now = std::chrono::steady_clock::now();
    if (addresses_.empty() || now - read_ >= std::chrono::minutes(1)) {
      addresses_ = read_addresses();
      read_ = now;
    }
    return addresses_.count(address) > 0;
  }

 private:
  static std::set<std::string> read_addresses() {
    std::set<std::string> out = {"127.0.0.1", "::1", "localhost"};
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr) continue;
      char text[INET6_ADDRSTRLEN] = "";
      const int family = a->ifa_addr->sa_family;
      const void* raw = nullptr;
      if (family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
      if (family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (raw && inet_ntop(family, raw, text, sizeof text)) out.insert(text);
    }
    freeifaddrs(list);
    return out;
  }

  std::mutex lock_;
  std::set<std::string> addresses_;
  std::chrono::steady_clock::time_point read_;
};

}  // namespace

std::string requester_host(const char* sender) {
  if (!sender || !*sender) return {};
  static LocalAddresses local;
  std::string address(sender);
  // The whole loopback network is this machine, and so is an IPv4 address
  // that the bus wrote in its IPv6 form.
  if (address.rfind("::ffff:", 0) == 0) address.erase(0, 7);
  if (address.rfind("127.", 0) == 0 || local.contains(address)) return persist::kAgentLocalRequester;
  return address;
}

std::vector<std::string_view> split_buffer(std::string_view buffer, size_t most) {
  return persist::agent_texts(buffer, most);
}

int choose_agent(std::span<AgentSlot> agents) {
  int chosen = -1;
  uint32_t fewest = 0;
  for (size_t k = 0; k < agents.size(); ++k) {
    kitbag::AprLockGuard guard(agents[k].lock);
    if (agents[k].state != AGENT_RUNNING) continue;
    const uint32_t pending = agents[k].pendingCount.load();
    if (chosen < 0 || pending < fewest) {
      chosen = static_cast<int>(k);
      fewest = pending;
    }
  }
  return chosen;
}

void release_mbmessageslist_elem(PendingRequest* element) {
  if (!element) return;
  sys_free(element->procedure);
  sys_free(element->component);
  sys_free(element);
}

void reply_token(LarderContext* ctx, MB_Message* message, int32_t token) {
  switchyard::reply(ctx->bus->context, message, token);
}

int read_routed_request(apr_pool_t* pool, std::string_view document, int32_t token, int instances,
                        RoutedRequest& out) {
  out = RoutedRequest{};
  const kitbag::XmlDocument parsed = kitbag::xml_parse(pool, document);
  if (parsed.status == APR_ENOMEM) return kNoMemory;
  if (!parsed.ok()) return parsed.status;
  const apr_xml_elem* root = parsed.root();

  try {
    if (const auto instance = child_text(root, persist::kInstance); instance && !instance->empty()) {
      int32_t number = 0;
      if (sys_dectoi32(instance->c_str(), &number) != 0 || number < 0 || number >= instances) return kInvalid;
      out.agent = number;
    }
    out.component = child_text(root, persist::kComponent).value_or("");
    if (token == TK_PERSIST_PROCEXEC) out.procedure = child_text(root, persist::kProcName).value_or("");
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  return 0;
}

int place_job(LarderContext* ctx, MB_Message* message) {
  int64_t seconds = 0;
  int milliseconds = 0;
  time_now(&seconds, &milliseconds, nullptr, nullptr);
  int agent = 0;  // in the error line: 0 while no agent is known
  const auto fail = [&](int code) {
    sys_log_error("[%s] Agent of instance [%d] Error: %d", kTag, agent, code);
    return code;
  };
  if (message->format != FM_XML) return fail(kInvalid);

  kitbag::PoolPtr pool = kitbag::make_root_pool();
  if (!pool) return fail(kNoMemory);
  ElementPtr element(kitbag::tracked_calloc<PendingRequest>().release());
  if (!element) return fail(kNoMemory);
  element->message = message;
  element->agent = -1;
  {
    kitbag::AprLockGuard guard(ctx->pendingLock);
    element->id = ++ctx->lastRequestId;
  }

  RoutedRequest routed;
  const std::string_view document(message->data ? message->data : "",
                                  message->data ? static_cast<size_t>(message->size) : 0);
  if (const int status = read_routed_request(pool.get(), document, message->token, ctx->instances, routed);
      status != 0) {
    return fail(status);
  }
  const bool named = routed.agent >= 0;
  if (named) agent = routed.agent;
  element->component = kitbag::tracked_strdup(routed.component);
  if (!element->component) return fail(kNoMemory);
  if (message->token == TK_PERSIST_PROCEXEC) {
    element->procedure = kitbag::tracked_strdup(routed.procedure);
    if (!element->procedure) return fail(kNoMemory);
  }
  if (!named) {
    const int chosen = choose_agent(std::span<AgentSlot>(ctx->agents.get(), static_cast<size_t>(ctx->instances)));
    if (chosen < 0) return fail(kGeneral);
    agent = chosen;
  }

  AgentSlot& slot = ctx->agents[agent];
  kitbag::AprLockGuard agentGuard(slot.lock);
  if (slot.state != AGENT_RUNNING) {
    sys_log_error("[%s] Agent of instance [%d] is not running. Request will fail.", kTag, agent);
    return fail(kGeneral);
  }
  std::string buffer;
  try {
    buffer = request_buffer(element->id, MB_GetTokenName(message->token), seconds,
                            static_cast<unsigned>(milliseconds),
                            std::string_view(message->data ? message->data : "",
                                             message->data ? static_cast<size_t>(message->size) : 0),
                            requester_host(message->sender));
  } catch (const std::bad_alloc&) {
    return fail(kNoMemory);
  }
  element->agent = agent;
  PendingRequest* listed = element.get();
  {
    kitbag::AprLockGuard guard(ctx->pendingLock);
    listed->run = slot.run;
    ll_insert(&ctx->pending, nullptr, listed);
  }
  slot.pendingCount.fetch_add(1);
  const int put = conduit_put(slot.requestQueue, buffer.data(), static_cast<int>(buffer.size()));
  if (put != 0) {
    sys_log_error("[%s] Failed to send the request buffer in the send queue for agent of instance [%d] error code [%d].",
                  kTag, agent, put);
    const char* text = conduit_error_message(slot.requestQueue);
    sys_log_error("[%s] Agent of instance [%d] error code [%d]: %s.", kTag, agent, put, text ? text : "");
    {
      kitbag::AprLockGuard guard(ctx->pendingLock);
      ll_cut(&ctx->pending, listed);
    }
    lower(slot.pendingCount);
    return fail(kGeneral);
  }
  // The list owns it now; its answer may already be on the way.
  element.release();
  return 0;
}

void replier_thread(LarderContext* ctx) {
  for (;;) {
    ConduitMessage* received = nullptr;
    const int rc = conduit_get(ctx->responseQueue, -1, &received);
    if (rc == CONDUIT_SIGNALED) {
      if (ctx->stopping.load()) {
        sys_log_info("[RSPQueue] signaled. Exiting replier thread ...");
        return;
      }
      sys_log_warn("[RSPQueue] signaled by different thread/process (not the main one). Exiting replier thread ...");
      break;
    }
    if (rc != 0) {
      const char* text = conduit_error_message(ctx->responseQueue);
      sys_log_error("[RSPQueue] receive error [%d]: %s. Exiting replier thread ...", rc, text ? text : "");
      break;
    }
    void* data = nullptr;
    int length = 0;
    conduit_message(received, &data, &length);
    const std::vector<std::string_view> texts =
        split_buffer(std::string_view(static_cast<const char*>(data), length > 0 ? static_cast<size_t>(length) : 0));
    if (texts.size() < 5) {
      sys_log_warn(
          "[%s] invalid number of parameters found in the received buffer. Buffer size [%d]. Number of parameters "
          "[%d].",
          kTag, length, static_cast<int>(texts.size()));
      conduit_release(received);
      break;
    }
    uint64_t id = 0;
    const std::string idText(texts[0]);
    if (sys_dectou64(idText.c_str(), &id) != 0) id = 0;
    PendingRequest* element = id != 0 ? take_answered(ctx, id) : nullptr;
    if (!element) {
      sys_log_warn("[%s] Unknown message request id [%lu]", kTag, static_cast<unsigned long>(id));
      conduit_release(received);
      continue;
    }
    int64_t now = 0;
    int nowMs = 0;
    time_now(&now, &nowMs, nullptr, nullptr);
    const std::string_view document = texts[4];
    MB_ReplyAndRelease(ctx->bus->context, element->message, static_cast<int32_t>(document.size()), FM_XML,
                       document.data());
    int64_t sent = 0;
    int32_t sentMs = 0;
    const std::string secondsText(texts[2]), msText(texts[3]);
    sys_dectoi64(secondsText.c_str(), &sent);
    sys_dectoi32(msText.c_str(), &sentMs);
    const int64_t elapsed = (now - sent) * 1000 + (nowMs - sentMs);
    const std::string token(texts[1]);
    const bool procedure = element->procedure != nullptr;
    sys_log_info("[%s] Token [%s%s%s] from component [%s] elapsed time [%lu ms]", kTag, token.c_str(),
                 procedure ? ":" : "", procedure ? element->procedure : "", element->component,
                 static_cast<unsigned long>(elapsed));
    release_mbmessageslist_elem(element);
    conduit_release(received);
  }
  request_restart(ctx);
}

}  // namespace larder
