// The events the component listens to, delivered to it as the hypervisor
// does (TK_EVT_EVENT with the seven values) while it runs in this process
// over the test persistence service: POST_MAJORMINOR from a table of
// cases, and the business end of a POS starting the purge of old orders
// (the test persistence service runs the purge request as the persistence
// component does, with the persistence library's purge), for this
// instance's POS only or, without POS id, for any; one purge at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cupboard/sqldb_purge.h"
#include "kitbag/cxx/list.h"
#include "order_seed.h"
#include "purge.h"
#include "tabulon_fixture.h"

namespace tabulon_test {
namespace {

using namespace std::string_literals;
using quenzo_test::Reply;
using quenzo_test::Request;

std::string event(const std::string& data, const std::string& subject, const std::string& type,
                  const std::string& value) {
  return data + '\0' + subject + '\0' + type + '\0' + "true" + '\0' + value + '\0' + "60" + '\0' + "" + '\0';
}

class TabulonSysEvents : public TabulonTest {
 protected:
  void start(std::optional<std::string> posid) {
    start_persistence();
    persistence_->script([this](const Request& r) -> std::optional<Reply> {
      if (r.token != TK_PURGE_DB) return std::nullopt;
      return purge(r.texts());
    });
    Group purge{"Purge",
                {{"Enabled", {"true"}},
                 {"WaitTimeBeforeTrigger", {"1"}},
                 {"DaysToKeepOnline", {"7"}},
                 {"FilesToKeep", {"3"}},
                 {"OutputFolder", {dir_ + "/purged"}}},
                {}};
    Group controller = sale_controller({}, posid);
    controller.groups.push_back(purge);
    configure({controller});
    ASSERT_TRUE(start_component()) << why_not_started();
    ASSERT_NE(session_ = in_process_record(), nullptr);
  }
  // What the persistence component does with a purge request.
  Reply purge(const std::vector<std::string>& values) {
    if (values.size() < 5) return Reply::nak();
    DBDef* orderdb = nullptr;
    for (DBDef* def : kitbag::ll_items<DBDef>(defs_))
      if (std::string(def->dbname) == values[0]) orderdb = def;
    if (!orderdb) return Reply{TK_PURGE_DB, FM_PARAM, "-2\0Invalid database\0"s};
    const int rc = purgeDatabase(orderdb, 0, values[2].c_str(), values[3].c_str(), std::stoi(values[4]), nullptr);
    if (rc != 0) return Reply{TK_PURGE_DB, FM_PARAM, std::to_string(rc) + '\0' + "Failed to purge" + '\0'};
    return Reply{TK_PURGE_DB, FM_PARAM, "0\0Database [orderdb] purged successfully.\0"s};
  }
  Answer deliver(const std::string& data, const std::string& subject, const std::string& type = "",
                 const std::string& value = "1") {
    return ask_port(TK_EVT_EVENT, event(data, subject, type, value), FM_PARAM);
  }
  std::vector<std::string> column(const std::string& sql) { return column_of(session_, sql); }

  TabulonDbSession* session_ = nullptr;
};

TEST_F(TabulonSysEvents, MajorAndMinorFromOneTable) {
  start("1");
  OrderSeed(pool_, session_).order("301", nullptr, nullptr, nullptr);
  struct Case {
    const char* name;
    std::string data;
    int32_t token;
    const char* row;  // Major|Minor after the event
    const char* line;
  } cases[] = {
      {"both", "<Event><Order id=\"301\" posId=\"1\" major=\"3\" minor=\"4\"/></Event>", TK_SYS_ACK, "3|4", nullptr},
      {"names in any case", "<EVENT><order ID=\"301\" POSID=\"1\" Major=\"5\" MINOR=\"it's\"/></EVENT>", TK_SYS_ACK,
       "5|it's", nullptr},
      {"without minor", "<Event><Order id=\"301\" posId=\"1\" major=\"6\"/></Event>", TK_SYS_ACK, "6|NULL", nullptr},
      {"without major", "<Event><Order id=\"301\" posId=\"1\" minor=\"1\"/></Event>", TK_SYS_NAK, "6|NULL",
       "Invalid XML data for the event treatment"},
      {"without child", "<Event/>", TK_SYS_NAK, "6|NULL", "Invalid XML data for the event treatment"},
      {"another POS", "<Event><Order id=\"301\" posId=\"2\" major=\"7\"/></Event>", TK_SYS_NAK, "6|NULL",
       "This event is not relevant for this instance (1)"},
      {"not XML", "<Event", TK_SYS_NAK, "6|NULL", "Invalid XML data for the event treatment"},
  };
  for (const Case& c : cases) {
    log_.clear();
    const Answer a = deliver(c.data, "POST_MAJORMINOR");
    EXPECT_EQ(a.token, c.token) << c.name;
    EXPECT_EQ(a.data, "") << c.name;
    EXPECT_EQ(column("SELECT COALESCE(Major, 'NULL') || '|' || COALESCE(Minor, 'NULL') FROM orderdb.Orders WHERE "
                     "OrderId=301"),
              std::vector<std::string>{c.row})
        << c.name;
    if (c.line) {
      EXPECT_TRUE(log_.contains(c.line)) << c.name << log_.text();
    }
  }
  // Other subjects, and events without subject, are refused.
  EXPECT_EQ(deliver("<Event/>", "SOMETHING_ELSE").token, TK_SYS_NAK);
  EXPECT_EQ(ask_port(TK_EVT_EVENT, "<Event/>"s, FM_PARAM).token, TK_SYS_NAK);
}

TEST_F(TabulonSysEvents, TheBusinessEndOfThisPosPurgesTheOrdersBeforeTheKeptWindowOnce) {
  start("2");
  OrderSeed seed(pool_, session_);
  for (int day = 1; day <= 10; ++day) {
    const std::string id = std::to_string(400 + day);
    seed.must("createOrder", {{"orderid", id}, {"stateid", "2"}, {"ordertype", "0"}, {"saletype", "0"},
                              {"fiscal", "0"}, {"busper", "202405" + std::string(day < 10 ? "0" : "") + std::to_string(day)}});
  }
  // Another POS's business end, and another type, purge nothing here.
  EXPECT_EQ(deliver("<Event/>", "POS_STATECHANGED", "BUSINESSEND", "1").token, TK_SYS_NAK);
  EXPECT_EQ(deliver("<Event/>", "POS_STATECHANGED", "BUSINESSBEGIN", "2").token, TK_SYS_NAK);
  EXPECT_TRUE(log_.contains("INFO", "This event is not relevant for this instance (2)"));
  EXPECT_FALSE(persistence_->wait_for(TK_PURGE_DB, 1, 2500ms));
  // Two business ends within the wait: one purge.
  EXPECT_EQ(deliver("<Event/>", "POS_STATECHANGED", "BUSINESSEND", "2").token, TK_SYS_NAK);
  EXPECT_EQ(deliver("<Event/>", "POS_STATECHANGED", "BUSINESSEND", "2").token, TK_SYS_NAK);
  ASSERT_TRUE(quenzo_test::eventually([&] { return log_.contains("Persistence component purge executed"); }, 30s))
      << log_.text();
  EXPECT_TRUE(log_.contains("INFO", "Persistence component purge executed: Database [orderdb] purged successfully."));
  EXPECT_TRUE(log_.contains("INFO", "Requesting Persistence component to purge data of OrderDB instance (2) ..."));
  EXPECT_TRUE(log_.contains("DEBUG", "Waiting [1] seconds before sending the purge request."));
  const auto requests = persistence_->requests(TK_PURGE_DB);
  ASSERT_EQ(requests.size(), 1u);
  const auto values = requests[0].texts();
  ASSERT_EQ(values.size(), 5u);
  EXPECT_EQ(values[0], "orderdb");
  EXPECT_EQ(values[1], "2");
  EXPECT_EQ(values[2], tabulon_purge_script(7));
  EXPECT_EQ(values[3], dir_ + "/purged");
  EXPECT_EQ(values[4], "3");
  EXPECT_EQ(requests[0].payload.back(), '3');  // no NUL after the last value

  EXPECT_EQ(column("SELECT OrderId FROM orderdb.Orders WHERE OrderId > 400 ORDER BY 1"),
            (std::vector<std::string>{"403", "404", "405", "406", "407", "408", "409", "410"}));
  size_t archives = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ + "/purged"))
    if (entry.path().extension() == ".zip") ++archives;
  EXPECT_EQ(archives, 1u);
  // A later business end purges again (nothing left to move).
  EXPECT_EQ(deliver("<Event/>", "POS_STATECHANGED", "BUSINESSEND", "2").token, TK_SYS_NAK);
  EXPECT_TRUE(persistence_->wait_for(TK_PURGE_DB, 2, 30s));
}

TEST_F(TabulonSysEvents, AnInstanceWithoutPosPurgesAtTheBusinessEndOfAnyPos) {
  start(std::nullopt);
  EXPECT_EQ(deliver("<Event/>", "POS_STATECHANGED", "BUSINESSEND", "5").token, TK_SYS_NAK);
  ASSERT_TRUE(persistence_->wait_for(TK_PURGE_DB, 1, 30s)) << log_.text();
  EXPECT_EQ(persistence_->requests(TK_PURGE_DB)[0].texts()[1], "0");
}

}  // namespace
}  // namespace tabulon_test
