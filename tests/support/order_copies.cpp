/*
 * Builds SQL text and runs nothing itself. The script first makes a temporary table that pairs
 * each copy number with its original, then copies one order table after another by joining on it,
 * and drops it at the end.
 */
#include "support/order_copies.h"

namespace quenzo_test {

namespace {

// The rows of `source` (a table or a subquery) of the copied orders, into
// `table` under the copies' ids (`first` + i); `renumber` sets further
// columns.
std::string copied(const std::string& table, const std::string& source, long long first,
                   const std::string& renumber = "") {
  // The copy number becomes the new order id and its column is then dropped, because the insert
  // matches columns by position and needs exactly those of the target.
  return "CREATE TEMP TABLE CopiedRows AS SELECT S.*, N.i AS CopyNumber FROM " + source +
         " S JOIN temp.CopyNumbers N ON S.OrderId = N.original;"
         "UPDATE temp.CopiedRows SET OrderId = " + std::to_string(first) + " + CopyNumber" + renumber + ";"
         "ALTER TABLE temp.CopiedRows DROP COLUMN CopyNumber;"
         "INSERT INTO orderdb." + table + " SELECT * FROM temp.CopiedRows;"
         "DROP TABLE temp.CopiedRows;";
}

}  // namespace

std::string copied_orders_sql(const std::vector<long long>& originals, long long first, int count) {
  // The recursive query starts at 1 whatever the limit, so a count of 0 would still make one copy.
  if (originals.empty() || count < 1) return {};
  std::string list;
  // The array index is the key that i % size looks up, from 0: originals {7, 9}, first 100 and
  // count 3 give 101 from 9, 102 from 7, 103 from 9.
  for (long long id : originals) {
    if (!list.empty()) list += ',';
    list += std::to_string(id);
  }
  // CopyNumbers: i and the original that copy i copies.
  std::string script =
      "DROP TABLE IF EXISTS temp.CopyNumbers;"
      "CREATE TEMP TABLE CopyNumbers AS WITH RECURSIVE N (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM N WHERE i < " +
      std::to_string(count) + "), O (n, original) AS (SELECT key, value FROM json_each('[" + list + "]'))"
      " SELECT N.i AS i, O.original AS original FROM N JOIN O ON O.n = N.i % " +
      std::to_string(originals.size()) + ";";
  script += copied("Orders", "orderdb.Orders", first);
  script += copied("OrderItem", "(SELECT * FROM orderdb.CurrentOrderItem UNION ALL SELECT * FROM orderdb.OrderItem)",
                   first);
  // No copy brings its original's CommentId into the insert.
  script += copied("OrderComment", "orderdb.OrderComment", first, ", CommentId = NULL");
  for (const char* table : {"OrderCustomProperties", "OrderItemCustomProperties", "OrderTender", "OrderTax",
                            "OrderDiscount", "OrderPrice"})
    script += copied(table, std::string("orderdb.") + table, first);
  script += "DROP TABLE temp.CopyNumbers;";
  return script;
}

}  // namespace quenzo_test
