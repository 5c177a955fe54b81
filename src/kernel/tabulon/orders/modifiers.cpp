/*
 * Modifiers and sizes (modifiers.h).
 *
 * The modifier changes of a Modifiers document are collected as one list
 * of statements and run together in the request transaction: the line
 * splits, the moves of partly changed modifiers to a sub-level and the
 * modifier statements of the order queries. Rows are copied through
 * temporary tables, so the statements name only the columns they change.
 */
#include "modifiers.h"

#include <apr_strings.h>
#include <apr_xml.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "business.h"
#include "frame.h"
#include "kitbag/cxx/xml_read.h"
#include "operation_support.h"
#include "queries.h"
#include "sqlcall.h"
#include "xmldoc.h"

namespace {

using tabulon::call_select;
using tabulon::cell;
using tabulon::cell_text;
using tabulon::level_zero;
using tabulon::mark;
using tabulon::ProcArgs;
using tabulon::vetoed;

// Pairs an attribute name of the reply with the column of the result row that fills it.
struct Column {
  const char* name;
  int index;
};

// The attributes come out in the order of this table. Column 18 of the same rows is not listed,
// because ordermgr_pos_listModifiers reads it itself to decide whether a row is shown. If the
// procedures change their column order, the indexes here must follow.
constexpr Column kModifierColumns[] = {
    {"lineNumber", 2},       {"itemId", 3},          {"level", 4},        {"partCode", 5},
    {"defaultQty", 6},       {"minQty", 7},          {"maxQty", 8},       {"orderedQty", 9},
    {"modifierName", 10},    {"productName", 11},    {"modifierLabels", 12}, {"productPriority", 13},
    {"customAttr", 14},      {"jsonArrayTags", 15},  {"plain", 16},       {"unitPrice", 17},
};

// ---- the modifier document ----

// ---- statements of a change list ----

struct ChangeWalk {
  // ordermgr_pos_changeModifiers fills these members by position, so their order must not change
  // without changing that initializer.
  apr_pool_t* pool;
  TabulonDbSession* session;
  unsigned long long order;
  // The statements in the order in which they must run. split_line and move_to_sublevel only
  // append here, so when the building of the list fails, none of them has touched the order yet.
  // next_sublevel is different: it queries the database at once.
  std::vector<std::string> statements;

  std::string order_text() const { return std::to_string(order); }

  // The line keeps `kept` units; a new line (numbered by the order's line
  // counter) gets the rest with copies of every item of the line.
  void split_line(long long line, long long kept) {
    // Example: a line of 5 units with kept 2 ends as the old line with 2 units and a new line with
    // 3. The changes applied to the old line afterwards do not reach the new one, because its copy
    // is taken first.
    const std::string o = order_text();
    const std::string l = std::to_string(line);
    const std::string k = std::to_string(kept);
    const std::string where = "OrderId = " + o + " AND LineNumber = " + l;
    // Drops a table of this name that an earlier run may have left on the connection, since CREATE
    // would fail on it.
    statements.push_back("DROP TABLE IF EXISTS temp.ModifierLineCopy");
    // The copy must come before the update below: the quantity of the new line is worked out from
    // the full quantity it still holds.
    statements.push_back("CREATE TEMP TABLE ModifierLineCopy AS SELECT * FROM orderdb.CurrentOrderItem WHERE " + where);
    // SQL reads the right-hand sides from the row as it was, so LastOrderedQty receives the
    // quantity from before the split although OrderedQty is set in the same statement. Only the
    // level-0 row is reduced; the items below it keep their own quantities.
    statements.push_back("UPDATE orderdb.CurrentOrderItem SET LastOrderedQty = OrderedQty, OrderedQty = " + k +
                         ", MultipliedQty = " + k + " WHERE " + where + " AND Level = '0'");
    // The counter is raised before the copy is renumbered, because the next statement reads the
    // new line number back from it.
    statements.push_back("UPDATE orderdb.Orders SET LineCounter = LineCounter + 1, "
                         "LastNewLineAt = strftime('%Y-%m-%dT%H:%M:%f', 'now', 'localtime'), LastModifiedLine = " +
                         l + " WHERE OrderId = " + o);
    // Both CASE expressions see the old OrderedQty, so OrderedQty and MultipliedQty of the level-0
    // row end at the same rest. Rows at other levels get only the new line number.
    statements.push_back("UPDATE temp.ModifierLineCopy SET LineNumber = (SELECT LineCounter FROM orderdb.Orders "
                         "WHERE OrderId = " + o + "), OrderedQty = CASE WHEN Level = '0' THEN OrderedQty - " + k +
                         " ELSE OrderedQty END, MultipliedQty = CASE WHEN Level = '0' THEN OrderedQty - " + k +
                         " ELSE MultipliedQty END");
    // The copy was created with SELECT * from the same table, so its columns match by position.
    // This is a plain INSERT, so a row that clashes on a unique key makes the statement fail and
    // does not overwrite another line.
    statements.push_back("INSERT INTO orderdb.CurrentOrderItem SELECT * FROM temp.ModifierLineCopy");
    statements.push_back("DROP TABLE temp.ModifierLineCopy");
  }

  // The next free sub-level of the item on the line below the integer
  // level ("1.001" for the first), made with fill_left. 0 or a code.
  int next_sublevel(long long line, long long integer_level, const char* item, long long part, std::string* sublevel) {
    // The item comes from the request document and goes into the statement text, so it must pass
    // through sql_literal; a null result is treated as lack of memory.
    const char* item_literal = tabulon::sql_literal(pool, session, item);
    if (!item_literal) return APR_ENOMEM;
    const std::string prefix = std::to_string(integer_level) + ".";
    // With integer level 1 the prefix is "1." and the number starts at character 3. If 1.001 and
    // 1.002 exist, the maximum is 2 and the result is "1.003". Without a sub-level MAX gives NULL,
    // which COALESCE turns into 0, so numbering starts at 1.
    const std::string query =
        "SELECT '" + prefix + "' || fill_left(3, COALESCE(MAX(CAST(substr(Level, " +
        std::to_string(prefix.size() + 1) + ") AS INTEGER)), 0) + 1) FROM orderdb.CurrentOrderItem WHERE OrderId = " +
        order_text() + " AND LineNumber = " + std::to_string(line) + " AND ItemId = " + item_literal +
        " AND PartCode = " + std::to_string(part) + " AND substr(Level, 1, " + std::to_string(prefix.size()) +
        ") = '" + prefix + "'";
    apr_dbd_results_t* result = nullptr;
    // This runs immediately and therefore sees the table without the statements still waiting in
    // the list. That is enough here, because the caller asks for a sub-level at most once per
    // document and then leaves its loop.
    if (int rc = tabulon::run_select(pool, session, query, &result)) return rc;
    const tabulon::Rows rows = tabulon::read_rows(pool, session, result);
    // An aggregate without GROUP BY gives one row even when nothing matches, so an empty result
    // means that the query did not deliver.
    if (rows.empty()) return 22;
    *sublevel = cell_text(session, rows.rows[0], 0);
    return sublevel->empty() ? 22 : 0;
  }

  // The modifier keeps `kept` of its quantity; a copy at `sublevel` gets
  // the rest, its children copies at their own sub-levels.
  int move_to_sublevel(long long line, const char* level, const char* item, long long part, long long kept,
                       const std::string& sublevel) {
    const char* item_literal = tabulon::sql_literal(pool, session, item);
    const char* level_literal = tabulon::sql_literal(pool, session, level);
    // The items below a modifier carry its item id and part code joined by a dot as their own
    // ItemId. Part 5 of item "1.10" has its children under "1.10.5".
    const std::string path = std::string(item) + "." + std::to_string(part);
    const char* path_literal = tabulon::sql_literal(pool, session, path);
    const char* children_literal = tabulon::sql_literal(pool, session, path + ".");
    if (!item_literal || !level_literal || !path_literal || !children_literal) return APR_ENOMEM;
    // The digits after the dot, "001" for "1.001". They are appended to the levels of the
    // children, so the moved modifier and everything below it share the same suffix.
    const std::string sub = sublevel.substr(sublevel.find('.') + 1);
    const std::string o = order_text();
    const std::string l = std::to_string(line);
    const std::string modifier = "OrderId = " + o + " AND LineNumber = " + l + " AND ItemId = " + item_literal +
                                 " AND PartCode = " + std::to_string(part);
    const std::string k = std::to_string(kept);
    statements.push_back("DROP TABLE IF EXISTS temp.ModifierMove");
    statements.push_back("DROP TABLE IF EXISTS temp.ModifierMoveChildren");
    // Both copies are taken before the modifier is reduced, so ModifierMove still holds the full
    // quantity from which the rest is computed.
    statements.push_back("CREATE TEMP TABLE ModifierMove AS SELECT * FROM orderdb.CurrentOrderItem WHERE " + modifier +
                         " AND Level = " + level_literal);
    // Takes the direct children (ItemId equal to the path) and the deeper ones (ItemId beginning
    // with the path and a dot), as far as their level is above that of the modifier.
    statements.push_back("CREATE TEMP TABLE ModifierMoveChildren AS SELECT * FROM orderdb.CurrentOrderItem WHERE "
                         "OrderId = " + o + " AND LineNumber = " + l + " AND (ItemId = " + path_literal +
                         " OR substr(ItemId, 1, length(" + children_literal + ")) = " + children_literal +
                         ") AND Level > " + level_literal);
    // The original row stays at its level with the kept quantity, and the children of the original
    // are left as they are.
    statements.push_back("UPDATE orderdb.CurrentOrderItem SET LastOrderedQty = OrderedQty, OrderedQty = " + k +
                         " WHERE " + modifier + " AND Level = " + level_literal);
    // The subtraction uses the quantity from before the change: a modifier of 3 with 2 kept gives
    // a copy of 1 at the new sub-level.
    statements.push_back("UPDATE temp.ModifierMove SET Level = '" + sublevel +
                         "', LastOrderedQty = OrderedQty, OrderedQty = OrderedQty - " + k);
    // The cast to INTEGER drops a suffix the level may already have, so with sub "003" both "2"
    // and "2.001" become "2.003" and suffixes do not pile up.
    statements.push_back("UPDATE temp.ModifierMoveChildren SET Level = CAST(CAST(Level AS INTEGER) AS TEXT) || '." +
                         sub + "'");
    // OR REPLACE lets the copy take the place of a row that has the same unique key, where a plain
    // INSERT would fail.
    statements.push_back("INSERT OR REPLACE INTO orderdb.CurrentOrderItem SELECT * FROM temp.ModifierMove");
    statements.push_back("INSERT OR REPLACE INTO orderdb.CurrentOrderItem SELECT * FROM temp.ModifierMoveChildren");
    statements.push_back("DROP TABLE temp.ModifierMove");
    statements.push_back("DROP TABLE temp.ModifierMoveChildren");
    return 0;
  }
};

// The listed level-0 lines of the order in temp.OrderView (columns 0 line
// number, 3 quantity), with, for a modifier, its quantity on each line as
// column 4 (NULL when the line lacks it).
int read_walk_lines(apr_pool_t* pool, TabulonDbSession* session, unsigned long long order,
                    const std::vector<long long>& lines, const char* level, const char* item,
                    std::optional<long long> part, tabulon::Rows* rows) {
  std::string in;
  // Builds the IN list from parsed integers, for example "1, 2, 5", so no text of the request
  // reaches the statement here.
  for (long long l : lines) in += (in.empty() ? "" : ", ") + std::to_string(l);
  const std::string o = std::to_string(order);
  std::string query;
  if (level_zero(level)) {
    query = "SELECT * FROM temp.OrderView WHERE OrderId = " + o + " AND Level = '0'";
  } else {
    const char* item_literal = tabulon::sql_literal(pool, session, item ? item : "");
    const char* level_literal = tabulon::sql_literal(pool, session, level);
    if (!item_literal || !level_literal) return APR_ENOMEM;
    // The column list puts the line number at 0 and the quantity at 3, as OrderView has them, so
    // the caller reads both kinds of result with the same indexes. The conditions on M stand in
    // the ON clause: in WHERE they would remove the lines that lack the modifier.
    query = "SELECT V.LineNumber, V.OrderId, V.ItemId, V.OrderedQty, M.OrderedQty FROM temp.OrderView V "
            "LEFT JOIN orderdb.CurrentOrderItem M ON M.OrderId = V.OrderId AND M.LineNumber = V.LineNumber AND "
            "M.ItemId = " + std::string(item_literal) + " AND M.Level = " + level_literal + " AND M.PartCode = " +
            std::to_string(part.value_or(0)) + " WHERE V.OrderId = " + o + " AND V.Level = '0'";
  }
  // An empty list means all level-0 lines of the order. The V. prefix is needed in the joined
  // query, where both tables have a LineNumber.
  if (!lines.empty()) query += " AND " + std::string(level_zero(level) ? "" : "V.") + "LineNumber IN (" + in + ")";
  // The order decides which lines use up the requested quantity first, so it must be fixed.
  query += std::string(" ORDER BY ") + (level_zero(level) ? "" : "V.") + "LineNumber";
  apr_dbd_results_t* result = nullptr;
  if (int rc = tabulon::run_select(pool, session, query, &result)) return rc;
  *rows = tabulon::read_rows(pool, session, result);
  return 0;
}

}  // namespace

// ---- the modifier list ----

int ordermgr_pos_listModifiers(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                               const char* posid, const char* linenumber, const char* itemid, const char** body) {
  *body = nullptr;
  const char* orderid = nullptr;
  if (int rc = ordermgr_basicquery_getPOSOrderId(pool, session, posid, 0, &orderid, nullptr, nullptr, nullptr, nullptr))
    return rc;
  ProcArgs args;
  args.add("orderid", orderid).add_given("itemid", itemid).add_given("linenumber", linenumber);
  apr_dbd_results_t* result = nullptr;
  const char* procedure = context && context->extended_modifiers ? "listModifiersExtended" : "listModifiers";
  if (int rc = call_select(pool, session, procedure, args, &result)) return rc;
  const tabulon::Rows rows = tabulon::read_rows(pool, session, result);
  // Without rows the call succeeds and *body stays null, which the caller must expect.
  if (rows.empty()) return 0;
  tabulon::XmlDoc doc;
  xmlstr* x = doc.get();
  if (!x) return APR_ENOMEM;
  xmlstr_addTag(x, "Order");
  xmlstr_addAttribute(x, "posId", posid);
  xmlstr_addAttribute(x, "orderId", orderid);
  for (apr_dbd_row_t* row : rows.rows) {
    // Rows whose column 18 does not begin with "1" are skipped. If all are skipped, the reply is
    // an Order without a SaleLine, unlike the null body for no rows at all.
    if (cell_text(session, row, 18)[0] != '1') continue;
    xmlstr_addTag(x, "SaleLine");
    for (const Column& c : kModifierColumns) xmlstr_addAttribute(x, c.name, cell(session, row, c.index));
    xmlstr_closeTag(x);
  }
  xmlstr_closeAllTags(x);
  *body = doc.text(pool);
  return *body ? 0 : APR_ENOMEM;
}

// ---- the extra modifiers ----

int ordermgr_pos_listExtraModifiers(apr_pool_t* pool, TabulonContext*, TabulonDbSession* session, const char* posid,
                                    const char* linenumber, const char* itemid, const char** body) {
  *body = nullptr;
  // Set when a row of getProductType says TYPE_COMBO. It is written as isCombo and later selects
  // the procedure that lists the items of each group. No row leaves it false.
  bool combo = false;
  {
    ProcArgs args;
    args.add_given("itemid", itemid);
    apr_dbd_results_t* result = nullptr;
    if (int rc = call_select(pool, session, "getProductType", args, &result)) return rc;
    for (apr_dbd_row_t* row : tabulon::read_rows(pool, session, result).rows)
      if (std::strcmp(cell_text(session, row, 0), "TYPE_COMBO") == 0) combo = true;
  }
  ProcArgs set_args;
  set_args.add("posid", posid ? posid : "").add_given("itemid", itemid).add_given("linenumber", linenumber);
  apr_dbd_results_t* result = nullptr;
  if (int rc = call_select(pool, session, "getExtraModifierSet", set_args, &result)) return rc;
  const tabulon::Rows sets = tabulon::read_rows(pool, session, result);
  tabulon::XmlDoc doc;
  xmlstr* x = doc.get();
  if (!x) return APR_ENOMEM;
  // The document has no element yet, so the reply is not null here, in contrast to the empty case
  // of ordermgr_pos_listModifiers.
  if (sets.empty()) {
    *body = doc.text(pool);
    return *body ? 0 : APR_ENOMEM;
  }
  xmlstr_addTag(x, "Order");
  xmlstr_addAttribute(x, "posId", posid);
  xmlstr_addAttribute(x, "productCode", itemid);
  xmlstr_addAttribute(x, "isCombo", combo ? "1" : "0");
  // The values of several sets follow one another directly under Order, three tags per set and
  // without an element around them, so a reader has to go by their sequence.
  for (apr_dbd_row_t* row : sets.rows) {
    xmlstr_addValueTag(x, "modifierSetId", cell(session, row, 0));
    xmlstr_addValueTag(x, "minQtySet", cell(session, row, 1));
    xmlstr_addValueTag(x, "maxQtySet", cell(session, row, 2));
  }
  ProcArgs group_args;
  // rows.back() exists because the empty case has returned above.
  group_args.add("modifiersetid", cell_text(session, sets.rows.back(), 0));
  if (int rc = call_select(pool, session, "getExtraModifierGroups", group_args, &result)) return rc;
  const tabulon::Rows groups = tabulon::read_rows(pool, session, result);
  if (!groups.empty()) {
    xmlstr_addTag(x, "groups");
    for (apr_dbd_row_t* group : groups.rows) {
      xmlstr_addTag(x, "group");
      xmlstr_addValueTag(x, "groupId", cell(session, group, 0));
      xmlstr_addValueTag(x, "type", cell(session, group, 1));
      xmlstr_addValueTag(x, "minQtyGroup", cell(session, group, 2));
      xmlstr_addValueTag(x, "maxQtyGroup", cell(session, group, 3));
      xmlstr_addValueTag(x, "sortWeight", cell(session, group, 4));
      xmlstr_addTag(x, "items");
      ProcArgs item_args;
      item_args.add("modifiergroupid", cell_text(session, group, 0)).add_given("itemid", itemid);
      apr_dbd_results_t* items = nullptr;
      // A failure inside the loops returns with the document half built. That does no harm to the
      // caller, since *body is set only after the last tag is closed.
      if (int rc = call_select(pool, session, combo ? "getExtraModifierComboItems" : "getExtraModifierItems",
                               item_args, &items))
        return rc;
      // The loop range is a member of the temporary Rows, which keeps the whole object alive until
      // the loop ends. Calling a function on the temporary instead would not give that guarantee.
      for (apr_dbd_row_t* item : tabulon::read_rows(pool, session, items).rows) {
        xmlstr_addTag(x, "item");
        xmlstr_addValueTag(x, "productCode", cell(session, item, 0));
        xmlstr_addValueTag(x, "description", cell(session, item, 1));
        xmlstr_addValueTag(x, "buildQty", cell(session, item, 2));
        xmlstr_addTag(x, "relatedModifiers");
        apr_dbd_results_t* variations = nullptr;
        if (int rc = ordermgr_basicquery_getExtraModifierItemVariations(pool, session, cell_text(session, item, 0),
                                                                        &variations))
          return rc;
        for (apr_dbd_row_t* v : tabulon::read_rows(pool, session, variations).rows) {
          xmlstr_addTag(x, "modifier");
          xmlstr_addValueTag(x, "type", cell(session, v, 0));
          xmlstr_addValueTag(x, "productCode", cell(session, v, 1));
          xmlstr_addValueTag(x, "description", cell(session, v, 2));
          xmlstr_closeTag(x);
        }
        xmlstr_closeTag(x);  // relatedModifiers
        xmlstr_closeTag(x);  // item
      }
      xmlstr_closeTag(x);  // items
      xmlstr_closeTag(x);  // group
    }
    xmlstr_closeTag(x);  // groups
  }
  xmlstr_closeAllTags(x);
  *body = doc.text(pool);
  return *body ? 0 : APR_ENOMEM;
}

// ---- a list of modifier changes ----

int ordermgr_pos_changeModifiers(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                                 const char* posid, const char* xml) {
  // These statements stand at the head of the list, before any split or move, and run with it at
  // the end.
  const std::vector<std::string> fixed = {
      "DELETE FROM temp.OIMTemp",
      "DELETE FROM temp.OrderViewParameters",
      "INSERT INTO temp.OIMTemp (POSId, OrderId, LineNumber, ItemId, ProductCode, Level, PartCode, DefaultQty, "
      "MinQty, MaxQty, OrderedQty, ProductName, ModifierName, ModifierLabels, ProductPriority, Enabled) "
      "SELECT POSId, OrderId, LineNumber, ItemId, ProductCode, Level, PartCode, DefaultQty, MinQty, MaxQty, "
      "OrderedQty, ProductName, ModifierName, ModifierLabels, ProductPriority, Enabled "
      "FROM temp.OrderItemModifiersNoPrice"};
  const char* orderid = nullptr;
  if (int rc = ordermgr_basicquery_getPOSOrderId(pool, session, posid, 0, &orderid, nullptr, nullptr, nullptr, nullptr))
    return rc;
  const auto order = tabulon::parse_unsigned(orderid);
  if (!order) return 22;
  const kitbag::XmlDocument parsed = kitbag::xml_parse(pool, xml ? xml : "");
  if (!parsed.ok()) return parsed.status;
  const apr_xml_elem* root = parsed.root();
  // An element of another name, or one without attributes, is refused. Everything up to the
  // quantity check happens before the transaction is opened, so these refusals need no mark.
  if (!kitbag::xml_name_is(root->name, "Modifiers") || !root->attr) return 22;

  std::vector<long long> lines;
  for (const std::string& piece : tabulon::split_any(
           kitbag::xml_attr(root, "lineNumbers") ? kitbag::xml_attr(root, "lineNumbers") : "", "|';, ")) {
    // One piece that is not an integer refuses the whole document, so a mistyped line is not
    // silently left out.
    const auto line = tabulon::parse_integer(piece.c_str());
    if (!line) return 22;
    lines.push_back(*line);
  }
  // A missing or unreadable qty becomes 0 here and is refused by the check below.
  const long long qty = tabulon::integer_of(kitbag::xml_attr(root, "qty"));
  const char* level = kitbag::xml_attr(root, "level");
  if (!level || !*level) level = "0";
  const char* item = kitbag::xml_attr(root, "itemId");
  std::optional<long long> part;
  // Below level 0 the modifier is found by item and part code, so both must be given. At level 0
  // neither is used.
  if (!level_zero(level)) {
    part = tabulon::parse_integer(kitbag::xml_attr(root, "partCode"));
    if (!item || !part) return 22;
  }
  if (qty < 1) return 22;

  // The listener's statements join the request transaction.
  if (int rc = ordermgr_openTransaction(pool, session, nullptr)) return rc;
  int status = 0;
  if (int rc = notify_preApplyModifiers(pool, context, session, posid, "PRE_CHANGE_MODIFIER", xml, &status))
    return mark(session, vetoed(rc, status));

  // The lines are read with what the listener left in the temporary
  // tables (OrderViewParameters chooses what OrderView shows); the fixed
  // statements empty and refill them only when the collected statements
  // run, first among them.
  tabulon::Rows rows;
  if (int rc = read_walk_lines(pool, session, *order, lines, level, item, part, &rows)) return mark(session, rc);

  ChangeWalk walk{pool, session, *order, fixed};
  const apr_xml_elem* changes = root->first_child;
  // Hands over the list itself, so the modifier statements of a line take their place after its
  // split or move. A null newlevel is passed when the modifier was not moved.
  auto apply = [&](const std::string& line, const char* newlevel) {
    return ordermgr_basic_applyModifiers(pool, session, walk.statements, changes, orderid, line.c_str(), newlevel);
  };
  // What is still to be changed: units of the product at level 0, units of the modifier at other
  // levels.
  long long left = qty;
  for (apr_dbd_row_t* row : rows.rows) {
    const long long line = tabulon::integer_of(cell(session, row, 0));
    const std::string line_text = std::to_string(line);
    const long long f = tabulon::integer_of(cell(session, row, 3));
    if (level_zero(level)) {
      // Example: qty 7 over lines of 4 and 5 units changes the first line whole and leaves 3. The
      // second is split into 3 changed units and a new line with 2 unchanged ones, and the walk
      // ends.
      if (left < f) {
        walk.split_line(line, left);
        if (int rc = apply(line_text, nullptr)) return mark(session, rc);
        break;
      }
      if (int rc = apply(line_text, nullptr)) return mark(session, rc);
      left -= f;
      if (left <= 0) break;
      continue;
    }
    // Null or empty when the line lacks the modifier. Such a line is still changed, with g at 1
    // and h at 0, and takes nothing from what is left.
    const char* m_text = cell(session, row, 4);
    const bool has_modifier = m_text && *m_text;
    const long long m = has_modifier ? tabulon::integer_of(m_text) : 0;
    long long g = 1;
    long long h = 0;
    if (has_modifier) {
      // m is the quantity per unit of the line, f the units, h the total on the line. Example: 2
      // left, m 3 and f 4 give 2 / 3 = 0, raised to g = 1, and h = 12. The test of m avoids a
      // division by zero.
      g = m > 0 ? left / m : 1;
      if (g < 1) g = 1;
      h = m * f;
    }
    if (g < f) walk.split_line(line, g);
    // Continuing the example, the line is split to 1 unit, and 2 < 12 leads here: the modifier
    // keeps 2, its copy at the sub-level gets 3 - 2 = 1, and nothing is left for further lines.
    if (left < h) {
      std::string sublevel;
      if (int rc = walk.next_sublevel(line, tabulon::integer_of(level), item, *part, &sublevel))
        return mark(session, rc);
      if (int rc = walk.move_to_sublevel(line, level, item, *part, left, sublevel)) return mark(session, rc);
      if (int rc = apply(line_text, sublevel.c_str())) return mark(session, rc);
      break;
    }
    if (int rc = apply(line_text, nullptr)) return mark(session, rc);
    // With 7 left, m 3 and f 2, h is 6: the whole line is changed and 1 goes on to the next line.
    // An exact match ends the walk.
    if (left == h) break;
    left -= h;
  }
  // Up to here the splits and moves exist only as text. They run together, and a failure marks the
  // transaction for rollback, which also covers what the listener did.
  if (int rc = tabulon::run_statements(session, tabulon::statement_list(walk.statements))) return mark(session, rc);
  return mark(session, 0);
}
