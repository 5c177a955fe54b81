/*
 * Test support: a driver library loaded as the peripherals host loads it
 * (by path, its entry points looked up by name) into the device
 * contract's own table. The library stays loaded for the life of the test
 * process.
 */
#ifndef QUENZO_TEST_SUPPORT_DRIVER_LIBRARY_H
#define QUENZO_TEST_SUPPORT_DRIVER_LIBRARY_H

#include <string>

#include "peripherals/driver.h"

namespace quenzo_test {

// Fills `table` with the library's entry points (drv_mainloop null when it
// has none; the handle is left alone). Returns an empty text, or why the
// library or one of its seven required entry points could not be had.
std::string load_driver_library(const std::string& path, periph_drv_table& table);

}  // namespace quenzo_test

#endif
