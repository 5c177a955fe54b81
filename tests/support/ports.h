/*
 * Test support: loopback ports reserved for a test process.
 *
 * A test that hands a port to a component (WARDENCOMPPORT, a configuration
 * file, a command line) chooses it some time before the component binds it.
 * A port chosen by binding port 0 comes from the system's ephemeral range,
 * where every outgoing connection on the machine takes its local port, and
 * where other test processes choose theirs the same way: in between, the
 * port may be taken, and the component's bind fails (or, worse, the test
 * talks to another test's process).
 *
 * The ports here come from outside the ephemeral range
 * (/proc/sys/net/ipv4/ip_local_port_range), so no outgoing connection ever
 * gets one. Each is reserved across processes by an exclusive lock (flock)
 * on a file named after it in a lock folder shared by every test process
 * of the machine, held while the reservation lives and at the latest until
 * the process ends. Before a port is handed out, a bind checks that no
 * socket holds it (a listener of a program that takes no reservation, a
 * connection, one in TIME_WAIT).
 *
 * Tests in a network namespace of their own may use fixed ports; they may
 * take reservations too (the locks are machine-wide, so they only narrow
 * the choice).
 */
#ifndef QUENZO_TEST_SUPPORT_PORTS_H
#define QUENZO_TEST_SUPPORT_PORTS_H

#include <string>

namespace quenzo_test {

// Where ports are reserved: the folder of the lock files and the ports
// first..last (both included).
struct PortPool {
  std::string folder;
  int first = 0;
  int last = 0;
};

// The pool every test shares: the machine-wide lock folder and the ports
// below the ephemeral range (above it when there is little room below).
PortPool shared_port_pool();

// A port reserved while the object lives; port() is 0 when none was free.
class ReservedPort {
 public:
  ReservedPort() = default;
  ~ReservedPort() { release(); }
  ReservedPort(ReservedPort&& other) noexcept;
  ReservedPort& operator=(ReservedPort&& other) noexcept;
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int port() const { return port_; }
  explicit operator bool() const { return port_ != 0; }
  // Ends the reservation (another process may take the port afterwards).
  void release();

 private:
  friend ReservedPort reserve_port(const PortPool& pool);
  ReservedPort(int port, int lock) : port_(port), lock_(lock) {}

  int port_ = 0;
  int lock_ = -1;
};

// A free port of the pool, reserved; tried from a random place of the pool
// so that processes rarely probe the same ports. An empty object when every
// port of the pool is reserved or bound (or the lock folder cannot be made).
ReservedPort reserve_port(const PortPool& pool);

// A loopback port on which nothing listens, from the shared pool, reserved
// until the process ends: the port to hand to a component or to use as a
// port where nobody answers. A failed test and 0 when none is free.
int unused_port();

}  // namespace quenzo_test

#endif
