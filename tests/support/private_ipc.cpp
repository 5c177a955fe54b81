/*
 * The private IPC namespace of the tests (private_ipc.h).
 */
#include "support/private_ipc.h"

#include <sched.h>

#include <mutex>

#include "support/own_namespaces.h"

namespace quenzo_test {
namespace {

struct Outcome {
  bool ok = false;
  std::string why;
};

}  // namespace

bool enter_private_ipc(std::string* why) {
  static std::once_flag once;
  static Outcome outcome;
  std::call_once(once, [] { outcome.ok = unshare_as_root(CLONE_NEWIPC, "IPC", &outcome.why); });
  if (why) *why = outcome.why;
  return outcome.ok;
}

}  // namespace quenzo_test
