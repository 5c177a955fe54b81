/*
 * outletboard: the store configuration service "StoreWideConfig".
 *
 * Start: the component pool, LOADERCFG and CURNODEID, the bus handle, the
 * configuration file and its group PublishedConfiguration, the start
 * handshake, and the group published into the table; then one thread
 * serves the requests in their order until TK_CMP_TERM_NOW or the end of
 * the bus. A start step that fails logs its line and goes to the end,
 * which releases only what was made. The exit status is 0 in every case.
 */
#include <apr_env.h>
#include <apr_general.h>

#include "almanac/cfgeasy.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "outletboard.h"
#include "switchyard/context.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

using outletboard::kTag;
using outletboard::Record;

constexpr const char* kServices = "StoreWideConfig:StoreWideConfig";

// The loop, until TK_CMP_TERM_NOW or the end of the bus.
void serve(Record& record) {
  while (MB_Message* message = MB_EasyGetMessage(record.bus, __FILE__, __LINE__)) {
    if (message->token != TK_CMP_TERM_NOW) outletboard::republish_if_unsure(record);
    switch (message->token) {
      case TK_OUTLETBOARD_GET:
        outletboard::handlemsg_get(record, message);
        break;
      case TK_OUTLETBOARD_SET:
        outletboard::handlemsg_set(record, message);
        break;
      case TK_OUTLETBOARD_GETFULL:
        outletboard::handlemsg_getconfig(record.bus, message);
        break;
      case TK_CMP_TERM_NOW:
        message->token = TK_SYS_ACK;
        MB_ReplyAndRelease(record.bus->context, message, 0, message->format, nullptr);
        return;
      default:
        message->token = TK_SYS_NAK;
        MB_ReplyAndRelease(record.bus->context, message, 0, FM_UNDEFINED, nullptr);
        break;
    }
  }
}

// Reads a required environment variable into `out`; false (logged with
// `what`) when it is missing.
bool environment(apr_pool_t* pool, const char* name, const char* what, std::string* out) {
  char* value = nullptr;
  apr_status_t rv = apr_env_get(&value, name, pool);
  if (rv != APR_SUCCESS) {
    sys_log_fatal("[%s] Error getting %s from environment variable. rc: %pm", kTag, what, &rv);
    return false;
  }
  *out = value;
  return true;
}

void run(Record& record) {
  if (const char* file = cfgeasy_BundleFile()) {
    record.config_file = file;
  } else {
    apr_status_t rv = APR_ENOENT;  // what the environment answers for a variable it lacks
    sys_log_fatal("[%s] Error getting %s from environment variable. rc: %pm", kTag, "configuration file name", &rv);
    return;
  }
  if (!environment(record.pool, "CURNODEID", "node id", &record.node_id)) return;
  int status = 0;
  record.bus = MB_EasyInitialize(kTag, &status, __FILE__, __LINE__);
  if (!record.bus) {
    sys_log_fatal("[%s] MB initialization error (%d)", kTag, status);
    return;
  }
  record.config = cfgeasy_Read(&status);
  if (!record.config) {
    sys_log_error("[%s] Error %d loading config file", kTag, status);
    return;
  }
  record.published = almanac_GetGroupLevel1ByName(record.config, outletboard::kPublishedGroup);
  if (!record.published) {
    sys_log_error("[%s] Unable to local the public part of the configuration file", kTag);
    return;
  }
  outletboard::find_unreachable(record);
  record.persistence = cfgeasy_GetKeyValue(record.config, "StoreWideConfig.PersistenceService", "Persistence");
  if (MB_EasyWaitStart(record.bus, kServices, nullptr, nullptr) != 0) {
    sys_log_fatal("[%s] MB wait start failure.", kTag);
    return;
  }
  if (const int rc = outletboard::publish_configuration(record.bus, record.published, record.persistence.c_str());
      rc != 0) {
    sys_log_error("Error code %d while publishing configuration.", rc);
    return;
  }
  sys_log_info("[%s] Waiting for incoming requests ...", kTag);
  serve(record);
}

}  // namespace

int main() {
  sys_setcompname(kTag);
  sys_log_info("[%s] Initializing ...", kTag);
  apr_status_t rv = APR_SUCCESS;
  kitbag::PoolPtr pool = kitbag::make_root_pool(&rv);
  if (!pool) {
    sys_log_fatal("[%s] Fatal initialization error (%d): %pm", kTag, static_cast<int>(rv), &rv);
  } else {
    Record record;
    record.pool = pool.get();
    run(record);
    sys_log_info("[%s] Finalizing ...", kTag);
    almanac_Release(record.config);
    record.config = nullptr;
    if (record.bus) MB_EasyFinalize(record.bus);
    record.bus = nullptr;
  }
  pool.reset();
  sys_log_info("[%s] finalized successfully.", kTag);
  sys_memfinish(glomeminst, __FILE__, __LINE__);
  return 0;
}
