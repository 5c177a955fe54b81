// The layout of the driver table: each public apr_dbd_* call reaches its own
// slot of a plug-in loaded by name, and a name without plug-in is refused.
#include "drivers_fixture.h"

namespace {

using DriverTable = DriverTest;

// Loads a probe plug-in by name and checks that the declared driver table lines up with the one
// APR-util calls through. The probe mostly answers with 1000 plus the slot's position, or with the
// slot's name where text is returned, so set_dbname, slot 6, gives 1006 and a shifted slot shows
// at once. Further tests cover an open that fails and a name that cannot be loaded.
TEST_F(DriverTable, EachPublicCallReachesItsOwnSlot) {
  const apr_dbd_driver_t* d = load("probe");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(apr_dbd_name(d), "probe");
  apr_dbd_t* handle = nullptr;
  ASSERT_EQ(apr_dbd_open(d, pool_, "", &handle), APR_SUCCESS);
  // The init slot ran when the plug-in was loaded.
  EXPECT_STREQ(static_cast<const char*>(apr_dbd_native_handle(d, handle)), "native_handle");
  // Here the expected answer is 70023, the not-implemented status, not 1004 as the position would
  // give.
  EXPECT_EQ(apr_dbd_check_conn(d, pool_, handle), 70023);
  EXPECT_EQ(apr_dbd_set_dbname(d, pool_, handle, "1"), 1006);
  apr_dbd_transaction_t* trans = nullptr;
  EXPECT_EQ(apr_dbd_transaction_start(d, pool_, handle, &trans), 1007);
  EXPECT_EQ(apr_dbd_transaction_end(d, pool_, trans), 1008);
  int nrows = 0;
  EXPECT_EQ(apr_dbd_query(d, handle, &nrows, "x"), 1009);
  apr_dbd_results_t* res = nullptr;
  EXPECT_EQ(apr_dbd_select(d, pool_, handle, &res, "x", 0), 1010);
  EXPECT_EQ(apr_dbd_num_cols(d, res), 1011);
  EXPECT_EQ(apr_dbd_num_tuples(d, res), 1012);
  apr_dbd_row_t* row = nullptr;
  EXPECT_EQ(apr_dbd_get_row(d, pool_, res, &row, 0), 1013);
  EXPECT_STREQ(apr_dbd_get_entry(d, row, 0), "get_entry");
  EXPECT_STREQ(apr_dbd_error(d, handle, 0), "error");
  EXPECT_STREQ(apr_dbd_escape(d, pool_, "x", handle), "escape");
  apr_dbd_prepared_t* stmt = nullptr;
  EXPECT_EQ(apr_dbd_prepare(d, pool_, handle, "", "label", &stmt), 1017);
  // The probe reports the number of arguments before the closing null in nrows, so 3 shows that
  // the variable list arrived whole.
  EXPECT_EQ(apr_dbd_pvquery(d, pool_, handle, &nrows, stmt, "a=1", "b=2", "c=3", nullptr), 1018);
  EXPECT_EQ(nrows, 3);
  EXPECT_EQ(apr_dbd_pvselect(d, pool_, handle, &res, stmt, 7, "a=1", "b=2", nullptr), 1019);
  const char* args[] = {"a=1", nullptr};
  EXPECT_EQ(apr_dbd_pquery(d, pool_, handle, &nrows, stmt, 1, args), 1020);
  EXPECT_EQ(apr_dbd_pselect(d, pool_, handle, &res, stmt, 0, 1, args), 1021);
  EXPECT_STREQ(apr_dbd_get_name(d, res, 0), "get_name");
  EXPECT_EQ(apr_dbd_transaction_mode_get(d, trans), 1023);
  EXPECT_EQ(apr_dbd_transaction_mode_set(d, trans, 1), 1024);
  EXPECT_EQ(apr_dbd_pvbquery(d, pool_, handle, &nrows, stmt, nullptr), 1026);
  EXPECT_EQ(apr_dbd_pvbselect(d, pool_, handle, &res, stmt, 0, nullptr), 1027);
  const void* bargs[] = {nullptr};
  EXPECT_EQ(apr_dbd_pbquery(d, pool_, handle, &nrows, stmt, bargs), 1028);
  EXPECT_EQ(apr_dbd_pbselect(d, pool_, handle, &res, stmt, 0, bargs), 1029);
  int datum = 0;
  EXPECT_EQ(apr_dbd_datum_get(d, row, 0, APR_DBD_TYPE_INT, &datum), 1030);
  // Closing comes last because the calls above use the handle.
  EXPECT_EQ(apr_dbd_close(d, handle), 1005);
}

TEST_F(DriverTable, OpenThatTheSlotRefusesGivesNoHandleAndItsText) {
  const apr_dbd_driver_t* d = load("probe");
  ASSERT_NE(d, nullptr);
  apr_dbd_t* handle = nullptr;
  const char* error = nullptr;
  // The text "x" makes the probe refuse, where "" opened above; apr_dbd_open_ex also hands back
  // the slot's message.
  EXPECT_NE(apr_dbd_open_ex(d, pool_, "x", &handle, &error), APR_SUCCESS);
  EXPECT_EQ(handle, nullptr);
  EXPECT_STREQ(error, "open refused");
}

TEST_F(DriverTable, NameWithoutPlugInIsRefused) {
  const apr_dbd_driver_t* d = nullptr;
  // Called directly, because load() itself expects success and would fail the test.
  EXPECT_NE(apr_dbd_get_driver(pool_, "nosuchdriver", &d), APR_SUCCESS);
}

}  // namespace
