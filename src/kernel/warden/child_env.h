/*
 * The environment of a component's program (internal to the hypervisor):
 * the entry's environment list, its identity texts and the array of each
 * start. Every call runs under the instance lock.
 */
#ifndef WARDEN_CHILD_ENV_H
#define WARDEN_CHILD_ENV_H

#include <stdint.h>

#include "process.h"
#include "warden_state.h"

/* The entry's environment list (entry->env, freed with the entry): WARDENIP,
 * WARDENPORT, WARDENCOMPPORT, CURNODEID, LOADERCFG (the location),
 * WARDENPID, FISCALMODE, BUNDLEDIR (the location's folder), WARDENCOMPNAME,
 * WARDENTYPE, INSTNUMBER (the instance, else the hypervisor's own),
 * PATH (the hypervisor's, then the bundle folder) and LD_LIBRARY_PATH, then
 * the bundle's `nenvs` texts (NULL ones empty). 0, or SE_MEMORY with the
 * texts made so far left in the list. */
int child_env_list(WardenState* state, ProcessEntry* entry, const char* name, const char* location,
                   const char* const* envs, int32_t nenvs, int32_t instance);

/* Rewrites the texts of the entry's environment list that begin with
 * CURNODEID or WARDENTYPE (compared without regard to case) as
 * "CURNODEID=" and the state's current node id, and "WARDENTYPE=" and
 * "master" or "slave" (after a change of the active state). 0 or
 * SE_MEMORY. Caller holds the instance lock. */
int process_set_identity(WardenState* state, ProcessEntry* entry);

/* The child's environment of the entry's next start (entry->childenv, on
 * its attribute pool): the hypervisor's environment overlaid with the
 * entry's own list, WARDENACTIVE standing right behind the standard entries
 * and overriding a bundle's own value; what another entry's list sets never
 * reaches this child. 0 or SE_APR_MEMORY. */
int child_env_prepare(WardenState* state, ProcessEntry* entry);

#endif
