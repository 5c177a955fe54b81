/*
 * The service directory of the hypervisor, one of its three jobs: the
 * services its own components registered (kept on their process entries)
 * and those the peer wardens announced (kept on the peers), the records
 * and lists of both, and the searches the requests run over them: the
 * local provider of a name, a peer's service of a name, every service
 * name of a type, and the registration of a component's service.
 *
 * The local lists change and are searched under the instance lock, the
 * peers' lists under the peer lock; each call says which it takes.
 */
#ifndef WARDEN_SERVICE_DIRECTORY_H
#define WARDEN_SERVICE_DIRECTORY_H

#include <stdint.h>

#include <string>

#include "kitbag/sys_list.h"
#include "warden_state.h"

/* One service known to the hypervisor (local entry or peer warden). */
typedef struct ServiceEntry {
  ll_node links;
  char* type; /* NULL when none */
  char* name;
  char* address;
  uint16_t port;
  int64_t announced; /* seconds; 0 never */
} ServiceEntry;

/* A new service record appended to the list (type may be NULL). Returns it,
 * or NULL when memory runs out. */
ServiceEntry* addservice(ServiceEntry** list, const char* type, const char* name, const char* address,
                         uint16_t port);

/* Frees a whole list and sets its head to NULL. */
void releaseServices(ServiceEntry** list);

/* The first local entry (in table order) offering the service `name`: a
 * running entry, or on an active hypervisor a manual or ondemand entry.
 * The service record goes to *service when given. NULL when none. Caller
 * holds the instance lock. */
ProcessEntry* checkservice(WardenState* state, const char* name, ServiceEntry** service);

/* A peer warden's service of the name (case-sensitive, first peer first):
 * its address and port are copied out (DEBUG line naming the peer). False
 * when no peer offers it. Takes the peer lock. */
bool find_peer_service(WardenState* state, const char* name, std::string* address, int32_t* port);

/* The names of every service of the type, each followed by its NUL: the
 * local ones in table order (under the instance lock), then, unless
 * `local_only`, the peers' (under the peer lock). A name that would take
 * the list past 4096 bytes is left out. */
std::string service_names_of_type(WardenState* state, const char* type, bool local_only);

/* Registers the service `name` of the type on the local entry whose bus
 * address and port are `address`:`port`. False, with nothing changed, when
 * a local provider of the name exists already (ERROR "service already
 * configured on process: ..."), when no entry has that address and port,
 * or when memory runs out. Caller holds the instance lock. */
bool register_service(WardenState* state, const char* type, const char* name, const char* address, long port);

#endif
