/*
 * The agent's connection pool: its configuration, the resource list of
 * cupboard system connections (minimum, soft and hard maximum all
 * DBPool.minconn, 10 s to wait for a free one), borrowing, pinning, finding
 * a pinned connection by its id, giving connections back, the connection
 * monitor (pins of requesters that are gone, and, when configured, idle
 * pins) and the pool's end.
 *
 * A connection is found, used and given back under its own lock (see
 * agent.h for the lock order). A pin gets a new id each time, so an id that
 * was released (by its client or by the connection monitor) never names a
 * later client's transaction on the same connection.
 */
#include <apr_strings.h>
#include <apr_uuid.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "agent.h"
#include "almanac/cfgeasy.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_util.h"

namespace scullery {
namespace {

// Keeps a fixed set of database connections and lends them out under locked leases.
// initializeDBPool reads the configuration, lets the APR resource list build the connections
// through the constructor callback, then starts the monitor thread. The resource list handles raw
// pointers, while the pool's own connections list holds the owning references that lookups and the
// monitor copy. A borrowed connection returns to the resource list when its lease ends; a pinned
// one stays out until releaseDBConn gets it. A connection's mutex is taken before connectionsLock,
// so no code here waits for that mutex while holding connectionsLock.
constexpr size_t kPathMax = 4096;

// Only the word "true", in any letter case, switches a setting on; "1", "yes" and a missing key
// all count as off.
bool is_true(const char* value) { return value && strcasecmp(value, "true") == 0; }

// A positive whole number of the key, or the default (with a WARN when the
// key holds something else).
int positive_key(almanac_config* config, const char* path, int fallback) {
  const char* value = cfgeasy_GetKeyValue(config, path, nullptr);
  // A missing or empty value takes the default silently; a value such as "0" or "-3" also takes
  // it, but with the warning below.
  if (!value || !*value) return fallback;
  int error = 0;
  const int32_t number = sys_atoi32(value, &error);
  if (error || number < 1) {
    sys_log_warn("[%s] Invalid value [%s] of [%s]; using %d", kTag, value, path, fallback);
    return fallback;
  }
  return number;
}

// The path with its {NAME} references expanded; the status of a failed
// expansion (logged) in `status`.
std::string expand_path(apr_pool_t* pool, const char* path, int* status) {
  // Starts as an empty string so that the return below has something terminated to copy even when
  // the expansion fails. Callers must test the status before using the path.
  char expanded[kPathMax] = "";
  *status = sys_parsefilepath(pool, path, expanded, sizeof(expanded));
  if (*status != 0) sys_log_error("[%s] Unable to expand the configured path [%s] (%d)", kTag, path, *status);
  return expanded;
}

// Writes a new id into the pinned connection (readers compare ids under
// connectionsLock).
void new_connection_id(AgentConnectionPool* pool, SqlDBConn* conn) {
  apr_uuid_t uuid;
  apr_uuid_get(&uuid);
  char text[APR_UUID_FORMATTED_LENGTH + 1];
  apr_uuid_format(text, &uuid);
  // The caller already holds the connection's own mutex; this second lock is for
  // getAllocatedDBConnByID, which scans the ids without holding that mutex.
  std::lock_guard<std::mutex> guard(pool->connectionsLock);
  apr_cpystrn(conn->connid, text, sizeof(conn->connid));
}

void stop_monitor(AgentConnectionPool* pool) {
  // The thread is not joinable when it was never started or has already been joined, so a failed
  // start and a repeated finalization both pass through here.
  if (!pool->monitorThread.joinable()) return;
  {
    // The flag is set under the lock the monitor waits with, so the monitor cannot miss the
    // wake-up between testing the flag and going to sleep.
    std::lock_guard<std::mutex> guard(pool->monitorLock);
    pool->monitorStop = true;
  }
  pool->monitorWake.notify_all();
  pool->monitorThread.join();
}

}  // namespace

// ---- one connection ----

PooledConnection::~PooledConnection() {
  // Runs when the last shared reference goes. The connection closes first because its mutex and
  // usePool were made in the APR pool destroyed next. A constructor that failed halfway also ends
  // here, hence both tests.
  if (conn && conn->handle) sqlDBConnClose(conn);
  if (pool) apr_pool_destroy(pool);
}

// Called by the resource list to make one connection. Until the connection is listed, each early
// return drops the only reference, and the PooledConnection destructor cleans up whatever was
// built so far.
apr_status_t resource_pool_constructor(void** resource, void* params, apr_pool_t*) {
  auto* agent = static_cast<AgentConnectionPool*>(params);
  *resource = nullptr;
  std::shared_ptr<PooledConnection> pooled;
  try {
    pooled = std::make_shared<PooledConnection>();
  } catch (const std::bad_alloc&) {
    return APR_ENOMEM;
  }
  // A root pool: connections are made and closed on any worker thread.
  apr_status_t rv = apr_pool_create(&pooled->pool, nullptr);
  if (rv != APR_SUCCESS) return rv;
  // The flag has to be on the pool before the connection is created in it on the next lines. The
  // key and value are literals, so setn may store the pointers without copying.
  if (agent->asyncIO) apr_pool_userdata_setn("1", "ENABLE_ASYNCIO", nullptr, pooled->pool);
  SqlDBConn* conn = nullptr;
  const int status = sqlDBNewSystemConnection(&conn, pooled->pool, agent->mainDbFile.c_str(),
                                              agent->tempDdl ? agent->tempDdl->c_str() : nullptr, agent->databases,
                                              agent->procedures, agent->instance, agent->replication,
                                              agent->foreignKeys, agent->recursiveTriggers);
  if (status != 0) return status;
  pooled->conn = conn;
  if ((rv = apr_thread_mutex_create(&conn->mutex, APR_THREAD_MUTEX_DEFAULT, pooled->pool)) != APR_SUCCESS) return rv;
  if ((rv = apr_pool_create(&pooled->usePool, pooled->pool)) != APR_SUCCESS) return rv;
  {
    std::lock_guard<std::mutex> guard(agent->connectionsLock);
    pooled->number = static_cast<int>(agent->connections.size()) + 1;
    // This is the owning reference. The resource list gets only the raw pointer, and
    // allocateDBConn's shared_from_this relies on an owner existing.
    agent->connections.push_back(pooled);
  }
  sys_log_debug("Pool Connection [%d]: Database connection id [%s] successfully created.", pooled->number,
                conn->connid);
  *resource = pooled.get();
  return APR_SUCCESS;
}

// Called by the resource list when it drops a connection. It takes connectionsLock, so nobody may
// call apr_reslist_invalidate or apr_reslist_destroy while holding that lock.
apr_status_t resource_pool_destructor(void* resource, void* params, apr_pool_t*) {
  auto* agent = static_cast<AgentConnectionPool*>(params);
  auto* pooled = static_cast<PooledConnection*>(resource);
  sys_log_debug("Closing connection [%s] ...", pooled->conn->connid);
  std::shared_ptr<PooledConnection> listed;
  {
    std::lock_guard<std::mutex> guard(agent->connectionsLock);
    auto it = std::find_if(agent->connections.begin(), agent->connections.end(),
                           [&](const std::shared_ptr<PooledConnection>& c) { return c.get() == pooled; });
    if (it != agent->connections.end()) {
      // Moving the reference into a local keeps the object alive for the write below and lets a
      // possible close happen after connectionsLock is free.
      listed = std::move(*it);
      agent->connections.erase(it);
    }
  }
  // A thread that found this connection earlier may still be waiting for its mutex; the flag makes
  // getAllocatedDBConnByID and the monitor turn it down once they get in.
  pooled->conn->invalidated = 1;
  // The connection closes with the last holder: the list's reference goes
  // here, a job that still holds it lets go after it.
  return APR_SUCCESS;
}

// ---- leases ----

ConnectionLease::ConnectionLease(AgentConnectionPool* pool, std::shared_ptr<PooledConnection> held, bool borrowed,
                                 bool locked)
    : pool_(pool), held_(std::move(held)), borrowed_(borrowed) {
  // Waits until the present user unlocks. The monitor passes locked as true because its trylock
  // already took the mutex, and locking again could block on itself.
  if (held_ && !locked) apr_thread_mutex_lock(held_->conn->mutex);
}

// Moving empties the source's held_, so only the new lease unlocks or gives back the connection.
ConnectionLease::ConnectionLease(ConnectionLease&& other) noexcept
    : pool_(other.pool_), held_(std::move(other.held_)), borrowed_(other.borrowed_),
      component_(std::move(other.component_)), requester_(std::move(other.requester_)) {}

ConnectionLease& ConnectionLease::operator=(ConnectionLease&& other) noexcept {
  if (this != &other) {
    // The connection held so far must be given back first, or its mutex would stay locked for
    // good.
    end();
    pool_ = other.pool_;
    held_ = std::move(other.held_);
    borrowed_ = other.borrowed_;
    component_ = std::move(other.component_);
    requester_ = std::move(other.requester_);
  }
  return *this;
}

// Finishes a lease by kind: a borrowed connection goes back to the resource list, while a pinned
// one is stamped with its time and requester and merely unlocked, so its transaction stays open
// for the next request.
void ConnectionLease::end() {
  if (!held_) return;
  if (borrowed_) {
    releaseDBConn(pool_, *this);
    return;
  }
  // These fields are written under the connection's mutex, and the monitor reads them under it
  // too. They restart the idle time and name the process whose end frees the pin.
  if (held_->conn->allocated) {
    held_->lastUsed = std::chrono::steady_clock::now();
    held_->lastComponent = component_;
    held_->holder = requester_;
  }
  unlock();
}

// Lets go without stamping the use or returning anything to the resource list. The order matters:
// usePool is cleared while still protected, and the reference is dropped last because the mutex
// lives inside the object it may destroy.
void ConnectionLease::unlock() {
  if (!held_) return;
  apr_pool_clear(held_->usePool);
  apr_thread_mutex_unlock(held_->conn->mutex);
  held_.reset();
}

// ---- borrowing, pinning, finding, giving back ----

ConnectionLease allocateDBConn(AgentConnectionPool* pool, bool pin) {
  void* resource = nullptr;
  // Blocks while every connection is out, up to the timeout set in initializeDBPool, and then
  // fails; the caller gets an empty lease.
  const apr_status_t rv = apr_reslist_acquire(pool->resources, &resource);
  if (rv != APR_SUCCESS || !resource) {
    sys_log_warn("DATABASE CONNECTION ALLOCATION FAILURE (apr_reslist_acquire:%d)", rv);
    return ConnectionLease();
  }
  auto* pooled = static_cast<PooledConnection*>(resource);
  // The lease may wait briefly here, since the previous user returns a connection to the resource
  // list before unlocking it. With pin set it is not marked borrowed, so ending it keeps the
  // connection out of the list.
  ConnectionLease lease(pool, pooled->shared_from_this(), !pin);
  if (pin) {
    new_connection_id(pool, pooled->conn);
    pooled->conn->allocated = 1;
  }
  return lease;
}

// Works in two steps: it finds the id under connectionsLock, then waits for the connection's mutex
// without that lock and checks again. Waiting with the lock held could deadlock with a holder that
// is writing an id or invalidating.
ConnectionLease getAllocatedDBConnByID(AgentConnectionPool* pool, std::string_view id) {
  std::shared_ptr<PooledConnection> found;
  {
    std::lock_guard<std::mutex> guard(pool->connectionsLock);
    for (const std::shared_ptr<PooledConnection>& c : pool->connections) {
      if (id == c->conn->connid) {
        found = c;
        break;
      }
    }
  }
  const std::string text(id);
  if (!found) {
    sys_log_warn("DATABASE CONNECTION WITH ID [%s] WAS NOT FOUND", text.c_str());
    return ConnectionLease();
  }
  ConnectionLease lease(pool, found, false);  // waits while another job uses it
  // Releasing does not clear connid, so an old id can still match in the scan. The connection may
  // also have been released, dropped or pinned anew under another id while this thread waited.
  if (!found->conn->allocated || found->conn->invalidated || id != found->conn->connid) {
    sys_log_warn("DATABASE CONNECTION WITH ID [%s] WAS NOT ALLOCATED", text.c_str());
    // Uses unlock, not end, because end would stamp this requester and the current time on a pin
    // that may now belong to someone else.
    lease.unlock();
  }
  return lease;
}

// Takes back a borrowed or pinned connection and empties the lease, whose mutex must be held. An
// open transaction is rolled back first, so the next borrower starts without one.
void releaseDBConn(AgentConnectionPool* pool, ConnectionLease& lease) {
  if (!lease) return;
  PooledConnection& pooled = lease.pooled();
  SqlDBConn* conn = pooled.conn;
  sqlDBUpdateConnectionStatus(conn);
  if (conn->in_trans) {
    sys_log_warn("RELEASING CONNECTION WITH A TRANSACTION OPENED [%s]", conn->connid);
    // The status is refreshed only after a successful rollback; otherwise in_trans stays set and
    // the connection is discarded below instead of reused.
    if (sqlDBExecScrt(pooled.usePool, conn, "ROLLBACK TRANSACTION", nullptr) == 0) sqlDBUpdateConnectionStatus(conn);
  }
  conn->allocated = 0;
  apr_pool_clear(pooled.usePool);
  if (conn->in_trans) {
    conn->invalidated = 1;
    // This runs resource_pool_destructor, which drops the list's reference. The lease still holds
    // one, so the object stays valid until the unlock at the end.
    const apr_status_t rv = apr_reslist_invalidate(pool->resources, &pooled);
    if (rv != APR_SUCCESS) sys_log_error("DATABASE CONNECTION RELEASE FAILED (apr_reslist_invalidate: %d)", rv);
  } else {
    // Another thread can acquire the connection from this moment, but its lease waits for the
    // mutex until the unlock below.
    const apr_status_t rv = apr_reslist_release(pool->resources, &pooled);
    if (rv != APR_SUCCESS) sys_log_error("DATABASE CONNECTION RELEASE FAILED (apr_reslist_release: %d)", rv);
  }
  lease.unlock();
}

// ---- the connection monitor ----

void note_requester(AgentConnectionPool* pool, const Requester& requester) {
  // Local requesters are left out because gone_reason checks their process directly. Incomplete
  // identities are skipped, as they could not be compared.
  if (requester.local() || requester.host.empty() || requester.name.empty() || requester.pid <= 0) return;
  std::lock_guard<std::mutex> guard(pool->requestersLock);
  // One entry per host and name, overwritten by each request, so it holds the process number seen
  // last.
  pool->latestRemote[{requester.host, requester.name}] = requester.pid;
}

namespace {

// Why a pinned connection's requester can no longer end its transaction:
// "" while it still can.
std::string gone_reason(AgentConnectionPool* pool, const Requester& holder) {
  if (local_requester_gone(holder)) return "ITS PROCESS HAS ENDED";
  std::lock_guard<std::mutex> guard(pool->requestersLock);
  const auto latest = pool->latestRemote.find({holder.host, holder.name});
  if (latest == pool->latestRemote.end()) return {};
  Requester newer = holder;
  newer.pid = latest->second;
  // Only the process number differs between the two, so a remote holder counts as gone once its
  // component has sent a request from a process that replaces it.
  if (!replaced_by(holder, newer)) return {};
  return "ITS COMPONENT NOW RUNS AS PROCESS " + std::to_string(newer.pid);
}

}  // namespace

// Runs even with the idle limit off, since pins of vanished requesters are looked for in either
// case.
void connection_monitor(AgentConnectionPool* pool) {
  const bool idle_limit = pool->monitor.enabled;
  const auto timeout = pool->monitor.inactiveTimeout;
  std::chrono::steady_clock::duration period = std::chrono::milliseconds(500);
  if (idle_limit) period = std::min(period, std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(pool->monitorLock);
      // Returns true only when stop is requested, which ends the thread at once; a timeout returns
      // false and starts the next round.
      if (pool->monitorWake.wait_for(guard, period, [&] { return pool->monitorStop; })) return;
    }
    std::vector<std::shared_ptr<PooledConnection>> listed;
    {
      std::lock_guard<std::mutex> guard(pool->connectionsLock);
      // Works on a copy, because releaseDBConn may invalidate a connection, and the destructor
      // callback then needs connectionsLock and changes the list.
      listed = pool->connections;
    }
    for (const std::shared_ptr<PooledConnection>& pooled : listed) {
      // A connection whose lock is taken is serving a job: it is in use.
      if (apr_thread_mutex_trylock(pooled->conn->mutex) != APR_SUCCESS) continue;
      ConnectionLease lease(pool, pooled, false, true);
      SqlDBConn* conn = pooled->conn;
      if (!conn->allocated || conn->invalidated) {
        lease.unlock();
        continue;
      }
      if (const std::string reason = gone_reason(pool, pooled->holder); !reason.empty()) {
        sys_log_warn("PINNED CONNECTION [%s] OF COMPONENT [%s]: %s. ROLLING BACK AND RELEASING IT", conn->connid,
                     pooled->lastComponent.c_str(), reason.c_str());
        releaseDBConn(pool, lease);
        continue;
      }
      // Safe to read lastUsed here because the mutex is held. With a limit of 60 seconds, a pin
      // last used 60 seconds ago is released and one used 59 seconds ago is kept.
      const auto idle = std::chrono::steady_clock::now() - pooled->lastUsed;
      if (idle_limit && idle >= timeout) {
        sys_log_warn("PINNED CONNECTION [%s] OF COMPONENT [%s] SERVED NO REQUEST FOR %ld SECONDS. "
                     "ROLLING BACK AND RELEASING IT",
                     conn->connid, pooled->lastComponent.c_str(),
                     static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(idle).count()));
        releaseDBConn(pool, lease);
      } else {
        lease.unlock();  // looking is no use: the idle time stays
      }
    }
  }
}

// ---- start and end ----

namespace {

// Reads the configuration, the databases and the procedures into the
// record. Returns 0, 22 without DBPool, 70015 without a database, or the
// status of a path that cannot be expanded.
int read_pool_configuration(AgentConnectionPool* pool, almanac_config* config, int replication) {
  int status = 0;
  pool->mainDbFile = expand_path(pool->pool, cfgeasy_GetKeyValue(config, "PersistenceComponent.maindbfile",
                                                                 "stowagedb"),
                                 &status);
  if (status != 0) return status;
  if (const char* tempddl = cfgeasy_GetKeyValue(config, "PersistenceComponent.tempddl", nullptr)) {
    pool->tempDdl = expand_path(pool->pool, tempddl, &status);
    if (status != 0) return status;
  }
  const int instances = positive_key(config, "PersistenceComponent.instances", 1);
  pool->foreignKeys = is_true(cfgeasy_GetKeyValue(config, "PersistenceComponent.enforceForeignKeysCheck", nullptr));
  pool->recursiveTriggers =
      is_true(cfgeasy_GetKeyValue(config, "PersistenceComponent.enableRecursiveTriggers", nullptr));
  pool->asyncIO = is_true(cfgeasy_GetKeyValue(config, "PersistenceComponent.enableAsyncIO", nullptr));
  pool->replication = replication ? 1 : 0;

  if (!cfgeasy_GetGroup(config, "DBPool")) return EINVAL;
  pool->threads = positive_key(config, "DBPool.nothrds", 5);
  pool->poolSize = positive_key(config, "DBPool.minconn", 2);
  pool->monitor.enabled = is_true(cfgeasy_GetKeyValue(config, "DBPool.ConnMonitor.enabled", nullptr));
  if (pool->monitor.enabled) {
    // Zero is outside the valid range, so as a default it marks a missing or invalid timeout, and
    // the idle limit is then switched off.
    const int timeout = positive_key(config, "DBPool.ConnMonitor.inactivetimeout", 0);
    if (timeout < 1) {
      sys_log_warn("[%s] DBPool.ConnMonitor is enabled without a valid inactivetimeout; the connection monitor "
                   "stays off",
                   kTag);
      pool->monitor.enabled = false;
    }
    pool->monitor.inactiveTimeout = std::chrono::seconds(timeout);
  }

  if (loadConfiguredDatabaseList(pool->pool, &pool->databases, config, instances, replication) < 1) {
    return APR_NOTFOUND;  // 70015: no database to serve
  }
  getPersistenceProcedures(pool->pool, config, &pool->procedures);
  return 0;
}

}  // namespace

int initializeDBPool(AgentConnectionPool* pool, almanac_config* config, int replication) {
  const int status = read_pool_configuration(pool, config, replication);
  if (status != 0) {
    // Finalizing also frees the APR pool, so after a failure the record cannot be initialized
    // again without a new one.
    finalizeDBPool(pool);
    return status;
  }
  // Opens all poolSize connections right here through the constructor callback, so the paths,
  // databases and procedures must be loaded before. With minconn 2, two are opened and a third
  // borrower has to wait.
  const apr_status_t rv = apr_reslist_create(&pool->resources, pool->poolSize, pool->poolSize, pool->poolSize, 0,
                                             resource_pool_constructor, resource_pool_destructor, pool, pool->pool);
  if (rv != APR_SUCCESS) {
    pool->resources = nullptr;
    finalizeDBPool(pool);
    return rv;
  }
  // Without a timeout the resource list would let a borrower wait with no limit.
  apr_reslist_timeout_set(pool->resources, apr_time_from_sec(kAcquireTimeout.count()));
  if (pool->monitor.enabled) {
    sys_log_info("[%s] Pinned connections that serve no request for %ld seconds are rolled back and released.",
                 kTag, static_cast<long>(pool->monitor.inactiveTimeout.count()));
  }
  try {
    pool->monitorThread = std::thread(connection_monitor, pool);
  } catch (const std::system_error& e) {
    // Only logged: the pool still serves requests, but pins are then not released by the monitor.
    sys_log_error("[%s] Unable to start the connection monitor (%d): %s", kTag, e.code().value(), e.what());
  }
  return 0;
}

// Each part is skipped if it was never made, so initializeDBPool can call this at whatever stage
// it failed. It takes no connection mutex, so jobs must have finished with their leases
// beforehand.
void finalizeDBPool(AgentConnectionPool* pool) {
  sys_log_debug("Finalizing Connection Pool ...");
  // Must come first, as the monitor uses the resource list and the connections taken down below.
  stop_monitor(pool);
  if (pool->resources) {
    std::vector<std::shared_ptr<PooledConnection>> listed;
    {
      std::lock_guard<std::mutex> guard(pool->connectionsLock);
      listed = pool->connections;
    }
    for (const std::shared_ptr<PooledConnection>& pooled : listed) {
      if (!pooled->conn->allocated) continue;
      pooled->conn->allocated = 0;
      pooled->conn->invalidated = 1;
      // Destroying the resource list reaches only idle connections, so those still pinned are
      // invalidated one by one first. The copied list keeps each object alive through the loop.
      apr_reslist_invalidate(pool->resources, pooled.get());
    }
    apr_reslist_destroy(pool->resources);
    pool->resources = nullptr;
  }
  {
    std::lock_guard<std::mutex> guard(pool->connectionsLock);
    pool->connections.clear();
  }
  if (pool->pool) {
    apr_pool_destroy(pool->pool);
    pool->pool = nullptr;
  }
  sys_log_debug("Connection Pool finalized.");
}

}  // namespace scullery
