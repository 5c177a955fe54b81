// A process storing audit records is killed with SIGKILL at random moments
// (new files are made every few records, so some kills land in a
// creation) and once deterministically inside a creation. After every kill
// each record it reported as committed is in its file with its text, every
// file verifies once the next store has run, and the chain goes on.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <iostream>
#include <sstream>
#include <thread>

#include "audit_check.h"
#include "audit_writer_text.h"
#include "support/child.h"
#include "support/scratch_dir.h"

namespace {

constexpr int64_t kPerPeriod = 12;

struct Reported {
  int64_t seq;
  std::string period;
  int64_t rowid;
};

std::vector<Reported> reports(const std::string& path) {
  std::vector<Reported> out;
  for (const std::string& line : quenzo_test::file_lines(path)) {
    std::istringstream in(line);
    Reported r{};
    if (in >> r.seq >> r.period >> r.rowid) out.push_back(r);
  }
  return out;
}

std::string file_of(const std::string& folder, const std::string& period) {
  return folder + "/quenzo_audit_" + period + ".log";
}

class AuditKillTest : public ::testing::Test {
 protected:
  // Runs the writer to its end; its exit code.
  int run_writer(int64_t first, int64_t count, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{AUDIT_WRITER_PATH, folder(), report(), std::to_string(first), std::to_string(count),
                                  std::to_string(kPerPeriod)};
    args.insert(args.end(), extra.begin(), extra.end());
    quenzo_test::Child writer(args);
    EXPECT_GT(writer.pid(), 0);
    const std::optional<int> status = writer.wait(std::chrono::seconds(60));
    EXPECT_TRUE(status) << "writer did not end";
    if (!status) return -1;
    if (WIFSIGNALED(*status)) return 128 + WTERMSIG(*status);
    return WEXITSTATUS(*status);
  }

  // Every reported record is in its file with its text.
  void expect_reported_records_stored() {
    recover_files();
    std::map<std::string, std::vector<audit_test::StoredRow>> files;
    for (const Reported& r : reports(report())) {
      auto it = files.find(r.period);
      if (it == files.end()) it = files.emplace(r.period, audit_test::read_rows(file_of(folder(), r.period))).first;
      const std::vector<audit_test::StoredRow>& rows = it->second;
      ASSERT_GE(rows.size(), static_cast<size_t>(r.rowid)) << "period " << r.period << " rowid " << r.rowid;
      EXPECT_EQ(rows[static_cast<size_t>(r.rowid - 1)].decoded, audit_test::writer_text(r.seq))
          << "period " << r.period << " rowid " << r.rowid;
    }
  }

  // What a killed process left half-done is rolled back before the files
  // are read read-only.
  void recover_files() {
    for (const std::string& file : audit_test::audit_files(folder()))
      EXPECT_EQ(audit_test::recover(file), "") << file;
  }

  // Every file verifies; the number of files without tables (a creation
  // that was interrupted) is returned.
  int verify_files() {
    recover_files();
    int interrupted = 0;
    for (const std::string& file : audit_test::audit_files(folder())) {
      const std::string name = std::filesystem::path(file).filename();
      const audit_test::ChainReport report = audit_test::check_audit_file(file);
      if (report.reason.rfind("missing table", 0) == 0) {
        ++interrupted;
        continue;
      }
      EXPECT_TRUE(report.intact) << name << ": " << report.reason;
    }
    return interrupted;
  }

  std::string folder() const { return dir_.path() + "/audit"; }
  std::string report() const { return dir_.path() + "/report"; }

  void SetUp() override { std::filesystem::create_directories(folder()); }

  quenzo_test::ScratchDir dir_{"audit-kill"};
};

TEST_F(AuditKillTest, KillsAtRandomMomentsLoseNoReportedRecord) {
  const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::uniform_int_distribution<int> pause_ms(0, 300);

  int64_t next = 0;
  int interrupted_creations = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> args{AUDIT_WRITER_PATH, folder(), report(), std::to_string(next), "0",
                                  std::to_string(kPerPeriod)};
    if (round % 2) args.push_back("--encode");
    quenzo_test::Child writer(args);
    ASSERT_GT(writer.pid(), 0);
    // Killed at a random moment once it is storing.
    const size_t before = quenzo_test::file_lines(report()).size();
    ASSERT_GT(quenzo_test::wait_for_lines(report(), before + 1, std::chrono::seconds(30)).size(), before);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    ASSERT_TRUE(writer.signal(SIGKILL));
    const std::optional<int> status = writer.wait(std::chrono::seconds(10));
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);

    expect_reported_records_stored();
    interrupted_creations += verify_files();
    const std::vector<Reported> done = reports(report());
    // The next store continues where the killed one stopped, in the same
    // file, and leaves every file verified.
    next = done.back().seq + 1;
    ASSERT_EQ(run_writer(next, 1, round % 2 ? std::vector<std::string>{"--encode"} : std::vector<std::string>{}), 0);
    ++next;
    expect_reported_records_stored();
    EXPECT_EQ(verify_files(), 0);
  }
  std::cout << "[ kills ] " << reports(report()).size() << " records reported, " << interrupted_creations
            << " kills inside a creation\n";
}

TEST_F(AuditKillTest, KillInsideACreationLeavesAFileTheNextStoreInitialises) {
  // Two records in the first period, then the writer dies creating the
  // next period's file.
  ASSERT_EQ(run_writer(kPerPeriod - 2, 2), 0);
  ASSERT_EQ(run_writer(kPerPeriod, 1, {"--kill-in-create"}), 128 + SIGKILL);
  const std::string created = file_of(folder(), audit_test::writer_period(kPerPeriod, kPerPeriod));
  ASSERT_TRUE(std::filesystem::exists(created));
  EXPECT_EQ(verify_files(), 1);

  ASSERT_EQ(run_writer(kPerPeriod, 2), 0);
  EXPECT_EQ(verify_files(), 0);
  const audit_test::ChainReport report = audit_test::check_audit_file(created);
  EXPECT_TRUE(report.intact) << report.reason;
  EXPECT_EQ(report.rows, 2);
  expect_reported_records_stored();
}

}  // namespace
