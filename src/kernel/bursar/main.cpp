/*
 * Bursar: the back-office component "Bursar" (services BackOffice,
 * TimePunch and, unless disabled, UserControl; start dependency
 * "Persistence").
 *
 * Start: APR, the component pool, the configuration, the bus handle, the
 * start handshake and the "stowage" driver; then one thread serves the
 * requests in their order, dispatched by token whatever service they were
 * sent to, until TK_CMP_TERM_NOW (exit status 0) or the end of the bus
 * (exit status 1), which includes the hypervisor's end that the bus
 * library reports as a TK_CMP_TERM_NOW of its own. A failed start step ends the program with its status.
 */
#include <apr_general.h>
#include <strings.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "almanac/almanac.h"
#include "almanac/cfgeasy.h"
#include "bursar.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "switchyard/context.h"
#include "switchyard/tokens.h"

namespace bursar {

int read_config(Record& record) {
  // cfgeasy_Read logs a missing LOADERCFG (SE_APR_ENVGET) itself.
  int status = 0;
  almanac_config* config = cfgeasy_Read(&status);
  if (!config) {
    const char* file = cfgeasy_BundleFile();
    if (file) sys_log_error("error %d loading config file: %s", status, file);
    return status != 0 ? status : SE_CFGLOAD;
  }
  const char* disable = cfgeasy_GetKeyValue(config, "Bursar.DisableUserControl", "false");
  record.user_control_disabled = disable && strcasecmp(disable, "true") == 0;
  const char* addend = cfgeasy_GetKeyValue(config, "Bursar.PasswordKeyAddend", nullptr);
  record.password_key_addend = addend ? strict_number(addend) : std::nullopt;
  if (!record.password_key_addend && !record.user_control_disabled)
    sys_log_error("The key Bursar.PasswordKeyAddend is missing or not a signed 32-bit decimal: "
                  "passwords cannot be checked");
  almanac_Release(config);
  return 0;
}

namespace {

void answer(const Record& record, MB_Message* message, int32_t token, int32_t format, const std::string& data) {
  message->token = token;
  MB_ReplyAndRelease(record.bus->context, message, static_cast<int32_t>(data.size()), format,
                     data.empty() ? nullptr : data.data());
}

// The loop's answer to a handler's outcome.
void answer(const Record& record, MB_Message* message, const Outcome& outcome) {
  if (outcome.status == 0) return answer(record, message, TK_SYS_ACK, outcome.format, outcome.data);
  answer(record, message, TK_SYS_NAK, FM_PARAM, std::to_string(outcome.status));
}

Outcome serve_one(const Record& record, MB_Message* message) {
  try {
    switch (message->token) {
      case TK_TIMEPUNCH_OPER:
      case TK_TIMEPUNCH_REPORT:
        return handlepunch(record, message);
      case TK_USERCTRL_AUTHENTICATE:
      case TK_USERCTRL_GETINFO:
      case TK_USERCTRL_GETINFO_BADGE:
        return handleuser(record, message);
      default:
        return Outcome::failed(SE_NOTFOUND);
    }
  } catch (const std::bad_alloc&) {
    sys_log_error("error allocating memory");
    return Outcome::failed(SE_APR_MEMORY);
  }
}

// 0 after TK_CMP_TERM_NOW, 1 when the bus gives no more messages.
int message_loop(const Record& record) {
  while (MB_Message* message = MB_EasyGetMessage(record.bus, __FILE__, __LINE__)) {
    switch (message->token) {
      case TK_TIMEPUNCH_OPER:
      case TK_TIMEPUNCH_REPORT:
      case TK_USERCTRL_AUTHENTICATE:
      case TK_USERCTRL_GETINFO:
      case TK_USERCTRL_GETINFO_BADGE:
        answer(record, message, serve_one(record, message));
        break;
      case TK_CMP_TERM_NOW:
        // The bus library's own stop request, read from no connection,
        // says the hypervisor is gone: the bus has no more messages.
        if (!message->sender) {
          MB_ReleaseMessage(message);
          return 1;
        }
        answer(record, message, TK_SYS_ACK, FM_UNDEFINED, {});
        return 0;
      default:  // TK_TIMEPUNCH_GETJOBCODES and every foreign token
        answer(record, message, TK_SYS_NAK, FM_UNDEFINED, {});
        break;
    }
  }
  return 1;
}

int run(Record& record) {
  if (const int status = read_config(record); status != 0) {
    sys_log_error("error reading configuration");
    return status;
  }
  int status = 0;
  record.bus = MB_EasyInitialize(kName, &status, __FILE__, __LINE__);
  if (!record.bus) {
    sys_log_error("error initializing easy switchyard");
    return status != 0 ? status : SE_MB_ERR;
  }
  const char* services = record.user_control_disabled ? kServicesNoUserControl : kServices;
  if (const int rc = MB_EasyWaitStart(record.bus, services, kDependencies, nullptr); rc != 0) {
    sys_log_error("error %d in MB_EasyWaitStart", rc);
    return rc;
  }
  if (const int rc = initdb(record.pool, &record.driver); rc != 0) {
    sys_log_error("error initializing database access");
    return rc;
  }
  return message_loop(record);
}

}  // namespace
}  // namespace bursar

int main() {
  using bursar::kName;
  sys_setcompname(kName);
  sys_log_debug("entering Bursar component");
  int status = 0;
  if (apr_initialize() != APR_SUCCESS) {
    sys_log_error("error initializing APR");
    return SE_APR_MEMPOOL;
  }
  std::unique_ptr<bursar::Record> record;
  try {
    record = std::make_unique<bursar::Record>();
  } catch (const std::bad_alloc&) {
  }
  if (!record) {
    sys_log_error("error allocating memory");
    status = SE_MEMORY;
  } else {
    kitbag::PoolPtr pool = kitbag::make_root_pool();
    if (!pool) {
      sys_log_error("error creating global memory pool");
      status = SE_APR_MEMPOOL;
    } else {
      record->pool = pool.get();
      status = bursar::run(*record);
      if (record->bus) MB_EasyFinalize(record->bus);
      record->bus = nullptr;
    }
  }
  record.reset();
  sys_memfinish(glomeminst, __FILE__, __LINE__);
  apr_terminate();
  sys_log_debug("leaving Bursar component with code:%d", status);
  return status;
}
