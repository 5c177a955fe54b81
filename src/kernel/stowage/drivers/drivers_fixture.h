/* Test fixture of the driver plug-ins: APR, a pool, the DBD layer, a
 * temporary working folder, and a driver loaded by name the way components
 * load it (LD_LIBRARY_PATH names the folder of the plug-ins, set here as the
 * hypervisor sets it for a component). */
#ifndef STOWAGE_DRIVERS_FIXTURE_H
#define STOWAGE_DRIVERS_FIXTURE_H

#include <apr_dbd.h>
#include <apr_general.h>
#include <apr_pools.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/scratch_dir.h"

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LD_LIBRARY_PATH", DBD_PLUGIN_DIR, 1);
    ASSERT_EQ(apr_initialize(), APR_SUCCESS);
    ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
    ASSERT_EQ(apr_dbd_init(pool_), APR_SUCCESS);
  }

  void TearDown() override {
    apr_pool_destroy(pool_);
    apr_terminate();
  }

  const apr_dbd_driver_t* load(const char* name) {
    const apr_dbd_driver_t* driver = nullptr;
    EXPECT_EQ(apr_dbd_get_driver(pool_, name, &driver), APR_SUCCESS) << name;
    return driver;
  }

  std::string path(const std::string& name) const { return scratch_.file(name); }

  std::string write(const std::string& name, const std::string& text) const { return scratch_.write(name, text); }

  // The rows of a result set, columns joined by "|", NULL written "<null>".
  static std::vector<std::string> rows(const apr_dbd_driver_t* driver, apr_pool_t* pool, apr_dbd_results_t* res) {
    std::vector<std::string> out;
    apr_dbd_row_t* row = nullptr;
    const int ncols = apr_dbd_num_cols(driver, res);
    for (int i = 0; i < 1000 && apr_dbd_get_row(driver, pool, res, &row, -1) == 0; ++i) {
      std::string line;
      for (int c = 0; c < ncols; ++c) {
        if (c) line += "|";
        const char* v = apr_dbd_get_entry(driver, row, c);
        line += v ? v : "<null>";
      }
      out.push_back(line);
    }
    return out;
  }

  apr_pool_t* pool_ = nullptr;
  quenzo_test::ScratchDir scratch_{"drivers"};
  quenzo_test::WorkingFolder inside_{scratch_.path()};
};

#endif
