/*
 * The service directory (see service_directory.h): service records are tracked
 * blocks owned by their list; local services hang on their process entry,
 * a peer's on the peer. The searches compare names case-sensitively with
 * APR's natural order, as every lookup of the hypervisor does.
 */
#include "service_directory.h"

#include <apr_strings.h>

#include <cstring>

#include "kitbag/cxx/list.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/cxx/tracked.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "peers.h"
#include "process.h"

namespace {

const char* text_or_empty(const char* text) { return text ? text : ""; }

// Counts the NUL after each name, so a list of exactly 4096 bytes is still allowed.
constexpr size_t kTypeListMax = 4096;

}  // namespace

ServiceEntry* addservice(ServiceEntry** list, const char* type, const char* name, const char* address,
                         uint16_t port) {
  auto* service = static_cast<ServiceEntry*>(sys_calloc(sizeof(ServiceEntry)));
  if (!service) return nullptr;
  service->type = type ? kitbag::tracked_strdup(type) : nullptr;
  service->name = kitbag::tracked_strdup(name ? name : "");
  service->address = kitbag::tracked_strdup(address ? address : "");
  // A null copy of the type is a failure only when a type was given; an untyped service keeps NULL
  // here and service_names_of_type passes over it. The record is not in the list yet, so freeing
  // its parts is enough to undo it.
  if ((type && !service->type) || !service->name || !service->address) {
    sys_free(service->type);
    sys_free(service->name);
    sys_free(service->address);
    sys_free(service);
    return nullptr;
  }
  service->port = port;
  ll_insert(list, nullptr, service);
  return service;
}

void releaseServices(ServiceEntry** list) {
  // The head is read again after each cut, so the loop ends with *list at NULL. A null `list` is
  // accepted and does nothing.
  while (list && *list) {
    ServiceEntry* service = *list;
    ll_cut(list, service);
    sys_free(service->type);
    sys_free(service->name);
    sys_free(service->address);
    sys_free(service);
  }
}

ProcessEntry* checkservice(WardenState* state, const char* name, ServiceEntry** service) {
  if (!name) return nullptr;
  for (ProcessEntry* e : kitbag::ll_items<ProcessEntry>(state->processes)) {
    // A match need not be running: on an active node a stopped manual or ondemand entry qualifies
    // too, so the caller has to look at the status before using its address.
    const bool eligible = e->status == PROCESS_RUNNING ||
                          (state->active && (e->initialstate == INITSTATE_MANUAL ||
                                             e->initialstate == INITSTATE_ONDEMAND));
    if (!eligible) continue;
    for (ServiceEntry* s : kitbag::ll_items<ServiceEntry>(e->services)) {
      if (s->name && apr_strnatcmp(s->name, name) == 0) {
        // Points into the entry's own list, so it is good only while the instance lock is held.
        // Without a match *service is left as it was.
        if (service) *service = s;
        return e;
      }
    }
  }
  return nullptr;
}

bool find_peer_service(WardenState* state, const char* name, std::string* address, int32_t* port) {
  kitbag::AprLockGuard guard(state->peerlock);
  for (WardenPeer* p : kitbag::ll_items<WardenPeer>(state->peers)) {
    for (ServiceEntry* s : kitbag::ll_items<ServiceEntry>(p->services)) {
      if (s->name && apr_strnatcmp(s->name, name) == 0) {
        sys_log_debug("requested service %s found in hypervisor: %s:%d, component %s:%d", name,
                      text_or_empty(p->address), p->port, text_or_empty(s->address), s->port);
        *address = text_or_empty(s->address);
        *port = s->port;
        return true;
      }
    }
  }
  return false;
}

std::string service_names_of_type(WardenState* state, const char* type, bool local_only) {
  std::string names;
  auto collect = [&](ServiceEntry* list) {
    for (ServiceEntry* s : kitbag::ll_items<ServiceEntry>(list)) {
      if (!s->type || !s->name || apr_strnatcmp(s->type, type) != 0) continue;
      const size_t length = std::strlen(s->name) + 1;
      // Skips this name but goes on, as a shorter one may still fit: at 4090 bytes a 9-character
      // name needs 10 and is left out, while a later 5-character name needs 6 and fills the list
      // to 4096.
      if (names.size() + length > kTypeListMax) continue;
      // The explicit length takes the NUL along: "ab" and "c" give 5 bytes.
      names.append(s->name, length);
    }
  };
  {
    // The block releases the instance lock before the peer lock is taken, so this function never
    // holds both.
    const WardenLockGuard instance_lock(state, __FILE__, __LINE__);
    for (ProcessEntry* e : kitbag::ll_items<ProcessEntry>(state->processes)) collect(e->services);
  }
  if (!local_only) {
    kitbag::AprLockGuard guard(state->peerlock);
    for (WardenPeer* p : kitbag::ll_items<WardenPeer>(state->peers)) collect(p->services);
  }
  return names;
}

bool register_service(WardenState* state, const char* type, const char* name, const char* address, long port) {
  ServiceEntry* existing = nullptr;
  // Only entries that checkservice finds eligible count as providers; names announced by peers are
  // not consulted.
  if (ProcessEntry* provider = checkservice(state, name, &existing)) {
    sys_log_error("service already configured on process: %s ip:%s port:%d type:%s", text_or_empty(provider->name),
                  text_or_empty(provider->address), provider->port, text_or_empty(existing ? existing->type : nullptr));
    return false;
  }
  for (ProcessEntry* e : kitbag::ll_items<ProcessEntry>(state->processes)) {
    // The port is compared before any narrowing to 16 bits, so 79536 does not match an entry on
    // 14000.
    if (e->address && apr_strnatcmp(e->address, address) == 0 && e->port == port) {
      return addservice(&e->services, type, name, e->address, e->port) != nullptr;
    }
  }
  return false;
}
