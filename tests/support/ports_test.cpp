// The reserved test ports: processes holding ports at the same time never
// share one, a port that a socket holds is skipped, a reservation ends with
// its object or its process, and the shared pool lies outside the
// ephemeral range. In a private network namespace, where no other process
// binds the ports the pools name.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/netns_guard.h"
#include "support/ports.h"
#include "support/scratch_dir.h"

namespace {

using quenzo_test::PortPool;
using quenzo_test::ReservedPort;
using quenzo_test::reserve_port;

sockaddr_in loopback(int port, in_addr_t address = INADDR_LOOPBACK) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(address);
  return at;
}

// A socket closed with the object.
struct Socket {
  Socket() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  bool bind(int port, in_addr_t address = INADDR_LOOPBACK, bool reuse = false) {
    const int on = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in at = loopback(port, address);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
  }
  bool connect(int port) {
    const sockaddr_in at = loopback(port);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
  }
  int fd;
};

TEST(PortReservation, ProcessesHoldingPortsAtOnceNeverShareOne) {
  QUENZO_REQUIRE_PRIVATE_NETNS();
  quenzo_test::ScratchDir dir("ports");
  constexpr int kHolders = 4;
  constexpr int kEach = 4;
  const PortPool pool{dir.file("locks"), 20000, 20000 + kHolders * kEach - 1};
  const std::string release = dir.file("release");
  quenzo_test::ChildOptions options;
  options.output = quenzo_test::ChildOptions::Output::pipe_stdout;
  std::vector<std::unique_ptr<quenzo_test::Child>> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.push_back(std::make_unique<quenzo_test::Child>(
        std::vector<std::string>{PORT_HOLDER, pool.folder, std::to_string(pool.first), std::to_string(pool.last),
                                 std::to_string(kEach), release},
        options));
    ASSERT_GT(holders.back()->pid(), 0);
  }
  // Every port of the pool is held by exactly one of them.
  std::multiset<int> got;
  for (auto& holder : holders) {
    // A generous bound: a loaded machine may take long to start a sanitizer build.
    const auto next = [&] { return holder->line(std::chrono::seconds(60)); };
    for (std::string line = next(); line != "holding"; line = next()) {
      ASSERT_EQ(line.rfind("port ", 0), 0u) << "holder " << holder->pid() << " said [" << line << "]";
      got.insert(std::stoi(line.substr(5)));
    }
  }
  std::multiset<int> every;
  for (int port = pool.first; port <= pool.last; ++port) every.insert(port);
  EXPECT_EQ(got, every);

  // While they hold them, nothing is left for a further process.
  EXPECT_FALSE(reserve_port(pool));

  quenzo_test::write_text(release, "");
  for (auto& holder : holders) EXPECT_EQ(holder->exit_code(std::chrono::seconds(60)), 0) << holder->pid();
  // Their reservations ended with them.
  std::vector<ReservedPort> again;
  for (int i = 0; i < kHolders * kEach; ++i) {
    again.push_back(reserve_port(pool));
    EXPECT_TRUE(again.back()) << i;
  }
}

TEST(PortReservation, AReservationEndsWithItsObject) {
  QUENZO_REQUIRE_PRIVATE_NETNS();
  quenzo_test::ScratchDir dir("ports");
  const PortPool pool{dir.file("locks"), 20100, 20100};
  ReservedPort first = reserve_port(pool);
  ASSERT_EQ(first.port(), 20100);
  // Not twice in one process either.
  EXPECT_FALSE(reserve_port(pool));
  ReservedPort moved = std::move(first);
  EXPECT_FALSE(first);
  EXPECT_FALSE(reserve_port(pool));
  moved.release();
  EXPECT_EQ(reserve_port(pool).port(), 20100);
}

TEST(PortReservation, APortThatASocketHoldsIsSkipped) {
  QUENZO_REQUIRE_PRIVATE_NETNS();
  quenzo_test::ScratchDir dir("ports");
  constexpr int kServer = 20299;  // where the connection of a case goes
  Socket server;
  ASSERT_TRUE(server.bind(kServer) && ::listen(server.fd, 8) == 0);
  struct Case {
    const char* label;
    std::function<bool(Socket&, int port)> hold;
    bool free_after_close;  // a connection's end lingers (FIN_WAIT, TIME_WAIT)
  };
  const std::vector<Case> cases = {
      {"a listener with SO_REUSEADDR on 127.0.0.1",
       [](Socket& s, int port) { return s.bind(port, INADDR_LOOPBACK, true) && ::listen(s.fd, 1) == 0; }, true},
      {"a listener on every address",
       [](Socket& s, int port) { return s.bind(port, INADDR_ANY) && ::listen(s.fd, 1) == 0; }, true},
      {"a socket bound and not listening", [](Socket& s, int port) { return s.bind(port); }, true},
      {"the local end of a connection", [](Socket& s, int port) { return s.bind(port) && s.connect(kServer); }, false},
  };
  int port = 20200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const PortPool pool{dir.file("locks"), port, port + 1};
    {
      Socket holder;
      ASSERT_TRUE(c.hold(holder, port)) << std::strerror(errno);
      EXPECT_EQ(reserve_port(pool).port(), port + 1);
      ReservedPort other = reserve_port(pool);
      EXPECT_EQ(other.port(), port + 1);
      EXPECT_FALSE(reserve_port(pool));
    }
    // Once the socket is closed the port is handed out again, unless the
    // closed connection still holds it.
    EXPECT_EQ(reserve_port({pool.folder, port, port}).port(), c.free_after_close ? port : 0);
    port += 2;
  }
}

TEST(PortReservation, TheSharedPoolLiesOutsideTheEphemeralRange) {
  QUENZO_REQUIRE_PRIVATE_NETNS();
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  int high = 0;
  ASSERT_TRUE(range >> low >> high);
  const PortPool pool = quenzo_test::shared_port_pool();
  EXPECT_TRUE(pool.last < low || pool.first > high) << pool.first << ".." << pool.last;

  // Two ports of the process are two, and a component binds each the way
  // it binds its own (SO_REUSEADDR, 127.0.0.1).
  const int one = quenzo_test::unused_port();
  const int two = quenzo_test::unused_port();
  EXPECT_NE(one, two);
  for (int port : {one, two}) {
    EXPECT_GE(port, pool.first);
    EXPECT_LE(port, pool.last);
    Socket component;
    EXPECT_TRUE(component.bind(port, INADDR_LOOPBACK, true) && ::listen(component.fd, 4) == 0) << port;
  }
}

}  // namespace
