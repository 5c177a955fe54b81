/*
 * The exchange of one Request document with the persistence service: send
 * without time limit, or within the handle's limit when the open was given
 * one, wait out "init in progress" answers one second at a time (a WARN line
 * after the first wait and every tenth after it; with a limit, no longer
 * than the limit allows), turn a
 * refusal or a bus failure into 20014 (a bus failure also empties the
 * service cache), and read the Response. A lost pinned connection (rc 2
 * inside a transaction) marks the transaction lost but leaves the record to
 * the caller, who still holds it: every later request of the connection
 * fails with 2 until the caller ends the transaction. A document holding a
 * text that XML cannot carry is never sent: the call fails with 22 and the
 * refusal's text (also logged at ERROR). An exchange whose limit passes
 * (no answer, or a service that does not finish its start) fails with 20014
 * and forgets the service's location like any bus failure.
 */
#include <apr_time.h>
#include <unistd.h>

#include <cstdio>

#include "kitbag/cxx/c_entry.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "stowage_internal.h"
#include "switchyard/cxx/handles.h"
#include "switchyard/message.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace stowage {
namespace {

// read_response's status for "no parser or memory".
constexpr int kNoParser = 12;

}  // namespace

apr_interval_time_t time_left(const apr_dbd_t* handle, apr_time_t start) {
  if (handle->limit <= 0) return -1;
  const apr_interval_time_t left = handle->limit - (apr_time_now() - start);
  return left > 0 ? left : 0;
}

int64_t send_timeout(const apr_dbd_t* handle, apr_time_t start) {
  const apr_interval_time_t left = time_left(handle, start);
  return left == 0 ? 1 : left;  // 0 would be a send that waits for no answer
}

int limit_ms(const apr_dbd_t* handle) { return static_cast<int>(apr_time_as_msec(handle->limit)); }

bool wait_for_start(const apr_dbd_t* handle, apr_time_t start) {
  const apr_interval_time_t left = time_left(handle, start);
  if (left == 0) return false;
  const apr_interval_time_t pause = apr_time_from_sec(1);
  apr_sleep(left < 0 || left > pause ? pause : left);
  return time_left(handle, start) != 0;
}

void set_error(apr_dbd_t* handle, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(handle->error, sizeof(handle->error), format, args);
  va_end(args);
}

apr_array_header_t* new_lines(apr_pool_t* pool, apr_dbd_t* handle, const char* operation) {
  apr_array_header_t* lines = persist::lines_new(pool);
  if (!lines) set_error(handle, "%s: Memory allocation failure", operation);
  return lines;
}

void add_trailer(apr_dbd_t* handle, apr_array_header_t* lines) {
  persist::add_number(lines, persist::kTimeout, persist::kRequestTimeout);
  if (handle->trans) persist::add_element(lines, persist::kConnId, handle->trans->connid);
  persist::add_element(lines, persist::kInstance, handle->instance);
  persist::add_component(lines, component_name());
}

int check_lost(apr_dbd_t* handle, const char* operation) {
  if (!handle->trans || !handle->trans->lost) return 0;
  set_error(handle, "%s: Database connection [%s] of the open transaction was lost; end the transaction", operation,
            handle->trans->connid);
  return kLostConnection;
}

int exchange(apr_pool_t* pool, apr_dbd_t* handle, int32_t token, apr_array_header_t* lines, const char* operation,
             bool redirectable, persist::ResponseOut out) {
  size_t length = 0;
  const char* refused = nullptr;
  const char* doc = persist::document(lines, &length, &refused);
  if (!doc && refused) {
    set_error(handle, "%s: %s; the request was not sent", operation, refused);
    sys_log_error("%s", handle->error);
    return EINVAL;
  }
  if (!doc) {
    set_error(handle, "%s: Memory allocation failure", operation);
    return ENOMEM;
  }
  apr_dbd_transaction_t* trans = handle->trans;
  const MB_Service* target =
      redirectable && trans && trans->redirect_service ? trans->redirect_service : handle->service;
  switchyard::MessagePtr reply;
  const apr_time_t start = apr_time_now();
  for (int waits = 0;; ++waits) {
    int status = 0;
    reply.reset(MB_SendMessage(handle->bus, target, static_cast<int32_t>(length), token, FM_XML, doc,
                               send_timeout(handle, start), &status, __FILE__, __LINE__));
    if (!reply) {
      clear_cache();
      if (status == SE_TIMEOUT) {
        set_error(handle, "%s: The Persistence service did not answer within %d ms", operation, limit_ms(handle));
      } else {
        set_error(handle, "%s: Message bus communication failure (%d)", operation, status);
      }
      return dbd::kGeneral;
    }
    if (reply->token == TK_SYS_NAK) {
      set_error(handle, "%s: Fatal Persistence Component error. Requested operation could not be processed.",
                operation);
      return dbd::kGeneral;
    }
    if (reply->token != TK_PERSIST_INITINPROGRESS) break;
    reply.reset();
    if (!wait_for_start(handle, start)) {
      clear_cache();
      set_error(handle, "%s: The Persistence service did not finish its start within %d ms", operation,
                limit_ms(handle));
      return dbd::kGeneral;
    }
    if (waits % 10 == 0)
      sys_log_warn("Component [%s.(%d:0x%X)] waiting for Persistence service startup ...", component_name(),
                   static_cast<int>(getpid()), persist::thread_identity());
  }
  int rc = 0;
  out.rc = &rc;
  out.conn = handle;
  const int status = kitbag::c_entry(kNoParser, [&] {
    return persist::read_response(pool, reply->data, reply->data ? static_cast<size_t>(reply->size) : 0, token, out,
                                  handle->error, sizeof(handle->error));
  }, [&] { set_error(handle, "%s: Memory allocation failure", operation); });
  reply.reset();
  if (status != 0) return status;
  if (rc == kLostConnection && trans && trans->handle == handle) {
    sys_log_warn(
        "Component [%s.(%d:0x%X)] Database connection [%s] is invalid in the instance [%s]. Releasing connection's "
        "transaction instance ...",
        component_name(), static_cast<int>(getpid()), persist::thread_identity(), trans->connid, handle->instance);
    trans->lost = 1;
  }
  return rc;
}

}  // namespace stowage
