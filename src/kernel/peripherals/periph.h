/*
 * The host component `peripherals`: its peripheral records and the steps
 * of its life, each in a file of its own (config.cpp reads the
 * configuration, loading.cpp loads and unloads the libraries and registers
 * the services, dispatch.cpp runs the message thread, component.cpp ties
 * the start-up together).
 *
 * Threads: everything up to the registration runs on the main thread
 * before any other thread of the component exists. Afterwards the list of
 * peripherals belongs to the message thread, which alone takes records off
 * it; pool threads read the records of the peripherals they serve, which
 * stay alive until every dispatched message has been handled.
 */
#ifndef PERIPHERALS_PERIPH_H
#define PERIPHERALS_PERIPH_H

#include <apr_dso.h>
#include <apr_pools.h>
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>
#include <apr_thread_pool.h>
#include <apr_thread_proc.h>

#include <cstdint>
#include <memory>

#include "almanac/almanac.h"
#include "kitbag/cxx/list.h"
#include "kitbag/sys_list.h"
#include "peripherals/driver.h"
#include "switchyard/easy.h"

// The client name of the component on the bus.
inline constexpr const char* kPeripheralsClientName = "PeripheralsComponent";
// The configuration group that lists the peripherals.
inline constexpr const char* kPeripheralsGroup = "Peripherals";
// The driver library of a peripheral without a Driver key.
inline constexpr const char* kDefaultDriver = "mirage";
// Longest library path a record keeps.
inline constexpr size_t kPeriphPathMax = 4096;
// Bounds of the platform's error texts in the log.
inline constexpr size_t kDriverErrorMax = 1024;
inline constexpr size_t kInterfaceErrorMax = 512;
// Parent missing or not loaded (the APR status of an incomplete operation).
inline constexpr int32_t kInvalidParent = 20022;
// The dispatch pool: at most this many threads run messages, this many wait idle.
inline constexpr int kDispatchThreadsMax = 30;
inline constexpr int kDispatchThreadsIdle = 15;
inline constexpr int kDispatchPriority = 127;

// What a failure to load a peripheral does.
enum periph_load_mode : int32_t { PERIPH_LOAD_ABORT = 0, PERIPH_LOAD_IGNORE = 1, PERIPH_LOAD_RETRY = 2 };

// One logical peripheral. Texts are tracked copies owned by the record.
struct periph_node {
  ll_node links;
  char* name;     // logical name = service name
  char* type;     // Type as configured = service type
  char* itfpath;  // interface library, as found
  char* drvpath;  // driver library, as found
  char* parent;   // NULL when Parent is missing or empty

  itf_load_fn itf_load;
  itf_param_fn itf_param;
  itf_start_fn itf_start;
  itf_message_fn itf_message;
  itf_unload_fn itf_unload;
  void* itf_handle;
  int32_t itf_loaded;  // itf_load succeeded: the interface owns the driver

  periph_drv_table drv;  // handed to itf_load by address

  apr_dso_handle_t* itf_library;
  apr_dso_handle_t* drv_library;
  almanac_group* group;  // the peripheral's configuration group
  int32_t onloadfailure; // periph_load_mode
  int32_t failed;
  int32_t ioctl_supported;

  // Messages handed to the pool and not yet returned, and those of them
  // now inside the peripheral's libraries; guarded by the component's
  // dispatch lock.
  int32_t dispatched;
  int32_t running;
};

// The component.
struct PeripheralsComponent {
  MB_EasyContext* bus;
  apr_pool_t* pool;     // the thread pool, the environment, the message thread
  apr_pool_t* libpool;  // the loaded libraries
  apr_thread_pool_t* workers;
  apr_thread_t* message_thread;
  periph_node* mainloop;  // the peripheral whose driver gets the drv_mainloop calls
  periph_node* head;      // the peripheral list
  almanac_config* config;

  // The dispatch state (dispatch.cpp).
  apr_thread_mutex_t* dispatch_lock;
  apr_thread_cond_t* dispatch_done;
  int32_t dispatched;  // messages handed to the pool and not yet returned
  int32_t ending;      // the message loop has ended: late tasks only answer
};

// The peripherals of the list, from its head.
inline auto periph_items(periph_node* head) { return kitbag::ll_items<periph_node>(head); }

// ---- config.cpp ----

// Reads the child groups of `Peripherals` into the component's list
// (peripherals without a parent at the head, the others appended). Returns
// 0, or 1 when the group is missing or any group failed (the failed ones
// are left out; the others stay listed). Main thread.
int load_periph_cfg(PeripheralsComponent* component);

// Frees a record's texts and the record (not its libraries).
struct PeriphFree {
  void operator()(periph_node* node) const noexcept;
};
// A record owned outside the list.
using PeriphPtr = std::unique_ptr<periph_node, PeriphFree>;

// ---- loading.cpp ----

// Loads the driver libraries and calls drv_load (two passes). Returns 0,
// or the status that ended the step in abort mode. Failed peripherals are
// off the list afterwards. Main thread.
int load_periph_drivers(PeripheralsComponent* component);
// Loads the interface libraries and calls itf_load. Returns 0 or the
// aborting status; failed peripherals are off the list, their drivers
// released. Main thread.
int load_periph_interfaces(PeripheralsComponent* component);
// Registers one bus service per peripheral. 0, or the first failing status.
int register_services(PeripheralsComponent* component);
// The first peripheral of the list whose logical name is `name` (natural
// order comparison, letter case counts), or NULL.
periph_node* find_peripheral(periph_node* head, const char* name);
// The last peripheral of the list whose driver exports drv_mainloop, or NULL.
periph_node* choose_mainloop_peripheral(PeripheralsComponent* component);
// Takes every peripheral off the list from its head and releases it:
// itf_unload when its interface was loaded, else drv_unload when its
// driver handle is set. The libraries stay loaded.
void unload_peripherals(PeripheralsComponent* component);

// ---- dispatch.cpp ----

// Creates the dispatch lock and condition. 0 or the APR status.
int dispatch_init(PeripheralsComponent* component);
// The message thread: starts the peripherals, serves the bus messages,
// hands each message for a peripheral to the dispatch pool, waits for the
// dispatched ones at the end and unloads. Its exit status is 0.
void* APR_THREAD_FUNC main_thread(apr_thread_t* thread, void* data);

// ---- component.cpp ----

// The whole program: start-up, hand-off, clean-up. The process's exit status.
int peripherals_main();

#endif
