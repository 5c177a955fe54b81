/*
 * Test support: driver_library.h on dlopen/dlsym.
 */
#include "support/driver_library.h"

#include <dlfcn.h>

namespace quenzo_test {

// Opens the library and casts each looked-up symbol to its type in the table. When the library
// cannot be opened, the table is left untouched.
std::string load_driver_library(const std::string& path, periph_drv_table& table) {
  // RTLD_NOW makes an unresolved function fail here and not at its first call; RTLD_LOCAL keeps
  // the equally named entry points of several drivers apart.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return dlerror();
  auto find = [&](const char* name) { return dlsym(module, name); };
  table.drv_load = reinterpret_cast<drv_load_fn>(find("drv_load"));
  table.drv_param = reinterpret_cast<drv_param_fn>(find("drv_param"));
  table.drv_start = reinterpret_cast<drv_start_fn>(find("drv_start"));
  table.drv_command = reinterpret_cast<drv_command_fn>(find("drv_command"));
  table.drv_supports = reinterpret_cast<drv_supports_fn>(find("drv_supports"));
  table.drv_stop = reinterpret_cast<drv_stop_fn>(find("drv_stop"));
  table.drv_unload = reinterpret_cast<drv_unload_fn>(find("drv_unload"));
  table.drv_mainloop = reinterpret_cast<drv_mainloop_fn>(find("drv_mainloop"));
  // drv_mainloop is left out because it is optional. On this error the table keeps the entries
  // that were found.
  if (!table.drv_load || !table.drv_param || !table.drv_start || !table.drv_command || !table.drv_supports ||
      !table.drv_stop || !table.drv_unload) {
    return path + " lacks an entry point of the device contract";
  }
  return {};
}

}  // namespace quenzo_test
