/* Test fixture of libcupboard: APR, a pool, a temporary folder that is also
 * the working folder (so "./larder.zip" is the test's own), captured log
 * lines (log_) and small helpers to write files and zip archives. */
#ifndef CUPBOARD_FIXTURE_H
#define CUPBOARD_FIXTURE_H

#include <apr_general.h>
#include <apr_pools.h>
#include <apr_strings.h>
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "cupboard/cupboard.h"
#include "kitbag/cxx/apr.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

class CupboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kitbag::ensure_apr(), APR_SUCCESS);
    ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
    ASSERT_EQ(sqlDBConnInitialize(pool_), 0);
  }

  void TearDown() override {
    for (SqlDBConn* c : open_) sqlDBConnClose(c);
    apr_pool_destroy(pool_);
  }

  std::string path(const std::string& name) const { return scratch_.file(name); }

  std::string write(const std::string& name, const std::string& text) const { return scratch_.write(name, text); }

  // Writes a zip archive with the entries (name, content) in order.
  static void write_zip(const std::string& file, const std::vector<std::pair<std::string, std::string>>& entries) {
    zipFile zip = zipOpen64(file.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (const auto& [name, content] : entries) {
      ASSERT_EQ(zipOpenNewFileInZip64(zip, name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                      Z_DEFAULT_COMPRESSION, 0),
                ZIP_OK);
      ASSERT_EQ(zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size())), ZIP_OK);
      ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
  }

  // A zeroed record opened on the file; closed by TearDown.
  SqlDBConn* open(const std::string& file, int loadext = 0) {
    auto* conn = static_cast<SqlDBConn*>(apr_pcalloc(pool_, sizeof(SqlDBConn)));
    EXPECT_EQ(sqlDBConnOpen(pool_, conn, file.c_str(), loadext), 0);
    open_.push_back(conn);
    return conn;
  }

  void exec(SqlDBConn* conn, const std::string& sql) {
    ASSERT_EQ(sqlDBExecScrt(pool_, conn, sql.c_str(), nullptr), 0) << sql << ": " << sqlDBGetError(conn, 0);
  }

  // The rows of a query, columns joined by "|", NULL written as "<null>".
  std::vector<std::string> rows(SqlDBConn* conn, const std::string& sql) {
    std::vector<std::string> out;
    EXPECT_EQ(sqlDBExecStmt(pool_, conn, sql.c_str(), nullptr, collect, &out), 0) << sql;
    return out;
  }

  static void collect(void* user, SqlDBRow* row) {
    std::string line;
    for (int i = 0; i < row->ncols; ++i) {
      if (i) line += "|";
      line += row->cols[i].value ? row->cols[i].value : "<null>";
    }
    static_cast<std::vector<std::string>*>(user)->push_back(line);
  }

  // The standard output of a shell command (at most a minute).
  static std::string shell(const std::string& command) {
    quenzo_test::ChildOptions options;
    options.output = quenzo_test::ChildOptions::Output::pipe_stdout;
    return quenzo_test::run_child({"/bin/sh", "-c", command}, std::chrono::minutes(1), options).output;
  }

  static std::string read_file(const std::string& file) { return quenzo_test::read_text(file); }

  static bool exists(const std::string& file) { return std::filesystem::exists(file); }

  apr_pool_t* pool_ = nullptr;
  quenzo_test::ScratchDir scratch_{"cupboard"};
  const std::string dir_ = scratch_.path();
  quenzo_test::WorkingFolder inside_{dir_};
  std::vector<SqlDBConn*> open_;
  quenzo_test::LogCapture log_;
};

#endif
