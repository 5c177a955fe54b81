/*
 * kindler, the outside-program runner: the component record and the
 * operations on it.
 *
 * One record lives from readConfig to the end of the program. The main
 * thread serves the bus and starts, finds and ends copies of the program;
 * every copy that is started or found gets a watchdog thread that polls it
 * once a second and, when it ends, applies one exit policy. The running
 * and stopping flags and the process record (the copy currently watched)
 * are read and written under the record's lock.
 *
 * A watchdog watches the copy it was made for, and only while the process
 * record still names that copy: a watchdog whose copy was replaced by a
 * later start or find ends without a policy, so one end of the program
 * leads to at most one policy. A copy that kindler ends itself (at its own
 * stop, or under FoundBeforeStart "kill") leads to none: the record is
 * marked stopping and the copy marked as ended by kindler before it is
 * signalled.
 */
#ifndef KINDLER_KINDLER_H
#define KINDLER_KINDLER_H

#include <apr_pools.h>
#include <stdint.h>

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "procsys.h"

typedef struct MB_EasyContext MB_EasyContext;

namespace kindler {

// The bus context name and log tag.
inline constexpr const char* kTag = "ProcessLoader";
// find_proc's result when a running copy was found and is watched.
inline constexpr int kFound = 17;
// Size of the buffer WorkingDir is expanded into.
inline constexpr size_t kWorkingDirMax = 8192;

enum class FoundPolicy { start_another, reuse, kill };
enum class ExitPolicy { restart, ignore, shutdown };

const char* policy_name(ExitPolicy policy);

// One copy of the program, started here or found running.
struct Copy {
  enum class State { pending, running, failed, ended };
  State state = State::pending;  // pending: its watchdog runs, the process is not started yet
  procsys::ProcessHandle process;
  procsys::WaitResult end;
  bool ended_by_kindler = false;
};

struct Watchdog {
  std::thread thread;
  bool done = false;  // under the record's lock
};

struct KindlerRecord {
  apr_pool_t* pool = nullptr;
  MB_EasyContext* bus = nullptr;

  // Configuration (readConfig).
  std::string executable;
  std::string working_dir;
  std::vector<std::string> argv;  // "%s/%s" of WorkingDir and Executable, then the arguments
  std::vector<std::pair<std::string, std::string>> environment;  // names and values
  int32_t instance = 1;
  FoundPolicy found_before_start = FoundPolicy::start_another;
  ExitPolicy abnormal_exit = ExitPolicy::restart;
  ExitPolicy normal_exit = ExitPolicy::shutdown;
  bool silent = false;

  // Shared with the watchdogs, under `lock`.
  std::mutex lock;
  std::condition_variable changed;              // flags or a copy's state changed
  bool running = false;                         // set after the start handshake, cleared at the stop
  bool stopping = false;                        // kindler is ending copies itself
  std::shared_ptr<Copy> process;                // the process record
  std::vector<std::shared_ptr<Copy>> children;  // started copies not yet reaped
  std::list<Watchdog> watchdogs;

  KindlerRecord() = default;
  KindlerRecord(const KindlerRecord&) = delete;
  KindlerRecord& operator=(const KindlerRecord&) = delete;
  ~KindlerRecord();  // joins the watchdogs

  // "ProcessLoader_%02d:ProcessLoader" with the instance number.
  std::string service() const;
};

// Reads the file named by LOADERCFG into the record. 0, SE_APR_ENVGET
// (100004, logged) when LOADERCFG is unset, the almanac status (logged)
// when the file cannot be read, SE_CFGKEY (6002, not logged) when
// ProcessLoader.Executable is missing or empty, SE_MEMORY (3).
int readConfig(apr_pool_t* pool, KindlerRecord* record);

// Starts a copy of the program with a new watchdog (made first). 0, or the
// status of the failing step, logged. Main thread.
int start_proc(KindlerRecord* record);

// Looks for a running copy: 0 when none is found, kFound when one is (it
// becomes the process record and gets a watchdog), or the status of a
// watchdog that could not be started. Main thread.
int find_proc(KindlerRecord* record);

// Ends the copy of the process record and every further running copy,
// within 5 s. The caller has marked the record stopping. Main thread.
void kill_proc(KindlerRecord* record);

// The watchdog of one copy (the body of its thread).
void watch_proc(KindlerRecord* record, const std::shared_ptr<Copy>& copy);

// Marks the record stopping (running cleared) or, after "kill" at start,
// running again; wakes the watchdogs.
void set_stopping(KindlerRecord* record, bool stopping);

// Waits for every watchdog thread. Main thread.
void join_watchdogs(KindlerRecord* record);

}  // namespace kindler

#endif
