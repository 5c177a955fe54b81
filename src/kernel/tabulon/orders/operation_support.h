/*
 * Small pieces the order operations of lines.cpp and options.cpp share:
 * the commit or rollback mark of the request transaction, the sized item
 * id, and the line lists of the requests.
 */
#ifndef TABULON_OPERATION_SUPPORT_H
#define TABULON_OPERATION_SUPPORT_H

#include <apr_pools.h>
#include <apr_strings.h>

#include <string>
#include <string_view>

#include "frame.h"
#include "queries.h"
#include "sqlcall.h"
#include "tabulon.h"

namespace tabulon {

// Leaves the open request transaction in commit mode for 0, else in
// rollback mode; returns rc.
inline int mark(TabulonDbSession* session, int rc) {
  ordermgr_setTransactionState(session, rc != 0 ? 1 : 0);
  return rc;
}

// A listener's refusal (4 from an event function) becomes 100000 + its
// status; any other result stays.
inline int vetoed(int rc, int status) { return rc == 4 ? 100000 + status : rc; }

// The item id of the size `dimension` of `itemid` (getDimension with the
// dimension's first character): column 0 of the first row when present and
// not empty, else `itemid` itself. 0 or the query's code.
inline int sized_item(apr_pool_t* pool, TabulonDbSession* session, const char* itemid, const char* dimension,
                      const char** sized) {
  *sized = itemid;
  apr_dbd_results_t* result = nullptr;
  if (int rc = ordermgr_basicquery_getDimension(pool, session, itemid, dimension[0], &result)) return rc;
  Rows rows = read_rows(pool, session, result);
  if (!rows.empty()) {
    const char* value = cell(session, rows.rows[0], 0);
    if (value && *value) *sized = apr_pstrdup(pool, value);
  }
  return 0;
}

// A request's list of lines split at any of `delimiters` and joined with
// ",", as PreparedIntegerTable takes it.
inline std::string joined_lines(const char* lines, std::string_view delimiters) {
  return join(split_any(lines ? lines : "", delimiters), ",");
}

// The integer of a column (0 for NULL or text that is not a number).
inline long long column_integer(TabulonDbSession* session, apr_dbd_row_t* row, int column) {
  return integer_of(cell(session, row, column));
}

// Whether a level names the sold products themselves (absent, empty or
// beginning with "0").
inline bool level_zero(const char* level) { return !level || !*level || level[0] == '0'; }

}  // namespace tabulon

#endif
