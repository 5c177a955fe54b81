/*
 * The business events tabulon listens to: POST_MAJORMINOR (the major and
 * minor numbers of an order) and POS_STATECHANGED (the business end of a
 * POS starts the purge of old orders). The event job answers every event
 * it does not take further TK_SYS_NAK, so that the hypervisor offers it to
 * the next listener; POS_STATECHANGED is never acknowledged.
 */
#include <apr_strings.h>

#include <vector>

#include "kitbag/sys_log.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"
#include "tabulon.h"

int subscribe_events(MB_EasyContext* bus, const char* order_service) {
  for (const char* subject : {"POST_MAJORMINOR", "POS_STATECHANGED"}) {
    if (int rc = MB_EasyEvtSubscribe(bus, subject); rc != 0) {
      sys_log_error("[%s:%s] Event [%s] subscription failure (%d).", TABULON_TAG, order_service, subject, rc);
      return rc;
    }
  }
  return 0;
}

int system_events(TabulonJob* job) {
  TabulonContext* context = job->context;
  sys_log_info("This event is not relevant for this instance (%d)", static_cast<int>(context->posid));
  tabulon_reply_empty(context, job->message, TK_SYS_NAK);
  job->message = nullptr;
  apr_pool_destroy(job->pool);
  return 0;
}
