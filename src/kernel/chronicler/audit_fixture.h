/*
 * Test fixture of the audit file layer: APR, a pool, the DBD layer with
 * its "sqlite3" driver, a scratch folder as the output folder, an
 * AuditStore on them and the log lines of the test.
 */
#ifndef CHRONICLER_AUDIT_FIXTURE_H
#define CHRONICLER_AUDIT_FIXTURE_H

#include <apr_dbd.h>
#include <apr_general.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chronicler/audit_file.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

class AuditFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(apr_initialize(), APR_SUCCESS);
    ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
    ASSERT_EQ(apr_dbd_init(pool_), APR_SUCCESS);
    ASSERT_EQ(apr_dbd_get_driver(pool_, "sqlite3", &store_.sqlite3), APR_SUCCESS);
    store_.pool = pool_;
    store_.output_folder = dir_.path();
    store_.encode = false;
  }
  void TearDown() override {
    apr_pool_destroy(pool_);
    apr_terminate();
  }

  std::string path(const std::string& period) const { return dir_.path() + "/quenzo_audit_" + period + ".log"; }

  // Stores a record of `period` with the text; the status.
  int store(const std::string& period, const std::string& text, const AuditPublish& publish = {}) {
    AuditRecord record;
    record.pos_id = "7";
    record.period = period;
    record.type = "TEST";
    record.fragment = text;
    return store_audit_record(store_, nullptr, record, publish);
  }

  quenzo_test::ScratchDir dir_{"chronicler-test"};
  quenzo_test::LogCapture log_;
  apr_pool_t* pool_ = nullptr;
  AuditStore store_;
};

#endif
