/*
 * Multicast between wardens (see multicast.h): the announcements this
 * warden sends, the heartbeat tick, the multicast server's callback and the
 * start-up and shut-down pieces. The payloads are announcements.cpp's.
 *
 * The callback trusts nothing it receives: a code outside 1-14, a payload
 * of another size than its type has, a text field without its NUL or a
 * port above 65535 drops the datagram without a word, and every text taken
 * from a payload is at most 79 characters. The peer list and the heartbeat
 * flags change only under the peer lock; a peer's subscription table under
 * its own lock as well (peer lock first). Service notices are built while
 * the peer lock is held and added to the pending list under the instance
 * lock only after the peer lock was released, so that the callback never
 * holds both. What announcements fill is bounded: at most 1024 peers (a new
 * one on a full list drops the peer seen longest ago), 1024 services and
 * 1024 listeners per peer (a new service drops the peer's oldest one, a new
 * listener is refused) and 4096 pending notices (the oldest goes), each
 * reported by a WARN line at most once a minute. Answers to other wardens go through the state's announcer
 * (the multicast of announce once the server runs), the heartbeat's answer
 * as the server's reply.
 *
 * This warden's identity (the current node id) can change while the node
 * runs (a switch of the active state rewrites it under the instance lock),
 * so the callback copies it under that lock before it compares; when the
 * lock is busy it compares with the copy it made last, so that heartbeats
 * are not held up by a long stop of a component.
 */
#include "multicast.h"

#include <apr_strings.h>
#include <apr_thread_cond.h>
#include <apr_time.h>

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "events.h"
#include "kitbag/cxx/list.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_list.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_util.h"
#include "linkwright/mc_srv.h"
#include "peers.h"
#include "process.h"
#include "sndmsg.h"
#include "switchyard/cxx/handles.h"
#include "switchyard/message.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

namespace {

constexpr uint32_t kMaxPort = 65535;
constexpr int64_t kRestartTimeout = 5'000'000;

// What announcements from the network may fill, at most. A flood of forged
// datagrams (ever new peers, services or subjects) must not grow the
// hypervisor without bound; a real store stays far below these.
constexpr int kMaxPeers = 1024;
constexpr int kMaxPeerServices = 1024;
constexpr int32_t kMaxPeerListeners = 1024;
constexpr int32_t kMaxNotices = 4096;
// A full table is reported at most once a minute, with what it dropped.
constexpr int64_t kReportSeconds = 60;

int64_t now_sec() { return apr_time_sec(apr_time_now()); }

const char* text_or_empty(const char* text) { return text ? text : ""; }

// ---- sending ----

void send_payload(WardenState* state, int code, const void* payload, int32_t size, mc_srv* server) {
  mc_msg* message = mc_alloc(code, 0, 0, size, payload, __FILE__, __LINE__);
  if (!message) return;
  // Failures are logged by linkwright; a lost announcement is repeated.
  mc_sendto2(state->mcgroup, state->mcport, message, ANNOUNCE_TIMEOUT_MS, server);
  mc_release(&message);
}

void send_peer(WardenState* state, int code, const char* nodeid, uint32_t port, mc_srv* server = nullptr) {
  unsigned char payload[PEER_ANNOUNCEMENT_SIZE];
  const int32_t size = peer_announcement_encode(nodeid, port, payload);
  send_payload(state, code, payload, size, server);
}

void send_service(WardenState* state, int code, const char* nodeid, uint32_t port, const char* type,
                  const char* name, uint32_t serviceport) {
  unsigned char payload[SERVICE_ANNOUNCEMENT_SIZE];
  const int32_t size = service_announcement_encode(nodeid, port, type, name, serviceport, payload);
  send_payload(state, code, payload, size, nullptr);
}

void hand_to_announcer(WardenState* state, int type, const void* what) {
  if (state->announcer) state->announcer(state, type, what);
}

// ---- peers and notices ----

// A WARN line for a full table, at most once a minute: the first drop is
// reported at once, later ones counted into the next report.
class FullReport {
 public:
  explicit FullReport(const char* what) : what_(what) {}
  void dropped(const std::string& detail) {
    std::lock_guard<std::mutex> guard(lock_);
    ++dropped_;
    const int64_t now = now_sec();
    if (reported_ != 0 && now - reported_ < kReportSeconds) return;
    sys_log_warn("%s: %s (%ld dropped since the last report)", what_, detail.c_str(), static_cast<long>(dropped_));
    reported_ = now;
    dropped_ = 0;
  }

 private:
  const char* what_;
  std::mutex lock_;
  int64_t reported_ = 0;
  int64_t dropped_ = 0;
};

FullReport g_peers_full("Peer warden list full (1024 wardens); the warden seen longest ago was dropped");
FullReport g_services_full("Services of a peer warden full (1024); its oldest service was dropped");
FullReport g_listeners_full("Subscriptions of a peer warden full (1024 listeners); a new one was refused");
FullReport g_notices_full("Pending service notices full (4096); the oldest was dropped");

WardenPeer* find_peer(WardenState* state, const char* address, uint32_t port) {
  for (WardenPeer* p : kitbag::ll_items<WardenPeer>(state->peers)) {
    if (p->port == port && apr_strnatcmp(text_or_empty(p->address), address) == 0) return p;
  }
  return nullptr;
}

// Makes room for one more peer: when the list is full, the peer seen
// longest ago goes (the first of them in the list), as if it had expired;
// peers only ever heard of through announcements go before those that are
// configured or answered a heartbeat, so that a flood of forged wardens
// drops forged ones. The caller holds the peer lock.
void make_room_for_a_peer(WardenState* state) {
  int count = 0;
  WardenPeer* oldest = nullptr;
  for (WardenPeer* p : kitbag::ll_items<WardenPeer>(state->peers)) {
    ++count;
    if (!oldest || (!p->known && oldest->known) ||
        (p->known == oldest->known && p->lastseen < oldest->lastseen))
      oldest = p;
  }
  if (count < kMaxPeers || !oldest) return;
  g_peers_full.dropped("warden [" + std::string(text_or_empty(oldest->name)) + "] (ip:" +
                       text_or_empty(oldest->address) + " port:" + std::to_string(oldest->port) + ") last seen " +
                       std::to_string(now_sec() - oldest->lastseen) + " s ago");
  releaseWarden(&state->peers, oldest);
}

// The peer of the address and port, added when unknown and renamed when
// it announces another node id. The caller holds the peer lock.
WardenPeer* find_or_add_peer(WardenState* state, const char* address, uint32_t port, const char* nodeid) {
  WardenPeer* peer = find_peer(state, address, port);
  if (!peer) {
    make_room_for_a_peer(state);
    return addWarden(state->pool, &state->peers, nodeid, address, static_cast<uint16_t>(port));
  }
  if (apr_strnatcasecmp(text_or_empty(peer->name), nodeid) != 0) {
    char* name = sys_strdup(nodeid, nullptr, __FILE__, __LINE__);
    if (name) {
      sys_free(peer->name);
      peer->name = name;
    }
  }
  return peer;
}

void free_all_peers(WardenState* state) {
  while (state->peers) releaseWarden(&state->peers, state->peers);
}

struct Notice {
  int32_t token = 0;
  std::string data;
};

// The FM_PARAM data of a notice: name, type, address and port, each
// followed by a NUL.
Notice make_notice(int32_t token, const ServiceEntry* service) {
  Notice notice;
  notice.token = token;
  for (const char* text : {service->name, service->type, service->address}) {
    notice.data += text_or_empty(text);
    notice.data.push_back('\0');
  }
  notice.data += std::to_string(service->port);
  notice.data.push_back('\0');
  return notice;
}

// Appends the notices to the pending list under the instance lock; the
// caller holds no other lock.
void add_notices(WardenState* state, const std::vector<Notice>& notices) {
  if (notices.empty()) return;
  const WardenLockGuard instance_lock(state, __FILE__, __LINE__);
  for (const Notice& n : notices) {
    auto* notice = static_cast<PendingNotice*>(sys_calloc(sizeof(PendingNotice)));
    char* data = static_cast<char*>(sys_calloc(n.data.size() + 1));
    if (!notice || !data) {
      sys_free(notice);
      sys_free(data);
      sys_log_fatal("error allocating memory");
      break;
    }
    std::memcpy(data, n.data.data(), n.data.size());
    notice->token = n.token;
    notice->data = data;
    notice->size = static_cast<int32_t>(n.data.size());
    if (state->noticecount >= kMaxNotices && state->notices) {
      // The oldest goes: the newest says the most about a service.
      PendingNotice* oldest = state->notices;
      ll_cut(&state->notices, oldest);
      --state->noticecount;
      g_notices_full.dropped(std::string(oldest->token == TK_WARDEN_SERVICEONLINE ? "online" : "offline") +
                             " notice of service [" + text_or_empty(oldest->data) + "]");
      sys_free(oldest->data);
      sys_free(oldest);
    }
    ll_insert(&state->notices, nullptr, notice);
    ++state->noticecount;
  }
}

void free_notices(WardenState* state) {
  while (state->notices) {
    PendingNotice* notice = state->notices;
    ll_cut(&state->notices, notice);
    sys_free(notice->data);
    sys_free(notice);
  }
  state->noticecount = 0;
}

// A copy of one local service, announced after the instance lock is gone.
struct LocalService {
  std::string type;
  bool typed = false;
  std::string name;
  std::string address;
  uint16_t port = 0;
};

void announce_local(WardenState* state, const LocalService& s) {
  ServiceEntry copy{};
  copy.type = s.typed ? const_cast<char*>(s.type.c_str()) : nullptr;
  copy.name = const_cast<char*>(s.name.c_str());
  copy.address = const_cast<char*>(s.address.c_str());
  copy.port = s.port;
  hand_to_announcer(state, ANNOUNCE_SERVICE, &copy);
}

LocalService copy_service(const ServiceEntry* s) {
  return LocalService{text_or_empty(s->type), s->type != nullptr, text_or_empty(s->name), text_or_empty(s->address),
                      s->port};
}

// ---- received announcements ----

// What the callback knows of this warden while it handles one datagram.
struct Self {
  std::string nodeid;
  std::string address;
  uint32_t port = 0;
};

// The last current node id read, kept for the datagrams that arrive while
// another thread holds the instance lock (a component stop may keep it for
// seconds, and heartbeats must not wait for that).
std::mutex g_identity_lock;
const WardenState* g_identity_state = nullptr;
std::string g_identity_nodeid;

Self identity(WardenState* state) {
  Self self;
  self.address = text_or_empty(state->address);  // set before the server starts
  self.port = static_cast<uint32_t>(state->port);
  std::lock_guard<std::mutex> guard(g_identity_lock);
  if (apr_thread_mutex_trylock(state->instancelock) == APR_SUCCESS) {
    g_identity_nodeid = text_or_empty(state->curnodeid);
    apr_thread_mutex_unlock(state->instancelock);
    g_identity_state = state;
  } else if (g_identity_state != state) {
    {
      const WardenLockGuard instance_lock(state, __FILE__, __LINE__);
      g_identity_nodeid = text_or_empty(state->curnodeid);
    }
    g_identity_state = state;
  }
  self.nodeid = g_identity_nodeid;
  return self;
}

bool from_itself(const Self& self, const char* nodeid, uint32_t port) {
  return apr_strnatcasecmp(nodeid, self.nodeid.c_str()) == 0 && port == self.port;
}

// 1 ANNOUNCE_STARTUP, 4 ANNOUNCE_LIST_REQUEST.
void on_list_request(WardenState* state, int code, const PeerAnnouncement& a, const char* sender) {
  sys_log_debug("hypervisor %s warden:%s (ip:%s port:%d)",
                code == ANNOUNCE_STARTUP ? "starting up" : "requesting list of services", a.nodeid, sender,
                static_cast<int>(a.port));
  std::vector<LocalService> services;
  {
    const WardenLockGuard instance_lock(state, __FILE__, __LINE__);
    for (ProcessEntry* e : kitbag::ll_items<ProcessEntry>(state->processes)) {
      for (ServiceEntry* s : kitbag::ll_items<ServiceEntry>(e->services)) services.push_back(copy_service(s));
    }
  }
  for (const LocalService& s : services) announce_local(state, s);
  if (code != ANNOUNCE_STARTUP || !state->subscriptions) return;
  kitbag::AprLockGuard guard(state->sublock);
  for (apr_hash_index_t* it = apr_hash_first(nullptr, state->subscriptions); it; it = apr_hash_next(it)) {
    void* value = nullptr;
    apr_hash_this(it, nullptr, nullptr, &value);
    hand_to_announcer(state, ANNOUNCE_SUBSCRIPTION, value);
  }
}

// 2 ANNOUNCE_SHUTDOWN.
void on_shutdown(WardenState* state, const PeerAnnouncement& a, const char* sender) {
  sys_log_debug("hypervisor shutting down warden:%s (ip:%s port:%d)", a.nodeid, sender, static_cast<int>(a.port));
  WardenPeer* peer = nullptr;
  {
    kitbag::AprLockGuard guard(state->peerlock);
    peer = find_peer(state, sender, a.port);
    if (peer) ll_cut(&state->peers, peer);
  }
  if (!peer) return;
  std::vector<Notice> notices;
  for (ServiceEntry* s : kitbag::ll_items<ServiceEntry>(peer->services)) {
    notices.push_back(make_notice(TK_WARDEN_SERVICEOFFLINE, s));
  }
  add_notices(state, notices);
  releaseWarden(nullptr, peer);
}

// 3 ANNOUNCE_SERVICE.
void on_service(WardenState* state, const ServiceAnnouncement& a, const char* sender) {
  std::vector<Notice> notices;
  kitbag::AprLockGuard guard(state->peerlock);
  WardenPeer* peer = find_or_add_peer(state, sender, a.port, a.nodeid);
  ServiceEntry* known = nullptr;
  int count = 0;
  for (ServiceEntry* s : kitbag::ll_items<ServiceEntry>(peer->services)) {
    ++count;
    if (apr_strnatcasecmp(text_or_empty(s->name), a.name) == 0) {
      known = s;
      break;
    }
  }
  if (!known && count >= kMaxPeerServices && peer->services) {
    // A new name on a full list: the peer's oldest service goes.
    ServiceEntry* oldest = peer->services;
    ll_cut(&peer->services, oldest);
    oldest->links.next = oldest->links.prev = nullptr;
    g_services_full.dropped("service [" + std::string(text_or_empty(oldest->name)) + "] of warden [" +
                            text_or_empty(peer->name) + "] (ip:" + sender + ")");
    releaseServices(&oldest);
  }
  // A service announced again with another type is announced anew: a
  // lookup by type must find it under the type it has now.
  const bool unchanged = known && apr_strnatcasecmp(text_or_empty(known->address), sender) == 0 &&
                         known->port == a.serviceport && std::strcmp(text_or_empty(known->type), a.type) == 0;
  if (!unchanged) {
    if (known) {
      ll_cut(&peer->services, known);
      known->links.next = known->links.prev = nullptr;
      releaseServices(&known);
    }
    const ServiceEntry* added = addservice(&peer->services, a.type[0] ? a.type : nullptr, a.name, sender,
                                           static_cast<uint16_t>(a.serviceport));
    if (added) {
      notices.push_back(make_notice(TK_WARDEN_SERVICEONLINE, added));
    } else {
      sys_log_fatal("error allocating memory");
    }
  }
  guard.unlock();
  add_notices(state, notices);
}

// 5 ANNOUNCE_SUBSCRIPTION.
void on_subscription(WardenState* state, const ServiceAnnouncement& a, const char* sender) {
  kitbag::AprLockGuard guard(state->peerlock);
  WardenPeer* peer = find_or_add_peer(state, sender, a.port, a.nodeid);
  if (evt_listener_count(peer->lock, peer->subscriptions) >= kMaxPeerListeners) {
    g_listeners_full.dropped("subject [" + std::string(a.name) + "] of warden [" + text_or_empty(peer->name) +
                             "] (ip:" + sender + ")");
    return;
  }
  // A listener that is already there stays as it is (SE_ALREADY).
  evt_subscription(state, peer->lock, peer->subscriptions, 1, a.name, sender, static_cast<int32_t>(a.serviceport), 0);
}

// 7 ANNOUNCE_RESTART: this warden ends with 200 through its own request.
void on_restart(const Self& self) {
  const switchyard::ServicePtr own(
      MB_CreateService(self.address.c_str(), static_cast<int32_t>(self.port), nullptr, __FILE__, __LINE__));
  if (!own) return;
  int status = 0;
  const switchyard::MessagePtr answer(sndmsg(nullptr, 1, own.get(), 0, TK_WARDEN_RESTART, FM_UNDEFINED, nullptr,
                                             kRestartTimeout, &status, __FILE__, __LINE__));
}

// 9 ANNOUNCE_LOOKUP.
void on_lookup(WardenState* state, const ServiceAnnouncement& a, const char* sender) {
  bool found = false;
  LocalService service;
  {
    const WardenLockGuard instance_lock(state, __FILE__, __LINE__);
    for (ProcessEntry* e : kitbag::ll_items<ProcessEntry>(state->processes)) {
      if (found) break;
      if (e->status != PROCESS_RUNNING) continue;
      for (ServiceEntry* s : kitbag::ll_items<ServiceEntry>(e->services)) {
        if (s->name && apr_strnatcmp(s->name, a.name) == 0) {
          service = copy_service(s);
          found = true;
          break;
        }
      }
    }
  }
  if (!found) return;
  sys_log_debug("Announcing service '%s' requested by: '%s' (%s)", a.name, a.nodeid, sender);
  announce_local(state, service);
  sys_log_debug("Finished announcing service '%s' requested by: '%s' (%s)", a.name, a.nodeid, sender);
}

// 10 ANNOUNCE_IOCTL: the plug-in always receives 512 bytes (zero-padded).
void on_ioctl(WardenState* state, const mc_msg* message) {
  if (!state->ldr_handle || !state->ldr_ioctl) return;
  char data[ANNOUNCE_IOCTL_SIZE] = {};
  const uint32_t length = message->length < ANNOUNCE_IOCTL_SIZE ? message->length : ANNOUNCE_IOCTL_SIZE;
  std::memcpy(data, message->data, length);
  state->ldr_ioctl(state->ldr_handle, data, ANNOUNCE_IOCTL_SIZE);
}

// 11 ANNOUNCE_DUP_LOOKUP.
void on_dup_lookup(WardenState* state, const Self& self, const PeerAnnouncement& a, const char* sender) {
  if (apr_strnatcasecmp(a.nodeid, self.nodeid.c_str()) != 0 || self.address == sender) return;
  sys_log_warn("LOOKUP from Sender Node:IP [%s:%s] - this instance Node:IP [%s:%s]", a.nodeid, sender,
               self.nodeid.c_str(), self.address.c_str());
  hand_to_announcer(state, ANNOUNCE_DUP_FOUND, nullptr);
}

// 12 ANNOUNCE_DUP_FOUND.
void on_dup_found(WardenState* state, const Self& self, const PeerAnnouncement& a, const char* sender) {
  if (self.address == sender || apr_strnatcasecmp(a.nodeid, self.nodeid.c_str()) != 0) return;
  if (__atomic_load_n(&state->ondup, __ATOMIC_SEQ_CST) > 0) {
    __atomic_add_fetch(&state->ondup, 1, __ATOMIC_SEQ_CST);
    return;
  }
  kitbag::AprLockGuard guard(state->leavelock);
  sys_log_fatal("FOUND same node [%s] at IP [%s]", a.nodeid, sender);
  state->leave = 1;
  apr_thread_cond_broadcast(state->leavecond);
}

void refresh_peer(WardenState* state, const char* sender, uint32_t port) {
  kitbag::AprLockGuard guard(state->peerlock);
  if (WardenPeer* peer = find_peer(state, sender, port)) {
    peer->lastseen = now_sec();
    peer->known = 1;
  }
}

// 13 ANNOUNCE_HEARTBEAT.
void on_heartbeat(WardenState* state, const Self& self, const PeerAnnouncement& a, const char* sender,
                  mc_msg** reply) {
  if (std::strcmp(a.nodeid, self.nodeid.c_str()) == 0) {
    kitbag::AprLockGuard guard(state->peerlock);
    state->hbflags = (state->hbflags | HB_HEARD) & ~(HB_SENT | HB_MISSED1 | HB_MISSED2);
    return;
  }
  if (reply) {
    unsigned char payload[PEER_ANNOUNCEMENT_SIZE];
    const int32_t size = peer_announcement_encode(self.nodeid.c_str(), self.port, payload);
    if (*reply) mc_release(reply);
    *reply = mc_alloc(ANNOUNCE_HEARTBEAT_REPLY, 0, 0, size, payload, __FILE__, __LINE__);
  }
  refresh_peer(state, sender, a.port);
}

bool is_peer_payload(int code) {
  switch (code) {
    case ANNOUNCE_STARTUP:
    case ANNOUNCE_SHUTDOWN:
    case ANNOUNCE_LIST_REQUEST:
    case ANNOUNCE_RESTART:
    case ANNOUNCE_RESYNC:
    case ANNOUNCE_DUP_LOOKUP:
    case ANNOUNCE_DUP_FOUND:
    case ANNOUNCE_HEARTBEAT:
    case ANNOUNCE_HEARTBEAT_REPLY:
      return true;
    default:
      return false;
  }
}

bool is_service_payload(int code) {
  return code == ANNOUNCE_SERVICE || code == ANNOUNCE_SUBSCRIPTION || code == ANNOUNCE_LOOKUP;
}

void handle_peer_payload(WardenState* state, int code, const PeerAnnouncement& a, const char* sender,
                         mc_msg** reply) {
  const Self self = identity(state);
  const bool own = from_itself(self, a.nodeid, a.port);
  switch (code) {
    case ANNOUNCE_STARTUP:
    case ANNOUNCE_LIST_REQUEST:
      if (!own) on_list_request(state, code, a, sender);
      break;
    case ANNOUNCE_SHUTDOWN:
      if (!own) on_shutdown(state, a, sender);
      break;
    case ANNOUNCE_RESTART:
      if (!own) on_restart(self);
      break;
    case ANNOUNCE_RESYNC: {
      kitbag::AprLockGuard guard(state->peerlock);
      free_all_peers(state);
      break;
    }
    case ANNOUNCE_DUP_LOOKUP:
      on_dup_lookup(state, self, a, sender);
      break;
    case ANNOUNCE_DUP_FOUND:
      on_dup_found(state, self, a, sender);
      break;
    case ANNOUNCE_HEARTBEAT:
      on_heartbeat(state, self, a, sender, reply);
      break;
    case ANNOUNCE_HEARTBEAT_REPLY:
      refresh_peer(state, sender, a.port);
      break;
    default:
      break;
  }
}

void handle_service_payload(WardenState* state, int code, const ServiceAnnouncement& a, const char* sender) {
  if (code == ANNOUNCE_LOOKUP) {
    on_lookup(state, a, sender);
    return;
  }
  const Self self = identity(state);
  if (from_itself(self, a.nodeid, a.port)) return;
  if (code == ANNOUNCE_SERVICE) {
    on_service(state, a, sender);
  } else {
    on_subscription(state, a, sender);
  }
}

}  // namespace

int multicast_heartbeat_tick(WardenState* state) {
  const char* node = text_or_empty(state->curnodeid);
  const int64_t now = now_sec();
  kitbag::AprLockGuard guard(state->peerlock);
  int32_t flags = state->hbflags;
  if (flags & HB_MISSED2) {
    const bool heard = (flags & HB_HEARD) != 0;
    flags &= ~(HB_HEARD | HB_SENT | HB_MISSED1 | HB_MISSED2);
    if (heard) {
      sys_log_debug("WARDEN node [%s] network went down! Cleaning internal WARDEN list to force a resync ...", node);
      free_all_peers(state);
      flags |= HB_NETDOWN;
    }
  } else if (flags & HB_MISSED1) {
    flags |= HB_MISSED2;
  } else if (flags & HB_SENT) {
    flags |= HB_MISSED1;
  }
  if ((flags & HB_NETDOWN) && (flags & HB_HEARD)) {
    sys_log_debug("WARDEN node [%s] network went up! Force global WARDEN list resync ...", node);
    state->hbflags = (flags & ~HB_NETDOWN) | HB_SENT;
    return ANNOUNCE_RESYNC;
  }
  // Without heartbeats nobody can be heard from: nobody expires.
  if (state->hbfreq != 0) {
    const int64_t span = 2 * static_cast<int64_t>(state->hbfreq);
    for (WardenPeer* peer : kitbag::ll_items<WardenPeer>(state->peers)) {
      if (peer->lastseen + span < now) {
        sys_log_debug("WARDEN node [%s] is outdated => %d", text_or_empty(peer->name),
                      static_cast<int>(now - (peer->lastseen + span)));
        releaseWarden(&state->peers, peer);
      }
    }
  }
  state->hbflags = flags | HB_SENT;
  return ANNOUNCE_HEARTBEAT;
}

void announce(WardenState* state, int type, const void* what) {
  if (!state || state->magic != WARDEN_MAGIC || !state->mcgroup) return;
  const char* nodeid = text_or_empty(state->curnodeid);
  const auto port = static_cast<uint32_t>(state->port);
  switch (type) {
    case ANNOUNCE_HEARTBEAT: {
      const int code = multicast_heartbeat_tick(state);
      // Only the heartbeat goes through the server's socket, so that the
      // unicast replies reach the server.
      send_peer(state, code, nodeid, port, code == ANNOUNCE_HEARTBEAT ? static_cast<mc_srv*>(state->mcserver) : nullptr);
      return;
    }
    case ANNOUNCE_SERVICE: {
      const auto* service = static_cast<const ServiceEntry*>(what);
      if (service) send_service(state, type, nodeid, port, service->type, service->name, service->port);
      return;
    }
    case ANNOUNCE_SUBSCRIPTION: {
      const auto* subscription = static_cast<const EventSubscription*>(what);
      if (!subscription) return;
      for (const EventListener* l : kitbag::ll_items(subscription->listeners)) {
        send_service(state, type, nodeid, port, nullptr, subscription->subject, static_cast<uint32_t>(l->port));
      }
      return;
    }
    case ANNOUNCE_LOOKUP:
      if (what) send_service(state, type, nodeid, port, nullptr, static_cast<const char*>(what), 0);
      return;
    case ANNOUNCE_DUP_LOOKUP:
    case ANNOUNCE_DUP_FOUND:
      send_peer(state, type, nodeid, 0);
      return;
    case ANNOUNCE_STARTUP:
    case ANNOUNCE_SHUTDOWN:
    case ANNOUNCE_LIST_REQUEST:
    case ANNOUNCE_RESTART:
    case ANNOUNCE_RESYNC:
    case ANNOUNCE_HEARTBEAT_REPLY:
      send_peer(state, type, nodeid, port);
      return;
    default:  // ANNOUNCE_IOCTL is never sent by the hypervisor
      return;
  }
}

void mcast(const mc_msg* message, const char* sender, apr_port_t /*port*/, void* usrptr, mc_msg** reply) {
  auto* state = static_cast<WardenState*>(usrptr);
  if (!state || state->magic != WARDEN_MAGIC || !message) return;
  const int code = message->code;
  if (code < ANNOUNCE_STARTUP || code > ANNOUNCE_LAST) return;
  const char* from = text_or_empty(sender);
  const uint32_t length = message->length;
  if (code == ANNOUNCE_IOCTL) {
    on_ioctl(state, message);
    return;
  }
  if (is_peer_payload(code)) {
    PeerAnnouncement a;
    if (peer_announcement_decode(message->data, length, &a) != 0 || a.port > kMaxPort) return;
    handle_peer_payload(state, code, a, from, reply);
    return;
  }
  if (is_service_payload(code)) {
    ServiceAnnouncement a;
    if (service_announcement_decode(message->data, length, &a) != 0 || a.port > kMaxPort ||
        a.serviceport > kMaxPort) {
      return;
    }
    handle_service_payload(state, code, a, from);
  }
}

int multicast_start(WardenState* state) {
  int status = 0;
  const char* bind = state->bindall ? nullptr : state->address;
  mc_srv* server = mc_createsrv(state->mcgroup, bind, state->mcport, mcast, state, &status);
  if (!server) {
    if (status == 0) status = SE_UNDEFINED;
    sys_log_error("error %d (%s) starting multicast server", status, sys_errget(status));
    return status;
  }
  state->mcserver = server;
  state->announcer = announce;
  return 0;
}

void multicast_stop(WardenState* state) {
  if (!state->mcserver) return;
  auto* server = static_cast<mc_srv*>(state->mcserver);
  state->mcserver = nullptr;
  mc_freesrv(&server);
}

int multicast_check_duplicates(WardenState* state) {
  const char* address = text_or_empty(state->address);
  if (std::strcmp(address, "127.0.0.1") == 0 || apr_strnatcasecmp(address, "localhost") == 0) {
    sys_log_error("Invalid configuration '%s' while using localhost as bind address.", "Identification.CheckDupNodes");
    return SE_BADPARAM;
  }
  {
    kitbag::AprLockGuard guard(state->leavelock);
    state->leave = 0;
  }

  if (state->announcer) {
    state->announcer(state, ANNOUNCE_DUP_LOOKUP, nullptr);
  } else {
    announce(state, ANNOUNCE_DUP_LOOKUP, nullptr);
  }

  const apr_time_t deadline = apr_time_now() + DUPCHECK_WAIT_USEC;
  bool found = false;
  {
    kitbag::AprLockGuard guard(state->leavelock);
    while (!state->leave) {
      const apr_time_t left = deadline - apr_time_now();
      if (left <= 0) break;
      apr_thread_cond_timedwait(state->leavecond, state->leavelock, left);
    }
    found = state->leave != 0;
  }

  if (found) {
    sys_log_error("Duplicate hypervisor node: %s. Exiting ...", text_or_empty(state->curnodeid));
    return SE_MB_DUPLICATED;
  }
  if (__atomic_load_n(&state->ondup, __ATOMIC_SEQ_CST) > 1) {
    const std::string slave = std::string(text_or_empty(state->nodeid)) + "_slave";
    const WardenLockGuard instance_lock(state, __FILE__, __LINE__);
    state->slave = 1;
    state->active = 0;
    __atomic_store_n(&state->ondup, 1, __ATOMIC_SEQ_CST);
    warden_set_text(&state->curnodeid, slave.c_str());
  }
  return 0;
}

void multicast_release_peers(WardenState* state) {
  {
    kitbag::AprLockGuard guard(state->peerlock);
    free_all_peers(state);
  }
  const WardenLockGuard instance_lock(state, __FILE__, __LINE__);
  free_notices(state);
}
