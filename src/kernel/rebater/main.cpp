/*
 * rebater: the discount component. It answers the synchronous REBATER
 * event of the sale control components that do not calculate discounts in
 * process, one event at a time, each on its own persistence connection and
 * transaction (component.h).
 *
 * Start: APR and the program's pool, the configuration (LOADERCFG), the
 * bus handle, the start handshake (service "RebaterService<posid>", needing
 * "ORDERMGR"), the "stowage" driver, the subscription; then the loop. Every
 * failing step logs FATAL and runs the stop sequence, which releases what
 * was made. The exit status is 0 in every case.
 */
#include <apr_dbd.h>
#include <apr_general.h>
#include <apr_pools.h>

#include "component.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "switchyard/easy.h"

namespace {

using rebater::kTag;

void run(rebater::RebaterRecord* record) {
  if (rebater::readConfig(record->pool, record) != 0) {
    sys_log_fatal("[%s] Fatal initialization error: unable to read configuration file.", kTag);
    return;
  }
  int status = 0;
  record->bus = MB_EasyInitialize(kTag, &status, __FILE__, __LINE__);
  if (!record->bus) {
    sys_log_fatal("[%s] MB initialization error (%d)", kTag, status);
    return;
  }
  const std::string services = record->services();
  if (MB_EasyWaitStart(record->bus, services.c_str(), "ORDERMGR", nullptr) != 0) {
    sys_log_fatal("[%s] MB wait start failure.", kTag);
    return;
  }
  if (const apr_status_t rv = apr_dbd_init(record->pool); rv != APR_SUCCESS) {
    sys_log_fatal("[%s] APR-DBD initialization failure (%d).", kTag, static_cast<int>(rv));
    return;
  }
  if (const apr_status_t rv = apr_dbd_get_driver(record->pool, "stowage", &record->driver); rv != APR_SUCCESS) {
    sys_log_fatal("[%s] APR-DBD unable to load driver (%d).", kTag, static_cast<int>(rv));
    return;
  }
  if (const int rc = MB_EasyEvtSubscribe(record->bus, rebater::kSubject); rc != 0) {
    sys_log_fatal("[%s] Event subscription failure (%d).", kTag, rc);
    return;
  }
  sys_log_info("[%s] Waiting for incoming events/requests ...", kTag);
  rebater::serve(record);
}

}  // namespace

int main() {
  sys_setcompname(kTag);
  sys_log_info("[%s] Initializing ...", kTag);
  apr_status_t rv = APR_SUCCESS;
  kitbag::PoolPtr pool = kitbag::make_root_pool(&rv);
  if (!pool) {
    char text[256];
    sys_log_fatal("[%s] Fatal initialization error (%d): %s", kTag, static_cast<int>(rv),
                  apr_strerror(rv, text, sizeof(text)));
  } else {
    rebater::RebaterRecord record;
    record.pool = pool.get();
    run(&record);
    sys_log_info("[%s] Finalizing ...", kTag);
    pool.reset();
    if (record.bus) MB_EasyFinalize(record.bus);
    apr_terminate();
  }
  sys_log_info("[%s] finalized successfully.", kTag);
  sys_memfinish(glomeminst, __FILE__, __LINE__);
  return 0;
}
