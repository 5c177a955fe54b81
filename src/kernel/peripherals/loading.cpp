/*
 * Loading the libraries of the peripherals, registering their services and
 * unloading them again.
 *
 * Drivers load in two passes over the list: every driver library with its
 * seven entry points (and the optional drv_mainloop), and drv_load for the
 * peripherals without a parent; then drv_load for those with one, handed
 * the parent's driver handle. Interfaces load in one pass with itf_load,
 * which gets the address of the peripheral's driver table. A peripheral
 * that fails is marked and, once its pass is over, taken off the list; in
 * abort mode its failure also ends the step (what loaded before it stays
 * listed, for the clean-up to release). A failed drv_load is never
 * followed by a call into that driver instance.
 *
 * All of it runs on the main thread before any other thread of the
 * component exists; the libraries are loaded into the component's library
 * pool and stay loaded until the process ends.
 */
#include <apr_errno.h>
#include <apr_strings.h>

#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "periph.h"

namespace {

// Resolves entry points one after another; the first one missing stops
// the rest and is remembered.
class EntryPoints {
 public:
  explicit EntryPoints(apr_dso_handle_t* library) : library_(library) {}

  template <typename Fn>
  EntryPoints& find(const char* name, Fn* slot) {
    if (status_ != APR_SUCCESS) return *this;
    apr_dso_handle_sym_t symbol = nullptr;
    status_ = apr_dso_sym(&symbol, library_, name);
    if (status_ == APR_SUCCESS && !symbol) status_ = APR_ESYMNOTFOUND;
    if (status_ != APR_SUCCESS) {
      missing_ = name;
      return *this;
    }
    *slot = reinterpret_cast<Fn>(symbol);
    return *this;
  }
  // An optional entry point: null when the library has none.
  template <typename Fn>
  void optional(const char* name, Fn* slot) const {
    apr_dso_handle_sym_t symbol = nullptr;
    *slot = apr_dso_sym(&symbol, library_, name) == APR_SUCCESS ? reinterpret_cast<Fn>(symbol) : nullptr;
  }

  apr_status_t status() const { return status_; }
  const char* missing() const { return missing_; }

 private:
  apr_dso_handle_t* library_;
  apr_status_t status_ = APR_SUCCESS;
  const char* missing_ = nullptr;
};

// Loads a library; on failure logs `what` with the path, the status and the
// platform's text cut to `reason_max` bytes. 0 or the APR status.
template <size_t reason_max>
apr_status_t load_library(apr_dso_handle_t** library, const char* path, apr_pool_t* pool, const char* what) {
  const apr_status_t rv = apr_dso_load(library, path, pool);
  if (rv == APR_SUCCESS) return rv;
  char reason[reason_max] = {};
  // A failed load still leaves a handle that carries the platform's text.
  if (*library) apr_dso_error(*library, reason, sizeof(reason));
  sys_log_error("Error loading %s '%s' (%d) OS error: %s", what, path, static_cast<int>(rv), reason);
  *library = nullptr;
  return rv;
}

void unload_library(apr_dso_handle_t** library) {
  if (*library) apr_dso_unload(*library);
  *library = nullptr;
}

// The driver library of the peripheral with its entry points. 0 or a status.
int load_driver_library(periph_node* node, apr_pool_t* pool) {
  const apr_status_t rv = load_library<kDriverErrorMax>(&node->drv_library, node->drvpath, pool, "driver");
  if (rv != APR_SUCCESS) return rv;
  periph_drv_table& t = node->drv;
  EntryPoints entries(node->drv_library);
  entries.find("drv_unload", &t.drv_unload)
      .find("drv_stop", &t.drv_stop)
      .find("drv_supports", &t.drv_supports)
      .find("drv_command", &t.drv_command)
      .find("drv_start", &t.drv_start)
      .find("drv_param", &t.drv_param)
      .find("drv_load", &t.drv_load);
  if (entries.status() != APR_SUCCESS) {
    sys_log_error("Error mapping function '%s' of driver '%s' (%d)", entries.missing(), node->drvpath,
                  static_cast<int>(entries.status()));
    return entries.status();
  }
  entries.optional("drv_mainloop", &t.drv_mainloop);
  return 0;
}

// The interface library of the peripheral with its entry points. 0 or a status.
int load_interface_library(periph_node* node, apr_pool_t* pool) {
  const apr_status_t rv =
      load_library<kInterfaceErrorMax>(&node->itf_library, node->itfpath, pool, "interface");
  if (rv != APR_SUCCESS) return rv;
  EntryPoints entries(node->itf_library);
  entries.find("itf_unload", &node->itf_unload)
      .find("itf_message", &node->itf_message)
      .find("itf_start", &node->itf_start)
      .find("itf_param", &node->itf_param)
      .find("itf_load", &node->itf_load);
  if (entries.status() != APR_SUCCESS) {
    sys_log_error("Error mapping function '%s' of interface '%s' (%d)", entries.missing(), node->itfpath,
                  static_cast<int>(entries.status()));
    return entries.status();
  }
  return 0;
}

// drv_load for one peripheral with the handle it holds; the handle is 0
// again after a failure. 0 or the driver's status.
int call_drv_load(periph_node* node) {
  const int32_t rc = node->drv.drv_load(node->type, node->name, &node->drv.handle);
  if (rc != 0) {
    node->drv.handle = nullptr;
    sys_log_error("Error loading driver '%s' (%d)", node->drvpath, static_cast<int>(rc));
  }
  return rc;
}

// A failed peripheral of the driver passes: its library goes, its entry
// points with it.
void drop_driver(periph_node* node) {
  node->failed = 1;
  unload_library(&node->drv_library);
  node->drv = periph_drv_table{};
}

// Takes the failed peripherals off the list; `release` runs for each
// before its record is freed.
template <typename Release>
void remove_failed(PeripheralsComponent* component, Release release) {
  for (periph_node* node : periph_items(component->head)) {
    if (!node->failed) continue;
    ll_cut(&component->head, node);
    PeriphPtr owned(node);
    release(node);
  }
}

}  // namespace

int load_periph_drivers(PeripheralsComponent* component) {
  int status = 0;
  for (periph_node* node : periph_items(component->head)) {
    int rc = load_driver_library(node, component->libpool);
    node->drv.handle = nullptr;
    if (rc == 0 && !node->parent) rc = call_drv_load(node);
    if (rc == 0) continue;
    drop_driver(node);
    if (node->onloadfailure != PERIPH_LOAD_ABORT) continue;
    status = rc;
    break;
  }
  for (periph_node* node : periph_items(status == 0 ? component->head : nullptr)) {
    if (!node->parent || node->failed) continue;
    int rc = 0;
    const periph_node* parent = find_peripheral(component->head, node->parent);
    if (!parent || !parent->drv.handle) {
      rc = kInvalidParent;
      sys_log_error("Invalid Parent parameter loading driver '%s' peripheral %s (%d)", node->drvpath, node->name,
                    static_cast<int>(kInvalidParent));
    } else {
      node->drv.handle = parent->drv.handle;
      rc = call_drv_load(node);
    }
    if (rc == 0) continue;
    drop_driver(node);
    if (node->onloadfailure != PERIPH_LOAD_ABORT) continue;
    status = rc;
    break;
  }
  remove_failed(component, [](periph_node*) {});
  return status;
}

int load_periph_interfaces(PeripheralsComponent* component) {
  int status = 0;
  for (periph_node* node : periph_items(component->head)) {
    int rc = load_interface_library(node, component->libpool);
    if (rc == 0) {
      rc = node->itf_load(component->bus, node->name, &node->drv, &node->itf_handle);
      if (rc != 0) {
        sys_log_error("Error loading interface '%s' for peripheral '%s' (%d)", node->itfpath, node->name,
                      static_cast<int>(rc));
      }
    }
    if (rc == 0) {
      node->itf_loaded = 1;
      continue;
    }
    node->failed = 1;
    node->itf_handle = nullptr;
    unload_library(&node->itf_library);
    if (node->onloadfailure != PERIPH_LOAD_ABORT) continue;
    status = rc;
    break;
  }
  // The interface of a failed peripheral never took its driver over.
  remove_failed(component, [](periph_node* node) {
    if (node->drv.handle) node->drv.drv_unload(node->drv.handle);
  });
  return status;
}

int register_services(PeripheralsComponent* component) {
  for (periph_node* node : periph_items(component->head)) {
    int status = 0;
    MB_EasyRegisterService(component->bus, node->type, node->name, &status);
    if (status != 0) {
      sys_log_error("Error registering service '%s' (%d)", node->name, status);
      return status;
    }
    sys_log_info("Service '%s' registered successfully", node->name);
  }
  return 0;
}

periph_node* find_peripheral(periph_node* head, const char* name) {
  for (periph_node* node : periph_items(head)) {
    if (apr_strnatcmp(node->name, name) == 0) return node;
  }
  return nullptr;
}

periph_node* choose_mainloop_peripheral(PeripheralsComponent* component) {
  periph_node* chosen = nullptr;
  for (periph_node* node : periph_items(component->head)) {
    if (node->drv.drv_mainloop) chosen = node;
  }
  return chosen;
}

void unload_peripherals(PeripheralsComponent* component) {
  while (periph_node* node = component->head) {
    ll_cut(&component->head, node);
    PeriphPtr owned(node);
    if (node->itf_loaded) {
      node->itf_unload(node->itf_handle);
    } else if (node->drv.handle) {
      node->drv.drv_unload(node->drv.handle);
    }
  }
}
