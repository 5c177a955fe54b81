/*
 * Test support of the hypervisor's unit tests: a WardenState made for a
 * test and destroyed with everything in it, and the process table read in
 * order. Scratch folders, configuration texts, log capture and child
 * processes come from the shared test support (tests/support).
 */
#ifndef WARDEN_TEST_SUPPORT_H
#define WARDEN_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kitbag/cxx/list.h"
#include "process.h"
#include "warden_state.h"

namespace warden_test {

// A state for a test, destroyed with everything in it.
struct StateGuard {
  WardenState* state = nullptr;
  StateGuard() {
    int status = -1;
    state = warden_state_create(&status);
    EXPECT_EQ(status, 0);
  }
  ~StateGuard() { warden_state_destroy(state); }
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;
  WardenState* operator->() const { return state; }
};

// The entries of the table in order.
inline std::vector<ProcessEntry*> table(WardenState* state) {
  std::vector<ProcessEntry*> out;
  for (ProcessEntry* e : kitbag::ll_items<ProcessEntry>(state->processes)) out.push_back(e);
  return out;
}

inline std::vector<std::string> names(WardenState* state) {
  std::vector<std::string> out;
  for (ProcessEntry* e : table(state)) out.emplace_back(e->name);
  return out;
}

}  // namespace warden_test

#endif
