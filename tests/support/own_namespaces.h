/*
 * Test support: new namespaces for the rest of the test process (the one
 * piece under private_ipc.h and private_mount.h). As root the namespaces
 * asked for alone; otherwise a user namespace that maps the caller to root
 * comes first, which needs a process without other threads. Children
 * started afterwards inherit them; they end with the process.
 */
#ifndef QUENZO_TEST_SUPPORT_OWN_NAMESPACES_H
#define QUENZO_TEST_SUPPORT_OWN_NAMESPACES_H

#include <string>

namespace quenzo_test {

// Unshares the namespaces of `flags` (CLONE_NEWIPC, CLONE_NEWNS, ...);
// `what` names them in the reason ("IPC", "mount"). False, with the reason
// and the system's error text in `why`, when they cannot be made.
bool unshare_as_root(int flags, const std::string& what, std::string* why);

}  // namespace quenzo_test

#endif
