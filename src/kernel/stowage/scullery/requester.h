/*
 * Who holds a pinned connection, and whether it still can end its
 * transaction.
 *
 * A requester is read from a request's COMPONENT ("NAME.(PID:0xTHREAD)",
 * as the stowage driver writes it) and the requester's host that the
 * persistence component adds to the buffer (stowage/persist_wire.h). A
 * requester on this machine whose process no longer exists is gone: the
 * kernel says so. One on another machine is gone once the same component
 * name comes from the same host under another process id, since a
 * hypervisor runs one process per component name. A requester whose name,
 * process id or host is not known is never taken for gone (the idle limit
 * of the connection monitor still applies to it).
 */
#ifndef SCULLERY_REQUESTER_H
#define SCULLERY_REQUESTER_H

#include <sys/types.h>

#include <string>
#include <string_view>

namespace scullery {

struct Requester {
  std::string name;  // the component name; empty when not given
  pid_t pid = 0;     // 0 when not readable
  std::string host;  // the requester's host text; empty when not told

  bool local() const;
  bool operator==(const Requester&) const = default;
};

// Reads COMPONENT (the last ".(" starts the process part; the process id
// is the decimal number after it, ended by ':' or ')'). Any thread.
Requester read_requester(std::string_view component, std::string_view host);

// True for a requester of this machine whose process has ended. Any thread.
bool local_requester_gone(const Requester& holder);

// True when `newer` shows that `holder`'s process was replaced: both on
// the same other machine, the same component name, another process id.
bool replaced_by(const Requester& holder, const Requester& newer);

}  // namespace scullery

#endif
