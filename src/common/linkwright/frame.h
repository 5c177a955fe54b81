/* Internal: the datagram of a message, the group check, the one platform
 * initialisation of the process and the server record. */
#ifndef LINKWRIGHT_FRAME_H
#define LINKWRIGHT_FRAME_H

#include <apr_network_io.h>
#include <apr_pools.h>
#include <apr_thread_proc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "linkwright/mc_msg.h"
#include "linkwright/mc_srv.h"

struct mc_srv {
  uint32_t signature = 0;            // MC_SRV_SIGNATURE while valid
  std::atomic<bool> stop{false};     // set by mc_freesrv
  std::atomic<apr_socket_t*> sock{};  // cleared by mc_freesrv before the shut-down
  apr_sockaddr_t* bindaddr = nullptr;
  apr_threadattr_t* attr = nullptr;
  apr_thread_t* thread = nullptr;
  apr_pool_t* pool = nullptr;  // owns the socket, the records and the thread
  mc_srvcallback callback = nullptr;
  void* usrptr = nullptr;
  const char* bindtext = nullptr;  // copy in `pool`, or a literal
  apr_port_t port = 0;
};

namespace linkwright {

inline constexpr std::size_t kHeaderSize = MC_MSG_HEADERSIZE;
inline constexpr std::size_t kTrailerSize = MC_MSG_TRAILERSIZE;
inline constexpr std::size_t kMaxData = MC_MSG_MAXDATA;
inline constexpr std::size_t kMaxDatagram = kHeaderSize + kMaxData + kTrailerSize;  // 540
inline constexpr std::size_t kReceiveBuffer = 1052;

// Writes the datagram of `msg` (a length above 512 counts as 512) into
// `out`, which holds at least 28 + that length bytes. Returns the bytes
// written, or 0 when `out` is too small.
std::size_t frame_encode(const mc_msg& msg, std::span<char> out);

enum class FrameCheck { ok, too_short, bad_signature, bad_length, bad_trailer };

// Checks one received datagram and fills `msg` (zeroed first) from it. A
// datagram is accepted only when it is 28 + L bytes long for its header's
// L (at most 512), carries the signature and ends with the CRC of the rest
// in hexadecimal digits of either case.
FrameCheck frame_decode(std::span<const char> datagram, mc_msg& msg);

// True when the leading decimal number of `group` lies in 224..239.
bool group_in_range(const char* group);

// The part of a source path after the last slash or backslash.
const char* file_name(const char* path);

}  // namespace linkwright

#endif
