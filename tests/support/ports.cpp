/*
 * The reserved test ports: a lock file per port in a machine-wide folder,
 * the ports outside the ephemeral range, a bind before a port is handed out.
 */
#include "support/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

namespace quenzo_test {

namespace {

// Shared by every test process of the machine, whatever its TMPDIR: ports
// are the machine's (or the network namespace's).
constexpr const char* kLockFolder = "/tmp/quenzo-test-ports";
// A band narrower than this is too easily exhausted by tests running at once.
constexpr int kEnoughPorts = 1024;

// The ports the system gives to outgoing connections and binds to port 0.
std::pair<int, int> ephemeral_range() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  int high = 0;
  if (in >> low >> high && low >= 1 && low <= high && high <= 65535) return {low, high};
  return {32768, 60999};  // the system's default
}

// The folder, made when missing; writable by every user (sticky, like /tmp)
// since test runs of several users share the ports.
bool lock_folder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0777) == 0) {
    ::chmod(folder.c_str(), 01777);
    return true;
  }
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether no socket holds the port on any address: a bind without
// SO_REUSEADDR fails for a listener (whether it bound with SO_REUSEADDR or
// not), a connection and one in TIME_WAIT alike, so the port suits a
// component that binds either way.
bool nobody_holds(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return free;
}

}  // namespace

PortPool shared_port_pool() {
  const auto [low, high] = ephemeral_range();
  const int below_first = std::max(1024, low / 2);
  const int below = low - below_first;   // ports below_first..low-1
  const int above = 65535 - high;        // ports high+1..65535
  if (below >= kEnoughPorts || (below > 0 && below >= above)) return {kLockFolder, below_first, low - 1};
  if (above > 0) return {kLockFolder, high + 1, 65535};
  return {kLockFolder, 1024, 65535};  // the whole range is ephemeral: the locks alone
}

ReservedPort::ReservedPort(ReservedPort&& other) noexcept
    : port_(std::exchange(other.port_, 0)), lock_(std::exchange(other.lock_, -1)) {}

ReservedPort& ReservedPort::operator=(ReservedPort&& other) noexcept {
  if (this != &other) {
    release();
    port_ = std::exchange(other.port_, 0);
    lock_ = std::exchange(other.lock_, -1);
  }
  return *this;
}

void ReservedPort::release() {
  // Closing (never LOCK_UN) ends the lock once no descriptor refers to it:
  // a child forked without exec that closes its copy leaves it in place.
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
  port_ = 0;
}

ReservedPort reserve_port(const PortPool& pool) {
  if (pool.first < 1 || pool.last < pool.first || pool.last > 65535 || !lock_folder(pool.folder)) return {};
  const int size = pool.last - pool.first + 1;
  std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  const int start = std::uniform_int_distribution<int>(0, size - 1)(random);
  for (int i = 0; i < size; ++i) {
    const int port = pool.first + (start + i) % size;
    const std::string file = pool.folder + "/" + std::to_string(port) + ".lock";
    // Read-only is enough for flock, and works on another user's file.
    const int lock = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0) continue;
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0 && nobody_holds(port)) return ReservedPort(port, lock);
    ::close(lock);
  }
  return {};
}

int unused_port() {
  static std::mutex lock;
  static std::vector<ReservedPort> held;  // until the process ends
  ReservedPort reserved = reserve_port(shared_port_pool());
  if (!reserved) {
    const PortPool pool = shared_port_pool();
    ADD_FAILURE() << "no free port in " << pool.first << ".." << pool.last << " (locks in " << pool.folder << ")";
    return 0;
  }
  const int port = reserved.port();
  std::lock_guard<std::mutex> guard(lock);
  held.push_back(std::move(reserved));
  return port;
}

}  // namespace quenzo_test
