// The texts of the tokens answered in place that need no node: the
// database list document, the purge's instance check and its answer.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cupboard/cupboard.h"
#include "larder.h"

namespace larder {
namespace {

// Pins down the exact text or number returned by three functions that need no bus or node: the
// database list document, the instance a purge names and the purge's answer. The small builder
// here makes the database definitions, which the first test links into a list and renders. The
// purge tests are independent of it and pass literal texts, instance counts and maps straight in.
DBDef definition(const char* name, int multi, int replication, const char* checkpoint) {
  DBDef d{};
  d.dbname = name;
  d.multi_instance = multi;
  d.replication = replication;
  d.checkpoint = checkpoint;
  return d;
}

TEST(DatabasesDocument, ListsEachInstanceWithItsCheckpointAndQuotesTexts) {
  DBDef orders = definition("orders", 1, 1, "/data/orders.cp");
  DBDef odd = definition("a&b", 0, 1, "/data/x<y>.cp");
  DBDef plain = definition("plain", 0, 0, "/data/unused.cp");
  DBDef* list = nullptr;
  ll_insert(&list, nullptr, &orders);
  ll_insert(&list, nullptr, &odd);
  ll_insert(&list, nullptr, &plain);
  // With two instances the split database orders gives two lines: the instance attribute counts
  // from 1, the checkpoint suffix from 0, so instance 2 has orders.cp1. A database that is not
  // split gets one line and no suffix. The last one has replication 0, so its checkpoint is
  // written empty although the definition holds one.
  EXPECT_EQ(databases_document(1700000000123456, list, 2),
            "<Databases startuptime=\"1700000000123456\">"
            "\n\t<DB name=\"orders\" instance=\"1\" replication=\"1\" checkpoint=\"/data/orders.cp0\"/>"
            "\n\t<DB name=\"orders\" instance=\"2\" replication=\"1\" checkpoint=\"/data/orders.cp1\"/>"
            "\n\t<DB name=\"a&amp;b\" instance=\"1\" replication=\"1\" checkpoint=\"/data/x&lt;y&gt;.cp\"/>"
            "\n\t<DB name=\"plain\" instance=\"1\" replication=\"0\" checkpoint=\"\"/>"
            "\n</Databases>");
  EXPECT_EQ(databases_document(5, nullptr, 2), "<Databases startuptime=\"5\">\n</Databases>");
}

TEST(PurgeInstance, OfADatabaseNotSplitIsItsOneFileWhateverTheText) {
  for (const char* text : {"0", "1", "5", "-1", "x", ""}) {
    EXPECT_EQ(purge_instance(text, false, 2, {}), 0) << text;
    // A map does not change the result either, since it only counts for a split database.
    EXPECT_EQ(purge_instance(text, false, 2, {"101", "102"}), 0) << text;
    EXPECT_EQ(purge_instance(text, false, 0, {}), 0) << text;
  }
}

TEST(PurgeInstance, AcceptsOnlyAnInstanceFileOrAPosOfTheMap) {
  const std::vector<std::string> map = {"101", "102", "103"};
  struct Case {
    const char* text;
    int instances;
    bool with_map;
    std::optional<int> expected;
  };
  // A number equal to a map entry gives that entry's index: 0102 equals 102, so index 1. Otherwise
  // the text is itself the index, so 1 gives 1 even with a map. Both ways must stay below the
  // instance count: 103 is entry 2, and 2 of 2 is refused.
  const Case cases[] = {
      {"0", 2, false, 0},        {"1", 2, false, 1},          {"2", 2, false, std::nullopt},
      {"-1", 2, false, std::nullopt}, {"x", 2, false, std::nullopt}, {"1x", 2, false, std::nullopt},
      {"", 2, false, std::nullopt},   {" 1 ", 2, false, 1},          {"0", 0, false, 0},
      {"1", 0, false, std::nullopt},  {"102", 2, true, 1},           {"0102", 2, true, 1},
      {"103", 2, true, std::nullopt},  // beyond the instance count
      {"1", 2, true, 1},         {"2", 2, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("[") + c.text + "] of " + std::to_string(c.instances));
    EXPECT_EQ(purge_instance(c.text, true, c.instances, c.with_map ? map : std::vector<std::string>{}), c.expected);
  }
}

TEST(PurgeAnswer, IsCodeNulMessageNulNulAndFitsTheBuffer) {
  // The length is passed because a plain literal would end at its first NUL: 1 + 1 + 38 + 2 = 42
  // bytes.
  EXPECT_EQ(purge_answer(0, "Database [orders] purged successfully."),
            std::string("0\0Database [orders] purged successfully.\0\0", 42));
  const std::string refused = purge_answer(-3, "Invalid instance number [x]");
  EXPECT_EQ(refused, std::string("-3\0Invalid instance number [x]\0\0", 32));
  // The message has 1019 bytes, but the code and its NUL take 3 and the end takes 2, so 251 of
  // them remain and both closing NULs survive the cut.
  const std::string long_one = purge_answer(-2, "Invalid database [" + std::string(1000, 'a') + "]");
  EXPECT_EQ(long_one.size(), 256u);
  EXPECT_EQ(long_one.substr(0, 3), std::string("-2\0", 3));
  EXPECT_EQ(long_one.substr(254), std::string("\0\0", 2));
}

}  // namespace
}  // namespace larder
