/*
 * The modifier and size changes that go through the sale lines' quantity
 * change (modifiers.h): one modifier of a line, and the size change of a
 * line (its sold product substituted, its chosen options placed again in
 * the new size) or of one of its items.
 */
#include <apr_strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame.h"
#include "lines.h"
#include "modifiers.h"
#include "operation_support.h"
#include "options.h"
#include "queries.h"
#include "sqlcall.h"

using tabulon::call_execute;
using tabulon::call_select;
using tabulon::cell;
using tabulon::cell_text;
using tabulon::level_zero;
using tabulon::mark;
using tabulon::ProcArgs;

// ---- one modifier ----

int ordermgr_pos_changeModifier(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                                const char* posid, const char* linenumber, const char* itemid, const char* level,
                                const char* partcode, const char* newqty) {
  // The change takes two steps in one transaction: a procedure applies the modifier to the line,
  // then ordermgr_basic_changeQty sets its quantity with counters and events.
  const char* orderid = nullptr;
  if (int rc = ordermgr_basicquery_getPOSOrderId(pool, session, posid, 0, &orderid, nullptr, nullptr, nullptr, nullptr))
    return rc;
  if (int rc = ordermgr_openTransaction(pool, session, nullptr)) return rc;
  ProcArgs args;
  args.add("orderid", orderid)
      .add("linenumber", linenumber)
      .add("level", level)
      .add("itemid", itemid)
      .add("partcode", partcode)
      .add("newqty", newqty);
  int changed = 0;
  // A null context is allowed here and selects the plain procedure.
  const char* procedure = context && context->extended_modifiers ? "applyModifiersExtended" : "applyModifiers";
  if (int rc = call_execute(pool, session, procedure, args, &changed)) return mark(session, rc);
  // No changed row means the line or modifier was not found, so the quantity step is not tried.
  if (changed == 0) return mark(session, 22);
  std::string joined = std::string(itemid) + "." + partcode;
  if (joined.size() > 63) joined.resize(63);
  // This must follow the procedure above: changeQty looks up the item's row first and answers 22
  // when there is none.
  const int rc = ordermgr_basic_changeQty(pool, context, session, orderid, linenumber,
                                          static_cast<int>(tabulon::integer_of(newqty)),
                                          apr_pstrdup(pool, joined.c_str()), nullptr);
  return mark(session, rc);
}

// ---- sizes ----

int ordermgr_pos_changeDimension(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                                 const char* posid, const char* linenumbers, int operation, const char* dimension,
                                 const char* qty, const char* level, const char* itemid, const char* partcode) {
  // Counts the units still to be resized. Without a quantity it is -1, which neither splits a line
  // nor stops the loop, so every listed line is resized whole.
  long long remaining = qty && *qty ? tabulon::integer_of(qty) : -1;
  const std::vector<std::string> lines = tabulon::split_any(linenumbers ? linenumbers : "", ".|,; ");
  const char* orderid = nullptr;
  if (int rc = ordermgr_basicquery_getPOSOrderId(pool, session, posid, 0, &orderid, nullptr, nullptr, nullptr, nullptr))
    return rc;
  if (int rc = ordermgr_openTransaction(pool, session, nullptr)) return rc;
  // Level zero changes the size of the sold product and its options; any other level changes just
  // one item within the line.
  const bool whole_line = level_zero(level);
  for (size_t i = 0; i < lines.size(); ++i) {
    const char* line = apr_pstrdup(pool, lines[i].c_str());
    ProcArgs args;
    args.add("orderid", orderid).add("linenumber", line).add_given("level", level).add_given("itemid", itemid);
    apr_dbd_results_t* result = nullptr;
    if (int rc = call_select(pool, session, "getSizableItems", args, &result)) return mark(session, rc);
    const tabulon::Rows rows = tabulon::read_rows(pool, session, result);
    // With a quantity of 3 and lines of 2 and 4 units, the first line uses up 2. The second has
    // more than the 1 left, so it is split to keep 1, and only that unit is resized.
    if (remaining > 0 && whole_line) {
      for (apr_dbd_row_t* row : rows.rows) {
        // Only the first row at level "0" with a nonzero mark in column 10 gives the line's
        // quantity; the break below keeps later rows from being counted too.
        if (tabulon::integer_of(cell(session, row, 10)) == 0 || std::strcmp(cell_text(session, row, 3), "0") != 0)
          continue;
        const long long n = tabulon::integer_of(cell(session, row, 11));
        if (remaining < n) {
          // The split happens before the substitution, so the units moved to the new line keep
          // their old size.
          if (int rc = ordermgr_basic_splitOrderLine(pool, session, orderid, line, static_cast<int>(remaining),
                                                     static_cast<int>(n), nullptr))
            return mark(session, rc);
          remaining = 0;
        } else {
          remaining -= n;
        }
        break;
      }
    }
    if (rows.empty()) return mark(session, 0);

    // The target size and the part code the item has now.
    long long target = -1;
    // Both pointers stay null when no row matches; the range check on target then refuses the
    // request.
    const char* old_part = nullptr;
    const char* quantity = nullptr;
    // Operation 2 names the size wanted, and the first row with that dimension is the target. The
    // part code to replace comes from the caller.
    if (operation == 2 && dimension && *dimension) {
      for (size_t r = 0; r < rows.size(); ++r) {
        if (std::strcmp(cell_text(session, rows.rows[r], 8), dimension) == 0) {
          target = static_cast<long long>(r);
          old_part = partcode;
          quantity = cell(session, rows.rows[r], 11);
          break;
        }
      }
    } else if (operation == 0 || operation == 1) {
      // Operations 0 and 1 step from the current size, the first row marked in column 10, to the
      // row before or after it. They therefore depend on the rows being listed in size order.
      for (size_t r = 0; r < rows.size(); ++r) {
        if (tabulon::integer_of(cell(session, rows.rows[r], 10)) == 0) continue;
        old_part = cell(session, rows.rows[r], 6);
        quantity = cell(session, rows.rows[r], 11);
        // With the current size in row 1 of three, operation 1 gives row 2 and operation 0 gives
        // row 0. From row 0, operation 0 gives -1, which is refused below.
        target = static_cast<long long>(r) + (operation == 1 ? 1 : -1);
        break;
      }
    }
    // Covers an unknown dimension or operation as well as a step past the smallest or largest
    // size.
    if (target < 0 || target >= static_cast<long long>(rows.size())) return mark(session, 22);
    apr_dbd_row_t* to = rows.rows[static_cast<size_t>(target)];
    // Copied into the pool because these values are used across the statements that follow.
    const char* new_item = apr_pstrdup(pool, cell_text(session, to, 4));
    const char* new_part = apr_pstrdup(pool, cell_text(session, to, 6));
    const char* new_dimension = apr_pstrdup(pool, cell_text(session, to, 8));

    if (whole_line) {
      apr_dbd_results_t* made = nullptr;
      // The chosen options are read before the product is substituted, since they are placed again
      // afterwards from this list.
      if (int rc = ordermgr_basicquery_listOptionsMade(pool, session, orderid, line, nullptr, &made))
        return mark(session, rc);
      const tabulon::Rows options = tabulon::read_rows(pool, session, made);
      ProcArgs substitute;
      substitute.add("orderid", orderid).add("linenumber", line).add("new_itemid", new_item).add("new_partcode", new_part);
      if (int rc = call_execute(pool, session, "substituteOrderLine", substitute)) return mark(session, rc);
      mark(session, 0);
      for (apr_dbd_row_t* option : options.rows) {
        const char* option_id = apr_pstrdup(pool, cell_text(session, option, 13));
        const char* chosen = apr_pstrdup(pool, cell_text(session, option, 9));
        const long long step = tabulon::integer_of(cell(session, option, 7));
        const long long ordered = tabulon::integer_of(cell(session, option, 8));
        // The ordered quantity is turned back into a number of choices: 6 ordered in steps of 2
        // gives 3. A step of 0 would divide by zero, so the ordered quantity is then used as it
        // is.
        int place = static_cast<int>(step != 0 ? ordered / step : ordered);
        std::vector<SolvedOption> solved;
        // Each option is chosen again with the new dimension, so that it is resolved to its item
        // in the new size.
        if (int rc = ordermgr_pos_doOption(pool, context, session, posid, orderid, chosen, new_dimension, line, &place,
                                           nullptr, nullptr, &solved, option_id, 0))
          return mark(session, rc);
        // The saved modifier is rewritten only when the choice led to exactly one option; with
        // none or several there is no single code to pair it with.
        if (solved.size() == 1) {
          ProcArgs saved;
          saved.add("orderid", orderid)
              .add("linenumber", line)
              .add("newcode", chosen)
              .add("oldcode", solved.front().option_itemid ? solved.front().option_itemid : "");
          if (int rc = call_execute(pool, session, "updateSavedModifier", saved)) return mark(session, rc);
          mark(session, 0);
        }
      }
      // Runs once per line, after all its options are placed and their saved codes updated.
      ProcArgs restore;
      restore.add("orderid", orderid);
      if (int rc = call_execute(pool, session, "restoreModifiers", restore)) return mark(session, rc);
      mark(session, 0);
    } else if (old_part && *old_part) {
      // The two keys differ only in the part code: item "10" going from part "20" to "30" uses
      // "10.20" and "10.30".
      const std::string from = std::string(new_item) + "." + old_part;
      const std::string to_item = std::string(new_item) + "." + new_part;
      // The old size goes to 0 and the new one then takes over the quantity. Both go through
      // changeQty, so the counters and events cover each side; a failure of the second fails the
      // whole request.
      if (int rc = ordermgr_basic_changeQty(pool, context, session, orderid, line, 0, apr_pstrdup(pool, from.c_str()),
                                            nullptr))
        return mark(session, rc);
      if (int rc = ordermgr_basic_changeQty(pool, context, session, orderid, line,
                                            static_cast<int>(tabulon::integer_of(quantity)),
                                            apr_pstrdup(pool, to_item.c_str()), nullptr))
        return mark(session, rc);
    }
    // The requested units are used up, so the remaining listed lines keep their size.
    if (remaining == 0) break;
  }
  return mark(session, 0);
}
