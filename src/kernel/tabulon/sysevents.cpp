/*
 * The business events tabulon listens to: POST_MAJORMINOR (the major and
 * minor numbers of an order) and POS_STATECHANGED (the business end of a
 * POS starts the purge of old orders). The event job answers every event
 * it does not take further TK_SYS_NAK, so that the hypervisor offers it to
 * the next listener; POS_STATECHANGED is never acknowledged. The job runs
 * on the order pool without the order mutex.
 */
#include <apr_strings.h>
#include <apr_xml.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kitbag/cxx/xml_read.h"
#include "kitbag/sys_log.h"
#include "purge.h"
#include "sqlcall.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"
#include "tabulon.h"

namespace {

// The events name their elements and attributes in any case.
constexpr kitbag::XmlNames kAnyCase = kitbag::XmlNames::any_case;

void not_relevant(const TabulonContext* context) {
  sys_log_info("This event is not relevant for this instance (%d)", static_cast<int>(context->posid));
}

}  // namespace

int sysevt_updateMajorMinor(apr_pool_t* pool, TabulonDbSession* session, TabulonContext* context, const char* data) {
  const kitbag::XmlDocument parsed = kitbag::xml_parse(pool, data ? data : "");
  if (parsed.status == APR_ENOMEM) return APR_ENOMEM;
  // The parser reports text that is not well formed as APR_EGENERAL, the
  // code of "another POS": it is invalid data here.
  if (!parsed.ok()) return 22;
  const apr_xml_elem* root = parsed.root();
  if (!kitbag::xml_name_is(root->name, "Event", kAnyCase)) return 22;
  const apr_xml_elem* order = root->first_child;
  if (!order || !kitbag::xml_name_is(order->name, "Order", kAnyCase)) return 22;
  const char* id = kitbag::xml_attr(order, "id", kAnyCase);
  const char* posid = kitbag::xml_attr(order, "posId", kAnyCase);
  const char* major = kitbag::xml_attr(order, "major", kAnyCase);
  const char* minor = kitbag::xml_attr(order, "minor", kAnyCase);
  if (!id || !posid || !major) return 22;
  const auto order_number = tabulon::parse_unsigned(id);
  const auto pos_number = tabulon::parse_integer(posid);
  if (!order_number || !pos_number) return 22;
  if (context->posid != 0 && *pos_number != static_cast<long long>(context->posid)) return APR_EGENERAL;

  apr_dbd_set_dbname(session->driver, pool, session->handle, posid);
  const char* major_value = tabulon::sql_literal(pool, session, major);
  const char* minor_value = minor ? tabulon::sql_literal(pool, session, minor) : "NULL";
  if (!major_value || !minor_value) return APR_ENOMEM;
  const std::string statement = std::string("UPDATE orderdb.Orders SET Major=") + major_value +
                                ", Minor=" + minor_value + " WHERE OrderId=" + std::to_string(*order_number);
  int changed = 0;
  const int rc = tabulon::run_statements(session, tabulon::statement_list({statement}), &changed);
  sys_log_debug("Updating major/minor (%s/%s) POSId:%s OrderId:%s -> rc:%d nrows(%d)", major, minor ? minor : "NULL",
                posid, id, rc, changed);
  return rc;
}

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
  MB_Message* message = job->message;
  std::vector<char*> values(8, nullptr);
  int32_t count = static_cast<int32_t>(values.size());
  if (message->data && message->size > 0) MB_Data2ParamEx(message->size, message->data, &count, values.data());
  else count = 0;

  int32_t answer = TK_SYS_NAK;
  if (count < 2 || !values[1]) {
    not_relevant(context);
  } else if (std::strcmp(values[1], "POST_MAJORMINOR") == 0) {
    const int rc = sysevt_updateMajorMinor(job->pool, job->session, context, values[0]);
    if (rc == 0) answer = TK_SYS_ACK;
    else if (rc == 22) sys_log_error("Invalid XML data for the event treatment");
    else if (rc == APR_EGENERAL) not_relevant(context);
    else sys_log_error("Event treatment failed with error code (%d)", rc);
  } else if (std::strcmp(values[1], "POS_STATECHANGED") == 0) {
    const bool business_end = count > 2 && values[2] && std::strcmp(values[2], "BUSINESSEND") == 0;
    const long long pos = count > 4 && values[4] ? tabulon::integer_of(values[4]) : 0;
    const bool due = business_end && (context->posid == 0 || pos == static_cast<long long>(context->posid));
    not_relevant(context);
    if (due) tabulon_schedule_purge(context);
  } else {
    not_relevant(context);
  }
  tabulon_reply_empty(context, message, answer);
  job->message = nullptr;
  apr_pool_destroy(job->pool);
  return 0;
}
