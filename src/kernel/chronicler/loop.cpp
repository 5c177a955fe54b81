/*
 * The messages the component's loop takes, one row per token; a token
 * without a row is answered TK_SYS_NAK.
 *
 * Every message is answered before its work: an event with TK_SYS_NAK (so
 * a synchronous publisher goes on to its next listener without waiting for
 * the disk), a resync request with TK_SYS_ACK. What the work needs is
 * copied out first, because the answer frees the message. A message whose
 * copy or work runs out of memory is still answered, and the loop goes on.
 */
#include <string>

#include "chronicler.h"
#include "kitbag/cxx/c_entry.h"
#include "kitbag/sys_log.h"
#include "switchyard/cxx/params.h"
#include "switchyard/cxx/reply.h"
#include "switchyard/tokens.h"

namespace chronicler {
namespace {

void answer(AuditStore& store, MB_Message* message, int32_t token) { switchyard::reply(store.bus, message, token); }

// The FM_PARAM values of a message (`count` slots), copied, or none when
// memory is short (the message is then answered and nothing else is done).
std::optional<switchyard::ParamValues> copy_values(MB_Message* message, size_t count) {
  std::optional<switchyard::ParamValues> out;
  kitbag::c_entry_void([&] { out = switchyard::read_params(message, count); });
  return out;
}

bool on_event(AuditStore& store, MB_Message* message) {
  const auto v = copy_values(message, 5);
  const AuditKind* kind = v && (*v)[1] ? audit_kind_of_subject(*(*v)[1]) : nullptr;
  const bool stored = kind && (*v)[0] && !(kind->id == HYPERVISOR && (*v)[2] == "WARDENCOMPSTATE");
  answer(store, message, TK_SYS_NAK);
  if (stored)
    kitbag::c_entry_void([&] { audit_log(store, kind->id, *(*v)[0], (*v)[2].value_or(""), (*v)[4].value_or("0")); });
  return true;
}

bool on_resync(AuditStore& store, MB_Message* message) {
  const auto v = copy_values(message, 3);
  answer(store, message, TK_SYS_ACK);
  if (v && (*v)[0]) {
    kitbag::c_entry_void([&] {
      audit_log_resync(store, *(*v)[0], parse_resync_rowid((*v)[2] ? (*v)[2]->c_str() : nullptr),
                       (*v)[1].value_or(""));
    });
  }
  return true;
}

bool on_term(AuditStore& store, MB_Message* message) {
  answer(store, message, TK_SYS_ACK);
  return false;
}

struct Handler {
  int32_t token;
  bool (*run)(AuditStore&, MB_Message*);
};

constexpr Handler kHandlers[] = {
    {TK_EVT_EVENT, on_event},
    {TK_AUDITLOG_RESYNC, on_resync},
    {TK_CMP_TERM_NOW, on_term},
};

}  // namespace

bool handle_message(AuditStore& store, MB_Message* message) {
  for (const Handler& h : kHandlers)
    if (h.token == message->token) return h.run(store, message);
  answer(store, message, TK_SYS_NAK);
  return true;
}

int events_subscribe(MB_EasyContext* bus) {
  for (const AuditKind& kind : audit_kinds()) {
    const int rv = MB_EasyEvtSubscribe(bus, kind.subject);
    if (rv != 0) {
      sys_log_fatal("[%s] Event [%s] subscription failure (%d).", kName, kind.subject, rv);
      return rv;
    }
  }
  return 0;
}

}  // namespace chronicler
