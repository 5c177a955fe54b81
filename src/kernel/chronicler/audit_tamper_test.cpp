// Changed audit files are recognised as changed: each change is made on a
// fresh copy of a file that verifies, and the chain check names what is
// wrong. What the chain does not cover is shown as well.
#include <filesystem>

#include "audit_check.h"
#include "audit_fixture.h"

namespace {

// Builds a file of two plain and two encoded rows, checks that it verifies, and lets each test
// alter a copy of it. The base SetUp must run first, since it provides the pool, driver and folder
// that store() needs. A test takes its copy from fresh_copy, changes it outside the storing code,
// so user_version isn't brought up to date, and reads the verdict from check_audit_file.
class AuditTamperTest : public AuditFileTest {
 protected:
  void SetUp() override {
    AuditFileTest::SetUp();
    store_.encode = false;
    ASSERT_EQ(store("20240305", "<Event subject=\"A\">first</Event>"), 0);
    ASSERT_EQ(store("20240305", "<Event subject=\"B\">second</Event>"), 0);
    // Switched in the middle of the file: Encoded is kept for each row, so one chain can hold both
    // forms.
    store_.encode = true;
    ASSERT_EQ(store("20240305", "<Order orderId=\"3\">third third third third</Order>"), 0);
    ASSERT_EQ(store("20240305", "<Order orderId=\"4\">fourth fourth fourth</Order>"), 0);
    const audit_test::ChainReport report = audit_test::check_audit_file(original());
    ASSERT_TRUE(report.intact) << report.reason;
    ASSERT_EQ(report.rows, 4);
  }

  std::string original() const { return path("20240305"); }

  std::string fresh_copy(const std::string& name) const {
    const std::string copy = dir_.path() + "/" + name + ".log";
    // Overwriting lets the cases reuse one name, each starting again from the unaltered bytes.
    std::filesystem::copy_file(original(), copy, std::filesystem::copy_options::overwrite_existing);
    return copy;
  }
};

TEST_F(AuditTamperTest, EveryChangeOfTheCoveredBytesIsReportedWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    const char* reason;  // a part of the reported reason
  };
  auto sql = [](std::string statement) {
    // Captures the statement by value, because the parameter is gone by the time the case runs.
    return [statement](const std::string& file) { ASSERT_EQ(audit_test::exec_sql(file, statement), ""); };
  };
  // Deleting row 2 leaves a gap in the rowids, but without row 4 the rest still run 1 to 3, so
  // only the chain tells. The inserted row likewise takes rowid 5 without a gap. In the encoded
  // text, character 21 becomes 'B' if it was 'A' and 'A' otherwise, so it changes whatever it was.
  const std::vector<Case> cases = {
      {"one byte of a plain text", sql("UPDATE AuditLog SET EvtData = replace(EvtData, 'second', 'secOnd') "
                                       "WHERE _ROWID_ = 2"),
       "chain mismatch"},
      {"one byte of an encoded text",
       sql("UPDATE AuditLog SET EvtData = substr(EvtData, 1, 20) || "
           "(CASE substr(EvtData, 21, 1) WHEN 'A' THEN 'B' ELSE 'A' END) || substr(EvtData, 22) WHERE _ROWID_ = 3"),
       "chain mismatch"},
      {"a row deleted", sql("DELETE FROM AuditLog WHERE _ROWID_ = 2"), "rowid 2 missing"},
      {"the last row deleted", sql("DELETE FROM AuditLog WHERE _ROWID_ = 4"), "chain mismatch"},
      {"two texts swapped",
       sql("UPDATE AuditLog SET EvtData = CASE _ROWID_ WHEN 1 THEN (SELECT EvtData FROM AuditLog WHERE _ROWID_ = 2) "
           "ELSE (SELECT EvtData FROM AuditLog WHERE _ROWID_ = 1) END WHERE _ROWID_ IN (1, 2)"),
       "chain mismatch"},
      {"a row inserted",
       sql("INSERT INTO AuditLog(POSId,BusinessPeriod,EvtType,Encoded,EvtData) "
           "VALUES (7,'20240305','TEST',0,'<Event>forged</Event>')"),
       "chain mismatch"},
      {"user_version changed", sql("PRAGMA user_version = 12345"), "stored 12345"},
      {"UUID changed", sql("UPDATE UUID SET value = '00000000-0000-0000-0000-000000000000'"), "chain mismatch"},
      {"encoded text that no longer decodes", sql("UPDATE AuditLog SET EvtData = 'H4sI!!!!' WHERE _ROWID_ = 4"),
       "row 4 does not decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = fresh_copy("copy");
    c.change(copy);
    const audit_test::ChainReport report = audit_test::check_audit_file(copy);
    // Readable and intact are separate verdicts: these files still open and read as databases, and
    // only their content is wrong.
    EXPECT_TRUE(report.readable);
    EXPECT_FALSE(report.intact);
    EXPECT_NE(report.reason.find(c.reason), std::string::npos) << report.reason;
  }
  // The changes went to the copies, so the source must still verify after the last case.
  EXPECT_TRUE(audit_test::check_audit_file(original()).intact);
}

TEST_F(AuditTamperTest, TruncatedFileIsNotIntact) {
  const std::string copy = fresh_copy("truncated");
  std::filesystem::resize_file(copy, std::filesystem::file_size(copy) / 2);
  const audit_test::ChainReport report = audit_test::check_audit_file(copy);
  EXPECT_FALSE(report.intact);
  // Some reason must be given, but its wording is left open, since it depends on what the cut
  // removed.
  EXPECT_FALSE(report.reason.empty());
}

// The limit of the format: the columns beside EvtData and the UUID are not
// covered, so a changed event type goes unnoticed.
TEST_F(AuditTamperTest, ChangedEventTypeIsNotDetected) {
  const std::string copy = fresh_copy("type");
  ASSERT_EQ(audit_test::exec_sql(copy, "UPDATE AuditLog SET EvtType = 'OTHER' WHERE _ROWID_ = 1"), "");
  EXPECT_TRUE(audit_test::check_audit_file(copy).intact);
}

}  // namespace
