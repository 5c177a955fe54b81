/*
 * The database record of a job (TabulonDbSession): its creation over the
 * "stowage" driver (every operation a request to the persistence service,
 * the service's database instances asked for once) or, with a database
 * list, over "stowlocal" (in process, instance list empty); its release
 * as the clean-up of the pool that owns it; and the reference counting of
 * the record a POS-bound process shares between its jobs.
 *
 * Creation runs on the thread that places the job (or start-up); it may
 * wait, one second at a time and without limit, while the persistence
 * service reports that it is still starting.
 */
#include <apr_atomic.h>
#include <apr_env.h>
#include <apr_strings.h>
#include <apr_time.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "frame.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "stowage/persist_wire.h"
#include "stowage/stowlocal.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"
#include "tabulon.h"

namespace {

// The "stowage" driver reads its open parameter as the bus context.
const char* open_parameter(MB_EasyContext* bus) { return reinterpret_cast<const char*>(bus ? bus->context : nullptr); }

// Steps 9 and 10: the persistence service located, its instances read into
// the record. 0, 12 or 20014 (logged).
int read_instances(TabulonDbSession* session, MB_EasyContext* bus, MB_Service* hypervisor, const char* name) {
  // From here on the located service is held until the end of the function, so the loop below is
  // left by break and never by return. Each way out of the loop first releases the reply it holds,
  // as does each retry.
  int status = 0;
  MB_Service* service = MB_LocateService(bus->context, hypervisor, name, 5, &status, __FILE__, __LINE__);
  if (!service) {
    sys_log_error("MB_LocateService: Fail to locate Persistence Component (%d).", status);
    return APR_EGENERAL;
  }
  int rc = 0;
  for (int attempt = 0;; ++attempt) {
    status = 0;
    MB_Message* reply = MB_SendMessage(bus->context, service, 0, TK_PERSIST_GETINSTNBR, FM_PARAM, nullptr, -1,
                                       &status, __FILE__, __LINE__);
    if (!reply || status != 0) {
      MB_ReleaseMessage(reply);
      sys_log_error("TK_PERSIST_GETINSTNBR: Fatal Persistence Component error. Could not determine number of "
                    "instances (3).");
      rc = APR_EGENERAL;
      break;
    }
    // The one answer that leads to another try. The warning appears at attempts 0, 10, 20 and so
    // on, about every ten seconds, so a slow start does not flood the log.
    if (reply->token == TK_PERSIST_INITINPROGRESS) {
      MB_ReleaseMessage(reply);
      if (attempt % 10 == 0) sys_log_warn("TK_PERSIST_INITINPROGRESS: waiting for Persistence service startup ...");
      apr_sleep(apr_time_from_sec(1));
      continue;
    }
    if (reply->token == TK_SYS_NAK) {
      MB_ReleaseMessage(reply);
      sys_log_error("TK_PERSIST_GETINSTNBR: Fatal Persistence Component error. Could not determine number of "
                    "instances (1).");
      rc = APR_EGENERAL;
      break;
    }
    // Only an acknowledgement that carries data can be read as a count; any other token or an
    // empty reply ends the attempt for good.
    if (reply->token != TK_SYS_ACK || !reply->data || reply->size <= 0) {
      MB_ReleaseMessage(reply);
      sys_log_error("TK_PERSIST_GETINSTNBR: Fatal Persistence Component error. Could not determine number of "
                    "instances (2).");
      rc = APR_EGENERAL;
      break;
    }
    persist::InstanceCount answer;
    // The bad_alloc is caught here so that the reply and the service are still released and the
    // caller gets an APR code instead of an exception.
    try {
      answer = persist::read_instance_count(std::string_view(reply->data, static_cast<size_t>(reply->size)));
    } catch (const std::bad_alloc&) {
      sys_log_error("Out-of-memory");
      MB_ReleaseMessage(reply);
      rc = APR_ENOMEM;
      break;
    }
    const int total = answer.count;
    // An explicit list takes precedence over the count. A count of 3 without a list gives
    // instances 0, 1 and 2; a list of 2 and 5 gives just those, whatever the count says. A count
    // of 0 or less without a list gives an empty array, which is why the capacity is raised to 1.
    const int listed = !answer.listed.empty() ? static_cast<int>(answer.listed.size()) : (total > 0 ? total : 0);
    session->instances = apr_array_make(session->pool, listed > 0 ? listed : 1, sizeof(int));
    if (!session->instances) {
      rc = APR_ENOMEM;
    } else if (!answer.listed.empty()) {
      for (const int instance : answer.listed) APR_ARRAY_PUSH(session->instances, int) = instance;
    } else {
      for (int i = 0; i < total; ++i) APR_ARRAY_PUSH(session->instances, int) = i;
    }
    MB_ReleaseMessage(reply);
    break;
  }
  MB_ReleaseService(service);
  return rc;
}

}  // namespace

// Builds the record step by step and ties it to the owner pool only once everything has succeeded.
// Until then each failure must release the hypervisor service and destroy the record's pool
// itself, and out stays null. A non-null databases selects the in-process driver.
int initPersistenceLayer(apr_pool_t* owner, MB_EasyContext* bus, TabulonDbSession** out, DBDef* databases,
                         SqlDBProcedure* procedures, const char* persistence_service) {
  *out = nullptr;
  apr_pool_t* pool = nullptr;
  // The pool gets no parent from the caller, so it lives until releasePersistenceLayer destroys
  // it. The owner is linked through a clean-up alone, which can be taken back when the record is
  // shared.
  if (apr_status_t rv = apr_pool_create(&pool, nullptr); rv != APR_SUCCESS) return rv;

  const char* address = std::getenv("WARDENIP");
  const char* port_text = std::getenv("WARDENPORT");
  const int port = port_text ? std::atoi(port_text) : 0;
  MB_Service* hypervisor = nullptr;
  // The address and a port of at least 1 are required for both drivers, although only the
  // service-based one goes on to use the hypervisor. A port text that is no number gives 0 and is
  // refused.
  if (address && port_text && port >= 1) hypervisor = MB_CreateService(address, port, nullptr, __FILE__, __LINE__);
  if (!hypervisor) {
    sys_log_error("MB_CreateService fail to allocate a MB service for WARDEN.");
    apr_pool_destroy(pool);
    return APR_EGENERAL;
  }

  StowlocalParams* params = nullptr;
  if (databases) {
    params = static_cast<StowlocalParams*>(apr_pcalloc(pool, sizeof(StowlocalParams)));
    if (params) {
      params->procedures = procedures;
      params->databases = databases;
      params->tempddl = apr_pstrdup(pool, TABULON_TEMP_DDL);
    }
  }
  auto* session = static_cast<TabulonDbSession*>(apr_pcalloc(pool, sizeof(TabulonDbSession)));
  // The allocations are checked together, so there is a single place to undo them. The parameters
  // count only when a database list was given.
  if (!session || (databases && (!params || !params->tempddl))) {
    MB_ReleaseService(hypervisor);
    apr_pool_destroy(pool);
    return APR_ENOMEM;
  }
  session->pool = pool;
  // Stored before the driver is opened, because the open call receives this same pool.
  if (persistence_service)
    apr_pool_userdata_set(apr_pstrdup(pool, persistence_service), "PERSISTENCE_SERVICE", nullptr, pool);

  const char* driver_name = databases ? STOWLOCAL_DRIVER_NAME : "stowage";
  if (apr_status_t rv = apr_dbd_get_driver(pool, driver_name, &session->driver); rv != APR_SUCCESS) {
    sys_log_error("apr_dbd_get_driver failure: %d", rv);
    MB_ReleaseService(hypervisor);
    apr_pool_destroy(pool);
    return rv;
  }
  const char* error = nullptr;
  const char* parameter = databases ? reinterpret_cast<const char*>(params) : open_parameter(bus);
  if (apr_status_t rv = apr_dbd_open_ex(session->driver, pool, parameter, &session->handle, &error);
      rv != APR_SUCCESS || !session->handle) {
    // A driver may report success and still give no handle; the code is changed so that the caller
    // never sees 0 together with a null record.
    if (rv == APR_SUCCESS) rv = APR_EGENERAL;
    sys_log_error("apr_dbd_open failure: %d: %s", rv, error ? error : "");
    MB_ReleaseService(hypervisor);
    apr_pool_destroy(pool);
    return rv;
  }

  int rc = 0;
  if (!databases) {
    const char* name = persistence_service ? persistence_service : TABULON_DEFAULT_PERSISTENCE;
    rc = bus ? read_instances(session, bus, hypervisor, name) : APR_EGENERAL;
  } else {
    // An empty array, not a null one. A search over the instances then simply finds nothing to
    // visit.
    session->instances = apr_array_make(pool, 1, sizeof(int));
    if (!session->instances) rc = APR_ENOMEM;
  }
  // The hypervisor is needed only to locate the service, so it is released here for success and
  // failure alike, and the branch below must not release it again.
  MB_ReleaseService(hypervisor);
  if (rc != 0) {
    // No clean-up is registered yet, so the connection has to be closed by hand before its pool
    // goes.
    apr_dbd_close(session->driver, session->handle);
    apr_pool_destroy(pool);
    return rc;
  }
  // Registered last, so that no failed start leaves the owner with a clean-up for a destroyed
  // record. The child clean-up does nothing, because a spawned process must not close the
  // connection.
  apr_pool_cleanup_register(owner, session, releasePersistenceLayer, apr_pool_cleanup_null);
  *out = session;
  return 0;
}

// Runs as the owner's clean-up or by direct call. The record lies in the pool that is destroyed
// here, so no one may touch it afterwards; a direct caller must first remove the clean-up from the
// owner, or it would run on freed memory.
apr_status_t releasePersistenceLayer(void* data) {
  auto* session = static_cast<TabulonDbSession*>(data);
  if (!session || !session->pool) return APR_SUCCESS;
  // An open transaction has to be ended while the connection still exists, and the connection
  // closed while its pool does.
  tabulon::end_open_transaction(session);
  if (session->handle) apr_dbd_close(session->driver, session->handle);
  session->handle = nullptr;
  apr_pool_destroy(session->pool);
  return APR_SUCCESS;
}

int ordermgr_isInTransaction(TabulonDbSession* session) { return session && session->transaction ? 1 : 0; }

// Creates the record on the context's pool and prepares it for sharing with a lock and a first
// reference, which stands for the context itself. tabulon_forget_shared_session gives that
// reference back.
int tabulon_session_shared(TabulonContext* context, TabulonDbSession** out) {
  TabulonDbSession* session = nullptr;
  const int rc = initPersistenceLayer(context->pool, context->bus, &session, context->databases, context->procedures,
                                      context->persistence_service);
  if (rc != 0) return rc;
  if (apr_status_t rv = apr_thread_mutex_create(&session->use_lock, APR_THREAD_MUTEX_DEFAULT, session->pool);
      rv != APR_SUCCESS) {
    // The clean-up is removed before the release by hand; otherwise the context's pool would
    // release the same record a second time.
    apr_pool_cleanup_kill(context->pool, session, releasePersistenceLayer);
    releasePersistenceLayer(session);
    return rv;
  }
  apr_atomic_set32(&session->refs, 1);
  *out = session;
  return 0;
}

// May only be called while another reference is still held, since a record whose count has reached
// 0 is already gone.
void tabulon_session_ref(TabulonDbSession* session) { apr_atomic_inc32(&session->refs); }

void tabulon_session_unref(TabulonDbSession* session) {
  // apr_atomic_dec32 returns 0 exactly when this call took the last reference, so just one thread
  // performs the release even if several let go at once.
  if (apr_atomic_dec32(&session->refs) == 0) releasePersistenceLayer(session);
}

// Detaches the record from the context without pulling it away from running jobs. With the context
// and one job holding it, the count goes from 2 to 1 here, and the job's own unref later releases
// it.
void tabulon_forget_shared_session(TabulonContext* context) {
  TabulonDbSession* session = context->shared_session;
  if (!session) return;
  context->shared_session = nullptr;
  // Without this the context's pool would release the record when it is destroyed, whatever the
  // reference count says. It must precede the unref, which may free the record.
  apr_pool_cleanup_kill(context->pool, session, releasePersistenceLayer);
  tabulon_session_unref(session);
}
