/*
 * Internal: the capacity rule of conduit_checksys on given system limits,
 * apart from reading them, so that every answer can be tested.
 */
#ifndef CONDUIT_CHECKSYS_H
#define CONDUIT_CHECKSYS_H

#include <cstdint>
#include <string>

namespace conduit {

// System V limits; 0 means "not known" and is not checked.
struct IpcLimits {
  uint64_t shmmax = 0;    // largest segment, bytes
  uint64_t shmall = 0;    // all segments together, pages
  uint64_t shmmni = 0;    // number of segments
  uint64_t semmni = 0;    // number of semaphore sets
  uint64_t semmns = 0;    // number of semaphores
  uint64_t page_size = 4096;
  uint64_t semmsl = 0;    // semaphores in one set
};

// Reads the limits of this machine (from /proc/sys/kernel).
IpcLimits read_ipc_limits();

// 0, 1 or 15 with the text for the caller's log.
int check_ipc_limits(int count, const IpcLimits& limits, std::string& text);

}  // namespace conduit

#endif
