/*
 * Reading a requester from COMPONENT and telling whether it is gone (see
 * requester.h).
 */
#include "requester.h"

#include <signal.h>

#include <cerrno>
#include <charconv>

#include "stowage/persist_wire.h"

namespace scullery {

// Splits a component text into name and process id, then judges a local holder by probing its
// process and a remote one by comparing it with a newer requester. Parts that cannot be read keep
// their defaults, which both checks answer with false.
bool Requester::local() const { return host == persist::kAgentLocalRequester; }

Requester read_requester(std::string_view component, std::string_view host) {
  Requester out;
  out.host = host;
  const size_t open = component.rfind(".(");
  if (open == std::string_view::npos) return out;
  out.name = component.substr(0, open);
  const std::string_view rest = component.substr(open + 2);
  const size_t end = rest.find_first_of(":)");
  if (end == std::string_view::npos || end == 0) return out;
  pid_t pid = 0;
  const auto [at, error] = std::from_chars(rest.data(), rest.data() + end, pid);
  // The number must fill the whole field: "12a" stops early, an overlong one gives an error, and
  // "-5" fails the sign test.
  if (error == std::errc() && at == rest.data() + end && pid > 0) out.pid = pid;
  return out;
}

bool local_requester_gone(const Requester& holder) {
  if (!holder.local() || holder.pid <= 0) return false;
  // Signal 0 only probes; EPERM would mean the process exists.
  return ::kill(holder.pid, 0) != 0 && errno == ESRCH;
}

bool replaced_by(const Requester& holder, const Requester& newer) {
  if (holder.local() || holder.host.empty() || holder.name.empty() || holder.pid <= 0 || newer.pid <= 0) return false;
  return holder.host == newer.host && holder.name == newer.name && holder.pid != newer.pid;
}

}  // namespace scullery
