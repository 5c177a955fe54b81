/*
 * Test support: a private System V IPC namespace (shared memory segments,
 * semaphores) for the rest of the test process, so that the keys a test
 * makes from its key files can never meet the segments and semaphores of
 * other processes on the machine, whatever else runs meanwhile.
 *
 * Call it on the test's main thread before the test makes any IPC
 * resource or starts children (they inherit the namespace). As root it is
 * an IPC namespace alone; otherwise a user namespace that maps the caller
 * to root comes first, which needs a process without other threads. The
 * namespace ends with the process (CTest runs one test per process). When
 * it cannot be made the test goes on in the machine's own namespace:
 * false, with the reason in `why`.
 */
#ifndef QUENZO_TEST_SUPPORT_PRIVATE_IPC_H
#define QUENZO_TEST_SUPPORT_PRIVATE_IPC_H

#include <string>

namespace quenzo_test {

// Enters a private IPC namespace once per process; later calls answer what
// the first one did.
bool enter_private_ipc(std::string* why = nullptr);

}  // namespace quenzo_test

#endif
