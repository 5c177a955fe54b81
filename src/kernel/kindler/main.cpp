/*
 * kindler: runs one outside program under the hypervisor's control.
 *
 * Start: the configuration, the bus handle and the start handshake (so
 * the program starts in the hypervisor's start order); then a copy that
 * already runs is reused, ended, or joined by a new one as
 * FoundBeforeStart says, and the loop serves TK_CMP_START (one more copy)
 * and TK_CMP_TERM_NOW (the end) until the bus gives no more messages. At
 * the end every running copy is ended, without any exit policy. The exit
 * status is 0 in every case; a failed start says why in its FATAL line.
 */
#include <apr_pools.h>

#include <string>

#include "kindler.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "switchyard/context.h"
#include "switchyard/cxx/reply.h"
#include "switchyard/easy.h"
#include "switchyard/message.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

using kindler::KindlerRecord;
using kindler::kTag;

void fatal_status(int rc) {
  apr_status_t status = rc;
  sys_log_fatal("[%s] Fatal initialization error (%d): %pm", kTag, rc, &status);
}

// The message loop: until TK_CMP_TERM_NOW or the end of the bus.
void serve(KindlerRecord* record) {
  MB_EasyContext* bus = record->bus;
  while (MB_Message* message = MB_EasyGetMessage(bus, __FILE__, __LINE__)) {
    const int32_t token = message->token;
    if (token == TK_CMP_START || token == TK_CMP_TERM_NOW) {
      switchyard::reply(bus->context, message, TK_SYS_ACK, message->format);
    } else {
      switchyard::reply(bus->context, message, TK_SYS_NAK);
    }
    if (token == TK_CMP_TERM_NOW) return;
    if (token == TK_CMP_START) kindler::start_proc(record);  // a failure is logged; serving goes on
  }
}

// Steps 5 and 6: the copy that runs already, or a new one. False when
// kindler cannot go on.
bool take_program(KindlerRecord* record) {
  {
    const std::lock_guard<std::mutex> guard(record->lock);
    record->running = true;
  }
  const int found = kindler::find_proc(record);
  int rc = 0;
  if (found == kindler::kFound) {
    switch (record->found_before_start) {
      case kindler::FoundPolicy::reuse: {
        long pid = 0;
        {
          const std::lock_guard<std::mutex> guard(record->lock);
          pid = static_cast<long>(record->process->process.pid());
        }
        sys_log_info("[%s] Reusing already running process id [%ld].", kTag, pid);
        return true;
      }
      case kindler::FoundPolicy::kill:
        kindler::set_stopping(record, true);
        kindler::kill_proc(record);
        kindler::set_stopping(record, false);
        rc = kindler::start_proc(record);
        break;
      case kindler::FoundPolicy::start_another:
        rc = kindler::start_proc(record);
        break;
    }
  } else if (found == 0) {
    rc = kindler::start_proc(record);
  } else {
    rc = found;
  }
  if (rc != 0) {
    fatal_status(rc);
    return false;
  }
  return true;
}

void run(KindlerRecord* record) {
  if (const int rc = kindler::readConfig(record->pool, record); rc != 0) {
    sys_log_fatal("[%s] Invalid configuration file (%d)", kTag, rc);
    return;
  }
  int status = 0;
  record->bus = MB_EasyInitialize(kTag, &status, __FILE__, __LINE__);
  if (!record->bus) {
    sys_log_fatal("[%s] MB initialization error (%d)", kTag, status);
    return;
  }
  const std::string service = record->service();
  if (MB_EasyWaitStart(record->bus, service.c_str(), nullptr, nullptr) != 0) {
    sys_log_fatal("[%s] MB wait start failure.", kTag);
    return;
  }
  if (!take_program(record)) return;
  sys_log_info("[%s] Waiting for incoming requests ...", kTag);
  serve(record);
  kindler::set_stopping(record, true);
  kindler::kill_proc(record);
}

}  // namespace

int main() {
  sys_setcompname(kTag);
  sys_log_info("[%s] Initializing ...", kTag);
  apr_status_t rv = kitbag::ensure_apr();
  apr_pool_t* made = nullptr;
  if (rv == APR_SUCCESS) rv = apr_pool_create(&made, nullptr);
  kitbag::PoolPtr pool(rv == APR_SUCCESS ? made : nullptr);
  if (!pool) {
    sys_log_fatal("[%s] Fatal initialization error (%d): %pm", kTag, static_cast<int>(rv), &rv);
  } else {
    KindlerRecord record;
    record.pool = pool.get();
    run(&record);
    kindler::set_stopping(&record, true);
    // A policy message still on its way (the hypervisor's answer to a
    // shutdown has no time limit) ends with the bus, before the watchdogs
    // are waited for.
    if (record.bus) MB_Shutdown(record.bus->context);
    kindler::join_watchdogs(&record);
    if (record.bus) MB_EasyFinalize(record.bus);
    record.bus = nullptr;
  }
  pool.reset();
  sys_log_info("[%s] finalized successfully.", kTag);
  sys_memfinish(glomeminst, __FILE__, __LINE__);
  return 0;
}
