/* Test fixture of libcupboard: APR, a pool, a temporary folder that is also
 * the working folder (so "./larder.zip" is the test's own), captured log
 * lines and small helpers to write files and zip archives. */
#ifndef CUPBOARD_FIXTURE_H
#define CUPBOARD_FIXTURE_H

#include <apr_general.h>
#include <apr_pools.h>
#include <apr_strings.h>
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <unistd.h>

#include <filesystem>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cupboard/cupboard.h"
#include "kitbag/sys_log.h"

class CupboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(apr_initialize(), APR_SUCCESS);
    ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
    ASSERT_EQ(sqlDBConnInitialize(pool_), 0);
    char pattern[] = "/tmp/cupboardXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    sys_log_register_callback(capture, this);
  }

  void TearDown() override {
    sys_log_register_callback(nullptr, nullptr);
    for (SqlDBConn* c : open_) sqlDBConnClose(c);
    apr_pool_destroy(pool_);
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }

  static void capture(const char* line, const char*, void* user) {
    auto* self = static_cast<CupboardTest*>(user);
    std::lock_guard<std::mutex> lock(self->log_mutex_);
    self->log_.emplace_back(line);
  }

  // True when a captured log line contains the text.
  bool logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    for (const std::string& line : log_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string write(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(path(name)).parent_path());
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }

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

  // The standard output of a shell command (bounded by the command itself).
  static std::string shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
  }

  static std::string read_file(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static bool exists(const std::string& file) { return std::filesystem::exists(file); }

  apr_pool_t* pool_ = nullptr;
  std::string dir_;
  std::filesystem::path old_cwd_;
  std::vector<SqlDBConn*> open_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

#endif
