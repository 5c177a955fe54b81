/*
 * The fixture of the calculations' unit tests: APR, a pool, a fake
 * connection (fake_dbd.h) in a calcconn without transaction, and the log
 * lines. Every test ends by checking that no transaction call reached the
 * driver.
 */
#ifndef CALC_TEST_CALC_FIXTURE_H
#define CALC_TEST_CALC_FIXTURE_H

#include <apr_general.h>
#include <apr_pools.h>
#include <gtest/gtest.h>

#include "calc/calcconn.h"
#include "fake_dbd.h"
#include "support/log_capture.h"

namespace calc_test {

class CalcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(apr_initialize(), APR_SUCCESS);
    ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
    use(db_);
  }
  void TearDown() override {
    EXPECT_EQ(db_.transaction_calls, 0);
    apr_pool_destroy(pool_);
    apr_terminate();
  }

  // After a refusal: no script and no procedure reached the driver, and the
  // one ERROR text logged is `message` (no ERROR line for nullptr).
  void expect_refused_before_sql(const char* message) {
    EXPECT_TRUE(db_.scripts.empty());
    EXPECT_TRUE(db_.prepared.empty());
    if (message) {
      EXPECT_TRUE(log_.contains("ERROR", message)) << log_.text();
    } else {
      EXPECT_FALSE(log_.contains("ERROR", "")) << log_.text();
    }
  }

  // Points the connection at another fake (a fresh one per table case).
  void use(FakeDb& db) { conn_ = calcconn{pool_, db.driver(), db.handle(), nullptr}; }

  quenzo_test::LogCapture log_;
  apr_pool_t* pool_ = nullptr;
  FakeDb db_;
  calcconn conn_{};
};

}  // namespace calc_test

#endif
