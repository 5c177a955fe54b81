/*
 * The device that does nothing: every answer 0, nothing touched.
 */
#include "common_peripheral.h"

namespace mirage {

int CommonPeripheral::supports(int) { return 1; }

void CommonPeripheral::param_impl(int* ret, const char*, const char*, char*, int) { *ret = 0; }

void CommonPeripheral::start_impl(int* ret, char*, int) { *ret = 0; }

void CommonPeripheral::command_impl(int* ret, int, void*, int*, void*, int*) { *ret = 0; }

void CommonPeripheral::stop_impl(int*) {}

void CommonPeripheral::release_impl(int*) {}

}  // namespace mirage
