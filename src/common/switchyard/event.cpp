/*
 * Subscribing, unsubscribing and publishing events through the
 * hypervisor. Subscriptions name the context's own bound address and port
 * and report the hypervisor's refusal number, or SE_SUBSCRIBE when there is
 * none; events carry their seven texts (payload.cpp) one-way when
 * asynchronous and as a request when synchronous. A payload of up to 8191
 * bytes is built on the stack.
 */
#include <apr_network_io.h>

#include <array>
#include <cstring>
#include <memory>

#include "kitbag/cxx/tracked.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_mem.h"
#include "payload_internal.h"
#include "send_internal.h"
#include "switchyard/context.h"
#include "switchyard/event.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

constexpr int64_t kHypervisorTimeout = 30'000'000;  // 30 s
// Compared with the capacity, not the text alone: the capacity is 512 above the text bytes, so
// 7679 bytes of text still fit here and 7680 go to the heap.
constexpr size_t kStackPayload = 8191;

// Returns the code as well, and accepts a null status from callers that do not want one.
int set_status(int* status, int code) {
  if (status) *status = code;
  return code;
}

// Both calls share this path and differ only in the token. The context is checked before the
// arguments, so a null subject on a dead context reports SE_MB_NOTINIT.
int evt_subcribe(bool subscribe, MB_Context* context, const MB_Service* hypervisor, const char* subject) {
  if (isvalidctx(context) != 0) return SE_MB_NOTINIT;
  if (!hypervisor || !subject) return SE_BADPARAM;
  // Stays empty while the context has no bound address.
  char address[64] = "";
  if (context->bound) apr_sockaddr_ip_getbuf(address, sizeof address, context->bound);

  // The extra 512 covers what follows the subject: at most 63 address characters, the port's
  // digits and the NULs.
  const size_t capacity = std::strlen(subject) + 512;
  kitbag::TrackedPtr<char> buffer = kitbag::adopt_tracked(static_cast<char*>(sys_calloc(capacity)));
  if (!buffer) return SE_MEMORY;
  const int32_t size = switchyard::subscription_payload(buffer.get(), capacity, subject, address, context->port);
  int rs = 0;
  MB_Message* reply = MB_SendMessage(context, hypervisor, size, subscribe ? TK_EVT_SUBSCRIBE : TK_EVT_UNSUBSCRIBE,
                                     FM_PARAM, buffer.get(), kHypervisorTimeout, &rs, __FILE__, __LINE__);
  // Read before the release, because the number stands in the reply's own data. A null reply gives
  // SE_SUBSCRIBE, so a send without an answer reports that code and not the one in rs.
  const int result = switchyard::subscription_result(reply);
  MB_ReleaseMessage(reply);
  return result;
}

}  // namespace

extern "C" int MB_EvtSubscribe(MB_Context* context, const MB_Service* hypervisor, const char* subject) {
  return evt_subcribe(true, context, hypervisor, subject);
}

extern "C" int MB_EvtUnsubscribe(MB_Context* context, const MB_Service* hypervisor, const char* subject) {
  return evt_subcribe(false, context, hypervisor, subject);
}

extern "C" MB_Message* MB_EvtSend(MB_Context* context, const MB_Service* hypervisor, const char* subject,
                                  const char* type, const char* data, int synchronous, int32_t value,
                                  const char* queue, int64_t timeout, int* status, const char* file, int line) {
  if (isvalidctx(context) != 0) return set_status(status, SE_MB_NOTINIT), nullptr;
  if (!hypervisor || !subject) return set_status(status, SE_BADPARAM), nullptr;

  const size_t capacity = switchyard::event_payload_capacity(subject, type, data, queue);
  std::array<char, kStackPayload> local;
  // Declared outside the branch so that a heap block lives until the send below has finished with
  // it.
  kitbag::TrackedPtr<char> allocated;
  char* buffer = local.data();
  if (capacity > kStackPayload) {
    allocated = kitbag::adopt_tracked(static_cast<char*>(sys_calloc(capacity)));
    if (!allocated) return set_status(status, SE_MEMORY), nullptr;
    buffer = allocated.get();
  }
  const int32_t size =
      switchyard::event_payload(buffer, capacity, subject, type, data, synchronous != 0, value, queue, timeout);
  // The one-way flag is the inverse of synchronous. The time-out serves twice: in full here, and
  // as whole seconds in the payload, where 1'500'000 becomes "1".
  return switchyard::tcpsendmsg(context, hypervisor, size, TK_EVT_EVENT, FM_PARAM, buffer, timeout,
                                synchronous == 0, status, file, line);
}
