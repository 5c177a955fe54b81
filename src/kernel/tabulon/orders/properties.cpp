/*
 * Order properties, custom properties, comments, price overwrite and void
 * history (properties.h).
 */
#include "properties.h"

#include <apr_hash.h>
#include <apr_strings.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "frame.h"
#include "operation_support.h"
#include "orderlife.h"
#include "picture.h"
#include "queries.h"
#include "sqlcall.h"
#include "xmldoc.h"

using tabulon::call_execute;
using tabulon::call_select;
using tabulon::cell;
using tabulon::ProcArgs;

namespace tabulon {

void select_pos_instance(apr_pool_t* pool, TabulonDbSession* session, const char* posid) {
  // A null POS id is passed as empty text. The call's result is dropped here, so a caller that
  // must react to a failed selection makes the driver call itself, as ordermgr_pos_priceOverwrite
  // does.
  apr_dbd_set_dbname(session->driver, pool, session->handle, posid ? posid : "");
}

int current_order_opened(apr_pool_t* pool, TabulonDbSession* session, const char* posid, int inclpaid,
                         const char** orderid, int* state) {
  // The lookup comes before the transaction, so a POS without a current order gets its 17 with
  // nothing opened here. That is why callers return this function's code directly and use mark
  // only for what follows.
  if (int rc = ordermgr_basicquery_getPOSOrderId(pool, session, posid, inclpaid, orderid, nullptr, state, nullptr,
                                                 nullptr))
    return rc;
  return ordermgr_openTransaction(pool, session, nullptr);
}

void add_item(ProcArgs& args, const char* linenumber, const char* itemid, const char* level, const char* partcode) {
  // Null parts are sent as empty text, so the procedure is handed all four arguments even when
  // only the line number is known.
  args.add("linenumber", linenumber ? linenumber : "")
      .add("itemid", itemid ? itemid : "")
      .add("level", level ? level : "")
      .add("partcode", partcode ? partcode : "");
}

int reply_document(apr_pool_t* pool, XmlDoc& doc, const char** body) {
  *body = doc.text(pool);
  // A null text from the builder is the one failure reported, as 12; *body is then null too.
  return *body ? 0 : APR_ENOMEM;
}

}  // namespace tabulon


bool property_cleared(const char* value) {
  // Null means the request gave no value, which is not a wish to remove one.
  if (!value) return false;
  const std::string_view clear = "clear";
  const std::string_view text = value;
  // The sizes are compared first because std::equal reads as many characters of "clear" as the
  // text has: "cleared" has 7 against 5 and would run past the end. "CLEAR" matches. The cast to
  // unsigned char is needed since std::tolower is undefined for negative values.
  return text.size() == clear.size() &&
         std::equal(text.begin(), text.end(), clear.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

namespace {

// The property table's keys in a stable order, with their values.
std::vector<std::pair<std::string, std::string>> sorted(apr_pool_t* pool, apr_hash_t* table) {
  std::vector<std::pair<std::string, std::string>> out;
  // A null table counts as one without properties, so callers need not test for it.
  if (!table) return out;
  for (apr_hash_index_t* i = apr_hash_first(pool, table); i; i = apr_hash_next(i)) {
    const void* key = nullptr;
    void* value = nullptr;
    apr_hash_this(i, &key, nullptr, &value);
    // A null value becomes empty text, because std::string can't be built from a null pointer.
    out.emplace_back(static_cast<const char*>(key), value ? static_cast<const char*>(value) : "");
  }
  // APR hash tables promise no iteration order; sorting makes the same properties give the same
  // reply text. Keys are unique within a table, so the key alone decides.
  std::sort(out.begin(), out.end());
  return out;
}

// Writes into whichever element is open in the builder, so the caller must have opened the parent
// element and added its attributes first.
void property_children(xmlstr* x, const std::vector<std::pair<std::string, std::string>>& properties) {
  for (const auto& [key, value] : properties) {
    xmlstr_addTag(x, "OrderProperty");
    xmlstr_addAttribute(x, "key", key.c_str());
    xmlstr_addAttribute(x, "value", value.c_str());
    xmlstr_closeTag(x);
  }
}

// A comment operation's procedure on the POS's current order.
template <typename Rest>
int comment_call(apr_pool_t* pool, TabulonDbSession* session, const char* posid, const char* procedure,
                 const Rest& rest) {
  // The POS's database is selected before the order is looked up, since the lookup reads from the
  // instance the driver stands on.
  tabulon::select_pos_instance(pool, session, posid);
  const char* orderid = nullptr;
  if (int rc = tabulon::current_order_opened(pool, session, posid, 1, &orderid, nullptr)) return rc;
  ProcArgs args;
  args.add("orderid", orderid);
  // The operation's own arguments are added after the order id, by the function passed in; the
  // three comment operations differ only in this step and in the procedure's name.
  rest(args);
  int changed = 0;
  int rc = call_execute(pool, session, procedure, args, &changed);
  // A procedure that runs well but touches no row, for example for a comment id that doesn't
  // exist, is turned into 20022 before mark, so the transaction is left in rollback mode.
  if (rc == 0 && changed == 0) rc = 20022;
  return tabulon::mark(session, rc);
}

}  // namespace

int ordermgr_pos_changeOrderProperties(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                                       const char* posid, const char* orderid, const OrderPropertyChange& change,
                                       const char** body) {
  *body = nullptr;
  // Only the lookup by POS fills the state. With an order id it stays -1, so the test for state 3
  // further down fails and that order is not totalled again here.
  int state = -1;  // unknown
  if (!orderid) {
    tabulon::select_pos_instance(pool, session, posid);
    if (int rc = ordermgr_basicquery_getPOSOrderId(pool, session, posid, 0, &orderid, nullptr, &state, nullptr,
                                                   nullptr))
      return rc;
  } else {
    int instance = 0;
    // The search is made for its side effect: it leaves the driver on the instance that holds the
    // order, where the updates below must run. The instance number itself is not used afterwards.
    if (int rc = ordermgr_basicquery_searchOrderInInstances(pool, session, orderid, nullptr, &instance)) return rc;
  }
  // From here on the exits go through mark, so that a failure in a later step also undoes the
  // property update.
  if (int rc = ordermgr_openTransaction(pool, session, nullptr)) return rc;

  ProcArgs args;
  args.add("orderid", orderid)
      .add_given("ordertype", change.ordertype)
      .add_given("saletype", change.saletype)
      .add_given("exemptcode", change.exemptcode)
      .add_given("pod", change.pod)
      .add_given("addinfo", change.addinfo);
  if (change.pricelist) {
    if (property_cleared(change.pricelist)) {
      // Clearing covers all three price list places at once, whichever of them were in use.
      for (const char* name : {"pricelistid1", "pricelistid2", "pricelistid3"}) args.add(name, "clear");
    } else {
      int n = 0;
      // The lists are numbered from 1 in the order given: "12.15" is sent as pricelistid1 = 12 and
      // pricelistid2 = 15.
      for (const std::string& list : tabulon::split_any(change.pricelist, "."))
        args.add("pricelistid" + std::to_string(++n), list);
    }
  }
  args.add_given("ordersubtype", change.ordersubtype).add_given("tip", change.tip);

  int changed = 0;
  if (int rc = call_execute(pool, session, "updateOrderProperties", args, &changed))
    return tabulon::mark(session, rc);
  if (changed == 0) return tabulon::mark(session, 20022);
  // The price keys are updated only when the request names price lists, and after the order's
  // properties are written. No changed row here fails the whole change with 20022, although the
  // first update succeeded.
  if (change.pricelist) {
    ProcArgs keys;
    keys.add("orderid", orderid);
    if (int rc = call_execute(pool, session, "updateOrderPriceKeys", keys, &changed))
      return tabulon::mark(session, rc);
    if (changed == 0) return tabulon::mark(session, 20022);
  }
  // State 3 is the totalled state: the totals were worked out with the old properties, so they are
  // made again before the picture is read.
  if (state == 3) {
    if (int rc = ordermgr_basic_quickOrderTotal(pool, context, session, posid, orderid))
      return tabulon::mark(session, rc);
  }
  // The picture is read last, inside the transaction, so it shows the new values. If it can't be
  // made, the change itself is marked as failed.
  const int rc = ordermgr_pos_simplifiedOrderPicture(pool, session, orderid, nullptr, body, nullptr);
  return tabulon::mark(session, rc);
}

int ordermgr_pos_getCustomProperties(apr_pool_t* pool, TabulonDbSession* session, const char* posid,
                                     const char* orderids, const char* key, const char* linenumber,
                                     const char** body) {
  *body = nullptr;
  std::vector<std::string> ids;
  // Repeated ids are dropped and the order of first mention is kept. "7;8;7" gives two orders,
  // while "7;7" leaves one and so takes the single order reply below.
  for (std::string& id : tabulon::split_any(orderids ? orderids : "", ";| ,"))
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));

  tabulon::XmlDoc doc;
  xmlstr* x = doc.get();
  if (!x) return APR_ENOMEM;

  if (ids.size() <= 1) {
    const char* orderid = nullptr;
    int instance = 0;
    if (ids.empty()) {
      // Without an order id no search is made, so the instance number in the reply is taken from
      // the POS id.
      instance = static_cast<int>(tabulon::integer_of(posid));
      tabulon::select_pos_instance(pool, session, posid);
      if (int rc = ordermgr_basicquery_getPOSOrderId(pool, session, posid, 1, &orderid, nullptr, nullptr, nullptr,
                                                     nullptr))
        return rc;
    } else {
      orderid = apr_pstrdup(pool, ids[0].c_str());
      // The search both fills the instance number for the reply and leaves the driver on that
      // instance for the read below.
      if (int rc = ordermgr_basicquery_searchOrderInInstances(pool, session, orderid, nullptr, &instance)) return rc;
    }
    apr_hash_t* properties = nullptr;
    if (int rc = ordermgr_basicquery_getCustomProperties(pool, session, orderid, key, linenumber, nullptr,
                                                         &properties, nullptr))
      return rc;
    xmlstr_addTag(x, "Order");
    xmlstr_addAttribute(x, "orderId", orderid);
    xmlstr_addAttributeInt(x, "instance", instance);
    property_children(x, sorted(pool, properties));
    return tabulon::reply_document(pool, doc, body);
  }

  // Several orders: each instance in turn reads those not found yet.
  apr_hash_t* orders = apr_hash_make(pool);
  if (!orders) return APR_ENOMEM;
  // An empty table is entered for each id beforehand, so an order without properties still appears
  // in the reply. The keys are copied into the pool because an APR hash table keeps the pointer,
  // not the text.
  for (const std::string& id : ids)
    apr_hash_set(orders, apr_pstrdup(pool, id.c_str()), APR_HASH_KEY_STRING, apr_hash_make(pool));
  // An order counts as found once its table has an entry. One that has no matching property stays
  // pending, and the loop then goes through all the instances.
  auto pending = [&] {
    for (const std::string& id : ids)
      if (apr_hash_count(static_cast<apr_hash_t*>(apr_hash_get(orders, id.c_str(), APR_HASH_KEY_STRING))) == 0)
        return true;
    return false;
  };
  for (int i = 0; session->instances && i < session->instances->nelts && pending(); ++i) {
    const std::string name = std::to_string(APR_ARRAY_IDX(session->instances, i, int));
    // A failed selection ends the loop without an error; the reply is built from what the earlier
    // instances gave.
    if (apr_dbd_set_dbname(session->driver, pool, session->handle, name.c_str()) != 0) break;
    // With no single order id, the call gets the table of orders and fills in the properties per
    // order.
    if (int rc = ordermgr_basicquery_getCustomProperties(pool, session, nullptr, key, linenumber, orders, nullptr,
                                                         nullptr))
      return rc;
  }
  xmlstr_addTag(x, "Orders");
  // The reply follows the order of the request, not that of the hash table.
  for (const std::string& id : ids) {
    xmlstr_addTag(x, "Order");
    xmlstr_addAttribute(x, "orderId", id.c_str());
    if (linenumber) xmlstr_addAttribute(x, "lineNumber", linenumber);
    property_children(x, sorted(pool, static_cast<apr_hash_t*>(apr_hash_get(orders, id.c_str(), APR_HASH_KEY_STRING))));
    xmlstr_closeTag(x);
  }
  return tabulon::reply_document(pool, doc, body);
}

int ordermgr_pos_addComment(apr_pool_t* pool, TabulonDbSession* session, const char* posid, const char* linenumbers,
                            const char* itemid, const char* level, const char* partcode, const char* comment) {
  // The line numbers may be separated by any of the characters . | , ; or a space. They travel as
  // one integer table, so a single call can comment several lines.
  return comment_call(pool, session, posid, "addComment", [&](ProcArgs& args) {
    args.add("itemid", itemid ? itemid : "")
        .add("level", level ? level : "")
        .add("partcode", partcode ? partcode : "")
        .add("comment", comment ? comment : "")
        .integer_table(tabulon::joined_lines(linenumbers, ".|,; "));
  });
}

int ordermgr_pos_delComment(apr_pool_t* pool, TabulonDbSession* session, const char* posid, const char* commentid) {
  return comment_call(pool, session, posid, "deleteComment",
                      [&](ProcArgs& args) { args.add("commentid", commentid ? commentid : ""); });
}

int ordermgr_pos_updComment(apr_pool_t* pool, TabulonDbSession* session, const char* posid, const char* commentid,
                            const char* comment) {
  return comment_call(pool, session, posid, "updateComment", [&](ProcArgs& args) {
    args.add("commentid", commentid ? commentid : "").add("comment", comment ? comment : "");
  });
}

int ordermgr_pos_priceOverwrite(apr_pool_t* pool, TabulonDbSession* session, const char* posid,
                                const char* linenumber, const char* unitprice, const char* itemid, const char* level,
                                const char* partcode) {
  // A driver without database instances (in process, or a persistence
  // service with none) answers 20014: there is nothing to select.
  const int selected = apr_dbd_set_dbname(session->driver, pool, session->handle, posid ? posid : "");
  // Any other failure is recorded and returned before the order is looked up, so no price is
  // changed in the wrong database.
  if (selected != 0 && selected != APR_EGENERAL) return tabulon::record_error(session, selected);
  const char* orderid = nullptr;
  // Paid orders are left out here, unlike in the comment operations.
  if (int rc = tabulon::current_order_opened(pool, session, posid, 0, &orderid, nullptr)) return rc;
  ProcArgs args;
  args.add("orderid", orderid).add_given("unitprice", unitprice).add_given("linenumber", linenumber);
  if (itemid)
    args.add("itemid", itemid).add("level", level ? level : "").add("partcode", partcode ? partcode : "");
  int changed = 0;
  // The item id decides both the arguments and the procedure, so the two tests on it must stay in
  // step.
  int rc = call_execute(pool, session, itemid ? "priceOverwriteItem" : "priceOverwrite", args, &changed);
  // Two changed rows are as wrong as none: either count gives 20022, and mark then keeps the
  // change from being committed.
  if (rc == 0 && changed != 1) rc = 20022;
  return tabulon::mark(session, rc);
}

int ordermgr_pos_voidHistory(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                             const char* orderid, const char** body) {
  *body = nullptr;
  // An empty or null POS id leaves the driver on the instance it already has. No search by order
  // id is made here.
  if (posid && *posid) tabulon::select_pos_instance(pool, session, posid);
  ProcArgs args;
  const char* procedure = nullptr;
  if (orderid) {
    // The rounding scale and mode are sent only with the procedure that works by order id.
    args.add("orderid", orderid)
        .add("rscale", static_cast<long long>(context->rounding_scale))
        .add("rmode", static_cast<long long>(context->rounding_mode));
    procedure = "getVoidHistoryByOrderId";
  } else {
    args.add("posid", posid ? posid : "");
    procedure = "getVoidHistoryByPOS";
  }
  apr_dbd_results_t* result = nullptr;
  if (int rc = call_select(pool, session, procedure, args, &result)) return rc;
  const tabulon::Rows rows = tabulon::read_rows(pool, session, result);
  // No rows is a normal answer, not an error: a fixed empty Order element, without an orderId
  // attribute.
  if (rows.empty()) {
    *body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Order/>";
    return 0;
  }
  tabulon::XmlDoc doc;
  xmlstr* x = doc.get();
  if (!x) return APR_ENOMEM;
  xmlstr_addTag(x, "Order");
  // The id is taken from column 0 of the first row, since with a POS id alone the caller's orderid
  // is null.
  xmlstr_addAttribute(x, "orderId", cell(session, rows.rows[0], 0));
  static constexpr const char* kColumns[] = {"lineNumber", "itemId", "level", "partCode",
                                             "timestamp",  "decQty", "decAmt"};
  for (apr_dbd_row_t* row : rows.rows) {
    xmlstr_addTag(x, "SaleLine");
    // Column 0 holds the order id, so the names are shifted by one: lineNumber is read from column
    // 1 and decAmt, the seventh name, from column 7.
    for (int c = 0; c < 7; ++c) xmlstr_addAttribute(x, kColumns[c], cell(session, row, c + 1));
    xmlstr_closeTag(x);
  }
  return tabulon::reply_document(pool, doc, body);
}

// Opens no transaction and marks nothing: that is left to the caller, who must also judge
// *changed, as zero rows is not turned into 20022 here.
int ordermgr_basic_setCustomProperty(apr_pool_t* pool, TabulonDbSession* session, const char* orderid,
                                     const char* key, const char* value, const char* linenumber, const char* itemid,
                                     const char* level, const char* partcode, int* changed) {
  ProcArgs args;
  args.add("orderid", orderid ? orderid : "").add("key", key ? key : "");
  if (linenumber) tabulon::add_item(args, linenumber, itemid, level, partcode);
  const bool clear = property_cleared(value);
  // A removal sends no value at all. A null value is not a removal; it is set as empty text.
  if (!clear) args.add("value", value ? value : "");
  const char* procedure = linenumber ? (clear ? "removeOrderItemCustomProperties" : "setOrderItemCustomProperties")
                                     : (clear ? "removeOrderCustomProperty" : "setOrderCustomProperty");
  return call_execute(pool, session, procedure, args, changed);
}
