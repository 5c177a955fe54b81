/*
 * The property, comment, price overwrite and void history tokens, and the
 * custom property requests (one property, or a Properties list), which
 * the frame runs itself: the order is the one orderId names (searched over
 * the instances; such a change is not published for the POS) or the POS's
 * current order, paid orders included.
 */
#include <apr_strings.h>
#include <apr_xml.h>

#include <cstring>

#include "kitbag/cxx/xml_read.h"
#include "operation_support.h"
#include "order_operations.h"
#include "properties.h"
#include "queries.h"
#include "sqlcall.h"

namespace {

// The order a custom property request names: 0 with *orderid, 22 (not in
// any instance) or 17 (no current order).
int custom_property_order(OrderRequest& request, const char** orderid) {
  // The search only proves that the order exists: the instance it finds is not used afterwards,
  // and orderid is set to the request's own text, so it lives no longer than that text. posId is
  // not read on this path.
  if (const char* id = request.given_or_null("orderId")) {
    int instance = 0;
    if (int rc = ordermgr_basicquery_searchOrderInInstances(request.pool, request.session, id, nullptr, &instance))
      return rc;
    *orderid = id;
    // A change made through the order's id is not the POS's to publish.
    request.notify = false;
    return 0;
  }
  // Without an orderId the POS decides, and request.notify keeps the value it came with.
  return ordermgr_basicquery_getPOSOrderId(request.pool, request.session, request.param("posId"), 1, orderid, nullptr,
                                           nullptr, nullptr, nullptr);
}

// The root element of the Properties document: 0, 22 (another root) or the
// parser's status.
int properties_root(apr_pool_t* pool, const char* text, const apr_xml_elem** root) {
  // The caller walks the tree after `parsed` has gone out of scope, so the elements have to live
  // in `pool` and not in the XmlDocument itself.
  const kitbag::XmlDocument parsed = kitbag::xml_parse(pool, text);
  if (!parsed.ok()) return parsed.status;
  if (!kitbag::xml_name_is(parsed.root()->name, "Properties")) return 22;
  *root = parsed.root();
  return 0;
}

}  // namespace

// Each value is read with given_or_null, so a parameter the request leaves out travels on as null
// and not as text. Unlike the custom property requests, this one passes posId and orderId on as
// they came and opens no transaction here.
int token_updProperties(OrderRequest& request) {
  OrderPropertyChange change;
  change.ordertype = request.given_or_null("orderType");
  change.saletype = request.given_or_null("saleType");
  change.exemptcode = request.given_or_null("exemptionCode");
  change.pod = request.given_or_null("podType");
  change.addinfo = request.given_or_null("additionalInfo");
  change.pricelist = request.given_or_null("priceList");
  change.ordersubtype = request.given_or_null("orderSubType");
  change.tip = request.given_or_null("tip");
  return ordermgr_pos_changeOrderProperties(request.pool, request.context, request.session,
                                            request.given_or_null("posId"), request.given_or_null("orderId"), change,
                                            &request.reply.body);
}

// The order is settled before the transaction is opened, so a failure up to that point returns its
// code directly. Once the transaction is open, the result has to leave through tabulon::mark with
// the session.
int token_setCustomProperty(OrderRequest& request) {
  const char* orderid = nullptr;
  if (int rc = custom_property_order(request, &orderid)) return rc;
  TabulonDbSession* session = request.session;
  if (int rc = ordermgr_openTransaction(request.pool, session, nullptr)) return rc;
  const char* value = request.param("value");
  int changed = 0;
  int rc = ordermgr_basic_setCustomProperty(request.pool, session, orderid, request.param("key"), value,
                                            request.given_or_null("lineNumber"), request.given_or_null("itemId"),
                                            request.given_or_null("level"), request.given_or_null("partCode"),
                                            &changed);
  // A call that succeeds but changes nothing is an error unless the value counts as cleared: rc 0
  // with changed 0 gives 20022 for an ordinary value, but stays 0 when property_cleared accepts
  // the value. An error already in rc is kept.
  if (rc == 0 && changed == 0 && !property_cleared(value)) rc = 20022;
  return tabulon::mark(session, rc);
}

// Both the order and the document are checked before the transaction is opened, so a bad root or a
// parse error touches no property. All the elements are then set in that one transaction.
int token_setCustomProperties(OrderRequest& request) {
  const char* orderid = nullptr;
  if (int rc = custom_property_order(request, &orderid)) return rc;
  const apr_xml_elem* root = nullptr;
  if (int rc = properties_root(request.pool, request.param("xmlProperties"), &root)) return rc;
  TabulonDbSession* session = request.session;
  if (int rc = ordermgr_openTransaction(request.pool, session, nullptr)) return rc;
  // Only the direct children of the root are visited, and their element names are not checked. A
  // root without children sets nothing and ends with code 0.
  for (const apr_xml_elem* e = root->first_child; e; e = e->next) {
    const char* key = kitbag::xml_attr(e, "key");
    const char* value = kitbag::xml_attr(e, "value");
    // An element lacking either attribute is passed over without an error; a value that is present
    // but empty is not skipped here.
    if (!key || !value) continue;
    int changed = 0;
    // Line, item, level and part come from the request and not from the element, so every property
    // in the list is aimed at the same target.
    const int rc = ordermgr_basic_setCustomProperty(
        request.pool, session, orderid, key, value, request.given_or_null("lineNumber"),
        request.given_or_null("itemId"), request.given_or_null("level"), request.given_or_null("partCode"), &changed);
    // The first failure ends the loop: later elements are not tried, and the code is handed to
    // mark while earlier elements have already been set in the same transaction.
    if (rc != 0) return tabulon::mark(session, rc);
    if (changed == 0 && !property_cleared(value)) return tabulon::mark(session, 20022);
  }
  return tabulon::mark(session, 0);
}

// This reads without custom_property_order, so request.notify is left alone. A missing key or
// orderId is passed on as null.
int token_getCustomProperty(OrderRequest& request) {
  return ordermgr_pos_getCustomProperties(request.pool, request.session, request.param("posId"),
                                          request.given_or_null("orderId"), request.given_or_null("key"),
                                          request.given_or_null("lineNumber"), &request.reply.body);
}

// The line parameter is called lineNumbers here, while the custom property requests read
// lineNumber.
int token_addComment(OrderRequest& request) {
  return ordermgr_pos_addComment(request.pool, request.session, request.param("posId"), request.param("lineNumbers"),
                                 request.param("itemId"), request.param("level"), request.param("partCode"),
                                 request.param("comment"));
}

int token_delComment(OrderRequest& request) {
  return ordermgr_pos_delComment(request.pool, request.session, request.param("posId"), request.param("commentId"));
}

int token_updComment(OrderRequest& request) {
  return ordermgr_pos_updComment(request.pool, request.session, request.param("posId"), request.param("commentId"),
                                 request.param("comment"));
}

// The line comes from saleLine, and everything but posId may be null.
int token_priceOverwrite(OrderRequest& request) {
  return ordermgr_pos_priceOverwrite(request.pool, request.session, request.param("posId"),
                                     request.given_or_null("saleLine"), request.given_or_null("unitPrice"),
                                     request.given_or_null("itemId"), request.given_or_null("level"),
                                     request.given_or_null("partCode"));
}

int token_voidHistory(OrderRequest& request) {
  return ordermgr_pos_voidHistory(request.pool, request.context, request.session, request.param("posId"),
                                  request.given_or_null("orderId"), &request.reply.body);
}
