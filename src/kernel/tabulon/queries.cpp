/*
 * The order queries (queries.h): one stored procedure or one statement
 * each, on the record's connection, inside the caller's transaction.
 */
#include "queries.h"

#include <apr_strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kitbag/cxx/xml_read.h"
#include "kitbag/sys_log.h"
#include "sqlcall.h"

using tabulon::call_execute;
using tabulon::call_select;
using tabulon::cell;
using tabulon::ProcArgs;

// Runs getCurrentPOSOrder and hands out the columns of its first row, so further rows do not
// matter. Every output pointer is optional and is written only when it is given. With no row the
// call returns 17 and leaves the outputs as the caller set them, so they hold a result only after
// 0.
int ordermgr_basicquery_getPOSOrderId(apr_pool_t* pool, TabulonDbSession* session, const char* posid, int inclpaid,
                                      const char** orderid, int* fiscal, int* state, int* column3, int* recalc) {
  apr_dbd_results_t* result = nullptr;
  ProcArgs args;
  args.add("posid", posid ? posid : "").add("inclpaid", inclpaid ? 1LL : 0LL);
  if (int rc = call_select(pool, session, "getCurrentPOSOrder", args, &result)) return rc;
  const tabulon::Rows rows = tabulon::read_rows(pool, session, result);
  if (rows.empty()) return 17;
  apr_dbd_row_t* row = rows.rows[0];
  // The id is copied into the caller's pool, so it does not depend on how long the driver keeps
  // the row's own text.
  if (orderid) {
    *orderid = apr_pstrdup(pool, tabulon::cell_text(session, row, 0));
    if (!*orderid) return APR_ENOMEM;
  }
  if (fiscal) *fiscal = static_cast<int>(tabulon::integer_of(cell(session, row, 1)));
  if (state) *state = static_cast<int>(tabulon::integer_of(cell(session, row, 2)));
  // An empty or null column becomes -1 here, which lets the caller tell "no value" from a stored
  // 0.
  if (column3) {
    const char* value = cell(session, row, 3);
    *column3 = value && *value ? static_cast<int>(tabulon::integer_of(value)) : -1;
  }
  // This default goes the other way: an empty or null column counts as 1, so the caller is told to
  // recalculate unless the row holds a number that says otherwise.
  if (recalc) {
    const char* value = cell(session, row, 4);
    *recalc = value && *value ? static_cast<int>(tabulon::integer_of(value)) : 1;
  }
  return 0;
}

// Null ids are sent as empty text, so the procedure gets both parameters in every case. The result
// and the count in changed come straight from call_execute.
int ordermgr_basic_setLastModifiedLine(apr_pool_t* pool, TabulonDbSession* session, const char* orderid,
                                       const char* linenumber, int* changed) {
  ProcArgs args;
  args.add("orderid", orderid ? orderid : "").add("linenumber", linenumber ? linenumber : "");
  return call_execute(pool, session, "setLastModifiedLine", args, changed);
}

int ordermgr_basicquery_getDimension(apr_pool_t* pool, TabulonDbSession* session, const char* itemid, char dimchar,
                                     apr_dbd_results_t** rows) {
  ProcArgs args;
  // The view has length 1 because dimchar is a lone char with no terminator behind it. Passing its
  // address as a C string would read past it.
  args.add("itemid", itemid ? itemid : "").add("dimchar", std::string_view(&dimchar, 1));
  return call_select(pool, session, "getDimension", args, rows);
}

int ordermgr_basicquery_listOptions(apr_pool_t* pool, TabulonDbSession* session, const char* orderid, int opened,
                                    int closed, int optional, const char* optionid, const char* seloptionid,
                                    const char* lines, apr_dbd_results_t** rows) {
  ProcArgs args;
  args.add("orderid", orderid ? orderid : "")
      .add("opened", static_cast<long long>(opened))
      .add("closed", static_cast<long long>(closed))
      .add("optional", static_cast<long long>(optional))
      .add_given("optionid", optionid)
      .add_given("seloptionid", seloptionid);
  // The line list turns into an integer table, and its presence also picks the procedure: a null
  // lines runs listOptions, any other value, even an empty one, runs listOptionsInLines. Table and
  // procedure name have to change together.
  if (lines) args.integer_table(lines);
  return call_select(pool, session, lines ? "listOptionsInLines" : "listOptions", args, rows);
}

int ordermgr_basicquery_listOptionsMade(apr_pool_t* pool, TabulonDbSession* session, const char* orderid,
                                        const char* lines, const char* itemid, apr_dbd_results_t** rows) {
  ProcArgs args;
  args.add("orderid", orderid ? orderid : "").integer_table(lines ? lines : "").add_given("itemid", itemid);
  // An item id that ends in ".*" asks for everything below that item. For "1.2.*" the length is 5,
  // the last two characters match and getall is sent as 1; "1.2.3" sends no getall. The length
  // test keeps the pointer from moving in front of a shorter string.
  const size_t length = itemid ? std::strlen(itemid) : 0;
  if (length >= 2 && std::strcmp(itemid + length - 2, ".*") == 0) args.add("getall", 1LL);
  return call_select(pool, session, "listOptionsMade", args, rows);
}

int ordermgr_basicquery_checkOptionSolution(apr_pool_t* pool, TabulonDbSession* session, const char* orderid,
                                            const char* linenumber, const char* level, const char* opt_itemid,
                                            const char* opt_partcode, const char* chk_itemid, int* quantity,
                                            const char** solution) {
  // Set before anything can fail, so quantity reads -1 whenever no row was read.
  if (quantity) *quantity = -1;
  // The parameter hashcontext is 1 when the checked item id contains a point, as in "1.2", and 0
  // for a plain "2" or a null id. It tells the procedure whether the id carries its context.
  ProcArgs args;
  args.add("orderid", orderid ? orderid : "")
      .add("linenumber", linenumber ? linenumber : "")
      .add("level", level ? level : "")
      .add("opt_itemid", opt_itemid ? opt_itemid : "")
      .add("opt_partcode", opt_partcode ? opt_partcode : "")
      .add("chk_itemid", chk_itemid ? chk_itemid : "")
      .add("hashcontext", chk_itemid && std::strchr(chk_itemid, '.') ? 1LL : 0LL);
  apr_dbd_results_t* result = nullptr;
  if (int rc = call_select(pool, session, "checkOptionSolution", args, &result)) return rc;
  apr_dbd_row_t* row = nullptr;
  const int rc = result ? apr_dbd_get_row(session->driver, pool, result, &row, 0) : APR_EOF;
  // A driver error is passed on as it is, while a missing row becomes APR_EOF. Callers can
  // therefore tell "no solution row" from a row, which answers 0.
  if (rc != 0 || !row) return rc != 0 ? rc : APR_EOF;
  if (quantity) *quantity = static_cast<int>(tabulon::integer_of(cell(session, row, 0)));
  if (solution) *solution = apr_pstrdup(pool, tabulon::cell_text(session, row, 1));
  return 0;
}

int ordermgr_basicquery_tenderHistory(apr_pool_t* pool, TabulonDbSession* session, const char* orderid,
                                      apr_dbd_results_t** rows) {
  ProcArgs args;
  args.add("orderid", orderid ? orderid : "");
  return call_select(pool, session, "getOrderTenderHistory", args, rows);
}

int ordermgr_basicquery_getExtraModifierItemVariations(apr_pool_t* pool, TabulonDbSession* session,
                                                       const char* itemid, apr_dbd_results_t** rows) {
  ProcArgs args;
  args.add_given("itemid", itemid);
  return call_select(pool, session, "getExtraModifierItemVariations", args, rows);
}

// Works in two modes. With orders, a hash of order id to property table, it fills those tables in
// place for many orders at once and does not write properties on success. Without orders it reads
// one order, or one line when linenumber is given, into a new table for properties. The raw result
// is also handed out through rows if asked for.
int ordermgr_basicquery_getCustomProperties(apr_pool_t* pool, TabulonDbSession* session, const char* orderid,
                                            const char* key, const char* linenumber, apr_hash_t* orders,
                                            apr_hash_t** properties, apr_dbd_results_t** rows) {
  ProcArgs args;
  const char* procedure = nullptr;
  if (orders) {
    std::string pending;
    for (apr_hash_index_t* i = apr_hash_first(pool, orders); i; i = apr_hash_next(i)) {
      const void* id = nullptr;
      void* table = nullptr;
      apr_hash_this(i, &id, nullptr, &table);
      // A table that already has entries counts as loaded and is left out. With order 12 empty, 13
      // filled and 14 empty, the list holds 12 and 14, in whatever order the hash yields them. An
      // order without properties stays empty and is therefore asked for again on the next call.
      if (table && apr_hash_count(static_cast<apr_hash_t*>(table)) != 0) continue;
      if (!pending.empty()) pending += ',';
      pending += static_cast<const char*>(id);
    }
    args.integer_table(pending);
    procedure = "getMultiOrderCustomProperties";
  } else {
    args.add("orderid", orderid ? orderid : "");
    procedure = linenumber ? "getOrderItemCustomProperties" : "getOrderCustomProperties";
  }
  // These two are added in both modes, after the parameters that differ.
  args.add_given("key", key).add_given("linenumber", linenumber);
  apr_dbd_results_t* result = nullptr;
  if (int rc = call_select(pool, session, procedure, args, &result)) {
    if (properties) *properties = nullptr;
    return rc;
  }
  if (rows) *rows = result;
  const tabulon::Rows read = tabulon::read_rows(pool, session, result);
  if (orders) {
    for (apr_dbd_row_t* row : read.rows) {
      const char* id = cell(session, row, 0);
      // Rows are matched to the caller's tables by the order id in column 0. A row is dropped when
      // its order is not in the hash or was entered with a null table, since there is nowhere to
      // put it.
      auto* table = id ? static_cast<apr_hash_t*>(apr_hash_get(orders, id, APR_HASH_KEY_STRING)) : nullptr;
      if (!table) continue;
      // An APR hash keeps the key pointer and does not copy the key, so name and value are both
      // duplicated into the pool. If a name occurs twice, the later row wins.
      apr_hash_set(table, apr_pstrdup(pool, tabulon::cell_text(session, row, 1)), APR_HASH_KEY_STRING,
                   apr_pstrdup(pool, tabulon::cell_text(session, row, 2)));
    }
  } else if (properties) {
    apr_hash_t* table = apr_hash_make(pool);
    if (!table) return APR_ENOMEM;
    for (apr_dbd_row_t* row : read.rows)
      apr_hash_set(table, apr_pstrdup(pool, tabulon::cell_text(session, row, 1)), APR_HASH_KEY_STRING,
                   apr_pstrdup(pool, tabulon::cell_text(session, row, 2)));
    *properties = table;
  }
  return 0;
}

// Searches the database instances one after another, switching the connection to each. The value
// in instance is both input and output: above 0 it limits the search to that instance, otherwise
// all are tried, and on success it receives the number found. The connection then stays on that
// instance, which later statements on this session will use.
int ordermgr_basicquery_searchOrderInInstances(apr_pool_t* pool, TabulonDbSession* session, const char* orderid,
                                               const char* stateid, int* instance) {
  const int wanted = instance ? *instance : 0;
  const auto id = tabulon::parse_unsigned(orderid);
  // A null stateid is a valid "no state given" and must not be confused with text that fails to
  // parse, so it becomes 0. That 0 never reaches the statement, because the state is used only
  // when stateid is given.
  const auto state = stateid ? tabulon::parse_integer(stateid) : std::optional<long long>(0);
  auto not_found = [&]() {
    if (wanted > 0)
      sys_log_warn("Unable to find the order id [%s] in the instance provided [%d]", orderid ? orderid : "", wanted);
    else
      sys_log_warn("Unable to find the order id [%s] in any of the instances", orderid ? orderid : "");
    return 22;
  };
  if (!id || !state || !session->instances) return not_found();
  // Both numbers are printed back from their parsed values, so the request's own text never
  // becomes part of the statement.
  std::string statement = "SELECT OrderId FROM orderdb.Orders WHERE OrderId = " + std::to_string(*id);
  // With a state the order must be exactly in it. Without one, any state but RECALLED will do.
  if (stateid)
    statement += " AND StateId = " + std::to_string(*state);
  else
    statement += " AND StateId <> (SELECT StateId FROM orderdb.OrderState WHERE StateDescr = 'RECALLED')";
  for (int i = 0; i < session->instances->nelts; ++i) {
    const int number = APR_ARRAY_IDX(session->instances, i, int);
    if (wanted > 0 && number != wanted) continue;
    const std::string name = std::to_string(number);
    // Instances are addressed by database name, which is the number as text: instance 3 is "3". If
    // the switch or the select fails, the search ends with 22 and the remaining instances are not
    // tried.
    if (tabulon::record_error(session, apr_dbd_set_dbname(session->driver, pool, session->handle, name.c_str())) != 0)
      return not_found();
    apr_dbd_results_t* result = nullptr;
    if (tabulon::run_select(pool, session, statement, &result) != 0) return not_found();
    for (apr_dbd_row_t* row : tabulon::read_rows(pool, session, result).rows) {
      const auto found = tabulon::parse_unsigned(cell(session, row, 0));
      // The id is compared as a number, so a different spelling of the same value in the reply
      // still matches.
      if (found && *found == *id) {
        if (instance) *instance = number;
        return 0;
      }
    }
  }
  return not_found();
}

// Turns a chain of modifier elements into SQL and appends two statements for each to the vector;
// nothing is executed here. The statements must run in the order they were added. When the call
// returns 22 or APR_ENOMEM, those of earlier elements are still in the vector, so the caller has
// to discard them.
int ordermgr_basic_applyModifiers(apr_pool_t* pool, TabulonDbSession* session, std::vector<std::string>& statements,
                                  const apr_xml_elem* first, const char* orderid, const char* linenumber,
                                  const char* newlevel) {
  std::string suffix;
  // The suffix is the part of newlevel after its first point, padded to three digits: "1.5" gives
  // ".005". Without newlevel it stays empty and the level is stored unchanged.
  if (newlevel) {
    const char* point = std::strchr(newlevel, '.');
    char text[32];
    std::snprintf(text, sizeof(text), ".%03d", static_cast<int>(tabulon::integer_of(point ? point + 1 : "")));
    suffix = text;
  }
  const auto order = tabulon::parse_unsigned(orderid);
  const auto line = tabulon::parse_integer(linenumber);
  if (!order || !line) return 22;
  for (const apr_xml_elem* e = first; e; e = e->next) {
    const char* item = kitbag::xml_attr(e, "itemId");
    const char* level = kitbag::xml_attr(e, "level");
    const char* part = kitbag::xml_attr(e, "partCode");
    const char* quantity = kitbag::xml_attr(e, "newQty");
    // An element that lacks one of the four attributes is skipped, while one whose part code or
    // quantity is no number stops the whole call with 22.
    if (!item || !level || !part || !quantity) continue;
    const auto part_code = tabulon::parse_integer(part);
    const auto qty = tabulon::parse_integer(quantity);
    if (!part_code || !qty) return 22;
    const char* item_literal = tabulon::sql_literal(pool, session, item);
    const char* level_literal = tabulon::sql_literal(pool, session, level);
    const char* suffix_literal = tabulon::sql_literal(pool, session, suffix);
    if (!item_literal || !level_literal || !suffix_literal) return APR_ENOMEM;
    const std::string q = std::to_string(*qty);
    // Builds the five-column key condition with an optional table alias in front of each column.
    // Both statements use it, so the insert and the delete address the same modifier.
    auto key = [&](const std::string& p) {
      return p + "OrderId = " + std::to_string(*order) + " AND " + p + "LineNumber = " + std::to_string(*line) +
             " AND " + p + "ItemId = " + item_literal + " AND " + p + "Level = " + level_literal + " AND " + p +
             "PartCode = " + std::to_string(*part_code);
    };
    // Reads the modifier's present quantity from temp.OrderItemModifiers and writes the new one.
    // With an ordered quantity of 1, a default of 1 and a new quantity of 3, OrderedQty becomes 3,
    // LastOrderedQty 1 and IncQty grows by 2. The replace would lose the old counts, so they are
    // read through the join first, with COALESCE giving 0 when no row exists yet. An unchanged
    // quantity selects nothing.
    statements.push_back(
        "INSERT OR REPLACE INTO orderdb.CurrentOrderItem (OrderId, LineNumber, ItemId, Level, PartCode, "
        "LastOrderedQty, OrderedQty, IncQty, DecQty, PriceKey) "
        "SELECT OIM.OrderId, OIM.LineNumber, OIM.ItemId, OIM.Level || " + std::string(suffix_literal) +
        ", OIM.PartCode, OIM.OrderedQty, "
        "CASE WHEN " + q + " = OIM.DefaultQty THEN -1 ELSE " + q + " END, "
        "COALESCE(OI.IncQty, 0) + CASE WHEN " + q + " > OIM.OrderedQty THEN " + q + " - OIM.OrderedQty ELSE 0 END, "
        "COALESCE(OI.DecQty, 0) + CASE WHEN " + q + " < OIM.OrderedQty THEN OIM.OrderedQty - " + q + " ELSE 0 END, "
        "OIM.PriceKey "
        "FROM temp.OrderItemModifiers OIM LEFT JOIN orderdb.CurrentOrderItem OI ON OI.OrderId = OIM.OrderId AND "
        "OI.LineNumber = OIM.LineNumber AND OI.ItemId = OIM.ItemId AND OI.Level = OIM.Level AND "
        "OI.PartCode = OIM.PartCode "
        "WHERE " + key("OIM.") + " AND OIM.OrderedQty <> " + q);
    // A quantity equal to the default was marked -1 by the insert; such a row says nothing beyond
    // the default and is removed here. This has to follow the insert.
    statements.push_back("DELETE FROM orderdb.CurrentOrderItem WHERE " + key("") + " AND OrderedQty < 0");
  }
  return 0;
}
