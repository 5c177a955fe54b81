/*
 * gatherer, the node launcher: the run state of one pass and the update
 * run that brings the node's files in step with the update server (network
 * mode) or a local update folder (local mode).
 *
 * An update run compares the node's installed files with the repository's
 * file list and stages every changed file in "../updates/<section>/<name>",
 * the layout the file mover installs, after storing the file it replaces in
 * "../sproutbkp/bkp.tgz". Whatever the server, the list or the network do,
 * a run either stages a complete, verified update (result 0) or stages
 * nothing (1, 2, 3), and it writes only below the node's folders: the
 * working folder (programs, ".sproutversion", ".xmlfiles", the lock file),
 * DataPath, and the siblings "../updates", "../sproutbkp", "../apache",
 * "../chrome", "../python", "../src", "../pgsql". Names from the list are
 * network input: an absolute name, a drive letter, a backslash or a ".."
 * component fails its element, and no write or backup passes through a
 * symbolic link on the way.
 *
 * Paths are relative to the process's working folder, which is the
 * launcher's. Everything here runs on the launcher's one thread.
 */
#ifndef GATHERER_GATHERER_H
#define GATHERER_GATHERER_H

#include <apr_pools.h>
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>
#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

#include "sprout/tgz.h"
#include "switchyard/message.h"
#include "switchyard/service.h"

namespace gatherer {

// Results of an update run.
enum UpdateResult : int {
  kUpdateStaged = 0,   // staged files exist in "../updates"
  kUpdateError = 1,    // error: the staging and backup folders are removed
  kUpdateNothing = 2,  // nothing to install
  kUpdateLocked = 3,   // another launcher holds the update lock
};

// How long the run's requests wait: the protocol's values, which tests
// shorten. Time-outs in microseconds.
struct RequestLimits {
  int retries = 10;                      // further sends after one without reply
  int64_t version_timeout = 10'000'000;  // TK_SPROUT_GETVERSION
  int64_t list_timeout = 180'000'000;    // TK_SPROUT_LISTFILES
  int64_t file_timeout = 180'000'000;    // TK_SPROUT_GETFILE
  int64_t platform_wait = 10'000'000;    // the platform interpreter's run
};

// A warden that runs the update server (or may): as configured, given
// with --sower or found by the multicast search.
struct WardenEntry {
  std::string address;
  uint16_t port = 0;
  std::string scope_id;  // what address parsing returned; empty for IPv4
};

// The run state of one launcher pass. Fields named as in the configuration
// file; the update run uses those above `wardens`, the launcher all.
struct inst {
  apr_pool_t* mempool = nullptr;  // the pass's pool (the run makes its own sub-pool)
  std::string NodeId;
  std::string DataPath = "../data";
  std::string HypervisorType;
  std::string program;  // the launcher's own argv[0]
  std::string HypervisorService;
  std::string LocalFolder;  // set: local mode
  int Force = 0;
  int UseTimestamp = 0;
  int updated = 0;
  int NoTimeSync = 0;
  int backup_written = 0;          // the run stored an entry in the backup archive
  tgz_archive* archive = nullptr;  // the open backup archive, closed by the run
  RequestLimits limits;

  // The launcher's discovery state. The warden list is read and changed by
  // the launcher's thread only, except while a search runs: then the
  // multicast thread adds to it under `lock` (the launcher reads it once
  // the search's server is stopped).
  std::vector<WardenEntry> wardens;
  std::string server_address;  // the update server found for this pass
  uint16_t server_port = 0;
  std::string mcgroup;  // multicast group and port of the search; empty / 0: the defaults
  uint16_t mcport = 0;
  apr_thread_mutex_t* lock = nullptr;
  apr_thread_cond_t* answered = nullptr;
  int answers = 0;  // valid announcements heard by the running search
};

// One update run: in network mode against the update server `server`, in
// local mode (server NULL) against LocalFolder. Returns an UpdateResult.
int update(inst* state, const MB_Service* server);

// The platform name of this node from "../python/bin/python", or the
// fallback "linux-redhat-x86_64" (with an ERROR line saying why). The
// interpreter runs at most `wait` microseconds.
std::string getplatform(apr_pool_t* pool, int64_t wait);

// MB_SendMessage without a bus context, sent again (after a DEBUG line and
// one second's pause) while no reply came and retries are left: at most
// retries + 1 sends; any reply, whatever its token, ends it. The reply is
// the caller's (MB_ReleaseMessage), or NULL with *status.
MB_Message* sndmsg(int retries, const MB_Service* service, int32_t size, int32_t token, int32_t format,
                   const void* data, int64_t timeout, int* status, const char* file, int line);

// Sets the system clock to `seconds` since the epoch: 0, or the errno of
// the failure. The launcher links the system's (clock_system.cpp); a test
// links a recorder in its place, so no test sets the machine's clock.
int set_system_clock(time_t seconds);

}  // namespace gatherer

#endif
