/*
 * The persistence agent's records: the connection pool, the handles every
 * job shares, one job, and the operations on them.
 *
 * Connections. Every pooled connection is a cupboard system connection in
 * a pool of its own, listed in `connections` from its construction by the
 * resource list until its destruction. SqlDBConn's fields kept for the pool
 * are the agent's: `allocated` is the pinned flag (the connection belongs
 * to a client's transaction between TK_PERSIST_CONNALLOC and
 * TK_PERSIST_CONNRELEASE), `invalidated` marks a connection discarded from
 * the resource list (never lent again), and `mutex` is the connection's
 * lock. A job holds that lock from the moment it has the connection (found
 * by its id, or borrowed) until its answer is built, so one connection
 * serves one job at a time; the pinned flag, the id and the record of the
 * last use are read and written under it.
 *
 * Lock order: a connection's lock, then the resource list's own lock, then
 * connectionsLock or requestersLock. Those two are held only briefly and
 * nothing else is taken under them.
 */
#ifndef SCULLERY_AGENT_H
#define SCULLERY_AGENT_H

#include <apr_pools.h>
#include <apr_reslist.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "conduit/conduit.h"
#include "cupboard/cupboard.h"
#include "kitbag/cxx/apr.h"
#include "requester.h"

struct almanac_config;

namespace scullery {

// The tag of the agent's log lines.
constexpr const char* kTag = "PersistenceAgent";
// How long a request without a connection id waits for a free connection.
constexpr std::chrono::seconds kAcquireTimeout{10};

// One pooled connection (the resource of the resource list).
struct PooledConnection : std::enable_shared_from_this<PooledConnection> {
  PooledConnection() = default;
  ~PooledConnection();  // closes the connection and destroys its pool
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;

  apr_pool_t* pool = nullptr;  // the record, its statements and its lock
  // The prepared-table arrays and the scratch memory of the current use;
  // cleared when the use ends, which empties both tables.
  apr_pool_t* usePool = nullptr;
  SqlDBConn* conn = nullptr;
  int number = 0;  // the constructor's count, for its log line
  // Under the connection's lock: the end of the last request served while
  // pinned, that request's COMPONENT and the requester it names.
  std::chrono::steady_clock::time_point lastUsed;
  std::string lastComponent;
  Requester holder;
};

// The connection monitor's settings (group DBPool.ConnMonitor).
struct ConnMonitorSettings {
  bool enabled = false;
  std::chrono::seconds inactiveTimeout{0};
};

struct AgentConnectionPool {
  apr_pool_t* pool = nullptr;
  std::vector<std::shared_ptr<PooledConnection>> connections;  // creation order
  std::mutex connectionsLock;
  DBDef* databases = nullptr;
  SqlDBProcedure* procedures = nullptr;
  int instance = 0;
  std::string mainDbFile;
  std::optional<std::string> tempDdl;
  apr_reslist_t* resources = nullptr;
  int poolSize = 0;
  int replication = 0;
  int foreignKeys = 0;
  int recursiveTriggers = 0;
  int threads = 0;  // DBPool.nothrds: requests that run at once
  int asyncIO = 0;
  ConnMonitorSettings monitor;
  // Under requestersLock: the latest process id of each component name
  // seen from each other machine (host, name), by which the monitor knows
  // a replaced requester.
  std::mutex requestersLock;
  std::map<std::pair<std::string, std::string>, pid_t> latestRemote;
  // The connection monitor thread and how it is told to stop.
  std::thread monitorThread;
  std::mutex monitorLock;
  std::condition_variable monitorWake;
  bool monitorStop = false;
};

// The handles every job and the replication callback share.
struct AgentShared {
  ConduitQueue* replicationQueue = nullptr;
  ConduitQueue* responseQueue = nullptr;
  ConduitQueue* requestQueue = nullptr;
  AgentConnectionPool* pool = nullptr;
  pid_t larderPid = 0;
};

// A connection held by one job: the connection's lock is held while the
// lease lives. Ending it (end() or the destructor) gives a borrowed
// connection back with releaseDBConn, or records a pinned connection's use;
// in both cases the use's memory is cleared (which empties the prepared
// tables) and the lock is given up.
class ConnectionLease {
 public:
  ConnectionLease() = default;
  // Takes the connection's lock, or adopts it when `locked` is set.
  ConnectionLease(AgentConnectionPool* pool, std::shared_ptr<PooledConnection> held, bool borrowed,
                  bool locked = false);
  ~ConnectionLease() { end(); }
  ConnectionLease(ConnectionLease&& other) noexcept;
  ConnectionLease& operator=(ConnectionLease&& other) noexcept;

  explicit operator bool() const { return held_ != nullptr; }
  SqlDBConn* conn() const { return held_->conn; }
  PooledConnection& pooled() const { return *held_; }
  bool borrowed() const { return borrowed_; }
  // The COMPONENT of the request being served and its requester, recorded
  // when a pinned connection's use ends.
  void set_requester(std::string_view component, Requester requester) {
    component_ = component;
    requester_ = std::move(requester);
  }
  void end();
  // Clears the use's memory and gives up the lock; the lease is empty
  // afterwards. For releaseDBConn, which has already given the connection
  // back.
  void unlock();

 private:
  AgentConnectionPool* pool_ = nullptr;
  std::shared_ptr<PooledConnection> held_;
  bool borrowed_ = false;
  std::string component_;
  Requester requester_;
};

// Reads the configuration and opens the pool (see agent_pool.cpp). Returns
// 0, 22 without the group DBPool, 70015 without a configured database, or
// the status of the step that failed (the pool then finalized).
int initializeDBPool(AgentConnectionPool* pool, almanac_config* config, int replication);
// Stops the monitor, discards every pinned connection and closes the rest.
// No request runs any more (the request takers have ended).
void finalizeDBPool(AgentConnectionPool* pool);

// The resource list's constructor and destructor of one connection.
apr_status_t resource_pool_constructor(void** resource, void* params, apr_pool_t* pool);
apr_status_t resource_pool_destructor(void* resource, void* params, apr_pool_t* pool);

// Borrows a connection (waiting at most kAcquireTimeout), locked; with `pin`
// it is pinned to a client under a new id. Empty when none is free in time.
ConnectionLease allocateDBConn(AgentConnectionPool* pool, bool pin);
// The pinned connection with the id, locked (waiting while another job
// uses it); empty when no listed connection has the id or it is not pinned.
ConnectionLease getAllocatedDBConnByID(AgentConnectionPool* pool, std::string_view id);
// Gives the leased connection back to the resource list: an open
// transaction is rolled back (with a WARN), the pin is cleared, and a
// connection still inside a transaction is discarded. The lease ends.
void releaseDBConn(AgentConnectionPool* pool, ConnectionLease& lease);

// Records a request's requester (the latest process of a component name on
// another machine). Any thread.
void note_requester(AgentConnectionPool* pool, const Requester& requester);

// The connection monitor, started by initializeDBPool: twice a second it
// rolls back and releases every pinned connection whose requester is gone
// (requester.h), and, when DBPool.ConnMonitor is enabled, every one idle
// for longer than its timeout. A connection serving a job is left alone.
void connection_monitor(AgentConnectionPool* pool);

// One request taken from the request queue.
struct Job {
  Job(AgentShared* shared_handles, ConduitMessage* queue_message, kitbag::PoolPtr job_pool)
      : shared(shared_handles), message(queue_message), pool(std::move(job_pool)) {}
  ~Job() { conduit_release(message); }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  AgentShared* shared;
  ConduitMessage* message;
  kitbag::PoolPtr pool;
};

// Executes one request and puts its answer on the response queue.
void request_processor(Job* job);

// The commit callback registered with the capture extension.
void replication_callback(sqlite3* db, uint64_t commitId, const char* databases, const char* xml, void* usrptr);

// Ends the process with status 5 once larder's process (`larderPid`) is
// gone; without a process id it only logs and returns. Runs on a thread of
// its own, for the life of the process.
void stowage_wachdog(pid_t larderPid, int instance);

// The agent program: start, serve until the request queue is signalled or
// broken, end. Returns the exit status.
int scullery_main();

}  // namespace scullery

#endif
