/*
 * The life of the component `peripherals`, on the process's main thread:
 * APR and two pools, the bus handle and the start handshake (no services
 * and no dependencies: each peripheral's service is registered on its own
 * once it has loaded), the dispatch pool, the configuration named by
 * LOADERCFG, the peripherals' libraries and services, then the hand-off:
 * the main thread serves the one driver that needs a main loop while the
 * message thread runs the peripherals, and the process ends with the
 * message thread's status. Whatever happens after the pools exist, the
 * same clean-up runs before the process ends.
 *
 * Exit statuses: -1 (255) no pool or no LOADERCFG; the bus status when the
 * handle cannot be opened; the APR status when the dispatch pool cannot be
 * made; 1 configuration, 2 drivers, 3 interfaces, 4 registration; 0 after
 * a stop during the handshake, an unreadable configuration file, a
 * message thread that cannot be made and a normal end.
 */
#include <apr_env.h>
#include <apr_general.h>

#include <string>

#include "almanac/cfgeasy.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "periph.h"

namespace {

// Step 11: every resource the start-up made, in reverse; returns `status`.
int clean_up(PeripheralsComponent& component, int status) {
  almanac_Release(component.config);
  component.config = nullptr;
  unload_peripherals(&component);
  if (component.workers) {
    apr_thread_pool_tasks_cancel(component.workers, nullptr);
    apr_thread_pool_destroy(component.workers);
    component.workers = nullptr;
  }
  if (component.bus) MB_EasyFinalize(component.bus);
  component.bus = nullptr;
  // The hypervisor reaps a component it stops without logging how it
  // ended; this line says it in the hypervisor's log.
  sys_log_debug("Component ended with exit status %d", status & 0xFF);
  sys_memfinish(nullptr, __FILE__, __LINE__);
  // The library pool is left alone: the libraries stay loaded until the
  // process ends.
  if (component.pool) apr_pool_destroy(component.pool);
  component.pool = nullptr;
  return status;
}

// Step 10: the main-loop hand-off and the message thread. Returns the
// message thread's exit status (0 when it cannot be made).
int run(PeripheralsComponent& component) {
  // The message thread frees the records while the main thread still runs
  // the loop, so the loop's entry point and name are taken now.
  const periph_node* chosen = choose_mainloop_peripheral(&component);
  const drv_mainloop_fn mainloop = chosen ? chosen->drv.drv_mainloop : nullptr;
  const std::string driver = chosen ? chosen->drvpath : "";
  if (mainloop) {
    sys_log_debug("Calling mainloop(ML_CALL_INIT) of driver %s", driver.c_str());
    mainloop(ML_CALL_INIT);
    sys_log_debug("Returned from mainloop(ML_CALL_INIT) of driver %s", driver.c_str());
  }
  apr_status_t rv = dispatch_init(&component);
  if (rv == APR_SUCCESS) rv = apr_thread_create(&component.message_thread, nullptr, main_thread, &component,
                                                component.pool);
  if (rv != APR_SUCCESS) {
    sys_log_error("Error creating initialization / message bus thread (%d)", static_cast<int>(rv));
    return 0;
  }
  if (mainloop) {
    sys_log_debug("Calling mainloop(ML_CALL_BLOCK) of driver %s", driver.c_str());
    mainloop(ML_CALL_BLOCK);
    sys_log_debug("Returned from mainloop(ML_CALL_BLOCK)");
  }
  apr_status_t exit_status = 0;
  apr_thread_join(&exit_status, component.message_thread);
  return static_cast<int>(exit_status);
}

}  // namespace

int peripherals_main() {
  PeripheralsComponent component{};
  if (kitbag::ensure_apr() != APR_SUCCESS || apr_pool_create(&component.pool, nullptr) != APR_SUCCESS ||
      apr_pool_create(&component.libpool, nullptr) != APR_SUCCESS) {
    sys_log_error("Error allocating memory pool");
    return clean_up(component, -1);
  }

  int status = 0;
  component.bus = MB_EasyInitialize(kPeripheralsClientName, &status, __FILE__, __LINE__);
  if (!component.bus) {
    sys_log_error("Error MB_EasyInitialize: %d", status);
    return clean_up(component, status);
  }
  if (MB_EasyWaitStart(component.bus, nullptr, nullptr, nullptr) == SE_MB_ERR) {
    sys_log_debug("Hypervisor sent a termination message during startup");
    return clean_up(component, 0);
  }
  const apr_status_t rv = apr_thread_pool_create(&component.workers, 0, kDispatchThreadsMax, component.pool);
  if (rv != APR_SUCCESS) {
    component.workers = nullptr;
    sys_log_error("Error creating thread pool");
    return clean_up(component, static_cast<int>(rv));
  }
  apr_thread_pool_idle_max_set(component.workers, kDispatchThreadsIdle);

  const char* path = cfgeasy_BundleFile();
  if (!path) {
    sys_log_error("Error getting configuration file name from environment variable");
    return clean_up(component, -1);
  }
  sys_log_debug("Using configuration file: %s", path);
  component.config = almanac_Read(path, &status);
  if (!component.config) {
    sys_log_error("Failed to load configuration file (%s) (%d)", path, status);
    return clean_up(component, 0);
  }
  if (load_periph_cfg(&component) != 0) {
    sys_log_error("Error loading peripheral configuration");
    return clean_up(component, 1);
  }
  if (load_periph_drivers(&component) != 0) {
    sys_log_error("Error loading peripheral drivers");
    return clean_up(component, 2);
  }
  if (load_periph_interfaces(&component) != 0) {
    sys_log_error("Error loading peripheral interfaces");
    return clean_up(component, 3);
  }
  if (register_services(&component) != 0) {
    sys_log_error("Error registering peripheral services");
    return clean_up(component, 4);
  }
  return clean_up(component, run(component));
}
