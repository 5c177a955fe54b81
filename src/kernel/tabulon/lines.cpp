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

#include "kitbag/sys_log.h"
#include "operation_support.h"
#include "queries.h"
#include "sqlcall.h"

using tabulon::cell;
using tabulon::cell_text;
using tabulon::column_integer;
using tabulon::mark;
using tabulon::ProcArgs;
using tabulon::read_rows;
using tabulon::Rows;

int ordermgr_pos_resetCurrentOrder(apr_pool_t* pool, TabulonDbSession* session, const char* posid, int* changed) {
  ProcArgs args;
  args.add("posid", posid ? posid : "");
  return tabulon::call_execute(pool, session, "resetCurrentPOSOrder", args, changed);
}

int ordermgr_basic_splitOrderLine(apr_pool_t* pool, TabulonDbSession* session, const char* orderid,
                                  const char* linenumber, int newqty, int actualqty, const char** newline) {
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
  if (newline) *newline = apr_pstrdup(pool, line);
  return mark(session, 0);
}

int ordermgr_pos_splitOrderLine(apr_pool_t* pool, TabulonDbSession* session, const char* posid,
                                const char* linenumber, const char* newqty) {
  const char* orderid = nullptr;
  if (int rc = ordermgr_basicquery_getPOSOrderId(pool, session, posid, 0, &orderid, nullptr, nullptr, nullptr, nullptr))
    return rc;
  ProcArgs args;
  args.add("orderid", orderid).add("linenumber", linenumber).add("qty", newqty);
  apr_dbd_results_t* result = nullptr;
  if (int rc = tabulon::call_select(pool, session, "checkLineQty", args, &result)) return rc;
  Rows rows = read_rows(pool, session, result);
  if (rows.empty()) return 22;
  const int actual = static_cast<int>(column_integer(session, rows.rows[0], 2));
  return ordermgr_basic_splitOrderLine(pool, session, orderid, linenumber,
                                       static_cast<int>(tabulon::integer_of(newqty)), actual, nullptr);
}
