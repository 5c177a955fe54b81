/*
 * sower: serves the store's update repository on the bus service
 * "SproutServer" and keeps the repository's copies of this node's data
 * files current from DATAFILE_MODIFIED events.
 *
 * Start: the bus handle, the event subscription, the start handshake; then
 * an active slave only answers the stop (failover loop), any other node
 * reads its configuration and serves requests until TK_CMP_TERM_NOW or the
 * end of the bus. The exit status is that of the step that ended the run:
 * 0 after a stop, the configuration's status when it could not be read.
 */
#include <apr_env.h>
#include <apr_pools.h>
#include <strings.h>

#include <string_view>

#include "kitbag/cxx/apr.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "sower.h"
#include "switchyard/easy.h"

namespace {

// WARDENTYPE "slave" (any case) with WARDENACTIVE beginning with "1".
bool active_slave(apr_pool_t* pool) {
  char* type = nullptr;
  char* active = nullptr;
  if (apr_env_get(&type, "WARDENTYPE", pool) != APR_SUCCESS || !type || strcasecmp(type, "slave") != 0) return false;
  return apr_env_get(&active, "WARDENACTIVE", pool) == APR_SUCCESS && active && active[0] == '1';
}

int run(sower::SowerState* state, apr_pool_t* pool) {
  int status = 0;
  state->bus = MB_EasyInitialize(sower::kName, &status, __FILE__, __LINE__);
  if (!state->bus) {
    sys_log_error("Error executing MB_EasyInitialize. err: %d", status);
    return status;
  }
  // Without the subscription the server still serves the repository.
  if (const int rc = MB_EasyEvtSubscribe(state->bus, sower::kSubject); rc != 0)
    sys_log_error("Error subscribing to event: %s. err: %d", sower::kSubject, rc);

  // A stop during the handshake is a normal end.
  if (MB_EasyWaitStart(state->bus, sower::kServices, nullptr, nullptr) != 0) return 0;

  if (active_slave(pool)) {
    sys_log_info("SproutServer has been started in FAILOVER mode");
    return sower::failover_loop(state);
  }
  if (const int rc = sower::read_configuration(state); rc != 0) {
    sys_log_error("Error %d reading configuration", rc);
    return rc;
  }
  sys_log_info("SproutServer has been started with success");
  return sower::main_loop(state);
}

}  // namespace

int main() {
  sys_setcompname(sower::kName);
  int status = 0;
  {
    apr_status_t rv = kitbag::ensure_apr();
    apr_pool_t* made = nullptr;
    if (rv == APR_SUCCESS) rv = apr_pool_create(&made, nullptr);
    kitbag::PoolPtr pool(rv == APR_SUCCESS ? made : nullptr);
    if (!pool) {
      sys_log_error("Error on apr_pool_create. rc: %pm", &rv);
      status = SE_APR_MEMPOOL;
    } else {
      sower::SowerState state;
      status = run(&state, pool.get());
      state.stop = true;
      if (state.bus) MB_EasyFinalize(state.bus);
      state.bus = nullptr;
    }
  }
  sys_memfinish(glomeminst, __FILE__, __LINE__);
  return status;
}
