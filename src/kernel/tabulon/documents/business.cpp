/*
 * The business event frame (business.h): the sender, the answer handling,
 * the statement runner and the order events.
 */
#include "business.h"

#include <apr_strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kitbag/cxx/xml.h"
#include "kitbag/sys_log.h"
#include "picture.h"
#include "queries.h"
#include "sqlcall.h"
#include "switchyard/cxx/params.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"
#include "xmldoc.h"

namespace {

constexpr int64_t kEventTimeout = 60LL * 1000 * 1000;  // 60 s in microseconds

// The POS id as the event's value: a 32-bit integer, 0 when absent or not
// a number.
int32_t posid_value(const char* posid) {
  // The range is checked before narrowing, so a value such as 3000000000 ends as 0 and not as a
  // wrapped negative id.
  const auto value = tabulon::parse_integer(posid);
  if (!value || *value < INT32_MIN || *value > INT32_MAX) return 0;
  return static_cast<int32_t>(*value);
}

// The event's own XML without a leading declaration.
std::string_view without_declaration(const char* data) {
  // The result is a view into data, or an empty one for null, so it must not outlive the text
  // passed in.
  std::string_view text = data ? data : "";
  if (text.starts_with("<?xml")) {
    // Only a declaration at the very first byte is recognised, and one without its closing "?>" is
    // left in place. A line end after the declaration stays in the result; element_text trims it.
    const size_t end = text.find("?>");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return text;
}

// Adds the attribute when it has a value.
void attribute(xmlstr* x, const char* name, const char* value) {
  // Null leaves the attribute out, whereas an empty string is still written as an empty attribute.
  if (value) xmlstr_addAttribute(x, name, value);
}

// The element text (without the builder's declaration and the line ends
// around the element) in the pool; NULL when it cannot be made.
const char* element_text(apr_pool_t* pool, tabulon::XmlDoc& doc) {
  const char* text = doc.text(pool);
  if (!text) return nullptr;
  std::string_view element = without_declaration(text);
  while (!element.empty() && (element.front() == '\n' || element.front() == '\r')) element.remove_prefix(1);
  while (!element.empty() && (element.back() == '\n' || element.back() == '\r')) element.remove_suffix(1);
  // The trimmed view has no terminator at its own end, so the copy adds one for the callers that
  // need a C string.
  return apr_pstrmemdup(pool, element.data(), element.size());
}

// Outcome of one synchronous exchange.
struct Exchange {
  // A value of 0 alone does not prove that the event was accepted: a send that ends with
  // APR_EGENERAL also leaves 0 here, and only `normal` tells the two apart.
  int rc = 0;          // what the event function returns
  bool send_failed = false;  // a send result other than 0 and 20014 (to be logged by the caller)
  bool normal = true;  // no send failure, no refusal, statements all run
};

// Publishes a synchronous event and handles its answer (the frame's rules).
Exchange exchange(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* subject,
                  const char* type, const char* data, const char* posid, int* status) {
  Exchange out;
  // Without a sender the defaults stand: rc 0 and normal true, as if the event had been accepted.
  if (!context->send_notification) return out;
  // Callers pass the result of element_text or apr_pstrdup straight in, so a failed allocation
  // there arrives as null and becomes APR_ENOMEM here.
  if (!data) {
    out.rc = APR_ENOMEM;
    out.normal = false;
    return out;
  }
  char* answer = nullptr;
  apr_size_t length = 0;
  const int sent = context->send_notification(pool, context, subject, type, 1, data, nullptr, posid, &answer, &length);
  // sendNotification returns this code both when no reply came and when the reply was a NAK.
  // Neither stops the caller's operation, so rc stays 0 and only `normal` is cleared.
  if (sent == APR_EGENERAL) {
    out.normal = false;
    return out;
  }
  if (sent != 0) {
    out.rc = sent;
    out.send_failed = true;
    out.normal = false;
    return out;
  }
  // An acknowledgement without content accepts the event and brings no statements to run.
  if (!answer || length == 0) return out;
  // The length is capped before the cast, since a larger value would turn negative as a 32-bit
  // integer.
  const int32_t size = static_cast<int32_t>(std::min<apr_size_t>(length, INT32_MAX - 1));
  const switchyard::ParamValues values = switchyard::read_buffer_params(answer, size);
  const auto count = static_cast<int>(values.size());
  if (count < 1) return out;
  // The first parameter is the verdict, 0 for acceptance. Text that does not start with a number
  // also converts to 0 and counts as acceptance.
  const long code = std::strtol(values[0]->c_str(), nullptr, 10);
  if (code != 0) {
    // With the answer parameters "7" and "Closed", *status becomes 7, the function returns 4 and
    // "Closed" is stored on the pool under TABULON_EVENT_MESSAGE_KEY. The text is duplicated
    // because values ends with this function.
    if (count > 1 && !values[1]->empty())
      apr_pool_userdata_set(apr_pstrdup(pool, values[1]->c_str()), TABULON_EVENT_MESSAGE_KEY, nullptr, pool);
    if (status) *status = static_cast<int>(code);
    out.rc = 4;
    out.normal = false;
    return out;
  }
  if (count > 1) {
    // After a 0 the remaining parameters are SQL statements, so "0", "A", "B" runs two. A runner
    // set in the context takes the place of doExtraDBOperations.
    TabulonExtraSqlFn run = context->extra_sql ? context->extra_sql : doExtraDBOperations;
    // These pointers refer to strings owned by values, so the runner can use them only during the
    // call.
    std::vector<const char*> statements;
    for (size_t i = 1; i < values.size(); ++i) statements.push_back(values[i]->c_str());
    out.rc = run(pool, context, session, statements.data(), count - 1);
    if (out.rc != 0) out.normal = false;
  }
  return out;
}

// The ERROR line of a failed send, by what it names.
enum class Names { originator, order, pos };

// An exchange whose send failure is logged naming the originator, the
// order or the POS.
int sync_event(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* subject,
               const char* type, const char* data, const char* posid, Names names, const char* name, int* status) {
  // A refusal (4) or a failing statement is returned without a log line here; only a failed send
  // is logged, and its code still goes back to the caller.
  const Exchange result = exchange(pool, context, session, subject, type, data, posid, status);
  if (!result.send_failed) return result.rc;
  // The name may be null and is printed with %s, which needs a real string.
  if (!name) name = "";
  switch (names) {
    case Names::originator:
      sys_log_error("Notify Originator '%s' failure. notifySystem rc: %d", name, result.rc);
      break;
    case Names::order:
      sys_log_error("Notify OrderId '%s' failure. notifySystem rc: %d", name, result.rc);
      break;
    case Names::pos:
      sys_log_error("Notify POSId '%s' failure. notifySystem rc: %d", name, result.rc);
      break;
  }
  return result.rc;
}

// LEVIER/PRODTXIDX: the answer's first text replaces `data` when the
// exchange succeeded with a non-empty answer; any failure is ignored.
const char* product_tax_index(apr_pool_t* pool, TabulonContext* context, const char* posid, const char* data) {
  // The sender is called without a null check, so callers must have tested
  // context->send_notification first. The answer is used whole as replacement text and is not
  // split into a verdict and statements as in exchange.
  char* answer = nullptr;
  apr_size_t length = 0;
  const int sent =
      context->send_notification(pool, context, "LEVIER", "PRODTXIDX", 1, data, nullptr, posid, &answer, &length);
  // An answer whose first byte is the terminator counts as empty, so the caller keeps its original
  // data.
  if (sent == 0 && answer && length > 0 && *answer) return answer;
  return data;
}

}  // namespace

std::string tabulon_event_element(const TabulonContext* context, const char* subject, const char* type,
                                  const char* data) {
  const char* persistence = context->persistence_service ? context->persistence_service : TABULON_DEFAULT_PERSISTENCE;
  // An XML declaration is allowed only at the start of a document, so it has to be removed before
  // the content is nested in the Event element.
  const std::string_view content = without_declaration(data);
  std::string element;
  // The 64 extra bytes are only an allowance for the wrapper; longer names make the string grow.
  // An allocation failure is thrown from here and caught by sendNotification.
  element.reserve(content.size() + 64);
  element.append("<Event subject=\"").append(subject ? subject : "");
  element.append("\" type=\"").append(type ? type : "");
  element.append("\" persistence=\"").append(persistence).append("\">");
  element.append(content).append("</Event>");
  return element;
}

int sendNotification(apr_pool_t* pool, TabulonContext* context, const char* subject, const char* type,
                     int synchronous, const char* data, const char* queue, const char* posid, char** answer,
                     apr_size_t* length) {
  // The outputs are cleared before anything can fail, so on every return they hold either a
  // complete answer or null and 0.
  if (answer) *answer = nullptr;
  if (length) *length = 0;
  const char* persistence = context->persistence_service ? context->persistence_service : TABULON_DEFAULT_PERSISTENCE;
  std::string element;
  // Callers work with status codes, so the exception is turned into APR_ENOMEM at this point.
  try {
    element = tabulon_event_element(context, subject, type, data);
  } catch (const std::bad_alloc&) {
    return APR_ENOMEM;
  }
  sys_log_debug(" Subject:%s Type:%s Sync:%d POSId:%s Persistence:%s", subject, type, synchronous,
                posid ? posid : "Undefined", persistence);
  const int64_t start = tabulon::now_ms();
  int status = 0;
  // The bus takes the POS id as a number, so a missing or unusable id is sent as 0, while the log
  // lines show the text as given or "Undefined". The bus status is used only for the error line
  // below.
  MB_Message* reply = MB_EasyEvtSend(context->bus, subject, type, element.c_str(), synchronous, posid_value(posid),
                                     queue, kEventTimeout, &status, __FILE__, __LINE__);
  if (!reply) {
    sys_log_error("System notification failure for EventSubject:EventType '%s:%s'. MB_EasySendMessage status: %d",
                  subject, type, status);
    return APR_EGENERAL;
  }
  sys_log_info("Subject:%s Type:%s Sync:%d POSId:%s -> %s (%ld ms)", subject, type, synchronous,
               posid ? posid : "Undefined", MB_GetTokenName(reply->token),
               static_cast<long>(tabulon::now_ms() - start));
  int rc = 0;
  if (reply->token == TK_SYS_ACK) {
    // The content is handed over only for a synchronous send whose caller asked for it; otherwise
    // an acknowledgement just gives 0.
    if (synchronous && reply->size > 0 && reply->data && answer) {
      char* copy = static_cast<char*>(apr_palloc(pool, static_cast<apr_size_t>(reply->size) + 1));
      if (!copy) {
        rc = APR_ENOMEM;
      } else {
        // The answer is copied into the pool because the reply is released below. One byte more
        // than size is taken along as the terminator, so the reply's data must have one after its
        // content.
        std::memcpy(copy, reply->data, static_cast<size_t>(reply->size) + 1);
        *answer = copy;
        if (length) *length = static_cast<apr_size_t>(reply->size);
      }
    }
  } else if (reply->token == TK_SYS_NAK) {
    // Only a NAK counts as a failure. A reply with a token other than ACK or NAK returns 0 with no
    // answer.
    rc = APR_EGENERAL;
  }
  // Every path that received a reply comes through here, including the one where the copy could
  // not be allocated, so the message is released exactly once.
  MB_ReleaseMessage(reply);
  return rc;
}

// The statements run in order and the first failure ends the loop with its code. Those before it
// have already run and are not undone here, so any rollback is left to the caller.
int doExtraDBOperations(apr_pool_t*, TabulonContext*, TabulonDbSession* session, const char* const* statements,
                        int count) {
  for (int i = 0; i < count; ++i) {
    // Null and empty entries are skipped, so an empty answer parameter is not an error.
    if (!statements[i] || !*statements[i]) continue;
    if (int rc = tabulon::run_statements(session, tabulon::statement_list({statements[i]}))) return rc;
  }
  return 0;
}

const char* tabulon_state_name(int state) {
  // The position in the table is the state number: 3 is TOTALED and 5 is PAID. A new state must be
  // added at the end, and the upper bound 8 below raised with it.
  static const char* const names[] = {"UNDEFINED", "IN_PROGRESS", "STORED",        "TOTALED",  "VOIDED",
                                      "PAID",      "RECALLED",    "SYSTEM_VOIDED", "ABANDONED"};
  if (state < 0 || state > 8) return names[0];
  return names[state];
}

// This event is sent asynchronously with no place for an answer, so it cannot be refused and
// brings no statements. That is why it calls the sender directly and needs no session or status.
int notify_orderMerged(apr_pool_t* pool, TabulonContext* context, const char* posid, const char* orderid,
                       const char* orderids) {
  if (!context->send_notification) return 0;
  tabulon::XmlDoc doc;
  xmlstr* x = doc.get();
  if (!x) return APR_ENOMEM;
  xmlstr_addTag(x, "Order");
  attribute(x, "posId", posid);
  attribute(x, "orderId", orderid);
  attribute(x, "orderIdList", orderids);
  const char* data = element_text(pool, doc);
  if (!data) return APR_ENOMEM;
  const int sent =
      context->send_notification(pool, context, "MERGE_ORDER", "MERGE_ORDER", 0, data, nullptr, posid, nullptr,
                                 nullptr);
  // APR_EGENERAL is passed over as in the synchronous events: the merge goes on and 0 is returned.
  if (sent != 0 && sent != APR_EGENERAL) {
    sys_log_error("Notify POS '%s' failure. notifySystem rc: %d", posid ? posid : "", sent);
    return sent;
  }
  return 0;
}

int notify_fiscalOrderLine(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                           const char* type, const char* picture, int* status) {
  if (!context->send_notification) return 0;
  // The picture first goes out in an exchange of its own that may replace it, so one call can send
  // two events and wait for each. The check above also protects this first send.
  const char* data = product_tax_index(pool, context, posid, picture ? picture : "");
  return sync_event(pool, context, session, "FISCAL_ORDER_LINE", type, data, posid,
                    Names::pos, posid, status);
}

int notify_preNewOrder(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                       const char* origid, const char* orignumber, int* fiscal, int* status) {
  // Cleared up front, so a refusal or any early return leaves the mode at 0.
  if (fiscal) *fiscal = 0;
  // The data is one or two sibling elements without a common parent; the Event element added by
  // sendNotification encloses them.
  std::string data = "<OriginatorId id=\"";
  bool fit = kitbag::xml_escape_append(data, origid ? origid : "", XMLSTR_ESCAPE_ALL | XMLSTR_ESCAPE_ATTR);
  data += "\"/>";
  if (orignumber) {
    data += "<OriginatorNumber id=\"";
    // Once the first value could not be escaped, the second is not tried, and 22 is returned
    // before anything is sent.
    fit = fit && kitbag::xml_escape_append(data, orignumber, XMLSTR_ESCAPE_ALL | XMLSTR_ESCAPE_ATTR);
    data += "\"/>";
  }
  if (!fit) return 22;
  const Exchange result =
      exchange(pool, context, session, "PRE_NEW_ORDER", "PRE_NEW_ORDER", apr_pstrdup(pool, data.c_str()), posid,
               status);
  if (result.send_failed)
    sys_log_error("Notify Originator '%s' failure. notifySystem rc: %d", origid ? origid : "", result.rc);
  // The mode is read only after a normal outcome, which includes having no sender. After a send
  // that ended with APR_EGENERAL the function returns 0 but *fiscal stays 0.
  if (result.normal && fiscal) *fiscal = ordermgr_getHypervisorMode(pool);
  return result.rc;
}

int notify_postNewOrder(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                        const char* origid, const char* orderid, const char* orignumber, const char* addinfo,
                        int ordertype, const char* subtype, int* status) {
  if (!context->send_notification) return 0;
  tabulon::XmlDoc doc;
  xmlstr* x = doc.get();
  if (!x) return APR_ENOMEM;
  xmlstr_addTag(x, "Order");
  attribute(x, "posId", posid);
  attribute(x, "originatorId", origid);
  attribute(x, "orderId", orderid);
  attribute(x, "originatorNumber", orignumber);
  // The type is a plain integer and so is written in every case, while the text attributes around
  // it are left out when null.
  xmlstr_addAttributeInt(x, "typeId", ordertype);
  attribute(x, "subType", subtype);
  if (addinfo) xmlstr_addValueTag(x, "AdditionalInfo", addinfo);
  // A null from element_text is not checked here because exchange turns it into APR_ENOMEM.
  return sync_event(pool, context, session, "POST_NEW_ORDER", "POST_NEW_ORDER", element_text(pool, doc), posid,
                    Names::originator, origid, status);
}

int notify_optionsSolved(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                         const char* document, int* status) {
  // The frame is called directly because the line for a failed send names the event and the POS
  // together, a wording sync_event does not offer. A null document is sent as empty content.
  const Exchange result = exchange(pool, context, session, "OPTIONS_SOLVED", "OPTIONS_SOLVED",
                                   document ? document : "", posid, status);
  if (result.send_failed)
    sys_log_error("Notify [%s] POSId:%s failure. notifySystem rc: %d", "OPTIONS_SOLVED", posid ? posid : "",
                  result.rc);
  return result.rc;
}

namespace {

// Both new-line events share this body and differ in the subject, which also serves as the type,
// and in the line number. The event before the insert passes null there, so its lineNumber
// attribute is missing.
int new_line_event(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* subject,
                   const char* posid, const char* orderid, const char* itemid, const char* partcode, int qty,
                   const char* fraction, const char* linenumber, int* status) {
  if (!context->send_notification) return 0;
  tabulon::XmlDoc doc;
  xmlstr* x = doc.get();
  if (!x) return APR_ENOMEM;
  xmlstr_addTag(x, "SaleLine");
  attribute(x, "posId", posid);
  attribute(x, "orderId", orderid);
  attribute(x, "itemId", itemid);
  attribute(x, "partCode", partcode);
  // A fraction takes precedence and is written as the text given; the integer quantity is then
  // ignored.
  if (fraction) xmlstr_addAttribute(x, "qty", fraction);
  else xmlstr_addAttributeInt(x, "qty", qty);
  attribute(x, "lineNumber", linenumber);
  return sync_event(pool, context, session, subject, subject, element_text(pool, doc), posid,
                    Names::order, orderid, status);
}

int line_qty_event(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* subject,
                   const char* posid, const char* orderid, const char* linenumber, int level, const char* itemid,
                   const char* partcode, int qty, int incqty, int decqty, const int* newqty, int* status) {
  if (!context->send_notification) return 0;
  tabulon::XmlDoc doc;
  xmlstr* x = doc.get();
  if (!x) return APR_ENOMEM;
  xmlstr_addTag(x, "SaleLine");
  attribute(x, "posId", posid);
  attribute(x, "orderId", orderid);
  attribute(x, "lineNumber", linenumber);
  xmlstr_addAttributeInt(x, "level", level);
  attribute(x, "itemId", itemid);
  attribute(x, "partCode", partcode);
  xmlstr_addAttributeInt(x, "qty", qty);
  xmlstr_addAttributeInt(x, "incQty", incqty);
  xmlstr_addAttributeInt(x, "decQty", decqty);
  // The quantity comes as a pointer so that absence differs from zero: a new quantity of 0 is
  // still written, and null leaves the attribute out.
  if (newqty) xmlstr_addAttributeInt(x, "newQty", *newqty);
  return sync_event(pool, context, session, subject, subject, element_text(pool, doc), posid,
                    Names::order, orderid, status);
}

}  // namespace

int notify_preNewOrderLine(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                           const char* orderid, const char* itemid, const char* partcode, int qty,
                           const char* fraction, int* status) {
  return new_line_event(pool, context, session, "PRE_NEW_LINE", posid, orderid, itemid, partcode, qty, fraction,
                        nullptr, status);
}

int notify_postNewOrderLine(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                            const char* orderid, const char* itemid, const char* partcode, int qty,
                            const char* fraction, const char* linenumber, int* status) {
  return new_line_event(pool, context, session, "POST_NEW_LINE", posid, orderid, itemid, partcode, qty, fraction,
                        linenumber, status);
}

int notify_preLineQtyChange(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                            const char* orderid, const char* linenumber, int level, const char* itemid,
                            const char* partcode, int qty, int incqty, int decqty, int newqty, int* status) {
  // Only the event before the change carries newQty. The address of the parameter is good for the
  // length of this call, which is all line_qty_event needs.
  return line_qty_event(pool, context, session, "PRE_LINE_QTY", posid, orderid, linenumber, level, itemid, partcode,
                        qty, incqty, decqty, &newqty, status);
}

int notify_postLineQtyChange(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                             const char* orderid, const char* linenumber, int level, const char* itemid,
                             const char* partcode, int qty, int incqty, int decqty, int* status) {
  return line_qty_event(pool, context, session, "POST_LINE_QTY", posid, orderid, linenumber, level, itemid, partcode,
                        qty, incqty, decqty, nullptr, status);
}

int notify_orderStatusChanged(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                              const char* posid, const char* orderid, int from_state, int to_state, int fiscal,
                              int* status) {
  if (!context->send_notification) return 0;
  // A missing POS id becomes "0" for the order query, the picture and the event alike, so all
  // three refer to the same POS.
  const char* request_posid = posid ? posid : "0";
  tabulon::XmlDoc state_doc;
  xmlstr* s = state_doc.get();
  if (!s) return APR_ENOMEM;
  xmlstr_addTag(s, "State");
  xmlstr_addAttributeInt(s, "fromStateId", from_state);
  attribute(s, "fromState", tabulon_state_name(from_state));
  xmlstr_addAttributeInt(s, "toStateId", to_state);
  attribute(s, "toState", tabulon_state_name(to_state));
  // The State element is made first because every form of the event uses it: nested in the Order,
  // passed on to the picture, or sent alone.
  const char* state_element = element_text(pool, state_doc);
  if (!state_element) return APR_ENOMEM;

  const char* data = nullptr;
  if (!fiscal) {
    tabulon::XmlDoc doc;
    xmlstr* x = doc.get();
    if (!x) return APR_ENOMEM;
    xmlstr_addTag(x, "Order");
    attribute(x, "orderId", orderid);
    xmlstr_addAttributeInt(x, "stateId", to_state);
    // The element is already markup, so it is inserted raw; adding it as a value would escape its
    // brackets into text.
    xmlstr_addRawXml(x, state_element);
    data = element_text(pool, doc);
    if (!data) return APR_ENOMEM;
  } else {
    // The full picture only when the POS's current order is this order;
    // otherwise (or when no picture can be made) the State element alone.
    data = state_element;
    const char* current = nullptr;
    // A failed query is not reported; it only means that the State element is sent. The ids are
    // compared as text, so "12" and "012" would count as different orders.
    if (ordermgr_basicquery_getPOSOrderId(pool, session, request_posid, 1, &current, nullptr, nullptr, nullptr,
                                          nullptr) == 0 &&
        current && orderid && std::strcmp(current, orderid) == 0) {
      const char* picture = nullptr;
      // The State element is passed to the picture call. The resulting picture then goes through
      // product_tax_index, which adds a second exchange before the state event itself.
      if (ordermgr_pos_orderPicture(pool, context, session, 0, request_posid, nullptr, 1, 1, 1, state_element, nullptr,
                                    &picture, nullptr) == 0 &&
          picture)
        data = product_tax_index(pool, context, request_posid, picture);
    }
  }
  // The event type is the name of the new state, so a change to state 5 goes out as ORDER_STATE
  // with type PAID, and a number outside the table as UNDEFINED.
  return sync_event(pool, context, session, "ORDER_STATE", tabulon_state_name(to_state), data, request_posid,
                    Names::order, orderid, status);
}

int notify_preApplyModifiers(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                             const char* type, const char* document, int* status) {
  // The document is sent as given, with null as empty content. No check for a sender is needed
  // first, since exchange returns 0 without one.
  return sync_event(pool, context, session, "PRE_CHANGE_MODIFIER", type, document ? document : "", posid,
                    Names::pos, posid, status);
}
