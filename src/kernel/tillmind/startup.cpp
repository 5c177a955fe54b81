/*
 * The start of the POS controller, steps 1 to 15 in their order. Each step
 * that fails logs its line and returns its code, which becomes the exit
 * code; the controller made so far is handed back for the stop. Only the
 * database access (step 4) and the reload (step 14) never stop the start.
 */
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <new>

#include "almanac/cfgeasy.h"
#include "blocktime.h"
#include "database.h"
#include "dispatch.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/list.h"
#include "kitbag/cxx/tracked.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_util.h"
#include "state.h"
#include "switchyard/params.h"
#include "tillmind.h"

namespace {

// Work items that still hold a message when their pool goes were dropped
// by the stop: their requests are released unanswered.
void release_dropped(void* object, void* user) {
  // The pool runs this callback for a recycled item, so an item whose message was already answered
  // has to carry a null message; that is what the early return relies on.
  auto* item = static_cast<work_item*>(object);
  auto* ctl = static_cast<controller_ctx*>(user);
  if (!item->message) return;
  MB_ReplyAndRelease(ctl->bus ? ctl->bus->context : nullptr, item->message, 0, FM_UNDEFINED, nullptr);
  // Clearing the pointer keeps a second recycle of the same item from answering and releasing the
  // message twice.
  item->message = nullptr;
}

// Step 5.
int make_resources(controller_ctx* ctl) {
  // The APR pool comes first because the mutex, the condition, the three thread pools and the
  // blocktime thread are all created from it. Each failed creation sets its own handle back to
  // null, so the controller handed back never carries a handle from a failed call.
  if (apr_status_t rv = apr_pool_create(&ctl->pool, nullptr); rv != APR_SUCCESS) {
    ctl->pool = nullptr;
    sys_log_error("Error calling apr_pool_create. rc: %d", rv);
    return SE_APR_MEMPOOL;
  }
  ctl->work_items = syspool_create(sizeof(work_item), __FILE__, __LINE__);
  if (!ctl->work_items) {
    sys_log_error("Error calling SYSPOOL_CREATE");
    return SE_MEMORY;
  }
  // The callback receives the controller as its user pointer, so the controller must outlive the
  // work item pool.
  syspool_callback_recycle(ctl->work_items, release_dropped, ctl);
  if (apr_status_t rv = apr_thread_mutex_create(&ctl->blocktime_mutex, APR_THREAD_MUTEX_DEFAULT, ctl->pool);
      rv != APR_SUCCESS) {
    ctl->blocktime_mutex = nullptr;
    sys_log_error("Error calling apr_thread_mutex_create. rc: %pm", &rv);
    return SE_APR_CREATEMUTEX;
  }
  if (apr_status_t rv = apr_thread_cond_create(&ctl->blocktime_cond, ctl->pool); rv != APR_SUCCESS) {
    ctl->blocktime_cond = nullptr;
    sys_log_error("Error calling apr_thread_cond_create. rc: %pm", &rv);
    return SE_APR_CREATECONDVAR;
  }
  return 0;
}

// Step 6.
int read_environment(controller_ctx* ctl) {
  if (const int rc = sys_check_env_vars(); rc != 0) {
    sys_log_error("Invalid environment variable detected. ABORTING!");
    return rc;
  }
  const char* file = cfgeasy_BundleFile();
  if (!file) {
    sys_log_error("Error getting configuration file name from environment variable");
    return SE_APR_ENVGET;
  }
  // Both texts are copied into the controller because the storage behind an environment value
  // belongs to the environment and a later change to it may overwrite it.
  ctl->config_file = kitbag::tracked_strdup(file);
  const char* version = std::getenv("QUENZO_VERSION_STRING");
  if (!version) {
    sys_log_error("Error getting application version from environment variable");
    return SE_APR_ENVGET;
  }
  ctl->version = kitbag::tracked_strdup(version);
  // The two copies are checked together: if either failed, the step reports SE_MEMORY, and the one
  // that succeeded stays in the controller.
  return ctl->config_file && ctl->version ? 0 : SE_MEMORY;
}

// Step 7.
int read_configuration(controller_ctx* ctl) {
  int status = 0;
  ctl->config = cfgeasy_ReadBundle(nullptr, &status);
  if (!ctl->config) {
    sys_log_error("Failed to load configuration file (%s). rc: %d", ctl->config_file, status);
    return status;
  }
  return read_controller_config(ctl, ctl->config);
}

// Step 12, with the pool of the dialog answers (loop.cpp).
int make_pools(controller_ctx* ctl) {
  // The pools are sized by the number of contexts, so create_contexts must have run. Three
  // contexts give at most 24 POS threads, 72 action threads and 6 dialog threads, with idle limits
  // of 12, 12 and 3. With no context the count is raised to 1, which keeps a maximum from being
  // zero.
  const int n = std::max(1, static_cast<int>(ll_count(&ctl->contexts)));
  const auto count = static_cast<apr_size_t>(n);
  apr_status_t rv = apr_thread_pool_create(&ctl->pos_pool, 1, 8 * count, ctl->pool);
  if (rv == APR_SUCCESS) {
    apr_thread_pool_idle_max_set(ctl->pos_pool, 4 * count);
    rv = apr_thread_pool_create(&ctl->action_pool, 1, 24 * count, ctl->pool);
  } else {
    ctl->pos_pool = nullptr;
  }
  // One test serves both creations: after a failed POS pool rv still holds that error and the
  // action pool was not tried. When only the action pool failed, the POS pool stays in the
  // controller.
  if (rv != APR_SUCCESS) {
    ctl->action_pool = nullptr;
    sys_log_error("Error calling apr_thread_pool_create. rc: %d", rv);
    return SE_APR_MEMPOOL;
  }
  apr_thread_pool_idle_max_set(ctl->action_pool, 4 * count);
  // The dialog answers' own pool: small, its tasks never wait on a dialog.
  rv = apr_thread_pool_create(&ctl->dialog_pool, 1, 2 * count, ctl->pool);
  if (rv != APR_SUCCESS) {
    ctl->dialog_pool = nullptr;
    sys_log_error("Error calling apr_thread_pool_create. rc: %d", rv);
    return SE_APR_MEMPOOL;
  }
  apr_thread_pool_idle_max_set(ctl->dialog_pool, count);
  // The configuration was last needed by create_contexts. It is released only when all three pools
  // exist; after an earlier failure it stays with the controller, and the null pointer set here
  // prevents a second release.
  almanac_Release(ctl->config);
  ctl->config = nullptr;
  return 0;
}

// Step 15.
int subscribe(controller_ctx* ctl) {
  static const char* const kSubjects[] = {"CASH_DRAWER", "ORDER_MODIFIED", "POS_SYNC_STATE"};
  for (const char* subject : kSubjects) {
    if (const int rc = MB_EasyEvtSubscribe(ctl->bus, subject); rc != 0) {
      sys_log_error("Error subscribing to events. rc: %d", rc);
      return rc;
    }
  }
  // The controller's own subjects follow the fixed ones. A failure ends the step at once and
  // leaves the subscriptions already made in place.
  for (int i = 0; i < ctl->event_count; ++i) {
    if (const int rc = MB_EasyEvtSubscribe(ctl->bus, ctl->events[i]); rc != 0) {
      sys_log_error("Error subscribing to events. rc: %d", rc);
      return rc;
    }
  }
  return 0;
}

int start_steps(controller_ctx* ctl) {
  int status = kitbag::ensure_apr();
  // When APR could not be started the bus is not tried and stays null, so the test below handles
  // both failures.
  if (status == 0) ctl->bus = MB_EasyInitialize(TILLMIND_CLIENT_NAME, &status, __FILE__, __LINE__);
  if (!ctl->bus) {
    sys_log_error("Could not initialize the messagebus context. rc: %d", status);
    // A missing bus must not look like success: if the call left status at 0, SE_MB_NOTINIT is
    // returned instead.
    return status != 0 ? status : SE_MB_NOTINIT;
  }
  if (MB_EasyWaitStart(ctl->bus, TILLMIND_SERVICES, TILLMIND_DEPENDENCIES, nullptr) != 0) return SE_MB_WAITBUS;
  if (const int rc = initdb(&ctl->db); rc != 0) sys_log_warn("Error initializing database access %d", rc);
  if (const int rc = make_resources(ctl); rc != 0) return rc;
  if (const int rc = read_environment(ctl); rc != 0) return rc;
  if (const int rc = read_configuration(ctl); rc != 0) return rc;
  if (const int rc = create_contexts(ctl, ctl->config); rc != 0) return rc;
  if (const int rc = make_pools(ctl); rc != 0) return rc;
  // The models are reloaded once the contexts and pools exist and before any event is subscribed.
  reload_models(ctl);
  if (const int rc = subscribe(ctl); rc != 0) return rc;
  // The thread is given the whole controller, so it is started last, when the blocktime mutex and
  // condition and everything else the steps fill in are ready.
  if (apr_status_t rv = apr_thread_create(&ctl->blocktime_thread, nullptr, blocktime_thread, ctl, ctl->pool);
      rv != APR_SUCCESS) {
    ctl->blocktime_thread = nullptr;
    sys_log_error("Error calling apr_thread_create. rc: %pm", &rv);
    return SE_APR_CREATETHREAD;
  }
  sys_log_debug("POS Controller started with success");
  return 0;
}

}  // namespace

// The out pointer stays null only when the controller could not be allocated. In every other case
// the caller owns the controller, even when the code returned is not 0.
int tillmind_start(controller_ctx** out) {
  *out = nullptr;
  sys_log_debug("Starting POS Controller");
  std::unique_ptr<controller_ctx> ctl;
  try {
    ctl = std::make_unique<controller_ctx>();
  } catch (const std::bad_alloc&) {
    sys_log_error("error allocating memory: %d", SE_MEMORY);
    return SE_MEMORY;
  }
  const std::span<const pos_handler_row> table = pos_handler_table();
  // Only a pointer to the handler rows is kept, so the table must live as long as the controller.
  // The table, the check and the clock are set before the steps run, because those steps start
  // threads and subscriptions.
  ctl->handlers = table.data();
  ctl->handler_count = table.size();
  ctl->verify = verify_state;
  ctl->now = apr_time_now;
  *out = ctl.release();
  return start_steps(*out);
}
