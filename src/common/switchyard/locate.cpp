/*
 * The two exchanges with the hypervisor that every component needs:
 * locating a service by name (TK_WARDEN_FIND_SERVICE) and registering one
 * more service of this process (TK_CMP_REGSERVICE). A locate retries sends
 * that get no reply (10 ms apart) and "still loading" answers (500 ms
 * apart) up to the attempts given, each count on its own; it returns a
 * whole record or NULL, never half a record. Every reply is released here.
 */
#include <apr_time.h>

#include <cstring>

#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "payload_internal.h"
#include "switchyard/context.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

namespace {

constexpr int64_t kHypervisorTimeout = 30'000'000;  // 30 s
constexpr apr_interval_time_t kSendRetryWait = 10'000;
constexpr apr_interval_time_t kLoadingRetryWait = 500'000;

int set_status(int* status, int code) {
  if (status) *status = code;
  return code;
}

// The located record from an acknowledgement's data (address NUL port), or
// NULL with *rs set.
MB_Service* located_record(MB_Message* reply, const char* name, int* rs, const char* file, int line) {
  if (!reply->data || reply->size <= 0) {
    sys_log_error("Failed getting response from hypervisor");
    *rs = SE_NOTFOUND;
    return nullptr;
  }
  char* texts[2] = {};
  int32_t count = 2;
  MB_Data2ParamEx(reply->size, reply->data, &count, texts);
  int64_t port = 0;
  // A port that is not a number of 1-65535 cannot be reached; such an
  // answer is refused like one without port.
  if (count < 2 || !switchyard::decimal_value(texts[1], &port) || port <= 0 || port > 65535) {
    sys_log_error("Response not valid");
    *rs = SE_NOTFOUND;
    return nullptr;
  }
  MB_Service* service = MB_CreateService(texts[0], static_cast<int32_t>(port), name, file, line);
  if (!service) {
    sys_log_error("Error allocating memory for service");
    *rs = SE_MEMORY;
    return nullptr;
  }
  *rs = 0;
  return service;
}

}  // namespace

extern "C" MB_Service* MB_LocateService(MB_Context* context, const MB_Service* hypervisor, const char* name,
                                        int attempts, int* status, const char* file, int line) {
  if (!name || !*name || !hypervisor) return set_status(status, SE_BADPARAM), nullptr;
  const auto name_size = static_cast<int32_t>(std::strlen(name));
  int send_failures = 0;
  int loading_answers = 0;
  for (;;) {
    // Before the first attempt and after every wait.
    if (context && isvalidctx(context) != 0) return set_status(status, SE_MB_NOTINIT), nullptr;
    int rs = 0;
    MB_Message* reply = MB_SendMessage(context, hypervisor, name_size, TK_WARDEN_FIND_SERVICE, FM_STRING, name,
                                       kHypervisorTimeout, &rs, file, line);
    if (!reply) {
      if (attempts > 0) ++send_failures;
      if (send_failures > 0 && send_failures < attempts) {
        sys_log_info("Failed to send message to hypervisor, trying again (attempt=%d)", send_failures);
        apr_sleep(kSendRetryWait);
        continue;
      }
      sys_log_info("Failed to send message to hypervisor err=%d", rs);
      return set_status(status, SE_NOTFOUND), nullptr;
    }
    if (reply->token == TK_WARDEN_START_COMP) {
      MB_ReleaseMessage(reply);
      if (attempts > 0) ++loading_answers;
      if (loading_answers > 0 && loading_answers < attempts) {
        sys_log_info("hypervisor informed that the component is still loading, trying again (attempt=%d)",
                     loading_answers);
        apr_sleep(kLoadingRetryWait);
        continue;
      }
      sys_log_info("hypervisor informed that the component is still loading");
      return set_status(status, SE_STARTCMP), nullptr;
    }
    if (reply->token != TK_SYS_ACK) {
      sys_log_warn("Service '%s' has not been located on hypervisor", name);
      MB_ReleaseMessage(reply);
      return set_status(status, SE_NOTFOUND), nullptr;
    }
    MB_Service* service = located_record(reply, name, &rs, file, line);
    MB_ReleaseMessage(reply);
    set_status(status, rs);
    return service;
  }
}

extern "C" int MB_RegisterService(MB_Context* context, const MB_Service* service, const MB_Service* hypervisor,
                                  const char* type, const char* name, int* status) {
  if (isvalidctx(context) != 0) return set_status(status, SE_MB_NOTINIT);
  if (!type || !name || !service || !service->address || !hypervisor) return set_status(status, SE_BADPARAM);
  set_status(status, 0);

  int32_t size = 0;
  char* payload = switchyard::register_payload(type, name, service->address, service->port, &size);
  if (!payload) return set_status(status, SE_MEMORY);
  int rs = 0;
  MB_Message* reply = MB_SendMessage(context, hypervisor, size, TK_CMP_REGSERVICE, FM_PARAM, payload,
                                     kHypervisorTimeout, &rs, __FILE__, __LINE__);
  sys_free(payload);
  if (!reply) {
    sys_log_warn("Failed sending message to hypervisor err=%d", rs);
    return set_status(status, SE_NOTFOUND);
  }
  const int32_t token = reply->token;
  MB_ReleaseMessage(reply);
  if (token != TK_SYS_ACK) {
    sys_log_warn("hypervisor did not accept the TK_CMP_REGSERVICE message. tk=0x%X", static_cast<unsigned>(token));
    return set_status(status, SE_MB_ERR);
  }
  return set_status(status, 0);
}
