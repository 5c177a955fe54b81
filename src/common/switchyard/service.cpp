/*
 * Service records: where a request goes. A record owns its address and
 * name texts (tracked memory under the caller's file and line); a missing
 * or empty address becomes "::1", a missing or empty name stays NULL so
 * that frames sent to the record name no service. Creation either returns
 * a whole record or nothing at all.
 */
#include <cstring>

#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "switchyard/service.h"

namespace {

constexpr const char* kDefaultAddress = "::1";

char* copy_text(const char* text, const char* file, int line) {
  const size_t n = std::strlen(text);
  auto* copy = static_cast<char*>(sys_memcalloc(n + 1, nullptr, file, line));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

}  // namespace

extern "C" MB_Service* MB_CreateService(const char* address, int32_t port, const char* name, const char* file,
                                        int line) {
  auto* service = static_cast<MB_Service*>(sys_memcalloc(sizeof(MB_Service), nullptr, file, line));
  if (!service) {
    sys_log_error("Failed allocating memory for service");
    return nullptr;
  }
  service->address = copy_text(address && *address ? address : kDefaultAddress, file, line);
  if (!service->address) {
    sys_log_error("Failed allocating memory for service address");
    sys_free(service);
    return nullptr;
  }
  service->port = port;
  if (name && *name) {
    service->name = copy_text(name, file, line);
    if (!service->name) {
      sys_log_error("Failed allocating memory for service name");
      sys_free(service->address);
      sys_free(service);
      return nullptr;
    }
  }
  return service;
}

extern "C" int MB_ReleaseService(MB_Service* service) {
  if (!service) return SE_BADPARAM;
  sys_free(service->address);
  sys_free(service->name);
  sys_free(service);
  return 0;
}
