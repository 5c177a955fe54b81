// The audit file layer on real SQLite files: the chain against zlib's own
// CRC-32, the stored and encoded texts, the creation, the failures of each
// storing step and the resync read.
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <random>
#include <regex>

#include "audit_check.h"
#include "audit_fixture.h"
#include "kitbag/sys_err.h"

namespace {

using audit_test::check_audit_file;
using audit_test::expected_chain;
using audit_test::read_rows;

// Stores records through the audit layer into files in a scratch folder, then checks them through
// helpers and SQLite connections that open the same path on their own. The fixture's store()
// supplies a plain record of fixed type; tests that need order ids or other types fill an
// AuditRecord and call store_audit_record themselves. The resync tests then open a handle, pass it
// to read_audit_records and close it. Nearly all tests share the fixture's store_, whose encode
// flag has to be set before the first store it should affect; here it comes from the test
// parameter.
class AuditChainTest : public AuditFileTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AuditChainTest, ChainRunsOverEveryStoredTextAndContinuesThroughANegativeValue) {
  store_.encode = GetParam();
  struct Published {
    int64_t rowid;
    bool encoded;
    std::string text;
  };
  std::vector<Published> published;
  const AuditPublish publish = [&](const AuditStored& s) {
    // Copies the text into an owned string, since it is compared only after all the stores have
    // finished.
    published.push_back({s.rowid, s.encoded, std::string(s.stored_text)});
  };

  // The expected rows in store order: fragments[i] must become rowid i + 1. The first has quotes,
  // a semicolon and a comment marker, which would break a statement built by pasting the text in;
  // the last is the empty text.
  std::vector<std::string> fragments = {
      "<Order orderId=\"1\" note='it''s; DROP TABLE AuditLog;--'>a;b\"c</Order>",
      std::string(3000, 'x') + "<Order/>",  // compresses well
      "",
  };
  for (const std::string& f : fragments) ASSERT_EQ(store("20240305", f, publish), 0);
  // Keep storing until the register has its top bit set (each text gives
  // it about one chance in two), then one more record continues from it.
  bool negative = false;
  // user_version is a signed 32-bit field, so a register of 0x80000000 reads back as -2147483648.
  // Missing a negative value 64 times running has a chance of about 2^-64, and the assertion after
  // the loop stops the test if it happens.
  for (int i = 0; i < 64 && !negative; ++i) {
    fragments.push_back("record " + std::to_string(i));
    ASSERT_EQ(store("20240305", fragments.back(), publish), 0);
    negative = audit_test::read_user_version(path("20240305")).value_or(0) < 0;
  }
  ASSERT_TRUE(negative);
  fragments.push_back("after the negative value");
  // This store has to turn the negative value back into the same 32 register bits. Were it clamped
  // to 0, say, the final user_version would no longer match expected_chain.
  ASSERT_EQ(store("20240305", fragments.back(), publish), 0);

  const std::vector<audit_test::StoredRow> rows = read_rows(path("20240305"));
  ASSERT_EQ(rows.size(), fragments.size());
  // The chain begins with the UUID text and goes on with each row's EvtData as stored, in rowid
  // order, so an encoded row counts in its encoded form.
  std::vector<std::string> chain{*audit_test::read_uuid(path("20240305"))};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].rowid, static_cast<int64_t>(i + 1));
    EXPECT_EQ(rows[i].encoded, GetParam() ? 1 : 0);
    // With encoding on, even the empty text is expected to be marked encoded and to differ from
    // its fragment. The decoded column must give the fragment back in both modes.
    if (GetParam()) {
      EXPECT_NE(rows[i].data, fragments[i]);
      EXPECT_EQ(rows[i].data.find_first_of("\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(rows[i].data, fragments[i]);
    }
    EXPECT_EQ(rows[i].decoded, fragments[i]);
    chain.push_back(rows[i].data);
    // Guards the index below: a publish call that was left out ends the test here instead of
    // reading past the vector.
    ASSERT_LT(i, published.size());
    EXPECT_EQ(published[i].rowid, rows[i].rowid);
    EXPECT_EQ(published[i].encoded, GetParam());
    EXPECT_EQ(published[i].text, rows[i].data);
  }
  EXPECT_EQ(audit_test::read_user_version(path("20240305")), expected_chain(chain));
  const audit_test::ChainReport report = check_audit_file(path("20240305"));
  EXPECT_TRUE(report.intact) << report.reason;
}

INSTANTIATE_TEST_SUITE_P(Encoding, AuditChainTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Encoded" : "Plain"; });

TEST_F(AuditFileTest, FirstEventCreatesTheFileWithItsUuidAndStoresRowOne) {
  ASSERT_EQ(store("20240305", "<Event/>"), 0);

  const std::optional<std::string> uuid = audit_test::read_uuid(path("20240305"));
  ASSERT_TRUE(uuid);
  // Checks only the shape, 8-4-4-4-12 lower-case hex digits; the value itself differs from file to
  // file and is read back for the chain below.
  EXPECT_TRUE(std::regex_match(*uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << *uuid;
  const auto rows = read_rows(path("20240305"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rowid, 1);
  EXPECT_EQ(rows[0].pos_id, "7");
  EXPECT_EQ(rows[0].period, "20240305");
  EXPECT_EQ(rows[0].type, "TEST");
  // The fixture's store() leaves these three unset, and they must come back as NULL, not as empty
  // texts.
  EXPECT_FALSE(rows[0].order_id || rows[0].created_at || rows[0].session_id);
  EXPECT_TRUE(rows[0].evt_time);
  EXPECT_EQ(audit_test::read_user_version(path("20240305")), expected_chain({*uuid, "<Event/>"}));

  // The tables are the ones the statements name, column for column.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path("20240305").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE name = 'AuditLog'", -1, &s, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  // Copied at once, because sqlite3_finalize releases the text that sqlite3_column_text points to.
  const std::string created = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  // The record gave "7" as text; typeof shows what the column really holds, which the text
  // comparison above can't tell.
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT typeof(POSId) FROM AuditLog", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "integer");
  sqlite3_finalize(s);
  sqlite3_close(db);
  const std::string list = AUDIT_CREATE_STATEMENTS;
  const size_t begin = list.find("CREATE TABLE AuditLog");
  // SQLite keeps the text of a CREATE TABLE in sqlite_master without its closing semicolon, so the
  // expected text is cut from the statement list just before the next ';'.
  EXPECT_EQ(created, list.substr(begin, list.find(';', begin) - begin));
}

TEST_F(AuditFileTest, FileOfZeroBytesIsInitialisedAsNew) {
  // SQLite opens a file of zero bytes as an empty database, so the path exists but has no tables,
  // and storing must still create them.
  dir_.write("quenzo_audit_20240305.log", "");
  ASSERT_EQ(store("20240305", "first"), 0);
  const audit_test::ChainReport report = check_audit_file(path("20240305"));
  EXPECT_TRUE(report.intact) << report.reason;
  EXPECT_EQ(report.rows, 1);
}

TEST_F(AuditFileTest, TextThatDoesNotCompressIntoItsLengthIsStoredPlain) {
  store_.encode = true;
  std::mt19937 random(1234);
  // The fixed seed gives the same text on each run. Bytes from 1 to 255 leave out NUL, which would
  // end a C string early, and being evenly spread they carry nearly 8 bits each, so a compressor
  // finds nothing to save.
  std::uniform_int_distribution<int> byte(1, 255);
  std::string text(2 << 20, '\0');
  for (char& c : text) c = static_cast<char>(byte(random));
  size_t length = 0;
  // Asks the encoder directly first: nullptr is its refusal. The store below must then fall back
  // to plain text with Encoded 0, not fail, although encoding is on.
  EXPECT_EQ(encode_evtdata(pool_, text, &length), nullptr);

  ASSERT_EQ(store("20240305", text), 0);
  const auto rows = read_rows(path("20240305"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].encoded, 0);
  // Compared inside EXPECT_TRUE so that a failure doesn't print two texts of 2 MiB each.
  EXPECT_TRUE(rows[0].data == text);
  EXPECT_TRUE(check_audit_file(path("20240305")).intact);
}

TEST_F(AuditFileTest, InsertFailingAfterTheHeaderWriteLeavesChainAndRowsAsTheyWere) {
  ASSERT_EQ(store("20240305", "one"), 0);
  ASSERT_EQ(store("20240305", "two"), 0);
  // The trigger refuses a single text, so the stores before and after it work normally.
  // RAISE(ABORT) undoes only the failing statement and leaves the transaction open, so a header
  // value already written goes away only if the storing code rolls back. The match on 'bad' relies
  // on encode being false.
  ASSERT_EQ(audit_test::exec_sql(path("20240305"),
                                 "CREATE TRIGGER refuse BEFORE INSERT ON AuditLog WHEN NEW.EvtData = 'bad' "
                                 "BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
            "");
  const std::optional<int32_t> before = audit_test::read_user_version(path("20240305"));

  bool published = false;
  EXPECT_NE(store("20240305", "bad", [&](const AuditStored&) { published = true; }), 0);
  EXPECT_FALSE(published);
  EXPECT_TRUE(log_.contains("ERROR", "Failed to add a new audit log register."));
  EXPECT_EQ(audit_test::read_user_version(path("20240305")), before);
  EXPECT_EQ(read_rows(path("20240305")).size(), 2u);

  // The next record must continue from the value left by "two" and take rowid 3: the refused one
  // leaves neither a gap nor a trace in the chain.
  ASSERT_EQ(store("20240305", "three"), 0);
  const audit_test::ChainReport report = check_audit_file(path("20240305"));
  EXPECT_TRUE(report.intact) << report.reason;
  EXPECT_EQ(report.rows, 3);
  EXPECT_EQ(read_rows(path("20240305")).back().rowid, 3);
}

// Each storing step that fails drops the record with its line and leaves
// what was at the path as it was.
TEST_F(AuditFileTest, FailingStepsDropTheRecordWithTheirLine) {
  constexpr int kAnyFailure = -1;
  struct Case {
    const char* name;
    const char* period;
    std::function<void()> setup;
    int status;        // kAnyFailure: the driver's own code
    const char* line;  // nullptr: no ERROR line
  };
  // An unusable period is turned away with no ERROR line and no new file. The 4096 bytes of 'z'
  // are noticed late, because SQLite reads the header at the first access and not on opening,
  // hence the checksum line and not the open line.
  const std::vector<Case> cases = {
      {"period with slash", "2024/03", nullptr, SE_BADPARAM, nullptr},
      {"period with backslash", "a\\b", nullptr, SE_BADPARAM, nullptr},
      {"period with colon", "c:d", nullptr, SE_BADPARAM, nullptr},
      {"empty period", "", nullptr, SE_BADPARAM, nullptr},
      {"folder missing", "20240305",
       [this] { store_.output_folder = dir_.path() + "/missing"; }, SE_DBOPEN,
       "Unable to open log file for business period [20240305]"},
      {"not a database", "20240306",
       [this] { dir_.write("quenzo_audit_20240306.log", std::string(4096, 'z')); }, kAnyFailure,
       "Failed to recover database checksum for business period [20240306]"},
      // A schema with a view and no table counts as empty, and the creation
      // then fails on the view's name.
      {"creation refused", "20240307",
       [this] { ASSERT_EQ(audit_test::exec_sql(path("20240307"), "CREATE VIEW UUID AS SELECT 1 AS value"), ""); },
       SE_DBINIT, "Failed to initialize database for business period [20240307]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the "folder missing" case, which points the store at a folder that isn't there.
    store_.output_folder = dir_.path();
    const std::vector<std::string> before = dir_.entries();
    if (c.setup) c.setup();
    // Read after the setup, so the baseline is the file the setup made and any byte the failed
    // store leaves behind shows up.
    const std::string content = dir_.read(std::string("quenzo_audit_") + c.period + ".log");
    // A capture for each case, so a line logged by an earlier case can't satisfy this one.
    quenzo_test::LogCapture log;
    const int status = store(c.period, "<Event/>");
    if (c.status == kAnyFailure) {
      EXPECT_NE(status, 0);
    } else {
      EXPECT_EQ(status, c.status);
    }
    if (c.line) {
      EXPECT_TRUE(log.contains("ERROR", c.line));
    } else {
      EXPECT_EQ(log.count("<ERROR>"), 0u);
    }
    EXPECT_EQ(dir_.read(std::string("quenzo_audit_") + c.period + ".log"), content);
    // Setups may add files themselves, so the folder listing is compared only for the cases
    // without one.
    if (!c.setup) {
      EXPECT_EQ(dir_.entries(), before);
    }
  }
}

TEST_F(AuditFileTest, ResyncReadBindsTypesAppliesTheLimitAndGivesUtcMilliseconds) {
  struct Stored {
    const char* type;
    std::optional<std::string_view> order;
  };
  // These become rowids 1 to 6 in this order. Pasted between quotes, the last type would give IN
  // ('B') OR ('1'='1'), which is true for each row; as a bound value it matches row 6 alone.
  const std::vector<Stored> records = {{"A", "11"}, {"it's", std::nullopt}, {"B", "12"},
                                       {"A", std::nullopt}, {"it's", "13"}, {"B') OR ('1'='1", "14"}};
  for (const Stored& r : records) {
    AuditRecord record;
    record.pos_id = "3";
    record.period = "20240305";
    record.type = r.type;
    record.order_id = r.order;
    record.created_at = r.order ? std::optional<std::string_view>("2024-03-05T10:00:00") : std::nullopt;
    // Held in a named local, so the text outlives the store call even if the record only refers to
    // it.
    const std::string fragment = std::string("<Event type='") + r.type + "'/>";
    record.fragment = fragment;
    ASSERT_EQ(store_audit_record(store_, nullptr, record, {}), 0);
  }

  apr_dbd_t* handle = open_audit_file(store_, pool_, path("20240305").c_str());
  ASSERT_NE(handle, nullptr);
  // Each read once in one page and once two rows at a time: the same rows.
  auto read_paged = [&](std::vector<std::string> types, std::optional<int64_t> after, size_t page) {
    std::vector<std::string> out;
    const char* error = nullptr;
    EXPECT_EQ(read_audit_records(store_, pool_, handle, types, after,
                                 [&](const AuditRow& row) {
                                   // The row's pointers belong to the pool of the current page,
                                   // which is gone once the next page starts, so the values are
                                   // joined into an owned string.
                                   out.push_back(std::string(row.rowid) + "|" + row.type + "|" +
                                                 (row.order_id ? row.order_id : "<null>") + "|" +
                                                 (row.created_at ? row.created_at : "<null>"));
                                 },
                                 &error, page),
              0)
        << (error ? error : "");
    return out;
  };
  auto read = [&](std::vector<std::string> types, std::optional<int64_t> after) {
    // Page size 100 holds all six rows in one select. For types B and A, size 2 reads rows 1 and
    // 3, then row 4, and stops at the short page; size 1 reads 1, 3 and 4 and needs a fourth,
    // empty select to see the end.
    const std::vector<std::string> whole = read_paged(types, after, 100);
    EXPECT_EQ(read_paged(types, after, 2), whole);
    EXPECT_EQ(read_paged(types, after, 1), whole);
    return whole;
  };
  EXPECT_EQ(read({"it's"}, std::nullopt),
            (std::vector<std::string>{"2|it's|<null>|<null>", "5|it's|13|2024-03-05T10:00:00"}));
  EXPECT_EQ(read({"B", "A"}, std::nullopt),
            (std::vector<std::string>{"1|A|11|2024-03-05T10:00:00", "3|B|12|2024-03-05T10:00:00", "4|A|<null>|<null>"}));
  // The limit is exclusive: row 1 is left out, and the next matches are rows 3 and 4.
  EXPECT_EQ(read({"B", "A"}, 1), (std::vector<std::string>{"3|B|12|2024-03-05T10:00:00", "4|A|<null>|<null>"}));
  EXPECT_EQ(read({"A"}, 4), std::vector<std::string>{});
  EXPECT_EQ(read({"B') OR ('1'='1"}, std::nullopt), (std::vector<std::string>{"6|B') OR ('1'='1|14|2024-03-05T10:00:00"}));
  // No types means success with no rows; the function returns before it builds a statement with an
  // empty IN list.
  EXPECT_EQ(read({}, std::nullopt), std::vector<std::string>{});

  // Every column in the order of the select; the time in UTC to the
  // millisecond.
  std::vector<AuditRow> rows;
  std::vector<std::string> texts;
  // Type A after rowid 3 leaves row 4 alone, so the assignment in the callback runs once. The null
  // error pointer is allowed.
  ASSERT_EQ(read_audit_records(store_, pool_, handle, std::vector<std::string>{"A"}, 3,
                               [&](const AuditRow& row) {
                                 texts = {row.rowid, row.period, row.type, row.encoded, row.data, row.evt_time};
                               },
                               nullptr),
            0);
  close_audit_file(store_, handle);
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts[0], "4");
  EXPECT_EQ(texts[1], "20240305");
  EXPECT_EQ(texts[2], "A");
  EXPECT_EQ(texts[3], "0");
  EXPECT_EQ(texts[4], "<Event type='A'/>");
  ASSERT_TRUE(std::regex_match(texts[5], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})"))) << texts[5];
  std::tm stamp{};
  // %S stops at the dot, so the milliseconds stay unparsed and the result is still not null.
  ASSERT_NE(strptime(texts[5].c_str(), "%Y-%m-%dT%H:%M:%S", &stamp), nullptr);
  // timegm reads the fields as UTC. A time in a zone one hour off would give a skew of 3600
  // seconds, far beyond the 120 allowed for a slow run.
  const long long skew = static_cast<long long>(timegm(&stamp)) - static_cast<long long>(std::time(nullptr));
  EXPECT_LE(std::llabs(skew), 120) << texts[5];
}

// The order id column has integer affinity: an id that is the text of its
// own integer is stored as that integer, any other keeps its bytes (SQLite
// would have made "007" and "1e3" the numbers 7 and 1000, and a resync
// would have sent those).
TEST_F(AuditFileTest, OrderIdsReadBackAsTheyCame) {
  struct Case {
    std::optional<std::string_view> order;
    const char* storage;  // typeof(OrderId)
  };
  // In this table the ids with a digit that don't survive a trip through an integer are kept as
  // blobs, which affinity leaves alone, while those without a digit stay text. 9223372036854775807
  // is the largest 64-bit integer; one more no longer fits, and "-0" would come back as "0".
  const Case cases[] = {{"12", "integer"},
                        {"-5", "integer"},
                        {"9223372036854775807", "integer"},
                        {"007", "blob"},
                        {"1e3", "blob"},
                        {"12.0", "blob"},
                        {" 12", "blob"},
                        {"-0", "blob"},
                        {"9223372036854775808", "blob"},
                        {"A-12", "blob"},
                        {"A", "text"},
                        {"", "text"},
                        {std::nullopt, "null"}};
  for (const Case& c : cases) {
    AuditRecord record;
    record.pos_id = "3";
    record.period = "20240305";
    record.type = "A";
    record.order_id = c.order;
    record.fragment = "<Event/>";
    ASSERT_EQ(store_audit_record(store_, nullptr, record, {}), 0);
  }
  apr_dbd_t* handle = open_audit_file(store_, pool_, path("20240305").c_str());
  ASSERT_NE(handle, nullptr);
  std::vector<std::optional<std::string>> read;
  ASSERT_EQ(read_audit_records(store_, pool_, handle, std::vector<std::string>{"A"}, std::nullopt,
                               [&](const AuditRow& row) {
                                 // A null pointer stands for NULL and an empty string for "", so
                                 // the last two cases stay apart.
                                 read.push_back(row.order_id ? std::optional<std::string>(row.order_id)
                                                             : std::nullopt);
                               },
                               nullptr),
            0);
  close_audit_file(store_, handle);
  std::string storage;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path("20240305").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT typeof(OrderId) FROM AuditLog ORDER BY rowid", -1, &st, nullptr), SQLITE_OK);
  // Ordered by rowid, the types line up with the cases. They are asked for directly because the
  // resync read hands out each value as text, whatever its storage.
  while (sqlite3_step(st) == SQLITE_ROW)
    storage += (storage.empty() ? "" : ",") + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  std::string expected_storage;
  ASSERT_EQ(read.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::optional<std::string> order = cases[i].order ? std::optional<std::string>(*cases[i].order) : std::nullopt;
    EXPECT_EQ(read[i], order) << i;
    expected_storage += (i ? "," : "") + std::string(cases[i].storage);
  }
  EXPECT_EQ(storage, expected_storage);
}

TEST_F(AuditFileTest, ResyncReadOfAFileWithoutTheTableFailsWithTheDriversMessage) {
  ASSERT_EQ(audit_test::exec_sql(path("20240305"), "CREATE TABLE Other (x)"), "");
  // Opening succeeds and creates no tables; the failure comes only once the select names AuditLog.
  apr_dbd_t* handle = open_audit_file(store_, pool_, path("20240305").c_str());
  ASSERT_NE(handle, nullptr);
  const char* error = nullptr;
  EXPECT_NE(read_audit_records(store_, pool_, handle, std::vector<std::string>{"A"}, std::nullopt,
                               [](const AuditRow&) {}, &error),
            0);
  ASSERT_NE(error, nullptr);
  // The message was copied into pool_, so it outlives the page's own pool. Only the table name is
  // looked for, not the driver's whole wording.
  EXPECT_NE(std::string(error).find("AuditLog"), std::string::npos) << error;
  close_audit_file(store_, handle);
}

}  // namespace

namespace {

TEST(AuditPeriod, NamesAFileOnlyWhenItsFileNameFits) {
  // The file name adds 13 characters before the period and 4 after it: 230 gives 247, which with
  // SQLite's "-journal" suffix makes 255, and 231 would make 256.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"20240305", true},          {"", false}, {"2024/03", false}, {"2024\\03", false}, {"C:2024", false},
      {std::string(230, '9'), true}, {std::string(231, '9'), false},
      {"2" + std::string(270, '\n') + "0\r261218", false},  // once stored as a failed open
  };
  // Reports the length on failure, as the texts themselves may be hundreds of characters or hold
  // line breaks.
  for (const auto& [period, usable] : cases) EXPECT_EQ(audit_period_usable(period), usable) << period.size();
}

}  // namespace
