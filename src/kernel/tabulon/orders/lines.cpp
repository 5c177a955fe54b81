/*
 * Sale lines (lines.h): the sale of an item, line splits, quantity
 * changes, voids of lines and of orders, the total, and the detach of a
 * POS's current order. Each operation reaches the order database through
 * the deployment's procedures on the request's record.
 */
#include "lines.h"

#include <apr_strings.h>

#include <string>
#include <vector>

#include "business.h"
#include "kitbag/sys_log.h"
#include "operation_support.h"
#include "orderlife.h"
#include "picture.h"
#include "queries.h"
#include "sqlcall.h"
#include "xmldoc.h"

using tabulon::cell;
using tabulon::cell_text;
using tabulon::column_integer;
using tabulon::mark;
using tabulon::ProcArgs;
using tabulon::read_rows;
using tabulon::Rows;
using tabulon::vetoed;

// Changes order lines and whole orders by stored procedures, with business events before and after
// the change where a context is given. The pos functions mostly look up the POS's current order,
// open the transaction and hand single lines to the basic functions; changeQty is the shared step
// for quantity requests and for line voids. Rows are read into Rows and picked apart by column
// number, so the code depends on the column order of each procedure. Results pass through mark
// once the transaction is open, since the session carries the outcome to the request's end.
int ordermgr_pos_resetCurrentOrder(apr_pool_t* pool, TabulonDbSession* session, const char* posid, int* changed) {
  ProcArgs args;
  args.add("posid", posid ? posid : "");
  return tabulon::call_execute(pool, session, "resetCurrentPOSOrder", args, changed);
}

int ordermgr_basic_splitOrderLine(apr_pool_t* pool, TabulonDbSession* session, const char* orderid,
                                  const char* linenumber, int newqty, int actualqty, const char** newline) {
  // A failure to open is returned without mark, because there is no transaction yet whose outcome
  // could be set.
  if (int rc = ordermgr_openTransaction(pool, session, nullptr)) return rc;
  ProcArgs args;
  args.add("orderid", orderid)
      .add("linenumber", linenumber)
      .add("newqty", static_cast<long long>(newqty))
      .add("actualqty", static_cast<long long>(actualqty));
  apr_dbd_results_t* result = nullptr;
  if (int rc = tabulon::call_select(pool, session, "splitOrderLine", args, &result)) return mark(session, rc);
  Rows rows = read_rows(pool, session, result);
  // A split that made no new line changed nothing.
  const char* line = rows.empty() ? nullptr : cell(session, rows.rows[0], 0);
  if (!line || !*line) return mark(session, 20022);
  // The pool copy lets the number outlive the result row it was read from.
  if (newline) *newline = apr_pstrdup(pool, line);
  return mark(session, 0);
}

int ordermgr_pos_splitOrderLine(apr_pool_t* pool, TabulonDbSession* session, const char* posid, const char* linenumber,
                                const char* newqty) {
  // The current quantity is looked up first, because the basic split needs it beside the new one.
  // Errors up to that call are returned without mark, since the transaction is opened only inside
  // ordermgr_basic_splitOrderLine.
  const char* orderid = nullptr;
  if (int rc = ordermgr_basicquery_getPOSOrderId(pool, session, posid, 0, &orderid, nullptr, nullptr, nullptr, nullptr))
    return rc;
  ProcArgs args;
  args.add("orderid", orderid).add("linenumber", linenumber).add("qty", newqty);
  apr_dbd_results_t* result = nullptr;
  if (int rc = tabulon::call_select(pool, session, "checkLineQty", args, &result)) return rc;
  Rows rows = read_rows(pool, session, result);
  // No row means the order has no such line, so nothing is split.
  if (rows.empty()) return 22;
  const int actual = static_cast<int>(column_integer(session, rows.rows[0], 2));
  return ordermgr_basic_splitOrderLine(pool, session, orderid, linenumber,
                                       static_cast<int>(tabulon::integer_of(newqty)), actual, nullptr);
}

// ---- selling a new line ----

namespace {

// The fiscal line event of a line: its picture (with the line's earlier
// fiscal rows when given) as FISCAL_ORDER_LINE of `type`. A line the
// picture does not report (11, 20022) has no event; another failure of
// the picture is the result, logged by the caller's name.
int fiscal_line_event(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                      const char* orderid, const char* linenumber, apr_dbd_results_t* earlier, const char* type,
                      const char* caller) {
  const char* picture = nullptr;
  const int rc = ordermgr_pos_orderFiscalLinePicture(pool, session, orderid, linenumber, earlier, &picture, nullptr);
  if (rc == 11 || rc == 20022) return 0;
  if (rc != 0) {
    sys_logimpl(SYS_LOG_ERROR, caller, __FILE__, __LINE__,
                "Failed to get order line picture for the orderid/linenumber '%s/%s'. "
                "ordermgr_pos_orderFiscalLinePicture rc: %d",
                orderid, linenumber, rc);
    return rc;
  }
  int status = 0;
  // vetoed folds the call's result and the listener's status into one code, so a veto reaches the
  // caller as a failure.
  return vetoed(notify_fiscalOrderLine(pool, context, session, posid, type, picture, &status), status);
}

// The new line itself: PRE_NEW_LINE, newOrderLine, POST_NEW_LINE and the
// fiscal line event. *linenumber the new line.
int ordermgr_basic_newOrderLine(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                                const char* orderid, const char* itemid, const char* partcode, int qty,
                                const char* fractqty, int after_total, const char** linenumber) {
  if (int rc = ordermgr_openTransaction(pool, session, nullptr)) return rc;
  // Listeners get either a whole quantity or the decimal text. With fractqty given the whole
  // number is 0, so qty is ignored for the events as it is for the procedure below.
  const int whole = fractqty ? 0 : qty;
  int status = 0;
  // The event comes before the insert, so a veto here ends the sale before any line exists.
  if (context) {
    if (int rc =
            notify_preNewOrderLine(pool, context, session, posid, orderid, itemid, partcode, whole, fractqty, &status))
      return vetoed(rc, status);
  }
  ProcArgs args;
  args.add("orderid", orderid).add("itemid", itemid).add("partcode", partcode);
  // The state is sent only for a sale after the total; an ordinary sale leaves the argument out.
  if (after_total) args.add("stateid", 3LL);
  // The fractqty flag tells the procedure how to read qty: 1 for decimal text such as "0.5", 0 for
  // an integer.
  if (fractqty)
    args.add("qty", fractqty).add("fractqty", 1LL);
  else
    args.add("qty", static_cast<long long>(qty)).add("fractqty", 0LL);
  apr_dbd_results_t* result = nullptr;
  if (int rc = tabulon::call_select(pool, session, "newOrderLine", args, &result)) return rc;
  // Two tuples or fewer count as no line made. The bare return is enough, because
  // ordermgr_pos_doSale marks the session with whatever comes back.
  if (tabulon::tuple_count(session, result) <= 2) return 20022;
  Rows rows = read_rows(pool, session, result);
  if (rows.empty()) return 20022;
  *linenumber = apr_pstrdup(pool, cell_text(session, rows.rows[0], 0));
  // The second column says whether the line is fiscal; only the value 1 leads to the fiscal event.
  const long long fiscal = column_integer(session, rows.rows[0], 1);
  if (!context) return 0;
  // The line is already stored at this point. A veto therefore cannot prevent it, but the error
  // travels up to ordermgr_pos_doSale, which marks the transaction as failed.
  if (int rc = notify_postNewOrderLine(pool, context, session, posid, orderid, itemid, partcode, whole, fractqty,
                                       *linenumber, &status))
    return vetoed(rc, status);
  // There are no earlier fiscal rows for a line just made, hence the null.
  if (fiscal == 1)
    return fiscal_line_event(pool, context, session, posid, orderid, *linenumber, nullptr, "FISCAL_ORDER_LINE",
                             __func__);
  return 0;
}

}  // namespace

// Works out item and part code, makes the line, records it as last modified, fills its default
// options, writes the reply and totals again if asked. The first failing step ends the sale, and
// the steps before it share its transaction.
int ordermgr_pos_doSale(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                        const char* orderid, const char* itemid, int qty, const char* fractqty, const char* dimension,
                        int after_total, int apply_default_options, int* linenumber, const char** body) {
  // Cleared first and set only at the very end, so a caller sees 0 after any failure, even one
  // that comes after the line was made.
  if (linenumber) *linenumber = 0;
  const char* sized = itemid;
  if (dimension && *dimension) {
    // The size is resolved before the id is cut apart, because the sized id may carry another part
    // code.
    if (int rc = tabulon::sized_item(pool, session, itemid, dimension, &sized)) return mark(session, rc);
  }
  // The part code is what follows the item id's last ".".
  const std::string full = sized ? sized : "";
  // Searching from the right keeps earlier dots in the item: "1.2.50" gives item "1.2" and part
  // "50". Without a dot both are the whole id, so "50" gives item "50" and part "50".
  const size_t dot = full.rfind('.');
  const char* item = apr_pstrdup(pool, dot == std::string::npos ? full.c_str() : full.substr(0, dot).c_str());
  const char* part = apr_pstrdup(pool, dot == std::string::npos ? full.c_str() : full.substr(dot + 1).c_str());

  const char* line = nullptr;
  if (int rc = ordermgr_basic_newOrderLine(pool, context, session, posid, orderid, item, part, qty, fractqty,
                                           after_total, &line))
    return mark(session, rc);
  mark(session, 0);
  // A line number exists only from here on, so this and the default options have to follow the
  // insert.
  if (int rc = ordermgr_basic_setLastModifiedLine(pool, session, orderid, line, nullptr)) return mark(session, rc);
  if (apply_default_options) {
    if (int rc = ordermgr_basic_applyDefaultOptions(pool, session, orderid, line, nullptr)) return mark(session, rc);
  }
  // The reply describes only the sold line, so it can be built before the order is totalled again.
  if (body) {
    tabulon::XmlDoc doc;
    xmlstr* x = doc.get();
    if (!x) return mark(session, APR_ENOMEM);
    xmlstr_addTag(x, "SaleLine");
    xmlstr_addAttribute(x, "posId", posid);
    xmlstr_addAttribute(x, "orderId", orderid);
    xmlstr_addAttribute(x, "itemId", item);
    xmlstr_addAttribute(x, "partCode", part);
    if (fractqty)
      xmlstr_addAttribute(x, "qty", fractqty);
    else
      xmlstr_addAttributeInt(x, "qty", qty);
    xmlstr_addAttribute(x, "lineNumber", line);
    *body = doc.text(pool);
    // A null text means the reply could not be built, and the whole sale then fails as out of
    // memory.
    if (!*body) return mark(session, APR_ENOMEM);
  }
  // Totalling comes after the default options so that it works on the finished line.
  if (after_total) {
    if (int rc = ordermgr_basic_quickOrderTotal(pool, context, session, posid, orderid)) return mark(session, rc);
  }
  if (linenumber) *linenumber = static_cast<int>(tabulon::integer_of(line));
  return mark(session, 0);
}

// ---- quantities ----

int ordermgr_basic_changeQty(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* orderid,
                             const char* linenumber, int newqty, const char* itemid, const char* fiscaladj) {
  // Only the fiscal event is suppressed by this; the events before and after the change are still
  // sent.
  const bool no_fiscal_event = tabulon::integer_of(fiscaladj) > 0;
  ProcArgs args;
  args.add("orderid", orderid).add("linenumber", linenumber).add_given("itemid", itemid);
  apr_dbd_results_t* result = nullptr;
  // This read runs before the transaction is opened here, so an unknown line or item is refused
  // without opening one.
  if (int rc = tabulon::call_select(pool, session, "getItemQuantityFields", args, &result)) return mark(session, rc);
  Rows rows = read_rows(pool, session, result);
  // Callers rely on this code: ordermgr_pos_changeQty turns it into 20022 for its own caller.
  if (rows.empty()) return mark(session, 22);
  if (int rc = ordermgr_openTransaction(pool, session, nullptr)) return rc;
  apr_dbd_row_t* row = rows.rows[0];
  // The texts are copied into the pool because they are used again after further statements have
  // run. The level is kept as text for the update and as a number for the events and the factor.
  const char* level_text = apr_pstrdup(pool, cell_text(session, row, 0));
  const int level = static_cast<int>(tabulon::integer_of(level_text));
  const char* item = apr_pstrdup(pool, cell_text(session, row, 1));
  const char* part = apr_pstrdup(pool, cell_text(session, row, 2));
  const int current = static_cast<int>(column_integer(session, row, 3));
  int increased = static_cast<int>(column_integer(session, row, 4));
  int decreased = static_cast<int>(column_integer(session, row, 5));
  const int multiplier = static_cast<int>(column_integer(session, row, 7));
  const char* posid = apr_pstrdup(pool, cell_text(session, row, 8));
  const bool fiscal = column_integer(session, row, 9) == 1;

  int status = 0;
  // Listeners see the quantity and counters as they stand before the change, next to the wanted
  // quantity, and can still refuse it.
  if (context) {
    if (int rc = notify_preLineQtyChange(pool, context, session, posid, orderid, linenumber, level, item, part, current,
                                         increased, decreased, newqty, &status))
      return mark(session, vetoed(rc, status));
  }
  // At level 0 a unit counts once; at deeper levels it counts multiplier times. With level 1,
  // multiplier 2 and a change from 1 to 3, increased grows by (3 - 1) * 2 = 4.
  const int factor = level != 0 ? multiplier : 1;
  // Neither counter is ever lowered by a change: going from 3 to 1 at level 0 adds 2 to decreased
  // and leaves increased alone. An equal quantity takes the second branch and adds 0.
  if (newqty > current)
    increased += (newqty - current) * factor;
  else
    decreased += (current - newqty) * factor;

  const bool fiscal_event = context && !no_fiscal_event && fiscal;
  apr_dbd_results_t* earlier = nullptr;
  // The earlier fiscal rows must be read before the update below, since afterwards the old
  // quantities could no longer be seen. They are handed to fiscal_line_event once the change is
  // made.
  if (fiscal_event) {
    if (int rc = ordermgr_basicquery_orderFiscalLinePicture(pool, session, orderid, linenumber, &earlier)) {
      sys_log_error(
          "Failed to get order line picture for the orderid/linenumber '%s/%s'. "
          "ordermgr_basicquery_orderFiscalLinePicture rc: %d",
          orderid, linenumber, rc);
      return mark(session, rc);
    }
  }
  ProcArgs modify;
  // The counters are written as new totals, not as differences, so they have to come from the row
  // read above. Level, item and part also come from that row, which makes the update hit the entry
  // that was read.
  modify.add("ordqty", static_cast<long long>(newqty))
      .add("incqty", static_cast<long long>(increased))
      .add("decqty", static_cast<long long>(decreased))
      .add("orderid", orderid)
      .add("linenumber", linenumber)
      .add("level", level_text)
      .add("itemid", item)
      .add("partcode", part);
  int changed = 0;
  if (int rc = tabulon::call_execute(pool, session, "modifyItemQuantityFields", modify, &changed))
    return mark(session, rc);
  // An update that matched no row is a failure, and no later event is sent for it.
  if (changed == 0) return mark(session, 20022);
  int rc = 0;
  if (context)
    rc = vetoed(notify_postLineQtyChange(pool, context, session, posid, orderid, linenumber, level, item, part, newqty,
                                         increased, decreased, &status),
                status);
  // The fiscal event follows even a refused POST_LINE_QTY.
  if (fiscal_event) {
    const int fiscal_rc =
        fiscal_line_event(pool, context, session, posid, orderid, linenumber, earlier, "FISCAL_ORDER_QTY", __func__);
    // The first error wins: a refusal of the earlier event is kept, and the fiscal result counts
    // only when that event went through.
    if (rc == 0) rc = fiscal_rc;
  }
  return mark(session, rc);
}

int ordermgr_pos_changeQty(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                           const char* lines, int newqty, const char* itemid, int consolidate) {
  const char* orderid = nullptr;
  if (int rc = ordermgr_basicquery_getPOSOrderId(pool, session, posid, 0, &orderid, nullptr, nullptr, nullptr, nullptr))
    return rc;
  if (int rc = ordermgr_openTransaction(pool, session, nullptr)) return rc;
  // Without consolidation each listed line gets the full new quantity by itself, and itemid can
  // narrow the change to one item of the line.
  if (!consolidate) {
    int rc = 0;
    for (const std::string& line : tabulon::split_any(lines ? lines : "", "|,; ")) {
      rc = ordermgr_basic_changeQty(pool, context, session, orderid, line.c_str(), newqty, itemid, nullptr);
      // A missing line or item ends the request at once, reported as 20022.
      if (rc == 22) return mark(session, 20022);
      if (rc == 0) rc = ordermgr_basic_setLastModifiedLine(pool, session, orderid, line.c_str(), nullptr);
    }
    return mark(session, rc);
  }
  // The listed lines together come to the new quantity: an excess is taken
  // from the last lines first, a shortfall is added to the last line.
  const std::string joined = tabulon::joined_lines(lines, ".|,; ");
  ProcArgs args;
  args.add("orderid", orderid).integer_table(joined).add_given("itemid", itemid);
  apr_dbd_results_t* result = nullptr;
  // One query fetches the quantities of all listed lines, because the sum must be known before any
  // single line can be changed.
  if (int rc = tabulon::call_select(pool, session, "getLinesQuantities", args, &result)) return mark(session, rc);
  Rows rows = read_rows(pool, session, result);
  struct Line {
    std::string number;
    long long qty;
  };
  std::vector<Line> found;
  long long sum = 0;
  for (apr_dbd_row_t* row : rows.rows) {
    // The order of these rows matters: it decides which lines count as the last ones below.
    found.push_back({cell_text(session, row, 0), column_integer(session, row, 4)});
    sum += found.back().qty;
  }
  // The changes are worked out in full before the first is applied. When the sum already equals
  // the new quantity the list stays empty, and the request succeeds without touching a line.
  std::vector<Line> changes;
  if (newqty < sum) {
    long long excess = sum - newqty;
    // Lines of 2, 3 and 2 brought to 4 have an excess of 3. The last line goes to 0, leaving 1;
    // the middle one goes from 3 to 2; the first is not reached.
    for (auto it = found.rbegin(); it != found.rend() && excess > 0; ++it) {
      const long long q = it->qty;
      changes.push_back({it->number, q > excess ? q - excess : 0});
      // The full line quantity is subtracted, so the excess may fall below zero, which ends the
      // loop just as zero does.
      excess -= q;
    }
  } else if (newqty > sum && !found.empty()) {
    // Lines of 2 and 3 brought to 7 are short by 2, so the last line goes from 3 to 5. With no
    // line found there is nothing to add to.
    changes.push_back({found.back().number, found.back().qty + (newqty - sum)});
  }
  for (const Line& change : changes) {
    const int rc = ordermgr_basic_changeQty(pool, context, session, orderid, change.number.c_str(),
                                            static_cast<int>(change.qty), nullptr, nullptr);
    if (rc == 22) return mark(session, 20022);
    if (rc != 0) return mark(session, rc);
  }
  return mark(session, 0);
}

// ---- voids ----

int ordermgr_pos_voidLine(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                          const char* lines, const char* fiscaladj) {
  const char* orderid = nullptr;
  if (int rc = ordermgr_basicquery_getPOSOrderId(pool, session, posid, 0, &orderid, nullptr, nullptr, nullptr, nullptr))
    return rc;
  if (int rc = ordermgr_openTransaction(pool, session, nullptr)) return rc;
  // An empty list voids nothing, and "0" is then stored as the last modified line.
  std::string last = "0";
  for (const std::string& line : tabulon::split_any(lines ? lines : "", "|")) {
    apr_dbd_results_t* result = nullptr;
    // The options are read into memory before the line goes to 0, so the loop below works from the
    // choices as they were before the void.
    if (int rc = ordermgr_basicquery_listOptionsMade(pool, session, orderid, line.c_str(), nullptr, &result))
      return mark(session, rc);
    Rows options = read_rows(pool, session, result);
    // A void is a change to quantity 0. It keeps the line's counters and sends the usual events,
    // with fiscaladj deciding on the fiscal one.
    if (int rc = ordermgr_basic_changeQty(pool, context, session, orderid, line.c_str(), 0, nullptr, fiscaladj))
      return mark(session, rc);
    // The options chosen on the line follow it, without events.
    for (apr_dbd_row_t* option : options.rows) {
      // Item and part are joined with a dot to name one option within the line. The null context
      // in the next call is what keeps these changes silent.
      const std::string item = std::string(cell_text(session, option, 4)) + "." + cell_text(session, option, 9);
      if (int rc = ordermgr_basic_changeQty(pool, nullptr, session, orderid, line.c_str(), 0, item.c_str(), nullptr))
        return mark(session, rc);
    }
    last = line;
  }
  // Recorded once after the loop, so only the last voided line remains as the last modified one.
  if (int rc = ordermgr_basic_setLastModifiedLine(pool, session, orderid, last.c_str(), nullptr))
    return mark(session, rc);
  return mark(session, 0);
}

int ordermgr_pos_voidOrder(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                           int cancel_last_paid, const char* orderid, int abandon) {
  // Both values are needed for the status event at the end. They are read before cancelOrder, so
  // the event can report the state the order had until then.
  int state = 0;
  int fiscal = 0;
  // A named order is looked up by its id alone, without the POS. Only its state is read, so fiscal
  // stays 0 on this path.
  if (orderid) {
    ProcArgs args;
    args.add("orderid", orderid);
    apr_dbd_results_t* result = nullptr;
    if (int rc = tabulon::call_select(pool, session, "getOrderState", args, &result)) return rc;
    Rows rows = read_rows(pool, session, result);
    if (rows.empty()) return 17;
    state = static_cast<int>(column_integer(session, rows.rows[0], 0));
  } else if (int rc = ordermgr_basicquery_getPOSOrderId(pool, session, posid, cancel_last_paid ? 1 : 0, &orderid,
                                                        &fiscal, &state, nullptr, nullptr)) {
    return rc;
  }
  if (int rc = ordermgr_openTransaction(pool, session, nullptr)) return rc;
  // The tax component is told of the void with a null picture, and its failure is only logged so
  // that it cannot block the void. Cancelling the last paid order skips this call.
  if (!cancel_last_paid) {
    if (int rc = notify_levierCalculation(pool, context, session, posid, nullptr))
      sys_log_warn("Component for tax calculation procedure failed (%d). Proceding anyway ...", rc);
  }
  ProcArgs args;
  args.add("orderid", orderid).add("orderstatus", abandon ? "ABANDONED" : "VOIDED");
  int changed = 0;
  if (int rc = tabulon::call_execute(pool, session, "cancelOrder", args, &changed)) return mark(session, rc);
  // A single changed row is not enough; the order counts as voided only when at least two rows
  // changed.
  if (changed < 2) return mark(session, 20022);
  int status = 0;
  // The event reports the move from the earlier state to 4. A veto still matters here: it becomes
  // the result given to mark, so the void is not committed.
  return mark(
      session,
      vetoed(notify_orderStatusChanged(pool, context, session, posid, orderid, state, 4, fiscal, &status), status));
}

// ---- the total ----

int ordermgr_pos_total(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                       int backup, const char** body) {
  // Runs the calculators in a fixed order, each on what the one before left: tax reset, picture,
  // promotions, rebates, taxes, then the stored total.
  const char* orderid = nullptr;
  int state = 0;
  // Recalculation is the default; the order lookup may overwrite this.
  int recalc = 1;
  if (int rc = ordermgr_basicquery_getPOSOrderId(pool, session, posid, 0, &orderid, nullptr, &state, nullptr, &recalc))
    return rc;
  // The context is read without a test, so callers must pass one. Unless it forces the total, any
  // row listed by the query below refuses the total with 20022.
  if (!context->force_total) {
    apr_dbd_results_t* result = nullptr;
    if (int rc = ordermgr_basicquery_listOptions(pool, session, orderid, 1, 0, 0, nullptr, nullptr, nullptr, &result))
      return rc;
    if (!read_rows(pool, session, result).empty()) return 20022;
  }
  // Everything the total changes, the reset of the taxes and the backup
  // mark included, belongs to the request transaction.
  if (int rc = ordermgr_openTransaction(pool, session, nullptr)) return rc;
  // The reset has to precede the picture, so that the picture is built from the order without its
  // former taxes.
  if (recalc) {
    if (int rc = ordermgr_basic_resetOrderTax(pool, session, orderid)) return mark(session, rc);
  }
  const char* picture = nullptr;
  // Kept as a function because the picture may have to be built a second time after the
  // promotions.
  auto build_picture = [&] {
    return ordermgr_pos_orderPicture(pool, context, session, 0, posid, nullptr, 0, 0, 0, nullptr, nullptr, &picture,
                                     nullptr);
  };
  if (int rc = build_picture()) return mark(session, rc);
  if (backup) {
    // The id goes into the statement as text, so it is parsed first and written back from the
    // number; anything that is not an unsigned number ends in 22.
    const auto id = tabulon::parse_unsigned(orderid);
    if (!id) return mark(session, 22);
    const std::string statement = "UPDATE orderdb.Orders SET Backup=1 WHERE OrderId=" + std::to_string(*id);
    if (int rc = tabulon::run_statements(session, tabulon::statement_list({statement}))) return mark(session, rc);
  }
  int rc = notify_promoCalculation(pool, context, session, posid, picture);
  // Here 11 is not an error. It makes the code build a fresh picture and forces the rebates and
  // taxes to run even if the order had not asked for it.
  if (rc == 11) {
    recalc = 1;
    rc = build_picture();
  }
  // Catches both a failed promotion call and a failed second picture.
  if (rc != 0) return mark(session, rc);
  if (recalc) {
    const char* discounted = nullptr;
    if (int r = notify_rebaterCalculation(pool, context, session, posid, picture, &discounted)) return mark(session, r);
    // Taxes are worked out on the rebated picture when the rebate step returned one, otherwise on
    // the picture it was given.
    if (int r =
            notify_levierCalculation(pool, context, session, posid, discounted && *discounted ? discounted : picture))
      return mark(session, r);
  }
  const char* total = nullptr;
  const char* gross = nullptr;
  const char* tax = nullptr;
  // Comes last because it gathers the amounts after all calculators have run; its three texts fill
  // the reply below.
  if (int r = ordermgr_basic_totalOrder(pool, context, session, posid, state, orderid, &total, &gross, &tax))
    return mark(session, r);
  if (body) {
    tabulon::XmlDoc doc;
    xmlstr* x = doc.get();
    if (!x) return mark(session, APR_ENOMEM);
    xmlstr_addTag(x, "Order");
    xmlstr_addAttribute(x, "posId", posid);
    xmlstr_addAttribute(x, "orderId", orderid);
    xmlstr_addAttribute(x, "totalAmount", total);
    xmlstr_addAttribute(x, "totalGross", gross);
    xmlstr_addAttribute(x, "totTaxAmount", tax);
    *body = doc.text(pool);
    if (!*body) return mark(session, APR_ENOMEM);
  }
  return mark(session, 0);
}
