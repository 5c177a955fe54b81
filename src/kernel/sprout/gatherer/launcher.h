/*
 * The launcher program (internal): its configuration file, its command
 * line, the search for the update server, the log sink and one pass.
 *
 * A pass reads "gatherer.cfg" and the options into a fresh `inst`, brings
 * the node's files in step with the update server (or a local update
 * folder), and then either starts the file mover and ends the launcher, or
 * starts the hypervisor and waits for it. launcher_main runs passes until
 * one ends with 0, 6 or 7. Everything runs on the launcher's one thread,
 * but the multicast search's callback.
 */
#ifndef GATHERER_LAUNCHER_H
#define GATHERER_LAUNCHER_H

#include <apr_pools.h>
#include <stdint.h>

#include <string>

#include "gatherer.h"

namespace gatherer {

inline constexpr const char* kConfigFile = "gatherer.cfg";
inline constexpr const char* kDefaultGroup = "225.0.0.1";
inline constexpr uint16_t kDefaultMcastPort = 7777;
inline constexpr const char* kUpdateService = "SproutServer";

// ---- configuration (config.cpp) ----

// "address:port" as APR parses it, with a port: true and *out filled.
bool parse_address(const char* text, apr_pool_t* pool, WardenEntry* out);
// Reads the file into the state; a file that is missing or cannot be
// parsed logs its WARN line and leaves the state as it was.
void readcfg(inst* state, const char* path);
// Replaces the file with the state's configuration: 0 or the errno of the
// failing step (nothing replaced then).
int writecfg(const inst& state, const char* path);

// ---- command line (options.cpp) ----

// What the options asked of this pass.
struct PassOptions {
  bool first = true;      // the first pass of the process (honours -u and -r)
  bool recover = false;   // restore the last backup
  bool changed = false;   // the configuration must be written
};

// Parses the options into the state: -1 when the pass goes on, otherwise
// the status that ends it (0 after help or version, 7 after a usage error).
int parse_options(inst* state, int argc, const char* const* argv, PassOptions* options);

// ---- the update server's search (discovery.cpp) ----

// The multicast search: wardens that announce the update server are added
// at the front of the list (none twice); waits at most 10 s for the first
// answer. 0 or the status of the first failure; *added tells whether the
// list grew.
int findwarden(inst* state, bool* added);

// The result of locate_update_server when no warden is known at all.
inline constexpr int kNoWarden = -1;

// The network mode of a pass: asks the known wardens (searching when none
// is known) where the update server runs and runs the update against the
// first one found: the update's result (0 to 3), 2 when none could be
// reached within the search window, or kNoWarden. *changed is set when a
// search found wardens; *status is the last bus request's status (3 when a
// service record could not be made).
int locate_update_server(inst* state, bool* changed, int* status);

// ---- log sink and passes (launcher.cpp) ----

// The sink of every log line when WARDENLOGFILE is set: the line goes to
// standard output and is appended to the file `usrptr` names, unless the
// WARDENLOGLEVEL mask (default 63) drops its level.
void gatherer_logfunc(const char* line, const char* level, void* usrptr);

// How a pass went, for the pace of the passes.
struct PassReport {
  bool hypervisor_started = false;
};

// One pass: its status.
int mainimpl(int argc, const char* const* argv, bool first, PassReport* report);

// The launcher: passes until one ends with 0, 6 or 7; its status.
int launcher_main(int argc, const char* const* argv);

}  // namespace gatherer

#endif
