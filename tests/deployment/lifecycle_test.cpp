// The sample deployment as the components use it: databases created from
// the DDL and found current at the next start, the same schemas from
// larder.zip as from the plain files, the purge of old orders into an
// archive with every table, one order's life through the procedures with
// exact amounts, and the in-process driver over the POS 9 bundle.
#include <apr_dbd.h>

#include <algorithm>

#include "deployment_fixture.h"
#include "stowage/stowlocal.h"

namespace deployment_test {
namespace {

using Lifecycle = DeploymentTest;

// The second start runs over the files the first one left, so it must find every schema current
// and report nothing as made.
TEST_F(Lifecycle, DatabasesAreCreatedOnceAndFoundCurrentAtTheNextStart) {
  install_plain();
  std::vector<std::string> files;
  ASSERT_EQ(start_larder(&files), 0);
  // The files are reported in the order they were made, while the expected list is alphabetical.
  std::sort(files.begin(), files.end());
  const std::string data = dir_ + "/data/";
  // Eight files come from seven database definitions, because orderdb has two instances, db0 and
  // db1.
  EXPECT_EQ(files, (std::vector<std::string>{data + "orderdb.db0", data + "orderdb.db1", data + "outletboard.db",
                                             data + "product.db", data + "punch.db", data + "rebater.db",
                                             data + "tillmind.db", data + "users.db"}));
  for (DBDef* d = defs_; d; d = reinterpret_cast<DBDef*>(d->link.next)) EXPECT_EQ(d->status, 0) << d->dbname;
  EXPECT_EQ(column(conns()[1], "SELECT SeqNm FROM main.Sequencer"), std::vector<std::string>{"OrderIdGen"});
  EXPECT_EQ(column(conns()[0], "SELECT StateDescr FROM orderdb.OrderState WHERE StateId = 6"),
            std::vector<std::string>{"RECALLED"});
  // The connections are closed by hand because start_larder overwrites conn_list_. The list is
  // then nulled because TearDown closes whatever conns() still finds, which would close them twice
  // if the second start failed early.
  for (SqlDBConn* c : conns()) sqlDBConnClose(c);
  conn_list_ = nullptr;

  // start_larder appends to the vector, so names left from the first start would look like files
  // made again.
  files.clear();
  ASSERT_EQ(start_larder(&files), 0);
  EXPECT_TRUE(files.empty());
  EXPECT_TRUE(log_.contains("Database [orderdb:1] file name [" + data + "orderdb.db1] is updated."));
}

// The schema of every database file in a folder, as sqlite_master holds it.
std::vector<std::string> schemas(DeploymentTest* t, SqlDBConn* conn) {
  std::vector<std::string> out;
  // Each entry carries its database name, and each query is sorted, so two lists compare equal
  // whatever order the objects were created in. SQLite keeps a NULL sql for its automatic indexes.
  // Without COALESCE the whole concatenation would be NULL and the object's name would be lost.
  for (const char* db : {"orderdb", "productdb", "rebater", "tillmind"})
    for (const std::string& s : t->column(conn, std::string("SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM ") +
                                                    db + ".sqlite_master ORDER BY type, name"))
      out.push_back(std::string(db) + " " + s);
  return out;
}

// The two starts differ only in where the schema files come from, so equal lists show that the
// archive carries the same DDL as the plain tree.
TEST_F(Lifecycle, LarderZipAndPlainFilesGiveTheSameSchemas) {
  install_plain();
  ASSERT_EQ(start_larder(), 0);
  std::vector<std::string> plain = schemas(this, conns()[0]);
  // Two empty lists would also compare equal below, so the first one must hold a plausible number
  // of objects.
  EXPECT_GT(plain.size(), 20u);
  for (SqlDBConn* c : conns()) sqlDBConnClose(c);
  conn_list_ = nullptr;

  // A second working folder with only the archive.
  fs::create_directories(dir_ + "/zipped");
  // The schema files are looked up from the working folder, and the one left behind still holds
  // the plain copies.
  fs::current_path(dir_ + "/zipped");
  // The data folder moves too. Otherwise the second start would find the first one's databases
  // current and never create any from the archive.
  setenv("WARDENDATADIR", (dir_ + "/zipped/data").c_str(), 1);
  install_zip();
  ASSERT_FALSE(fs::exists("sql"));
  ASSERT_EQ(start_larder(), 0);
  for (DBDef* d = defs_; d; d = reinterpret_cast<DBDef*>(d->link.next)) EXPECT_EQ(d->status, 0) << d->dbname;
  EXPECT_EQ(schemas(this, conns()[0]), plain);
  EXPECT_EQ(procedure_count(), 90);
  // Temporary tables belong to one connection, so this shows that the temporary DDL was also read
  // from the archive and run on this connection.
  EXPECT_EQ(column(conns()[0], "SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'OrderItemModifiersNoPrice'"),
            std::vector<std::string>{"1"});
  // The current folder is shared by the whole process, so it goes back to the one the fixture's
  // members were set up with.
  fs::current_path(dir_);
}

// The calls build on each other: an order must be created and recalled before it takes lines, and
// totalled before the tender can give change. All amounts are compared as text, so a lost trailing
// zero or a rounding error fails.
TEST_F(Lifecycle, OneOrderFromCreationToPayment) {
  install_plain();
  ASSERT_EQ(start_larder(), 0);
  SqlDBConn* db = conns()[1];  // the instance of POS 2
  // A failed procedure is recorded with its database error but does not end the test. The result
  // is returned so that the caller can check cells and counts.
  auto ok = [&](const std::string& proc, const Params& params) {
    Result r = call(db, proc, params);
    EXPECT_EQ(r.rc, 0) << proc << ": " << sqlDBGetError(db, r.rc);
    return r;
  };
  ok("createOrder", {{"orderid", "7001"}, {"stateid", "2"}, {"ordertype", "0"}, {"saletype", "1"}, {"origid", "POS0002"},
                     {"busper", "20240510"}, {"plist1", "1"}, {"fiscal", "0"}});
  // The count adds rows changed and rows delivered, so it also catches a statement of the
  // procedure that silently matched nothing.
  EXPECT_EQ(ok("recallOrder", {{"posid", "2"}, {"orderid", "7001"}, {"rmodeid", "4"}, {"rscale", "2"}, {"stateid", "1"}}).count, 3);
  Result line = ok("newOrderLine", {{"orderid", "7001"}, {"itemid", "1001"}, {"partcode", "1001"}, {"qty", "2"}, {"fractqty", "0"}});
  EXPECT_EQ(line.cell(0, 0), "1");
  line = ok("newOrderLine", {{"orderid", "7001"}, {"itemid", "5001"}, {"partcode", "5001"}, {"qty", "1"}, {"fractqty", "0"}});
  EXPECT_EQ(line.cell(0, 0), "2");
  // 2 x 6.50 + 2.20, prices with their taxes included.
  Result total = ok("totalOrder", {{"orderid", "7001"}, {"stateid", "1"}});
  EXPECT_EQ(total.count, 3);
  EXPECT_EQ(total.cell(0, 0), "15.20");
  EXPECT_EQ(total.cell(0, 2), "15.20");
  Result tender = ok("setTenderedAmount", {{"orderid", "7001"}, {"tenderid", "1"}, {"amount", "20"}});
  EXPECT_EQ(tender.cell(0, 1), "20.00");
  EXPECT_EQ(tender.cell(0, 2), "0.00");
  EXPECT_EQ(tender.cell(0, 3), "1");
  // The change is 20.00 - 15.20 = 4.80.
  EXPECT_EQ(tender.cell(0, 4), "4.80");
  EXPECT_EQ(tender.cell(0, 8), "15.20");
  EXPECT_EQ(ok("paidOrder", {{"orderid", "7001"}}).count, 2);
  // No order id is passed. The order is found through POS 2, the one that recalled it.
  Result picture = ok("orderPicture", {{"multiorder", "0"}, {"posid", "2"}});
  ASSERT_EQ(picture.rows.size(), 3u);  // the burger, its sauce slot, the drink
  EXPECT_EQ(picture.ncols, 73);
  EXPECT_EQ(picture.cell(0, 3), "PAID");
  EXPECT_EQ(picture.cell(0, 15), "15.20");
  EXPECT_EQ(picture.cell(0, 18), "20.00");
  EXPECT_EQ(picture.cell(0, 19), "4.80");
  EXPECT_EQ(picture.cell(0, 20), "0.00");
  EXPECT_EQ(picture.cell(0, 32), "TAKE_OUT");
  // Column 48 holds the amount of the whole line, 2 x 6.50 = 13.00, not the unit price. The drink
  // is in row 2 because the sauce slot takes row 1.
  EXPECT_EQ(picture.cell(0, 48), "13.00");
  EXPECT_EQ(picture.cell(2, 40), "5001");
  EXPECT_EQ(picture.cell(2, 48), "2.20");
  // State 2 comes from createOrder and 1 from recallOrder; 3 and 5 follow from the later calls.
  EXPECT_EQ(column(db, "SELECT group_concat(StateId, ',') FROM orderdb.OrderStateHistory WHERE OrderId = 7001"),
            std::vector<std::string>{"2,1,3,5"});
  // The other instance never saw the order.
  EXPECT_EQ(column(conns()[0], "SELECT COUNT(*) FROM orderdb.Orders"), std::vector<std::string>{"0"});
}

// The purge script the sale control component sends at business end.
std::string purge_script(int days) {
  // Orders comes first, so the copy fills it before the tables that refer to it, and the delete
  // loop runs backwards to empty it last. That loop starts at the fixed index 7, which must change
  // with the length of this list.
  const char* tables[] = {"Orders", "OrderItem", "OrderStateHistory", "OrderTax", "OrderDiscount", "OrderTender",
                          "OrderVoidHistory", "OrderCustomProperties"};
  // The order ids are fixed in a temporary table first, because the deletes would otherwise change
  // the set that later statements select. Age counts from the newest business period in the table,
  // not from today. A period such as 20240510 is rewritten as 2024-05-10, the form date() accepts.
  // With 7 days the limit is 2024-05-03, and the strict comparison keeps that day itself.
  std::string sql =
      "CREATE TEMP TABLE OrdersToPurge AS SELECT OrderId FROM onlinedb.Orders WHERE "
      "date(substr(BusinessPeriod,1,4)||'-'||substr(BusinessPeriod,5,2)||'-'||substr(BusinessPeriod,7,2)) < "
      "(SELECT date(substr(M,1,4)||'-'||substr(M,5,2)||'-'||substr(M,7,2), '-" + std::to_string(days) +
      " days') FROM (SELECT MAX(BusinessPeriod) AS M FROM onlinedb.Orders)) OR "
      "date(substr(BusinessPeriod,1,4)||'-'||substr(BusinessPeriod,5,2)||'-'||substr(BusinessPeriod,7,2)) > "
      "(SELECT date(substr(M,1,4)||'-'||substr(M,5,2)||'-'||substr(M,7,2)) FROM (SELECT MAX(BusinessPeriod) AS M FROM onlinedb.Orders)); ";
  // SELECT * matches columns by position, so both databases must declare each table with the same
  // columns in the same order.
  for (const char* t : tables)
    sql += std::string("INSERT INTO backupdb.") + t + " SELECT * FROM onlinedb." + t +
           " WHERE OrderId IN (SELECT OrderId FROM OrdersToPurge); ";
  for (int i = 7; i >= 0; --i)
    sql += std::string("DELETE FROM onlinedb.") + tables[i] + " WHERE OrderId IN (SELECT OrderId FROM OrdersToPurge); ";
  return sql + "DROP TABLE OrdersToPurge;";
}

TEST_F(Lifecycle, PurgeMovesAnOldOrderIntoAnArchiveWithEveryTable) {
  install_plain();
  ASSERT_EQ(start_larder(), 0);
  SqlDBConn* db = conns()[0];
  // The periods surround the limit. The newest is 10 May, and seven days earlier is 3 May, so
  // order 11 of 2 May is purged while order 12 sits exactly on the limit and stays.
  for (const auto& [id, period] : {std::pair{"11", "20240502"}, std::pair{"12", "20240503"}, std::pair{"13", "20240510"}}) {
    EXPECT_EQ(call(db, "createOrder", {{"orderid", id}, {"stateid", "2"}, {"busper", period}, {"fiscal", "0"}}).rc, 0);
    EXPECT_EQ(call(db, "recallOrder", {{"posid", "1"}, {"orderid", id}, {"stateid", "1"}}).count, 3);
    EXPECT_EQ(call(db, "newOrderLine", {{"orderid", id}, {"itemid", "5003"}, {"partcode", "5003"}, {"qty", "1"}, {"fractqty", "0"}}).rc, 0);
    EXPECT_EQ(call(db, "storeOrder", {{"orderid", id}}).count, 2);
  }
  // The purge works from the database definition and an instance number, not from these
  // connections, and closing them leaves no lock on the file.
  for (SqlDBConn* c : conns()) sqlDBConnClose(c);
  conn_list_ = nullptr;
  DBDef* orderdb = defs_;
  while (orderdb && std::string(orderdb->dbname) != "orderdb") orderdb = reinterpret_cast<DBDef*>(orderdb->link.next);
  ASSERT_NE(orderdb, nullptr);
  int changed = 0;
  // Instance 0 is the file orderdb.db0, where conns()[0] stored the three orders.
  ASSERT_EQ(purgeDatabase(orderdb, 0, purge_script(7).c_str(), nullptr, 30, &changed), 0);
  EXPECT_GT(changed, 0);

  // Orders of 2 May left; 3 and 10 May stay.
  SqlDBConn live{};
  ASSERT_EQ(sqlDBConnOpen(pool_, &live, (dir_ + "/data/orderdb.db0").c_str(), 0), 0);
  // The inner ORDER BY fixes the order in which group_concat receives the ids.
  EXPECT_EQ(column(&live, "SELECT group_concat(OrderId, ',') FROM (SELECT OrderId FROM Orders ORDER BY OrderId)"),
            std::vector<std::string>{"12,13"});
  EXPECT_EQ(column(&live, "SELECT COUNT(*) FROM OrderItem WHERE OrderId = 11"), std::vector<std::string>{"0"});
  sqlDBConnClose(&live);
  std::string zip;
  // The archive's name is not known here, so the folder is listed. A single purge ran in this
  // fresh data folder.
  for (const auto& e : fs::directory_iterator(dir_ + "/data/purged_data/orderdb_0")) zip = e.path().string();
  ASSERT_FALSE(zip.empty());
  ASSERT_EQ(uncompressFile(pool_, zip.c_str(), (dir_ + "/archive.db").c_str()), 0);
  SqlDBConn archive{};
  ASSERT_EQ(sqlDBConnOpen(pool_, &archive, (dir_ + "/archive.db").c_str(), 0), 0);
  EXPECT_EQ(column(&archive, "SELECT OrderId FROM Orders"), std::vector<std::string>{"11"});
  EXPECT_EQ(column(&archive, "SELECT PartCode FROM OrderItem"), std::vector<std::string>{"5003"});
  // The purge script copies nothing into these six tables, so they can only come from the schema
  // the archive was created with.
  EXPECT_EQ(column(&archive, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('CurrentOrderItem', "
                             "'OrderComment', 'OrderItemCustomProperties', 'OrderPrice', 'POS', 'schema_version')"),
            std::vector<std::string>{"6"});
  sqlDBConnClose(&archive);
}

TEST_F(Lifecycle, InProcessDriverOverThePos9BundleRunsAPicture) {
  install_zip();
  almanac_config* config = bundle("tabulon9");
  ASSERT_NE(config, nullptr);
  DBDef* defs = nullptr;
  SqlDBProcedure* procs = nullptr;
  ASSERT_EQ(loadConfiguredDatabaseList(pool_, &defs, config, 0, 0), 3);
  getPersistenceProcedures(pool_, config, &procs);
  // No connection list is passed: this call only prepares the database files, and the driver opens
  // its own connection below.
  ASSERT_EQ(initializeConfiguredDatabases(pool_, nullptr, procs, config, defs, 0, 0, nullptr), 0);
  EXPECT_TRUE(fs::exists(dir_ + "/data/pos9/orderdb.db"));

  ASSERT_EQ(apr_dbd_init(pool_), APR_SUCCESS);
  const apr_dbd_driver_t* driver = nullptr;
  ASSERT_EQ(apr_dbd_get_driver(pool_, STOWLOCAL_DRIVER_NAME, &driver), APR_SUCCESS);
  // The driver takes this structure through the connection string argument of apr_dbd_open_ex,
  // hence the cast. It reuses the procedures and definitions loaded above.
  StowlocalParams params{};
  params.procedures = procs;
  params.databases = defs;
  params.tempddl = "salectrltempdb.ddl";
  apr_dbd_t* handle = nullptr;
  ASSERT_EQ(apr_dbd_open_ex(driver, pool_, reinterpret_cast<const char*>(&params), &handle, nullptr), APR_SUCCESS);
  int n = 0;
  // The order is inserted with plain SQL in state 2, which gives recallOrder an order to bring to
  // state 1.
  ASSERT_EQ(apr_dbd_query(driver, handle, &n,
                          "INSERT INTO orderdb.Orders (OrderId, StateId, BusinessPeriod) VALUES (9001, 2, 20240510)\0\0"),
            0);
  // Arguments are "name=value" strings. The list is taken by value so that a closing null can be
  // added, and the count passed on leaves that null out.
  auto run = [&](const char* proc, std::vector<const char*> args, apr_dbd_results_t** res) {
    apr_dbd_prepared_t* stmt = nullptr;
    EXPECT_EQ(apr_dbd_prepare(driver, pool_, handle, "", proc, &stmt), 0) << proc;
    args.push_back(nullptr);
    return apr_dbd_pselect(driver, pool_, handle, res, stmt, 0, static_cast<int>(args.size() - 1), args.data());
  };
  apr_dbd_results_t* res = nullptr;
  ASSERT_EQ(run("recallOrder", {"posid=9", "orderid=9001", "rmodeid=4", "rscale=2", "stateid=1"}, &res), 0);
  ASSERT_EQ(run("newOrderLine", {"orderid=9001", "itemid=1103", "partcode=1103", "qty=1", "fractqty=0"}, &res), 0);
  ASSERT_EQ(run("orderPicture", {"multiorder=0", "posid=9"}, &res), 0);
  ASSERT_NE(res, nullptr);
  // This is the same width as the picture read through the fixture's own runner, so the column
  // numbers below mean the same in both tests.
  EXPECT_EQ(apr_dbd_num_cols(driver, res), 73);
  apr_dbd_row_t* row = nullptr;
  ASSERT_EQ(apr_dbd_get_row(driver, pool_, res, &row, 0), 0);
  EXPECT_STREQ(apr_dbd_get_entry(driver, row, 1), "9001");
  EXPECT_STREQ(apr_dbd_get_entry(driver, row, 42), "Large Fries");
  EXPECT_STREQ(apr_dbd_get_entry(driver, row, 48), "2.90");
  EXPECT_STREQ(apr_dbd_get_entry(driver, row, 65), "L");
  // The decimal functions are on the driver's connection too.
  ASSERT_EQ(apr_dbd_select(driver, pool_, handle, &res, "SELECT tdadd('0.10', '0.20')", 0), 0);
  ASSERT_EQ(apr_dbd_get_row(driver, pool_, res, &row, 0), 0);
  // The sum is decimal: binary floating point would give 0.30000000000000004.
  EXPECT_STREQ(apr_dbd_get_entry(driver, row, 0), "0.30");
  // The handle was opened on pool_, so it is closed before TearDown destroys that pool.
  apr_dbd_close(driver, handle);
}

}  // namespace
}  // namespace deployment_test
