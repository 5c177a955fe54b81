/* Seeded orders of the picture tests, written through a database record of
 * the component (so the same orders can be made in process and through the
 * persistence service), and the pictures' timestamps normalised for the
 * golden documents.
 *
 *   101  IN_PROGRESS at POS 1: a burger x2 (comment "well done"), a meal
 *        with its default options, small fries (comment "no salt");
 *        property table=12; additional info "window seat"
 *   102  STORED, a lemon soda, one tender
 *   103  PAID at POS 6, a lemon soda (comment "with ice"), cash 5.00, a
 *        tax row; property table=3; additional info "pay at counter"
 *   104  TOTALED at POS 7, small fries, a tax row
 *   105  IN_PROGRESS at POS 8, an orange juice, a tax row
 *   106  STORED without lines
 *   107  IN_PROGRESS at POS 9, large fries x3
 */
#ifndef TABULON_TEST_ORDER_SEED_H
#define TABULON_TEST_ORDER_SEED_H

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "sqlcall.h"
#include "tabulon.h"

namespace tabulon_test {

class OrderSeed {
 public:
  OrderSeed(apr_pool_t* pool, TabulonDbSession* session) : pool_(pool), session_(session) {}

  void must(const char* procedure, const std::map<std::string, std::string>& args) {
    tabulon::ProcArgs list;
    for (const auto& [name, value] : args) list.add(name, value);
    int changed = 0;
    ASSERT_EQ(tabulon::call_execute(pool_, session_, procedure, list, &changed), 0)
        << procedure << ": " << (session_->last_error ? session_->last_error : "");
  }
  void sql(const std::string& statement) {
    ASSERT_EQ(tabulon::run_statements(session_, tabulon::statement_list({statement})), 0)
        << statement << ": " << (session_->last_error ? session_->last_error : "");
  }
  void order(const std::string& id, const char* pos, const char* item, const char* qty, const char* info = nullptr) {
    std::map<std::string, std::string> args = {{"orderid", id},     {"stateid", "2"}, {"ordertype", "0"},
                                                {"saletype", "0"},   {"fiscal", "0"},  {"busper", "20240510"},
                                                {"plist1", "1"},     {"origid", "POS0001"}};
    if (info) args["addinfo"] = info;
    must("createOrder", args);
    if (!pos) return;
    must("recallOrder", {{"posid", pos}, {"orderid", id}, {"rmodeid", "4"}, {"rscale", "2"}, {"stateid", "1"}});
    if (item) line(id, item, qty);
  }
  void line(const std::string& id, const char* item, const char* qty) {
    must("newOrderLine", {{"orderid", id}, {"itemid", item}, {"partcode", item}, {"qty", qty}, {"fractqty", "0"}});
  }
  void tax(const std::string& id, const char* item) {
    sql("INSERT INTO orderdb.OrderTax (OrderId, LineNumber, Level, ItemId, PartCode, TaxRuleId, BaseAmountBD, "
        "BaseAmountAD, TaxAmountBD, TaxAmountAD, TaxFiscalIndex, TaxIncluded, TaxRate, TaxAmount) VALUES (" +
        id + ", 1, '0', '" + item + "', " + item + ", 1, '1.50', '1.50', '0.29', '0.29', 'A', 1, '19.00', '0.29')");
  }

  void all() {
    order("101", "1", "1001", "2", "window seat");
    line("101", "3001", "1");
    must("applyDefaultOptions", {{"orderid", "101"}, {"linenumber", "2"}, {"level", "0"}});
    line("101", "1101", "1");
    must("addComment", {{"orderid", "101"}, {"itemid", "1001"}, {"level", "0"}, {"partcode", "1001"},
                        {"comment", "well done"}, {"PreparedIntegerTable", "1"}});
    must("addComment", {{"orderid", "101"}, {"itemid", "1101"}, {"level", "0"}, {"partcode", "1101"},
                        {"comment", "no salt"}, {"PreparedIntegerTable", "3"}});
    must("setOrderCustomProperty", {{"orderid", "101"}, {"key", "table"}, {"value", "12"}});

    order("102", "5", "5001", "1");
    must("storeOrder", {{"orderid", "102"}});
    sql("INSERT INTO orderdb.OrderTender (OrderId, OrderTenderId, TenderId, TenderAmount, Timestamp, TimestampGMT) "
        "VALUES (102, 1, 1, '1.00', '2024-05-10T12:00:00.000', '2024-05-10T10:00:00.000')");

    order("103", "6", "5001", "1", "pay at counter");
    must("addComment", {{"orderid", "103"}, {"itemid", "5001"}, {"level", "0"}, {"partcode", "5001"},
                        {"comment", "with ice"}, {"PreparedIntegerTable", "1"}});
    must("setOrderCustomProperty", {{"orderid", "103"}, {"key", "table"}, {"value", "3"}});
    must("totalOrder", {{"orderid", "103"}, {"stateid", "1"}});
    must("setTenderedAmount", {{"orderid", "103"}, {"tenderid", "1"}, {"amount", "5.00"}});
    must("paidOrder", {{"orderid", "103"}});
    tax("103", "5001");

    order("104", "7", "1101", "1");
    must("totalOrder", {{"orderid", "104"}, {"stateid", "1"}});
    tax("104", "1101");

    order("105", "8", "5002", "1");
    tax("105", "5002");

    order("106", nullptr, nullptr, nullptr);

    order("107", "9", "1103", "3");
  }

 private:
  apr_pool_t* pool_;
  TabulonDbSession* session_;
};

// The picture with every time stamp written as "T".
inline std::string normalised(const std::string& picture) {
  static const std::regex stamps(
      "(createdAt|lastNewLineAt|createdAtGMT|lastNewLineAtGMT|timestamp|timestampGMT|lastUpdated)=\"[^\"]*\"");
  return std::regex_replace(picture, stamps, "$1=\"T\"");
}

}  // namespace tabulon_test

#endif
