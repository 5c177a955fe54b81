/*
 * The database-driver tests' data, shared by the tests against the test
 * persistence service and those against the real persistence component:
 * the database `shop` with its table `item` and three rows (a value, a
 * NULL and an empty text), and the two procedures the tests call.
 */
#ifndef PERSISTENCE_SHOP_FIXTURE_H
#define PERSISTENCE_SHOP_FIXTURE_H

namespace persistence_test {

inline constexpr const char* kShopDdl = "CREATE TABLE item(k INTEGER PRIMARY KEY, v TEXT);";
inline constexpr const char* kShopRows = "INSERT INTO item VALUES (1,'one'),(2,NULL),(3,'');";

inline constexpr const char* kShopProcedures = R"(<?xml version="1.0"?>
<Procedures>
  <Procedure name="by_ids">SELECT p.id, (SELECT v FROM shop.item WHERE k = p.id) AS v FROM temp.PreparedIntegerTable p</Procedure>
  <Procedure name="item">SELECT k, v FROM shop.item WHERE k = $k</Procedure>
  <Procedure name="set_v">UPDATE shop.item SET v = $v WHERE k = $k</Procedure>
</Procedures>
)";

}  // namespace persistence_test

#endif
