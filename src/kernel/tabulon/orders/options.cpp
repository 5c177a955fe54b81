/*
 * Options (options.h): the option slots of the POS's current order and the
 * products that fill them, choosing products for open slots, several slots
 * at once, and taking choices back. The slot data comes from the
 * deployment's procedures; the arithmetic of how much a choice places is
 * here.
 */
#include "options.h"

#include <apr_strings.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "business.h"
#include "kitbag/sys_log.h"
#include "lines.h"
#include "operation_support.h"
#include "orderlife.h"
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

namespace {

// Pairs an attribute name of a SaleLine with the result column that fills it. Each listing passes
// its own set, because the procedures order their columns differently.
struct Column {
  const char* name;
  int index;
};

// An Options element: posId and orderId and one SaleLine per row when
// there are rows, else empty.
int options_document(apr_pool_t* pool, TabulonDbSession* session, const char* posid, const char* orderid,
                     const Rows& rows, std::initializer_list<Column> columns, const char** body) {
  tabulon::XmlDoc doc;
  xmlstr* x = doc.get();
  if (!x) return APR_ENOMEM;
  xmlstr_addTag(x, "Options");
  // Without rows the element has no attributes either. The callers rely on this when they pass a
  // null orderid for a POS without an order.
  if (!rows.empty()) {
    xmlstr_addAttribute(x, "posId", posid);
    xmlstr_addAttribute(x, "orderId", orderid);
    for (apr_dbd_row_t* row : rows.rows) {
      xmlstr_addTag(x, "SaleLine");
      // The attributes appear in the order of the list, which need not follow the column numbers.
      for (const Column& c : columns) xmlstr_addAttribute(x, c.name, cell(session, row, c.index));
      xmlstr_closeTag(x);
    }
  }
  *body = doc.text(pool);
  return *body ? 0 : APR_ENOMEM;
}

// The POS's current order; false when it has none or the lookup fails (the
// lists are then empty).
bool current_order(apr_pool_t* pool, TabulonDbSession* session, const char* posid, const char** orderid) {
  return ordermgr_basicquery_getPOSOrderId(pool, session, posid, 0, orderid, nullptr, nullptr, nullptr, nullptr) == 0;
}

}  // namespace

int ordermgr_pos_listOptions(apr_pool_t* pool, TabulonDbSession* session, const char* posid, int search_flags,
                             const char* lines, const char** body) {
  const char* orderid = nullptr;
  // A failed lookup is answered with an empty document and the code 0, while the changing
  // operations below return the code of the lookup.
  if (!current_order(pool, session, posid, &orderid))
    return options_document(pool, session, posid, nullptr, Rows{}, {}, body);
  // Bit 1 asks for opened slots and bit 2 for closed ones. Flags 1 give opened 1, closed 0,
  // optional 0; flags 2 give opened 0 and the value 2 for both closed and optional. When both bits
  // are set, the defaults of this line stay: 0, 0 and 1.
  int opened = 0, closed = 0, optional = 1;
  if ((search_flags & 3) != 3) {
    opened = search_flags & 1;
    closed = optional = search_flags & 2;
  }
  // Several delimiters are accepted and brought to one form: "1|2;3" becomes "1,2,3".
  const std::string joined = tabulon::joined_lines(lines, "|,;.");
  apr_dbd_results_t* result = nullptr;
  // An absent or empty line list is passed as null and not as an empty string.
  if (int rc = ordermgr_basicquery_listOptions(pool, session, orderid, opened, closed, optional, nullptr, nullptr,
                                               joined.empty() ? nullptr : joined.c_str(), &result))
    return rc;
  return options_document(pool, session, posid, orderid, read_rows(pool, session, result),
                          {{"lineNumber", 1},
                           {"level", 2},
                           {"itemId", 3},
                           {"partCode", 4},
                           {"qty", 5},
                           {"chosenQty", 6},
                           {"defaultQty", 8},
                           {"minQty", 9},
                           {"maxQty", 10},
                           {"productName", 7},
                           {"jsonArrayTags", 13},
                           {"includedQty", 14}},
                          body);
}

int ordermgr_pos_listOptionSolutions(apr_pool_t* pool, TabulonDbSession* session, const char* posid,
                                     const char* linenumber, const char* itemid, const char** body) {
  const char* orderid = nullptr;
  if (!current_order(pool, session, posid, &orderid))
    return options_document(pool, session, posid, nullptr, Rows{}, {}, body);
  ProcArgs args;
  args.add("orderid", orderid).add("linenumber", linenumber).add("optitemid", itemid);
  apr_dbd_results_t* result = nullptr;
  if (int rc = tabulon::call_select(pool, session, "listOptionSolutions", args, &result)) return rc;
  return options_document(pool, session, posid, orderid, read_rows(pool, session, result),
                          {{"lineNumber", 1},
                           {"level", 2},
                           {"itemId", 3},
                           {"partCode", 4},
                           {"qty", 5},
                           {"productName", 6},
                           {"defaultQty", 7},
                           {"minQty", 8},
                           {"maxQty", 9},
                           {"orderedQty", 10},
                           {"modifierName", 11},
                           {"productPriority", 12},
                           {"category", 13},
                           {"jsonArrayTags", 14},
                           {"includedQty", 15}},
                          body);
}

int ordermgr_basic_solveOption(apr_pool_t* pool, TabulonDbSession* session, const char* orderid, const char* linenumber,
                               const char* level, const char* itemid, int qty, int mulqty) {
  // ordermgr_pos_doOption calls this inside the transaction it has already opened. Each call marks
  // the transaction by its own result, so a caller with several steps must mark again with the
  // overall result at its end.
  if (int rc = ordermgr_openTransaction(pool, session, nullptr)) return rc;
  ProcArgs args;
  args.add("orderid", orderid)
      .add("linenumber", linenumber)
      .add("level", level)
      .add("itemid", itemid)
      .add("qty", static_cast<long long>(qty))
      .add("mulqty", static_cast<long long>(mulqty));
  return mark(session, tabulon::call_execute(pool, session, "solveOption", args));
}

// ---- clearing choices ----

namespace {

constexpr const char* kProductDataFault =
    "Incorrect product.db setup: can't have default and max quantities zeroed at the same time.";

// One pass of the clearing over the rows of listOptionsMade. `remaining`
// is Q; *newline the line a split made.
int clear_rows(apr_pool_t* pool, TabulonDbSession* session, const char* orderid, const Rows& rows, bool getall,
               long long& remaining, const char** newline) {
  // A positive quantity stops the loop once it is used up. A negative one is never reduced, so the
  // loop goes through all rows.
  for (size_t i = 0; i < rows.size() && remaining != 0; ++i) {
    apr_dbd_row_t* row = rows.rows[i];
    // v is the chosen quantity per unit of the line and n the number of units on the line. m, when
    // not 0, is the quantity by which the requested amount is divided into units; otherwise v
    // serves for that.
    const long long v = column_integer(session, row, 12);
    const long long m = column_integer(session, row, 7);
    const long long n = column_integer(session, row, 14);
    const char* linenumber = cell_text(session, row, 2);
    const long long step = m != 0 ? m : v;
    long long decrease = 0;
    long long newqty = 0;
    // Removes a chosen amount as a whole and keeps what exceeds the request. With amount 3 and 2
    // remaining, decrease is 3, newqty is 1 and nothing remains. With 5 remaining, newqty is 0 and
    // 2 go on to the next row.
    auto take = [&](long long amount) {
      decrease = amount;
      if (remaining >= amount) {
        newqty = 0;
        remaining -= amount;
      } else {
        newqty = amount - remaining;
        remaining = 0;
      }
    };
    // Since 0 ends the loop, this is the negative quantity, which means clear everything: n * v is
    // taken and newqty is 0, without a split.
    if (remaining < 1) {
      decrease = n * v;
      newqty = 0;
    } else if (step <= 0 && n >= 2) {
      // Nothing to divide by: the product data is at fault.
      sys_log_error("%s", kProductDataFault);
      return 22;
    } else if (n < 2 || (remaining / step == 0 && remaining >= m)) {
      // A single unit needs no split. The test of n must stand first, because step may be 0 for
      // such a row and the division would fail. For n of 2 or more the second part holds only when
      // m is 0 and less than v remains.
      take(v);
    } else {
      // Only k units of the line are to change, so the others are split off first. Example: m 2, v
      // 2, n 3 and 4 remaining give k = 2, and take(4) clears both units. With 1 remaining k is 1,
      // and take(2) leaves newqty 1 on that unit.
      const long long k = remaining < m ? 1 : remaining / step;
      const char* made = nullptr;
      if (int rc = ordermgr_basic_splitOrderLine(pool, session, orderid, linenumber, static_cast<int>(k),
                                                 static_cast<int>(n), &made))
        return rc;
      *newline = made;
      take(k * v);
    }
    // Uses newqty as it stands after the branch above, so the rows that follow in the getall case
    // receive the same value as the first one.
    auto clear = [&](apr_dbd_row_t* r, long long dec) {
      ProcArgs args;
      args.add("orderid", orderid)
          .add("linenumber", cell_text(session, r, 2))
          .add("optionlevel", cell_text(session, r, 5))
          .add("optionid", cell_text(session, r, 4))
          .add("prodcode", cell_text(session, r, 9))
          .add("newqty", newqty)
          .add("decqty", dec);
      return mark(session, tabulon::call_execute(pool, session, "clearOption", args));
    };
    if (int rc = clear(row, decrease)) return rc;
    // For a ".*" item, the following rows of the same option and line belong to the same choice.
    // They are cleared along with the first row without taking from remaining, and i moves past
    // them. This works only while such rows are adjacent in the result.
    if (getall) {
      const std::string option = cell_text(session, row, 4);
      while (i + 1 < rows.size() && option == cell_text(session, rows.rows[i + 1], 4) &&
             std::string(linenumber) == cell_text(session, rows.rows[i + 1], 2)) {
        ++i;
        // The decrease of a following row is its own chosen quantity times the units of the first
        // row.
        if (int rc = clear(rows.rows[i], column_integer(session, rows.rows[i], 12) * n)) return rc;
      }
    }
  }
  return 0;
}

}  // namespace

int ordermgr_pos_clearOption(apr_pool_t* pool, TabulonDbSession* session, const char* posid, const char* lines,
                             const char* itemid, int qty, const char** body) {
  const char* orderid = nullptr;
  if (int rc = ordermgr_basicquery_getPOSOrderId(pool, session, posid, 0, &orderid, nullptr, nullptr, nullptr, nullptr))
    return rc;
  const std::string joined = tabulon::joined_lines(lines, "|,;.");
  // A null itemid gives false, so the view is not built from a null pointer.
  const bool getall = itemid && std::string_view(itemid).ends_with(".*");
  apr_dbd_results_t* result = nullptr;
  if (int rc = ordermgr_basicquery_listOptionsMade(pool, session, orderid, joined.c_str(), itemid, &result)) return rc;
  Rows rows = read_rows(pool, session, result);
  // Nothing was chosen: the call succeeds and *body is not touched.
  if (rows.empty()) return 0;

  if (!itemid) {
    // Without a product the choice must be unambiguous.
    std::map<std::string, apr_dbd_row_t*> groups;
    // The key joins option and product, and emplace keeps the first row of each key, so the same
    // choice on several lines counts once.
    for (apr_dbd_row_t* row : rows.rows)
      groups.emplace(std::string(cell_text(session, row, 4)) + "." + cell_text(session, row, 9), row);
    // With more than one choice nothing is cleared. The reply lists the candidates in the order of
    // their keys, and the transaction has not been opened yet.
    if (groups.size() > 1) {
      tabulon::XmlDoc doc;
      xmlstr* x = doc.get();
      if (!x) return APR_ENOMEM;
      xmlstr_addTag(x, "Options");
      xmlstr_addAttribute(x, "posId", posid);
      xmlstr_addAttribute(x, "orderId", cell(session, rows.rows.back(), 1));
      xmlstr_addAttribute(x, "lineNumbers", joined.c_str());
      for (const auto& [key, row] : groups) {
        xmlstr_addTag(x, "Option");
        xmlstr_addAttribute(x, "itemId", cell(session, row, 4));
        xmlstr_addAttribute(x, "partCode", cell(session, row, 9));
        xmlstr_addAttribute(x, "productName", cell(session, row, 10));
        xmlstr_closeTag(x);
      }
      *body = doc.text(pool);
      return *body ? 0 : APR_ENOMEM;
    }
  }

  long long remaining = qty;
  if (int rc = ordermgr_openTransaction(pool, session, nullptr)) return rc;
  // Quantity 0 is a valid request that changes nothing. Positive values are an amount to take
  // back, negative ones take back everything.
  if (remaining == 0) return mark(session, 0);
  const char* newline = nullptr;
  if (int rc = clear_rows(pool, session, orderid, rows, getall, remaining, &newline)) return rc;
  // What a split moved to a new line is cleared there; each split leaves
  // fewer units behind, so this ends.
  for (int pass = 0; newline && remaining >= 1 && pass < 1000; ++pass) {
    const char* line = newline;
    // Reset before the pass, so that the loop ends when clear_rows makes no further split.
    newline = nullptr;
    if (int rc = ordermgr_basicquery_listOptionsMade(pool, session, orderid, line, itemid, &result))
      return mark(session, rc);
    rows = read_rows(pool, session, result);
    // The new line has no choice left to clear, which counts as success even if some quantity
    // remains.
    if (rows.empty()) return mark(session, 0);
    if (int rc = clear_rows(pool, session, orderid, rows, getall, remaining, &newline)) return rc;
  }
  return mark(session, 0);
}

// ---- choosing products for open options ----

namespace {

// No row from checkOptionSolution: the product does not fill the option.
bool no_solution(int rc) { return rc == APR_EOF || rc == -1; }

// Publishes OPTIONS_SOLVED with the document of what was solved; the
// document becomes the reply body unless a listener refuses it.
int options_solved(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                   const char* document, const char** body) {
  int status = 0;
  if (int rc = notify_optionsSolved(pool, context, session, posid, document, &status)) return vetoed(rc, status);
  // Left unchanged after a refusal, and skipped when the caller passes no body.
  if (body) *body = document;
  return 0;
}

}  // namespace

// Places up to *quantity of a product in the open slots of the given lines and writes back what is
// left. lines is separated by "|" and may be empty for the whole order. lastline, body, solved and
// partcode may be null; quantity may not.
int ordermgr_pos_doOption(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                          const char* orderid, const char* itemid, const char* dimension, const char* lines,
                          int* quantity, const char** lastline, const char** body, std::vector<SolvedOption>* solved,
                          const char* partcode, int apply_default_options) {
  // "@" is a marker and not a size: the item is then passed to listOptions as an additional
  // filter, and the alternative named in the slot's row is tried before the item itself.
  const bool own_default = dimension && std::string_view(dimension) == "@";
  const char* option_item = itemid;
  if (dimension && *dimension && !own_default) {
    if (int rc = tabulon::sized_item(pool, session, itemid, dimension, &option_item)) return rc;
  }
  if (int rc = ordermgr_openTransaction(pool, session, nullptr)) return rc;
  tabulon::XmlDoc doc;
  xmlstr* x = doc.get();
  if (!x) return mark(session, APR_ENOMEM);
  xmlstr_addTag(x, "Order");
  xmlstr_addAttribute(x, "posId", posid);
  xmlstr_addAttribute(x, "orderId", orderid);

  // The quantity still to place. It carries over from slot to slot and from line to line.
  long long A = *quantity;
  int result = 0;
  int solves = 0;
  const char* last_solved = nullptr;
  std::vector<std::string> listed = tabulon::split_any(lines ? lines : "", "|");
  const bool whole_order = listed.empty();
  // One empty entry makes the loop run once; the query then gets a null line and covers the whole
  // order.
  if (whole_order) listed.emplace_back();
  for (const std::string& listed_line : listed) {
    apr_dbd_results_t* result_rows = nullptr;
    if (int rc = ordermgr_basicquery_listOptions(pool, session, orderid, 1, 0, 1, own_default ? itemid : nullptr,
                                                 itemid, whole_order ? nullptr : listed_line.c_str(), &result_rows)) {
      *quantity = static_cast<int>(A);
      return mark(session, rc);
    }
    Rows rows = read_rows(pool, session, result_rows);
    // Starts afresh for each line, so a failure on one line does not keep the next from being
    // tried.
    result = 0;
    for (apr_dbd_row_t* row : rows.rows) {
      if (A == 0) break;
      // H is what the slot already holds, D its default, M its maximum and T the most it can take
      // in total.
      const long long H = column_integer(session, row, 6);
      const long long D = column_integer(session, row, 8);
      const long long M = column_integer(session, row, 10);
      const long long T = column_integer(session, row, 11);
      // The option's unit is its default, else its maximum: with neither
      // above 0 the product data is at fault (and nothing may divide by it).
      if (D <= 0 && M <= 0) {
        sys_log_error("Incorrect product.db setup: can't have default and max quantities zeroed at the same time.");
        result = 22;
        break;
      }
      // The texts are copied to the request pool because they are used after the rows of this line
      // are gone, for example through lastline and last_solved.
      const char* linenumber = apr_pstrdup(pool, cell_text(session, row, 1));
      const char* level = apr_pstrdup(pool, cell_text(session, row, 2));
      const char* owner = apr_pstrdup(pool, cell_text(session, row, 3));
      const char* owner_part = partcode ? partcode : apr_pstrdup(pool, cell_text(session, row, 4));
      int S = 0;
      const char* E = nullptr;
      // Starting from the no-row code makes the second check run when there is no alternative to
      // try, as well as when the alternative does not fit.
      int rc = APR_EOF;
      const char* alternative = cell(session, row, 12);
      if (own_default && alternative && *alternative)
        rc = ordermgr_basicquery_checkOptionSolution(pool, session, orderid, linenumber, level, owner, owner_part,
                                                     alternative, &S, &E);
      if (no_solution(rc))
        rc = ordermgr_basicquery_checkOptionSolution(pool, session, orderid, linenumber, level, owner, owner_part,
                                                     option_item, &S, &E);
      // The product does not belong in this slot, which is not an error; the next slot is tried.
      if (no_solution(rc)) continue;
      if (rc != 0) {
        result = rc;
        // Together with the code in result this keeps OPTIONS_SOLVED from being published.
        solves = 0;
        break;
      }
      // A slot that cannot take more (only with inconsistent slot data: an
      // open slot holds less than its most) is passed over, so the
      // quantity never turns negative.
      const long long R = T - H;
      if (R <= 0) continue;
      if (R < A) A = R;
      // U is above 0 because the case of neither D nor M being positive has been left above.
      const long long U = D > 0 ? D : M;
      const long long q = A / U, r = A % U, k = T / U;
      long long qty = 0, mulqty = 0, placed = 0, chosen = 0;
      bool multiplied = false;
      // Whole units fit and room for more would stay. With U 2, T 6, H 0 and A 5, q is 2 and k is
      // 3: mulqty and placed are 4, and 1 stays for the next slot.
      if (q >= 1 && k > q) {
        qty = U;
        mulqty = placed = chosen = q * U;
      } else if ((q >= 1 && k <= q) || (q == 0 && k <= 0)) {
        qty = U;
        mulqty = placed = T;
        chosen = U;
        multiplied = true;
      } else if (q == 0 && k >= 1 && r > 0 && std::min(U - H, r) > 0) {
        const long long part = std::min(U - H, r);
        qty = S + part;
        mulqty = placed = chosen = part;
      } else {
        continue;
      }
      if ((rc = ordermgr_basic_solveOption(pool, session, orderid, linenumber, level, E, static_cast<int>(qty),
                                           static_cast<int>(mulqty)))) {
        result = rc;
        break;
      }
      // What counts against the quantity (placed) can differ from what the reply shows as chosen,
      // so the two are kept apart.
      A -= placed;
      S += static_cast<int>(chosen);
      ++solves;
      xmlstr_addTag(x, "SaleLine");
      xmlstr_addAttribute(x, "lineNumber", linenumber);
      xmlstr_addAttribute(x, "level", level);
      xmlstr_addAttribute(x, "itemId", owner);
      xmlstr_addAttribute(x, "partCode", owner_part);
      xmlstr_addAttribute(x, "orderedQty", cell(session, row, 5));
      xmlstr_addAttribute(x, "optionItemId", option_item);
      xmlstr_addAttributeInt64(x, "chosenQty", S);
      // Written only in the case that fills the slot to its most.
      if (multiplied) xmlstr_addAttributeInt64(x, "multipliedQty", T);
      xmlstr_addAttributeInt64(x, "availQty", A);
      xmlstr_addAttribute(x, "productName", cell(session, row, 15));
      xmlstr_closeTag(x);
      last_solved = linenumber;
      if (lastline) *lastline = linenumber;
      // Runs after the product is in place, on the same line and level. A failure ends this line
      // and, through result, withholds the event.
      if (apply_default_options) {
        if ((rc = ordermgr_basic_applyDefaultOptions(pool, session, orderid, linenumber, level))) {
          result = rc;
          break;
        }
      }
      // Gives the caller the same values as the SaleLine element, with the quantity still left
      // after this slot.
      if (solved)
        solved->push_back({linenumber, level, owner, owner_part, option_item,
                           static_cast<int>(column_integer(session, row, 5)), S, static_cast<int>(A)});
    }
    // A refusal ends everything; any other failure only this line's work.
    if (result > 100000) break;
  }
  *quantity = static_cast<int>(A);
  // Replaces the marks of the single steps by one for the result as a whole.
  mark(session, result);
  // A caller that passed lastline receives the line there, and the order's last modified line is
  // then not set here.
  if (!lastline && result == 0 && solves > 0) {
    if (int rc = ordermgr_basic_setLastModifiedLine(pool, session, orderid, last_solved, nullptr))
      return mark(session, rc);
  }
  if (solves > 0 && result == 0) {
    const char* document = doc.text(pool);
    if (!document) return mark(session, APR_ENOMEM);
    return options_solved(pool, context, session, posid, document, body);
  }
  // Reached when nothing was solved or a step failed. With result 0 the call succeeds without an
  // event and without touching *body.
  return result;
}

int ordermgr_pos_doMultipleOptions(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                                   const char* posid, int qty, const char* lines, const char* partcodes,
                                   const char* quantities, const char** body) {
  const char* orderid = nullptr;
  if (int rc = ordermgr_basicquery_getPOSOrderId(pool, session, posid, 0, &orderid, nullptr, nullptr, nullptr, nullptr))
    return rc;
  // Reads a "|" list; a piece that is not a number becomes 0 and keeps its position, which matters
  // because part codes and quantities are matched by index.
  auto integers = [](const char* text) {
    std::vector<long long> out;
    for (const std::string& piece : tabulon::split_any(text ? text : "", "|"))
      out.push_back(tabulon::integer_of(piece.c_str()));
    return out;
  };
  const std::vector<long long> line_list = integers(lines);
  const std::vector<long long> parts = integers(partcodes);
  const std::vector<long long> amounts = integers(quantities);
  tabulon::XmlDoc doc;
  xmlstr* x = doc.get();
  if (!x) return APR_ENOMEM;
  xmlstr_addTag(x, "Order");
  xmlstr_addAttribute(x, "posId", posid);
  xmlstr_addAttribute(x, "orderId", orderid);
  // From here on each error return passes through mark, so that the splits made so far are rolled
  // back.
  if (int rc = ordermgr_openTransaction(pool, session, nullptr)) return rc;

  // The lines that cover the quantity, the last one split to fit.
  std::vector<std::string> taken;
  if (qty >= 1 && !line_list.empty()) {
    long long sum = 0;
    for (long long number : line_list) {
      if (sum >= qty) break;
      const std::string line = std::to_string(number);
      // A pool for this one lookup, so a long list of lines does not pile up rows in the request
      // pool. The quantity must be read before the pool is destroyed.
      apr_pool_t* line_pool = nullptr;
      if (apr_pool_create(&line_pool, pool) != APR_SUCCESS) return mark(session, APR_ENOMEM);
      ProcArgs args;
      args.add("orderid", orderid).add("linenumber", line).add("qty", -1LL);
      apr_dbd_results_t* result = nullptr;
      int rc = tabulon::call_select(line_pool, session, "checkLineQty", args, &result);
      Rows rows = rc == 0 ? read_rows(line_pool, session, result) : Rows{};
      // A listed line without a row is an error and is not skipped.
      if (rc == 0 && rows.empty()) rc = 22;
      const long long line_qty = rc == 0 ? column_integer(session, rows.rows[0], 2) : 0;
      apr_pool_destroy(line_pool);
      if (rc) return mark(session, rc);
      sum += line_qty;
      taken.push_back(line);
      // Example: qty 5 over lines of 3 and 4 units gives sum 7 at the second line, which is split
      // to keep 5 - 7 + 4 = 2 of its 4 units. The part split off is not added to taken.
      if (sum > qty) {
        if ((rc = ordermgr_basic_splitOrderLine(pool, session, orderid, line.c_str(),
                                                static_cast<int>(qty - sum + line_qty), static_cast<int>(line_qty),
                                                nullptr)))
          return mark(session, rc);
      }
    }
  } else if (!line_list.empty()) {
    // Without a positive quantity only the first listed line is used, and it is not split.
    taken.push_back(std::to_string(line_list.front()));
  }

  int filled = 0;
  for (const std::string& line : taken) {
    apr_dbd_results_t* result = nullptr;
    if (int rc =
            ordermgr_basicquery_listOptions(pool, session, orderid, 1, 1, 1, nullptr, nullptr, line.c_str(), &result))
      return mark(session, rc);
    // Kept per line: each part is placed at most once on a line but is available again on the
    // next.
    std::vector<bool> used(parts.size(), false);
    for (apr_dbd_row_t* row : read_rows(pool, session, result).rows) {
      // The loop goes on after a match, so one slot can take several of the parts.
      for (size_t i = 0; i < parts.size(); ++i) {
        if (used[i]) continue;
        // A part without a matching quantity counts as 1.
        const long long amount = i < amounts.size() ? amounts[i] : 1;
        const std::string part = std::to_string(parts[i]);
        const char* solution = nullptr;
        int rc = ordermgr_basicquery_checkOptionSolution(pool, session, orderid, cell_text(session, row, 1),
                                                         cell_text(session, row, 2), cell_text(session, row, 3),
                                                         cell_text(session, row, 4), part.c_str(), nullptr, &solution);
        if (no_solution(rc)) continue;
        if (rc == 0)
          rc = ordermgr_basic_changeQty(pool, context, session, orderid, cell_text(session, row, 1),
                                        static_cast<int>(amount), solution, nullptr);
        // A 22 from the check or from the quantity change is reported as 20022, which tells it
        // apart from the 22 given above for a missing line.
        if (rc == 22) return mark(session, 20022);
        if (rc != 0) return mark(session, rc);
        used[i] = true;
        ++filled;
        xmlstr_addTag(x, "SaleLine");
        xmlstr_addAttribute(x, "lineNumber", cell(session, row, 1));
        xmlstr_addAttribute(x, "level", cell(session, row, 2));
        xmlstr_addAttribute(x, "itemId", cell(session, row, 3));
        xmlstr_addAttribute(x, "partCode", cell(session, row, 4));
        xmlstr_addAttributeInt64(x, "orderedQty", amount);
        xmlstr_addAttribute(x, "optionItemId", solution);
        // The new amount times column 16, added to what the slot held before: amount 2 with 3 in
        // that column and 1 held gives 7.
        xmlstr_addAttributeInt64(x, "chosenQty",
                                 amount * column_integer(session, row, 16) + column_integer(session, row, 6));
        xmlstr_addAttributeInt(x, "availQty", 0);
        xmlstr_addAttribute(x, "productName", cell(session, row, 15));
        xmlstr_closeTag(x);
      }
    }
  }
  mark(session, 0);
  const char* document = doc.text(pool);
  if (!document) return mark(session, APR_ENOMEM);
  // No slot was filled: the Order without SaleLine elements is returned and no event is published.
  if (filled == 0) {
    if (body) *body = document;
    return 0;
  }
  return options_solved(pool, context, session, posid, document, body);
}
