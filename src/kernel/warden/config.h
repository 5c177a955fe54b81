/*
 * Reading the hypervisor's configuration: its node file loader.cfg (into
 * the WardenState, with the static peer wardens and the loader plug-in) and
 * the bundle folders with their loader*.cfg files (into the process table).
 * Called at start-up, before the hypervisor's threads run, except that
 * entries join the table under the instance lock.
 */
#ifndef WARDEN_CONFIG_H
#define WARDEN_CONFIG_H

#include <stdint.h>

#include "almanac/almanac.h"
#include "process.h"
#include "warden_state.h"

/* The value of the key at the dotted path: NULL when the key is missing or
 * has no value at all, else its first value ("" when that cannot be
 * fetched). The text is the tree's. */
const char* cfggetkeyvalue(almanac_config* config, const char* key);

/* All values of the key, in order, as a tracked array of the tree's texts
 * ended by a NULL slot, with their number in *count; NULL (count 0) when
 * the key is missing or has no value. The caller frees the array (not the
 * texts) with sys_free, before releasing the tree. */
const char** cfggetkeyvalues(almanac_config* config, const char* key, int32_t* count);

/* The path of the node file for a data directory (NULL: the default):
 * datadir "/" "./bundles/" "/" "loader.cfg", as a tracked text the caller
 * frees; the bundles folder likewise without the file name and its "/". */
char* warden_loadercfg_path(const char* datadir);
char* warden_bundles_path(const char* datadir);

/* Reads loader.cfg of the state's data directory into the state and loads
 * the loader plug-in. Returns 0, or the read status of the file (WARN),
 * SE_CFGKEY (6002) without Identification.NodeId, SE_NOTFOUND (2),
 * SE_LOADLIBRARY (17), SE_GETPROCADDRESS (18) for a plug-in that cannot be
 * found, loaded or completed, or the status its initialisation reported. */
int load_hypervisor_conf(WardenState* state);

/* Scans the bundle folders of the data directory and adds their entries to
 * the process table. Returns 0; SE_APR_DIR (100012) when the bundles folder
 * cannot be opened; the creation status of a component whose creation
 * failed while its Process.OnLoadFailure is abort (logged FATAL). A broken
 * bundle otherwise only loses its own entries. */
int load_component_bundles(WardenState* state);

/* Reads one bundle file (directory path followed by the file name) into new
 * entries appended to *list (instances N..1, or one entry). Returns 0, the
 * read status, SE_CFGKEY (6002) for a missing ComponentName or
 * ExecutableModule, or the status of the first failing creation (the
 * entries made before it stay in *list). */
int load_bundle(WardenState* state, const char* directory, const char* file, ProcessEntry** list);

/* Loads the loader plug-in named by the group's key Library, looks up its
 * seven entry points, initialises it and hands it every key of the group.
 * Returns 0 (also without group or Library: no plug-in), 2, 17, 18 or the
 * status ldr_initialize reported. */
int load_loader_plugin(WardenState* state, almanac_group* loader);

/* The active flag of start-up: with a plug-in handle, ldr_start with its
 * out value preset to -1 decides (status 0 and 1: active; status 0 and any
 * other value: inactive; another status: ERROR "Error %s - executing
 * ldr_start" and inactive); without one active unless a slave. Returns the
 * flag it set. The main thread at start-up, before the threads that read
 * the flag run. */
int decide_initial_state(WardenState* state);

/* The state-change callback handed to the plug-in, also run by
 * TK_WARDEN_SETSTATE without a plug-in: 1 active, 0 or -1 inactive. The
 * state the hypervisor is already in changes nothing (checked again once
 * the lock is held, so that two switches to one state switch once).
 * Otherwise, after the
 * three INFO banner lines and under the instance lock: with
 * Identification.CheckDupNodes the slave flag, the current node id (the
 * node id, "_slave" appended when inactive) and the CURNODEID and
 * WARDENTYPE texts of every entry's environment list follow the new state;
 * every running entry is stopped (stopprocess, up to the stop wait each);
 * the active flag is set and ANNOUNCE_RESYNC handed to the announcer.
 * Returns 0, or SE_BADPARAM for a context that is not a WardenState (or
 * SE_MEMORY when memory ran out on the way). Any thread that does not
 * hold the instance lock. The loader plug-in's callback (a
 * warden_statechange_fn), so of C linkage. */
extern "C" int change_warden_state(int state, void* context);

#endif
