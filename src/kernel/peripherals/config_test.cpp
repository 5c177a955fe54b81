// Reading the Peripherals group when memory runs short: every tracked
// allocation of the reading fails in turn, and each failure is reported as
// what it is (a copy that could not be made, never a library that is not
// there), fails the reading and leaves nothing behind.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kitbag/cxx/alloc_failures.h"
#include "periph.h"
#include "support/config_text.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/tracked.h"

namespace {

using quenzo_test::Group;

#ifdef KITBAG_ALLOC_FAILURES
TEST(PeripheralsConfig, EveryFailingCopyIsNamedAndFailsTheReading) {
  quenzo_test::ScratchDir dir;
  // The libraries are looked up in the working folder; being there is all
  // the reading asks of them.
  dir.write("libnetdrv.so", "");
  dir.write("libprinter.so", "");
  dir.write("libkeys.so", "");
  quenzo_test::WorkingFolder here(dir.path());
  const std::string file =
      dir.write("periph.cfg", quenzo_test::config_text({Group{
                                  "Peripherals",
                                  {},
                                  {Group{"Counter", {{"Type", {"printer"}}, {"Driver", {"netdrv"}}}, {}},
                                   Group{"Keys",
                                         {{"Type", {"bumpbar"}},
                                          {"Parent", {"Counter"}},
                                          {"Driver", {"netdrv"}},
                                          {"Interface", {"keys"}}},
                                         {}}}}}));
  int status = 0;
  PeripheralsComponent component{};
  component.config = almanac_Read(file.c_str(), &status);
  ASSERT_NE(component.config, nullptr) << status;

  const int64_t allocations = kitbag::tracked_allocations_of([&] {
    EXPECT_EQ(load_periph_cfg(&component), 0);
    unload_peripherals(&component);
  });
  ASSERT_GE(allocations, 10);  // two records, each with five copies

  // Each failing allocation is one copy, named with its value in the
  // system's own text; together they are every copy of both peripherals.
  const std::set<std::string> every_copy = {
      "Error allocating peripheral name 'Counter'",     "Error allocating peripheral name 'Keys'",
      "Error allocating peripheral type 'printer'",     "Error allocating peripheral type 'bumpbar'",
      "Error allocating peripheral parent 'Counter'",   "Error allocating peripheral driver 'netdrv'",
      "Error allocating peripheral interface 'printer'", "Error allocating peripheral interface 'keys'"};
  std::set<std::string> named;
  quenzo_test::LogCapture log;
  for (int64_t nth = 1; nth <= allocations; ++nth) {
    SCOPED_TRACE(nth);
    const int64_t before = quenzo_test::tracked_bytes();
    log.clear();
    {
      kitbag::FailingAllocation fail(nth);
      EXPECT_EQ(load_periph_cfg(&component), 1);
    }
    size_t listed = 0;
    for (periph_node* node : periph_items(component.head)) listed += node != nullptr;
    EXPECT_EQ(listed, 1u) << "the other peripheral is still read";
    unload_peripherals(&component);
    EXPECT_EQ(quenzo_test::tracked_bytes(), before);

    EXPECT_EQ(log.count("Unable to find"), 0u) << log.text();
    size_t errors = 0;
    for (const std::string& copy : every_copy) {
      if (log.contains("ERROR", copy)) {
        ++errors;
        named.insert(copy);
      }
    }
    EXPECT_EQ(errors, 1u) << log.text();
  }
  EXPECT_EQ(named, every_copy);
  almanac_Release(component.config);
}
#endif

}  // namespace
