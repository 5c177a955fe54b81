/*
 * Whether the components listen: the TCP ports with a listening socket in
 * this network namespace, asked of the kernel's socket diagnostics (its
 * tables as text when it cannot be asked), so that no connection reaches a
 * component while the hypervisor waits for it.
 */
#include "listening.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace {

// The listening TCP ports of one address family, asked of the kernel's
// socket diagnostics: only its table of listening sockets is walked, where
// /proc/net/tcp walks every connection's too (milliseconds on a busy
// machine). False when the kernel cannot be asked.
bool diag_listening_ports(int netlink, uint8_t family, std::set<uint16_t>* ports) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = family;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask)) {
    return false;
  }
  alignas(nlmsghdr) char buffer[16384];
  // Bounded: a dump ends with NLMSG_DONE, and a read waits a second at most.
  for (int reads = 0; reads < 4096; ++reads) {
    const ssize_t got = ::recv(netlink, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    const size_t size = static_cast<size_t>(got);
    size_t at = 0;
    while (at + sizeof(nlmsghdr) <= size) {
      nlmsghdr header{};
      std::memcpy(&header, buffer + at, sizeof header);
      if (header.nlmsg_len < sizeof header || header.nlmsg_len > size - at) return false;
      if (header.nlmsg_type == NLMSG_DONE) return true;
      if (header.nlmsg_type == NLMSG_ERROR) return false;
      const size_t body = NLMSG_ALIGN(sizeof(nlmsghdr));
      if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && header.nlmsg_len >= body + sizeof(inet_diag_msg)) {
        inet_diag_msg message{};
        std::memcpy(&message, buffer + at + body, sizeof message);
        ports->insert(ntohs(message.id.idiag_sport));
      }
      at += NLMSG_ALIGN(header.nlmsg_len);
    }
  }
  return false;
}

// The TCP ports that have a listening socket in this network namespace.
std::set<uint16_t> listening_ports() {
  std::set<uint16_t> ports;
  if (const int netlink = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG); netlink >= 0) {
    const timeval limit{1, 0};
    ::setsockopt(netlink, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const bool asked = diag_listening_ports(netlink, AF_INET, &ports) && diag_listening_ports(netlink, AF_INET6, &ports);
    ::close(netlink);
    if (asked) return ports;
    ports.clear();
  }
  // The kernel's tables as text.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, st;
      if (!(fields >> slot >> local >> remote >> st) || st != "0A") continue;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      ports.insert(static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
  }
  return ports;
}

}  // namespace

bool warden_await_listening(const std::vector<uint16_t>& ports, int64_t limit_usec) {
  constexpr auto kPause = std::chrono::milliseconds(5);
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(limit_usec);
  for (;;) {
    bool all = true;
    try {
      const std::set<uint16_t> listening = listening_ports();
      for (const uint16_t port : ports) all = all && listening.count(port) != 0;
    } catch (const std::exception&) {
      all = false;  // unreadable tables: wait the whole time, as before
    }
    if (all) return true;
    if (std::chrono::steady_clock::now() + kPause > end) {
      std::this_thread::sleep_until(end);
      return false;
    }
    std::this_thread::sleep_for(kPause);
  }
}
