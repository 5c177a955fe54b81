/*
 * Finding the update server before the node's own hypervisor runs: the
 * wardens of other nodes are asked, over the bus, where their
 * "SproutServer" service listens; the wardens come from the configuration,
 * the command line, or a multicast search answered by the hypervisors of
 * the store.
 *
 * The search sends one lookup query (code 9) to the group and waits up to
 * 10 s for the first service announcement (code 3) naming the update
 * server; the announcing warden's address is the datagram's source, its
 * bus port is in the announcement. A warden already in the list is not
 * added again, so repeated searches neither grow the list nor make the
 * walk ask one dead warden twice.
 */
#include <apr_file_io.h>
#include <apr_time.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kitbag/cxx/endian.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "launcher.h"
#include "linkwright/mc_msg.h"
#include "linkwright/mc_srv.h"
#include "owners.h"
#include "switchyard/cxx/params.h"
#include "switchyard/message.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

namespace gatherer {

namespace {

constexpr int32_t kLookup = 9;
constexpr int32_t kAnnouncement = 3;
constexpr uint32_t kPayloadSize = 248;
constexpr size_t kTextSize = 80;
constexpr size_t kPortAt = 80;
constexpr size_t kNameAt = 164;
constexpr int32_t kQueryTimeoutMs = 5000;
constexpr apr_interval_time_t kSearchWait = apr_time_from_sec(10);
constexpr int64_t kQueryServiceTimeout = 10'000'000;
constexpr const char* kSlaveFlagFile = "./wardenudp.cfg";

// Sends the lookup query for the update server to the group from a socket
// of its own.
void getservices(const inst& state, const char* group, apr_port_t port) {
  char data[kPayloadSize] = {};
  std::snprintf(data, kTextSize, "%s", state.NodeId.c_str());
  std::memcpy(data + kNameAt, kUpdateService, std::strlen(kUpdateService));
  mc_msg* query = mc_alloc(kLookup, 0, 0, kPayloadSize, data, __FILE__, __LINE__);
  if (!query) return;
  mc_sendto2(group, port, query, kQueryTimeoutMs, nullptr);
  mc_release(&query);
}

// The multicast thread's callback: a service announcement of the update
// server puts its warden at the front of the list (unless listed already)
// and wakes the search.
void mcast(const mc_msg* message, const char* sender, apr_port_t /*port*/, void* usrptr, mc_msg** /*reply*/) {
  auto* state = static_cast<inst*>(usrptr);
  if (!state || !message || !sender) return;
  if (message->code != kAnnouncement || message->length != kPayloadSize) return;
  const char* name = message->data + kNameAt;
  const size_t length = strnlen(name, kTextSize);
  if (length != std::strlen(kUpdateService) || strncasecmp(name, kUpdateService, length) != 0) return;
  const auto port = static_cast<uint16_t>(kitbag::load_be32(message->data + kPortAt));
  sys_log_debug("Sprout Server found on: %s:%d", sender, port);
  const kitbag::AprLockGuard guard(state->lock);
  bool listed = false;
  for (const WardenEntry& w : state->wardens) listed = listed || (w.address == sender && w.port == port);
  if (!listed) state->wardens.insert(state->wardens.begin(), WardenEntry{sender, port, {}});
  ++state->answers;
  apr_thread_cond_signal(state->answered);
}

// A slave node whose "./wardenudp.cfg" begins with "1" searches briefly.
bool short_window(const inst& state) {
  if (strcasecmp(state.HypervisorType.c_str(), "slave") != 0) return false;
  std::FILE* f = std::fopen(kSlaveFlagFile, "rb");
  if (!f) return false;
  const int first = std::fgetc(f);
  std::fclose(f);
  return first == '1';
}

}  // namespace

int findwarden(inst* state, bool* added) {
  *added = false;
  const char* group = state->mcgroup.empty() ? kDefaultGroup : state->mcgroup.c_str();
  const apr_port_t port = state->mcport ? state->mcport : kDefaultMcastPort;

  if (const apr_status_t rc = apr_thread_mutex_create(&state->lock, APR_THREAD_MUTEX_DEFAULT, state->mempool);
      rc != APR_SUCCESS) {
    sys_log_error("Error creating mutex (%d)", rc);
    return rc;
  }
  if (const apr_status_t rc = apr_thread_cond_create(&state->answered, state->mempool); rc != APR_SUCCESS) {
    sys_log_error("Error creating conditional variable (%d)", rc);
    apr_thread_mutex_destroy(state->lock);
    state->lock = nullptr;
    return rc;
  }
  const size_t before = state->wardens.size();
  state->answers = 0;
  int status = 0;
  mc_srv* server = mc_createsrv(group, nullptr, port, mcast, state, &status);
  if (!server) {
    sys_log_error("error %d (%s) starting multicast server", status, sys_errget(status));
  } else {
    status = 0;
    {
      const kitbag::AprLockGuard guard(state->lock);
      getservices(*state, group, port);
      // Only an answer or the deadline ends the wait.
      const apr_time_t deadline = apr_time_now() + kSearchWait;
      while (state->answers == 0) {
        const apr_interval_time_t left = deadline - apr_time_now();
        if (left <= 0) break;
        apr_thread_cond_timedwait(state->answered, state->lock, left);
      }
    }
    mc_freesrv(&server);
  }
  apr_thread_cond_destroy(state->answered);
  apr_thread_mutex_destroy(state->lock);
  state->answered = nullptr;
  state->lock = nullptr;
  *added = state->wardens.size() > before;
  return status;
}

int locate_update_server(inst* state, bool* changed, int* status) {
  if (state->wardens.empty()) {
    bool added = false;
    findwarden(state, &added);
    if (added) *changed = true;
    if (state->wardens.empty()) return kNoWarden;
  }
  const bool brief = short_window(*state);
  const apr_interval_time_t window = apr_time_from_sec(brief ? 5 : 60);
  const int retries = brief ? 3 : 10;
  const apr_time_t began = apr_time_now();
  static constexpr char kQuery[] = "SproutServer";

  for (;;) {
    // A copy: the search below may add to the list.
    const std::vector<WardenEntry> wardens = state->wardens;
    for (const WardenEntry& warden : wardens) {
      const ServicePtr hypervisor(
          MB_CreateService(warden.address.c_str(), warden.port, "Hypervisor", __FILE__, __LINE__));
      if (!hypervisor) {
        sys_log_error("Error allocating Hypervisor service.");
        *status = 3;
        return kUpdateNothing;
      }
      int sent = 0;
      const MessagePtr reply(sndmsg(retries, hypervisor.get(), sizeof(kQuery), TK_WARDEN_QUERY_SERVICE, FM_STRING,
                                    kQuery, kQueryServiceTimeout, &sent, __FILE__, __LINE__));
      *status = sent;
      if (!reply || reply->size <= 0 || !reply->data || reply->token != TK_SYS_ACK) continue;
      const switchyard::ParamValues values = switchyard::read_params(reply.get(), 2);
      const auto port = static_cast<uint16_t>(values[1] ? std::atoi(values[1]->c_str()) : 0);
      state->server_address = reply->sender && *reply->sender ? reply->sender : warden.address;
      state->server_port = port;
      const ServicePtr server(
          MB_CreateService(state->server_address.c_str(), port, kUpdateService, __FILE__, __LINE__));
      if (!server) {
        sys_log_error("Error allocating Hypervisor service.");
        *status = 3;
        return kUpdateNothing;
      }
      return update(state, server.get());
    }
    if (apr_time_now() - began > window) return kUpdateNothing;
    sys_log_debug("Could not locate SproutServer - retrying");
    bool added = false;
    findwarden(state, &added);
    if (added) *changed = true;
    if (state->wardens.empty()) return kUpdateNothing;
  }
}

}  // namespace gatherer
