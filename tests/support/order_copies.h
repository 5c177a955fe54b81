/*
 * Test support: a store's worth of orders in a sample order database
 * (schema orderdb), made by copying orders that are already in it, the way
 * the tests and benchmarks put "orders online" beside the ones they look
 * at.
 */
#ifndef QUENZO_TEST_SUPPORT_ORDER_COPIES_H
#define QUENZO_TEST_SUPPORT_ORDER_COPIES_H

#include <string>
#include <vector>

namespace quenzo_test {

// A script that adds `count` orders: order `first` + i (i from 1 to count)
// is a copy of order originals[i % originals.size()] with its items, its
// comments, custom properties, tenders, taxes, discounts and price keys,
// and the state history the order table's triggers write. Every copy's
// items go into the table of the orders that are not current at a POS
// (OrderItem); the copies keep the originals' states and POS ids. Run it
// on a connection that has the order database attached as orderdb.
std::string copied_orders_sql(const std::vector<long long>& originals, long long first, int count);

}  // namespace quenzo_test

#endif
