/*
 * Test support: tells whether the test runs inside the private network
 * namespace of tests/netns/run-in-netns.sh, so a test that sends multicast
 * can skip itself (GTEST_SKIP) when started any other way. Inside means:
 * the wrapper marked the environment, and no interface but loopback is up.
 */
#ifndef QUENZO_TESTS_NETNS_GUARD_H
#define QUENZO_TESTS_NETNS_GUARD_H

#include <ifaddrs.h>
#include <net/if.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace quenzo_test {

// True inside the private namespace; otherwise false with the reason.
inline bool in_private_netns(std::string* why) {
  const char* mark = std::getenv("QUENZO_NETNS");
  if (!mark || std::strcmp(mark, "inside") != 0) {
    if (why) *why = "not started through run-in-netns.sh";
    return false;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    if (why) *why = "cannot list the network interfaces";
    return false;
  }
  bool only_loopback = true;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if ((it->ifa_flags & IFF_UP) && !(it->ifa_flags & IFF_LOOPBACK)) {
      if (why) *why = std::string("interface ") + it->ifa_name + " is up";
      only_loopback = false;
      break;
    }
  }
  freeifaddrs(list);
  return only_loopback;
}

}  // namespace quenzo_test

// Skips the current test unless it runs inside the private namespace.
#define QUENZO_REQUIRE_PRIVATE_NETNS()                                      \
  do {                                                                      \
    std::string quenzo_netns_why;                                           \
    if (!quenzo_test::in_private_netns(&quenzo_netns_why))                  \
      GTEST_SKIP() << "needs a private network namespace: " << quenzo_netns_why; \
  } while (0)

#endif
