/*
 * Model-change events: one part of a POS's model, wrapped in an Event
 * element, published asynchronously as "POS%d" on the POS's model queue.
 *
 * The part is written under the context's mutex, which the caller holds;
 * the mutex is released for the send, so that other requests of the POS
 * go on meanwhile. Releasing it opens a race: a second change could write
 * its newer part and send it before the first one leaves, and the front
 * end, which applies parts as they come, would keep the older one. So
 * every change takes a ticket while it still holds the mutex (the order of
 * the tickets is the order of the model writes) and sends only when its
 * turn has come; it passes the turn on before it takes the mutex again.
 * A thread waiting for its turn waits only for changes with earlier
 * tickets, whose senders no longer need the mutex to pass the turn on, so
 * the wait cannot close a cycle with the mutex.
 */
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "kitbag/cxx/xml_builder.h"
#include "kitbag/sys_log.h"
#include "model.h"
#include "switchyard/message.h"

namespace {

constexpr int64_t kEventTimeout = 45'000'000;  // 45 s

int bus_send(MB_EasyContext* bus, const char* subject, const char* type, const char* data, int32_t value,
             const char* queue, int64_t timeout) {
  int status = 0;
  MB_Message* ack = MB_EasyEvtSend(bus, subject, type, data, 0, value, queue, timeout, &status, __FILE__, __LINE__);
  MB_ReleaseMessage(ack);
  return status;
}

std::atomic<model_event_sender> sender{bus_send};

// The turns of every POS: a context's serving number moves under this lock.
std::mutex turn_lock;
std::condition_variable turn_passed;

}  // namespace

void model_event_sender_replace(model_event_sender replacement) { sender.store(replacement ? replacement : bus_send); }

int notify_model_change(MB_EasyContext* bus, posctx* ctx, const char* type, xmlmodel_writer writer) {
  kitbag::XmlBuilderPtr xml = kitbag::make_xml_builder(nullptr);
  if (!xml) {
    sys_log_error("Out-of-memory");
    return 12;
  }
  char subject[32];
  std::snprintf(subject, sizeof subject, "POS%d", ctx->posid);
  char queue[48];
  std::snprintf(queue, sizeof queue, "POS%d_MODEL_QUEUE", ctx->posid);

  xmlstr_addTag(xml.get(), "Event");
  xmlstr_addAttribute(xml.get(), "subject", subject);
  xmlstr_addAttribute(xml.get(), "type", type);
  if (writer) writer(xml.get(), ctx);
  xmlstr_closeTag(xml.get());
  char* text = nullptr;
  xmlstr_getBuffer(xml.get(), &text, nullptr);

  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> turns(turn_lock);
    ticket = ctx->notify_ticket++;
  }
  apr_thread_mutex_unlock(ctx->mutex);

  {
    std::unique_lock<std::mutex> turns(turn_lock);
    turn_passed.wait(turns, [&] { return ctx->notify_turn == ticket; });
  }
  const int status = sender.load()(bus, subject, type, text ? text : "", ctx->posid, queue, kEventTimeout);
  if (status != 0) sys_log_warn("Could not send event subject '%s' to HttpInterface. rc: %d", subject, status);
  {
    std::lock_guard<std::mutex> turns(turn_lock);
    ++ctx->notify_turn;
  }
  turn_passed.notify_all();

  xml.reset();
  apr_thread_mutex_lock(ctx->mutex);
  return status;
}
