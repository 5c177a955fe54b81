/*
 * tabulon's message loop and its jobs: the main thread takes every message
 * of the bus context and either answers it itself (TK_CMP_TERM_NOW, the
 * store switch TK_SLCTRL_RESET, unknown services) or places it as a job on
 * a thread pool: events and order requests on the order pool, product
 * requests on the product pool.
 *
 * A job owns a sub-pool of the context pool; destroying it (the job
 * function's last act, on the job's thread) runs, in this order: the
 * release of the shared record's use lock, the job's reference to a shared
 * record (or the release of its own record), and releaseJob, which counts
 * the job as ended. A shared record whose commit failed is put aside by the
 * next placeJob: the job still using it keeps it until its own pool goes.
 * The store switch waits until every placed job has ended before it
 * releases the shared record and the embedded database lists.
 */
#include <apr_atomic.h>
#include <apr_env.h>
#include <apr_strings.h>
#include <apr_time.h>

#include <cstring>
#include <string>

#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/sys_log.h"
#include "sqlcall.h"
#include "switchyard/cxx/reply.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"
#include "tabulon.h"

namespace {

apr_status_t unref_job_session(void* data) {
  tabulon_session_unref(static_cast<TabulonDbSession*>(data));
  return APR_SUCCESS;
}

apr_status_t unlock_job_session(void* data) {
  auto* job = static_cast<TabulonJob*>(data);
  if (job->locked && job->session && job->session->use_lock) apr_thread_mutex_unlock(job->session->use_lock);
  job->locked = 0;
  return APR_SUCCESS;
}

void* APR_THREAD_FUNC run_job(apr_thread_t*, void* data) {
  auto* job = static_cast<TabulonJob*>(data);
  if (job->shared && job->session->use_lock) {
    apr_thread_mutex_lock(job->session->use_lock);
    job->locked = 1;
    apr_pool_cleanup_register(job->pool, job, unlock_job_session, apr_pool_cleanup_null);
  }
  job->function(job);
  return nullptr;
}

}  // namespace

apr_status_t releaseJob(void* data) {
  auto* job = static_cast<TabulonJob*>(data);
  TabulonContext* context = job->context;
  const kitbag::AprLockGuard guard(context->jobs_mutex);
  apr_atomic_set32(&context->job_running, 0);
  apr_atomic_dec32(&context->jobs_pending);
  apr_thread_cond_broadcast(context->jobs_done);
  return APR_SUCCESS;
}

// In embedded mode the next message waits while a job runs, at most 3 s;
// it goes on as soon as the job has ended.
static void wait_for_running_job(TabulonContext* context) {
  const apr_time_t deadline = apr_time_now() + apr_time_from_sec(3);
  const kitbag::AprLockGuard guard(context->jobs_mutex);
  while (apr_atomic_read32(&context->job_running) != 0) {
    const apr_time_t left = deadline - apr_time_now();
    if (left <= 0) break;
    apr_thread_cond_timedwait(context->jobs_done, context->jobs_mutex, left);
  }
}

void tabulon_wait_for_jobs(TabulonContext* context) {
  const kitbag::AprLockGuard guard(context->jobs_mutex);
  while (apr_atomic_read32(&context->jobs_pending) != 0) apr_thread_cond_wait(context->jobs_done, context->jobs_mutex);
}

apr_status_t placeJob(TabulonContext* context, TabulonJobFn function, apr_thread_pool_t* pool, MB_Message* message,
                      uint32_t posid) {
  apr_pool_t* created = nullptr;
  if (apr_status_t rv = apr_pool_create(&created, context->pool); rv != APR_SUCCESS) return rv;
  // The job's pool until the job runs, which destroys it as its last act.
  kitbag::PoolPtr owned(created);
  apr_pool_t* sub = owned.get();
  auto* job = static_cast<TabulonJob*>(apr_pcalloc(sub, sizeof(TabulonJob)));
  if (!job || !function || !pool) return job ? APR_EINVAL : APR_ENOMEM;
  job->pool = sub;
  job->context = context;
  job->message = message;
  job->function = function;
  apr_atomic_inc32(&context->jobs_pending);
  apr_pool_cleanup_register(sub, job, releaseJob, apr_pool_cleanup_null);
  apr_atomic_set32(&context->job_running, context->embedded ? 1 : 0);

  if (posid != 0) {
    if (context->shared_session && context->shared_session->failed_commits != 0)
      tabulon_forget_shared_session(context);
    if (!context->shared_session) {
      if (int rc = tabulon_session_shared(context, &context->shared_session); rc != 0) {
        context->shared_session = nullptr;
        job->message = nullptr;
        return rc;
      }
    }
    job->session = context->shared_session;
    job->shared = 1;
    tabulon_session_ref(job->session);
    apr_pool_cleanup_register(sub, job->session, unref_job_session, apr_pool_cleanup_null);
  } else {
    if (int rc = initPersistenceLayer(sub, context->bus, &job->session, context->databases, context->procedures,
                                      context->persistence_service);
        rc != 0) {
      job->message = nullptr;
      return rc;
    }
  }
  const apr_status_t rv = apr_thread_pool_push(pool, run_job, job, 127, nullptr);
  if (rv != APR_SUCCESS) {
    job->message = nullptr;
    return rv;
  }
  owned.release();
  return rv;
}

void tabulon_reply_empty(TabulonContext* context, MB_Message* message, int32_t token) {
  switchyard::reply(context->bus_context, message, token, message->format);
}

void tabulon_reset(TabulonContext* context, MB_Message* message) {
  const std::string text(message->data, static_cast<size_t>(message->size));
  const auto id = tabulon::parse_integer(text.c_str());
  if (!id || *id < 0 || *id > UINT32_MAX) {
    tabulon_reply_empty(context, message, TK_SYS_NAK);
    return;
  }
  // Nothing may still use the shared record or the lists it was opened on.
  tabulon_wait_for_jobs(context);
  tabulon_forget_shared_session(context);
  tabulon_drop_embedded_databases(context);
  const std::string number = std::to_string(*id);
  if (tabulon_load_embedded_databases(context, number.c_str()) != 0) {
    tabulon_reply_empty(context, message, TK_SYS_NAK);
    return;
  }
  context->posid = static_cast<uint32_t>(*id);
  tabulon_reply_empty(context, message, TK_SYS_ACK);
}

void tabulon_message_loop(TabulonContext* context) {
  while (MB_Message* message = MB_GetMessage(context->bus_context, 0, 0, __FILE__, __LINE__)) {
    const int32_t token = message->token;
    if (token == TK_CMP_TERM_NOW) {
      tabulon_reply_empty(context, message, TK_SYS_ACK);
      return;
    }
    if (context->embedded) wait_for_running_job(context);
    if (token == TK_SLCTRL_RESET) {
      if (context->embedded && context->instance_number >= 1 && message->data && message->size > 0)
        tabulon_reset(context, message);
      else
        tabulon_reply_empty(context, message, TK_SYS_NAK);
      continue;
    }
    apr_status_t placed = APR_SUCCESS;
    if (token == TK_EVT_EVENT) {
      placed = placeJob(context, context->event_job, context->order_pool, message, context->posid);
    } else if (message->service && apr_strnatcasecmp(message->service, context->order_service) == 0) {
      placed = placeJob(context, context->order_job, context->order_pool, message, context->posid);
    } else if (message->service && apr_strnatcasecmp(message->service, context->product_service) == 0) {
      placed = placeJob(context, context->product_job, context->product_pool, message,
                        context->embedded ? context->posid : 0);
    } else {
      tabulon_reply_empty(context, message, TK_SYS_NAK);
      continue;
    }
    if (placed != APR_SUCCESS) tabulon_reply_empty(context, message, TK_SYS_NAK);
  }
}
