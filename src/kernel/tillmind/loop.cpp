/*
 * The message loop: the main thread takes every message and hands it, in
 * a work item, to the action pool (the two action tokens, priority 0) or
 * to the POS pool (everything else, events included, priority 127). A pool
 * with more than 7 busy threads is reported; when it also has more than 7
 * queued tasks the request is refused at once and never queued, so a flood
 * of one kind cannot pile up requests that would all time out.
 *
 * The answers and updates of dialogs go to a small pool of their own,
 * outside that rule: every shown dialog holds a POS-pool thread until it is
 * answered, so with the POS pool full of waiting dialogs the answer that
 * frees them would otherwise wait behind them, or be refused, for ever.
 * Their handlers never wait on a dialog, so that pool always drains.
 *
 * Every message is numbered as it arrives: the pools may serve messages in
 * another order than the loop took them, and a handler that must not apply
 * an older message after a newer one compares their numbers.
 */
#include <cstdlib>

#include "dispatch.h"
#include "kitbag/cxx/c_entry.h"
#include "kitbag/sys_log.h"
#include "switchyard/tokens.h"
#include "tillmind.h"

namespace {

constexpr apr_size_t kBusyLimit = 7;
constexpr apr_size_t kQueuedLimit = 7;
constexpr apr_byte_t kActionPriority = 0;
constexpr apr_byte_t kPosPriority = 127;

void* APR_THREAD_FUNC run_task(apr_thread_t*, void* data) {
  kitbag::c_entry_void([&] { dispatch(static_cast<work_item*>(data)); });
  return nullptr;
}

// Refuses the item's request and gives the item back.
void refuse(controller_ctx* ctl, work_item* item) {
  MB_Message* request = item->message;
  item->message = nullptr;
  syspool_recycle(ctl->work_items, item);
  answer_request(ctl, request, TK_SYS_NAK);
}

}  // namespace

int tillmind_messageloop(controller_ctx* ctl) {
  while (!ctl->stop.load()) {
    MB_Message* message = MB_EasyGetMessage(ctl->bus, __FILE__, __LINE__);
    if (!message) break;
    if (message->token == TK_CMP_TERM_NOW) {
      sys_log_debug("TK_CMP_TERM_NOW received. Stopping.");
      ctl->stop.store(1);
      answer_request(ctl, message, TK_SYS_ACK);
      break;
    }
    auto* item = static_cast<work_item*>(syspool_get(ctl->work_items));
    if (!item) {
      sys_log_fatal("error allocating memory: %d", static_cast<int>(sizeof(work_item)));
      std::abort();
    }
    item->message = message;
    item->ctl = ctl;
    item->arrival = ++ctl->arrivals;

    const bool action = message->token == TK_POS_EXECUTEACTION || message->token == TK_POS_ASYNCACTION;
    const bool dialog_answer = message->token == TK_POS_DIALOGRESP || message->token == TK_POS_UPDATEDIALOG;
    apr_thread_pool_t* pool = action ? ctl->action_pool : dialog_answer ? ctl->dialog_pool : ctl->pos_pool;
    const char* kind = action ? "ACTION" : "POSMSG";
    const apr_size_t busy = apr_thread_pool_busy_count(pool);
    if (!dialog_answer && busy > kBusyLimit) {
      const int lowest = ctl->contexts ? ctl->contexts->posid : 0;
      const apr_size_t queued = apr_thread_pool_tasks_count(pool);
      sys_log_warn("***ATTENTION %s***: POS %d - Busy: %d // Task: %d", kind, lowest, static_cast<int>(busy),
                   static_cast<int>(queued));
      if (queued > kQueuedLimit) {
        sys_log_error("***ATTENTION %s***: POS %d - Request rejected Task Count: %d", kind, lowest,
                      static_cast<int>(queued));
        refuse(ctl, item);
        continue;
      }
    }
    if (apr_status_t rv = apr_thread_pool_push(pool, run_task, item, action ? kActionPriority : kPosPriority, ctl);
        rv != APR_SUCCESS) {
      sys_log_warn("Could not push task to thread pool. rc: %d", rv);
      refuse(ctl, item);
    }
  }
  return 0;
}
