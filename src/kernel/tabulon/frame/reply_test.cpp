// The reply element TabulonRSP (both formats, byte for byte, the message
// escaped and the body as it is) and the parsing of a request into named
// parameters.
#include <apr_general.h>
#include <apr_pools.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "frame.h"
#include "switchyard/params.h"

namespace {

using tabulon::Reply;

// Gives each test a fresh pool, from which reply_data and parse_request take their memory, so
// results stay valid until the test ends.
class TabulonReply : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(apr_initialize(), APR_SUCCESS);
    ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
  }
  void TearDown() override {
    // The pool has to go before apr_terminate, which shuts down the library that manages it.
    apr_pool_destroy(pool_);
    apr_terminate();
  }
  std::string data(int32_t format, const Reply& reply) {
    const char* out = nullptr;
    int32_t size = 0;
    if (!tabulon::reply_data(pool_, format, reply, &out, &size)) return "<none>";
    return std::string(out, static_cast<size_t>(size));
  }
  apr_pool_t* pool_ = nullptr;
};

TEST_F(TabulonReply, BothFormatsWithAndWithoutBody) {
  Reply ok;
  Reply with_body;
  // The body brings its own XML declaration, which shows that it is placed inside the element
  // unchanged and not escaped.
  with_body.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Menu/>";
  Reply unknown;
  unknown.fail(1);
  struct Case {
    const char* label;
    int32_t format;
    const Reply* reply;
    std::string expected;
  };
  // Expected texts with inner NULs need an explicit length, or the string would stop at the first
  // one. "1", NUL, the 15 characters of "Unknown request" and NUL make 18; the success text has 30
  // characters, which gives 33.
  const std::vector<Case> cases = {
      {"xml without body", FM_XML, &ok,
       std::string("<TabulonRSP rc=\"0\" msg=\"Request processed successfully\"/>") + '\0'},
      {"xml with body", FM_XML, &with_body,
       std::string("<TabulonRSP rc=\"0\" msg=\"Request processed successfully\"><?xml version=\"1.0\" "
                   "encoding=\"UTF-8\"?>\n<Menu/></TabulonRSP>") +
           '\0'},
      {"param without body", FM_PARAM, &unknown, std::string("1\0Unknown request\0", 18)},
      {"param with body", FM_PARAM, &with_body,
       std::string("0\0Request processed successfully\0", 33) + with_body.body + '\0'},
      {"another format", FM_STRING, &ok, "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(data(c.format, *c.reply), c.expected) << c.label;
}

TEST_F(TabulonReply, DatabaseAndParserTextsAreFormattedAndTheMessageIsEscaped) {
  Reply database;
  database.code = 21;
  // For code 21 the error code appears in the text, as the 19 in parentheses.
  database.error_code = 19;
  database.set_text("UNIQUE constraint failed: \"Orders\".OrderId <1> & more");
  EXPECT_EQ(tabulon::reply_text(database),
            "Database operation failure (19): UNIQUE constraint failed: \"Orders\".OrderId <1> & more");
  EXPECT_EQ(data(FM_XML, database),
            std::string("<TabulonRSP rc=\"21\" msg=\"Database operation failure (19): UNIQUE constraint failed: "
                        "&quot;Orders&quot;.OrderId &lt;1&gt; &amp; more\"/>") +
                '\0');
  // The FM_PARAM form carries the text as it is.
  EXPECT_EQ(data(FM_PARAM, database), std::string("21\0", 3) + tabulon::reply_text(database) + '\0');

  Reply parser;
  // No error code is set after fail(20), hence the (0) in the expected text.
  parser.fail(20);
  parser.set_text("XML parser error code: not well-formed (invalid token) (2)");
  EXPECT_EQ(tabulon::reply_text(parser), "Failed to parse input XML file (0): XML parser error code: not well-formed "
                                         "(invalid token) (2)");

  Reply veto;
  veto.code = 5;
  // With this flag the listener's text replaces the table's text for code 5, and no prefix is
  // added.
  veto.listener_message = true;
  veto.set_text("Drawer \"2\" <open>");
  EXPECT_EQ(data(FM_XML, veto),
            std::string("<TabulonRSP rc=\"5\" msg=\"Drawer &quot;2&quot; &lt;open&gt;\"/>") + '\0');

  // Line breaks are kept as references; bytes XML cannot carry (a control
  // byte, text that is not UTF-8) become "?" and the reply stays well formed.
  struct Case {
    const char* label;
    std::string text;
    std::string msg;
  };
  // One invalid byte changes the treatment of the whole text: in the last case the pair C3 A9
  // would be valid UTF-8 by itself, yet it becomes two question marks because of the lone E9
  // before it.
  const std::vector<Case> cases = {
      {"line break", "first\nsecond", "first&#10;second"},
      {"control byte", std::string("bad \x01 byte \"x\""), "bad ? byte &quot;x&quot;"},
      {"not UTF-8", std::string("caf\xe9 \xc3\xa9"), "caf? ??"},
  };
  for (const Case& c : cases) {
    Reply listener;
    listener.code = 5;
    listener.listener_message = true;
    listener.set_text(c.text.c_str());
    EXPECT_EQ(data(FM_XML, listener), "<TabulonRSP rc=\"5\" msg=\"" + c.msg + "\"/>" + '\0') << c.label;
  }
}

TEST_F(TabulonReply, TheTableOfTexts) {
  EXPECT_STREQ(tabulon::reply_messages[5], "Transaction not yet implemented");
  EXPECT_STREQ(tabulon::reply_messages[11],
               "Insufficient tenders to reset order tenders and maintain the order state");
  // Codes 12 to 19 have no meaning assigned, but their entries must be empty strings and not null,
  // because EXPECT_STREQ tells the two apart.
  for (int code = 12; code < 20; ++code) EXPECT_STREQ(tabulon::reply_messages[code], "") << code;
  // A listener's status beyond the table has no text of its own.
  Reply beyond;
  // Such a code can come from a veto of 100057, so reply_text must not use the code as an index
  // without checking it.
  beyond.code = 57;
  EXPECT_EQ(tabulon::reply_text(beyond), "");
}

// A message as the bus hands it out: the payload followed by a NUL.
struct Message {
  std::string payload;
  MB_Message message{};
  // message.data points into the payload member, so a Message must stay where it was built; a copy
  // would still refer to the original's text. The size leaves out the closing NUL.
  Message(int32_t format, std::string text) : payload(std::move(text)) {
    message.format = format;
    message.size = static_cast<int32_t>(payload.size());
    message.data = payload.data();
  }
};

TEST_F(TabulonReply, RequestsAreParsedIntoNamedParameters) {
  static constexpr std::array<const char*, 3> kNames = {"blkopnotify", "posId", "itemId"};
  struct Case {
    const char* label;
    int32_t format;
    std::string payload;
    int rc;
    std::vector<std::string> values;  // blkopnotify, posId, itemId
  };
  // The NULs are written as three octal digits because a digit follows: "\0001001" is a NUL and
  // then "1001", while "\01001" would be read as another character. The length 8 counts 1, NUL, 9,
  // NUL and the four digits.
  const std::vector<Case> cases = {
      {"attribute names in any case", FM_XML, "<Sale POSID=\"7\" ItemID=\"1001\"/>", 0, {"", "7", "1001"}},
      {"the root's name is not checked", FM_XML, "<anything posId=\"3\"/>", 0, {"", "3", ""}},
      {"a later duplicate wins", FM_XML, "<R posId=\"1\" POSId=\"2\"/>", 0, {"", "2", ""}},
      {"unknown attributes are ignored", FM_XML, "<R other=\"x\" posId=\"4\"/>", 0, {"", "4", ""}},
      {"a root without attributes", FM_XML, "<R/>", 0, {"", "", ""}},
      {"positional values", FM_PARAM, std::string("1\0009\0001001", 8), 0, {"1", "9", "1001"}},
      {"fewer values than names", FM_PARAM, std::string("0\0009", 3), 0, {"0", "9", ""}},
      {"surplus values", FM_PARAM, std::string("0\0009\0001\0extra", 12), 0, {"0", "9", "1"}},
      {"another format", FM_STRING, "7", 2, {}},
      {"malformed XML", FM_XML, "<R posId=\"1\"", 20, {}},
  };
  for (const Case& c : cases) {
    Message m(c.format, c.payload);
    char error[tabulon::kErrorTextSize] = "untouched";
    apr_hash_t* table = nullptr;
    EXPECT_EQ(tabulon::parse_request(pool_, &m.message, error, sizeof(error), &table, kNames), c.rc) << c.label;
    if (c.rc == 20) {
      EXPECT_NE(std::string(error).find("XML parser error"), std::string::npos) << error;
      // A failed parse must leave the caller's pointer null instead of handing out a half-filled
      // table.
      EXPECT_EQ(table, nullptr);
    }
    // Failing cases have an empty values list, so going on would index past its end.
    if (c.rc != 0) continue;
    ASSERT_NE(table, nullptr) << c.label;
    // Names absent from the request are compared with "", which pins down that param returns empty
    // text and not null for them.
    for (size_t i = 0; i < kNames.size(); ++i) EXPECT_EQ(tabulon::param(table, kNames[i]), c.values[i]) << c.label;
  }
}

TEST_F(TabulonReply, TheVariadicFormTakesTheNamesUpToTheEndMarker) {
  Message m(FM_XML, "<R posId=\"12\" noCache=\"true\"/>");
  char error[tabulon::kErrorTextSize];
  apr_hash_t* table = nullptr;
  // The end marker is cast to const char* so that the variadic call receives a pointer of the type
  // of the names; a plain 0 would be passed as an int.
  ASSERT_EQ(ordermgr_parseInput(pool_, &m.message, error, sizeof(error), &table, "posId", "orderId", "noCache",
                                static_cast<const char*>(nullptr)),
            0);
  EXPECT_STREQ(tabulon::param(table, "posId"), "12");
  EXPECT_TRUE(tabulon::given(table, "noCache"));
  EXPECT_FALSE(tabulon::given(table, "orderId"));
  // Unlike param, which gives "" for a missing name, this form gives null, and run_order_request
  // relies on that to decide about publishing.
  EXPECT_EQ(tabulon::given_or_null(table, "orderId"), nullptr);
}

}  // namespace
