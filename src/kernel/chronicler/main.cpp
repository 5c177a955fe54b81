/*
 * chronicler: the audit log component. Start: configuration, bus handle,
 * subscriptions, the start handshake, the "sqlite3" driver (its audit
 * files) and the "stowage" driver (loaded so that the component does not
 * run on a node without it), then the message loop on this one thread
 * until TK_CMP_TERM_NOW or the end of the bus.
 *
 * A start step that fails logs its FATAL line and goes to the end, which
 * releases only what was made. The exit status is 0 in every case: the
 * hypervisor's restart policy decides what happens next.
 */
#include <apr_dbd.h>

#include "chronicler.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "switchyard/easy.h"

namespace {

using chronicler::kName;

// Runs the start steps and the loop; returns when the component ends,
// with what it made in `store` and `bus`.
void run(apr_pool_t* pool, std::unique_ptr<AuditStore>& store, MB_EasyContext*& bus) {
  if (chronicler::read_config(pool, &store) != 0) {
    sys_log_fatal("[%s] Fatal initialization error: unable to read configuration file.", kName);
    return;
  }

  int status = 0;
  bus = MB_EasyInitialize(kName, &status, __FILE__, __LINE__);
  if (!bus) {
    sys_log_fatal("[%s] MB initialization error (%d)", kName, status);
    return;
  }
  store->bus = bus;

  if (chronicler::events_subscribe(bus) != 0) return;
  if (MB_EasyWaitStart(bus, "Chronicler:Chronicler", nullptr, nullptr) != 0) {
    sys_log_fatal("[%s] MB wait start failure.", kName);
    return;
  }
  const apr_status_t rv = apr_dbd_init(pool);
  if (rv != APR_SUCCESS) {
    sys_log_fatal("[%s] APR-DBD initialization failure (%d).", kName, rv);
    return;
  }
  for (auto [name, driver] : {std::pair{"sqlite3", &store->sqlite3}, std::pair{"stowage", &store->stowage}}) {
    const apr_status_t loaded = apr_dbd_get_driver(pool, name, driver);
    if (loaded != APR_SUCCESS) {
      sys_log_fatal("[%s] APR-DBD unable to load driver [%s] (%d).", kName, name, loaded);
      return;
    }
  }

  sys_log_info("[%s] Waiting for incoming events/requests ...", kName);
  while (MB_Message* message = MB_EasyGetMessage(bus, __FILE__, __LINE__)) {
    if (!chronicler::handle_message(*store, message)) break;
  }
}

}  // namespace

int main() {
  sys_setcompname(kName);
  sys_log_info("[%s] Initializing ...", kName);
  kitbag::PoolPtr pool;
  std::unique_ptr<AuditStore> store;
  MB_EasyContext* bus = nullptr;
  const int apr = kitbag::ensure_apr();
  if (apr == APR_SUCCESS) pool = kitbag::make_root_pool();
  if (!pool) {
    const apr_status_t failed = apr != APR_SUCCESS ? apr : APR_ENOMEM;
    sys_log_fatal("[%s] Fatal initialization error (%d): %pm", kName, failed, &failed);
  } else {
    run(pool.get(), store, bus);
  }
  sys_log_info("[%s] Finalizing ...", kName);
  if (bus) MB_EasyFinalize(bus);
  store.reset();
  pool.reset();
  sys_log_info("[%s] finalized successfully.", kName);
  sys_memfinish(nullptr, __FILE__, __LINE__);
  return 0;
}
