/*
 * Options (options.h): the option slots of the POS's current order and the
 * products that fill them, choosing products for open slots, several slots
 * at once, and taking choices back. The slot data comes from the
 * deployment's procedures; the arithmetic of how much a choice places is
 * here.
 */
#include "options.h"

#include <apr_strings.h>

#include <map>
#include <string>
#include <vector>

#include "kitbag/sys_log.h"
#include "lines.h"
#include "operation_support.h"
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

namespace {

// Pairs an XML attribute name with the zero-based result column that fills it. The order of the
// list is the order of the attributes, so an index may be out of sequence, but it must match the
// columns of the query whose rows are passed along.
struct Column {
  const char* name;
  int index;
};

// An Options element: posId and orderId and one SaleLine per row when
// there are rows, else empty.
int options_document(apr_pool_t* pool, TabulonDbSession* session, const char* posid, const char* orderid,
                     const Rows& rows, std::initializer_list<Column> columns, const char** body) {
  // The builder is freed when this function returns. The body stays valid because it is a copy in
  // the caller's pool, not a pointer into the builder.
  tabulon::XmlDoc doc;
  xmlstr* x = doc.get();
  if (!x) return APR_ENOMEM;
  xmlstr_addTag(x, "Options");
  if (!rows.empty()) {
    xmlstr_addAttribute(x, "posId", posid);
    xmlstr_addAttribute(x, "orderId", orderid);
    for (apr_dbd_row_t* row : rows.rows) {
      xmlstr_addTag(x, "SaleLine");
      for (const Column& c : columns) xmlstr_addAttribute(x, c.name, cell(session, row, c.index));
      xmlstr_closeTag(x);
    }
  }
  *body = doc.text(pool);
  return *body ? 0 : APR_ENOMEM;
}

}  // namespace

// Lists the option slots of the POS's current order, optionally narrowed to some lines. A failed
// order lookup, whatever its code, is answered as success with an empty Options element; a failure
// of the query itself is returned.
int ordermgr_pos_listOptions(apr_pool_t* pool, TabulonDbSession* session, const char* posid, int search_flags,
                             const char* lines, const char** body) {
  const char* orderid = nullptr;
  if (ordermgr_basicquery_getPOSOrderId(pool, session, posid, 0, &orderid, nullptr, nullptr, nullptr, nullptr) != 0)
    return options_document(pool, session, posid, nullptr, Rows{}, {}, body);
  // These defaults apply when both low bits of search_flags are set. Otherwise bit 1 selects
  // opened, and bit 2 sets closed and optional together: flags 1 gives 1, 0, 0 and flags 2 gives
  // 0, 2, 2, so the values count as zero or nonzero, not as 0 or 1. Flags 0 clears all three.
  int opened = 0, closed = 0, optional = 1;
  if ((search_flags & 3) != 3) {
    opened = search_flags & 1;
    closed = optional = search_flags & 2;
  }
  const std::string joined = tabulon::joined_lines(lines, "|,;.");
  apr_dbd_results_t* result = nullptr;
  if (int rc = ordermgr_basicquery_listOptions(pool, session, orderid, opened, closed, optional, nullptr, nullptr,
                                               joined.empty() ? nullptr : joined.c_str(), &result))
    return rc;
  // The indexes follow the column order of this query alone. listOptionSolutions returns
  // productName in column 6, not 7, and its quantities are shifted as well, so the two lists
  // cannot be shared.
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

// Lists the products that can fill one option of a line. As in ordermgr_pos_listOptions, a failed
// order lookup gives an empty element and no error.
int ordermgr_pos_listOptionSolutions(apr_pool_t* pool, TabulonDbSession* session, const char* posid,
                                     const char* linenumber, const char* itemid, const char** body) {
  const char* orderid = nullptr;
  if (ordermgr_basicquery_getPOSOrderId(pool, session, posid, 0, &orderid, nullptr, nullptr, nullptr, nullptr) != 0)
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

// Records one choice for an open slot. It works on an order id the caller has already found, and
// opens the request's transaction before the procedure runs so that the change falls under the
// request's savepoint.
int ordermgr_basic_solveOption(apr_pool_t* pool, TabulonDbSession* session, const char* orderid,
                               const char* linenumber, const char* level, const char* itemid, int qty, int mulqty) {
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

// Logged when a line with n of 2 or more has no positive step, so that no number of units to split
// off can be computed.
constexpr const char* kProductDataFault =
    "Incorrect product.db setup: can't have default and max quantities zeroed at the same time.";

// One pass of the clearing over the rows of listOptionsMade. `remaining`
// is Q; *newline the line a split made.
int clear_rows(apr_pool_t* pool, TabulonDbSession* session, const char* orderid, const Rows& rows, bool getall,
               long long& remaining, const char** newline) {
  for (size_t i = 0; i < rows.size() && remaining != 0; ++i) {
    apr_dbd_row_t* row = rows.rows[i];
    const long long v = column_integer(session, row, 12);
    const long long m = column_integer(session, row, 7);
    const long long n = column_integer(session, row, 14);
    const char* linenumber = cell_text(session, row, 2);
    // Column 7 is the divisor when it is nonzero, and column 12 stands in for it otherwise.
    const long long step = m != 0 ? m : v;
    long long decrease = 0;
    long long newqty = 0;
    // Takes amount off the line and charges it to remaining. With amount 3 and remaining 5, newqty
    // is 0 and 2 remain; with remaining 2, newqty is 1, the part to keep, and nothing remains. The
    // decrease is the full amount in both cases.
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
    // The loop has excluded zero, so this is a negative quantity, which means clear everything. It
    // is never reduced, so the pass goes on through all rows and makes no split.
    if (remaining < 1) {
      decrease = n * v;
      newqty = 0;
    } else if (step <= 0 && n >= 2) {
      // Nothing to divide by: the product data is at fault.
      sys_log_error("%s", kProductDataFault);
      // This test must precede the division below, which is reached only with n of 2 or more and
      // would otherwise divide by zero.
      return 22;
    } else if (n < 2 || (remaining / step == 0 && remaining >= m)) {
      take(v);
    } else {
      // Only k units are cleared, so they are first parted from the rest of the line. With column
      // 7 and v both 2, n 4 and remaining 5, k is 2, the decrease is 4 and 1 remains. With both 3
      // and remaining 2, k is 1, the decrease is 3 and newqty is 1.
      const long long k = remaining < m ? 1 : remaining / step;
      const char* made = nullptr;
      if (int rc = ordermgr_basic_splitOrderLine(pool, session, orderid, linenumber, static_cast<int>(k),
                                                 static_cast<int>(n), &made))
        return rc;
      *newline = made;
      take(k * v);
    }
    // Reads newqty by reference, so rows cleared together as one choice get the same newqty, while
    // each passes its own decrease.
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
    if (getall) {
      // With a ".*" item, adjacent rows of the same option and line are one choice. The first row
      // alone is charged to remaining; the others are cleared with it and skipped by the outer
      // loop. This relies on the rows of a choice being next to each other.
      const std::string option = cell_text(session, row, 4);
      while (i + 1 < rows.size() && option == cell_text(session, rows.rows[i + 1], 4) &&
             std::string(linenumber) == cell_text(session, rows.rows[i + 1], 2)) {
        ++i;
        if (int rc = clear(rows.rows[i], column_integer(session, rows.rows[i], 12) * n)) return rc;
      }
    }
  }
  return 0;
}

}  // namespace

// Takes back up to qty of a choice, or all of it when qty is negative. The body is written only
// when the choice is ambiguous, so a caller must set it beforehand to tell that answer from a
// completed clearing. Having no matching rows is success.
int ordermgr_pos_clearOption(apr_pool_t* pool, TabulonDbSession* session, const char* posid, const char* lines,
                             const char* itemid, int qty, const char** body) {
  const char* orderid = nullptr;
  if (int rc = ordermgr_basicquery_getPOSOrderId(pool, session, posid, 0, &orderid, nullptr, nullptr, nullptr, nullptr))
    return rc;
  const std::string joined = tabulon::joined_lines(lines, "|,;.");
  const bool getall = itemid && std::string_view(itemid).ends_with(".*");
  apr_dbd_results_t* result = nullptr;
  if (int rc = ordermgr_basicquery_listOptionsMade(pool, session, orderid, joined.c_str(), itemid, &result)) return rc;
  Rows rows = read_rows(pool, session, result);
  if (rows.empty()) return 0;

  if (!itemid) {
    // Without a product the choice must be unambiguous.
    std::map<std::string, apr_dbd_row_t*> groups;
    // The key joins columns 4 and 9, and emplace keeps the first row of each key. Rows 7/101,
    // 7/101 and 7/102 make two groups, so the candidates are returned and nothing is cleared; a
    // single group goes on to the clearing.
    for (apr_dbd_row_t* row : rows.rows)
      groups.emplace(std::string(cell_text(session, row, 4)) + "." + cell_text(session, row, 9), row);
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
  // Opened only after the lookups and the ambiguity check, so a request that merely gets the
  // candidates back starts no transaction here.
  if (int rc = ordermgr_openTransaction(pool, session, nullptr)) return rc;
  if (remaining == 0) return mark(session, 0);
  const char* newline = nullptr;
  if (int rc = clear_rows(pool, session, orderid, rows, getall, remaining, &newline)) return rc;
  // What a split moved to a new line is cleared there; each split leaves
  // fewer units behind, so this ends.
  for (int pass = 0; newline && remaining >= 1 && pass < 1000; ++pass) {
    // The line is saved and newline reset before the pass, so the loop goes on only if this pass
    // splits again. Continuing the example with 1 remaining: if the new line has n 2, k is 1,
    // newqty is 1 and remaining reaches 0.
    const char* line = newline;
    newline = nullptr;
    if (int rc = ordermgr_basicquery_listOptionsMade(pool, session, orderid, line, itemid, &result)) return mark(session, rc);
    rows = read_rows(pool, session, result);
    if (rows.empty()) return mark(session, 0);
    if (int rc = clear_rows(pool, session, orderid, rows, getall, remaining, &newline)) return rc;
  }
  // Success even if some of qty is left over: asking for more than was chosen is not an error.
  return mark(session, 0);
}
