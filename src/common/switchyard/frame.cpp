/*
 * Writes and reads one framed message on a connection under one deadline,
 * and closes connections so that the requester closes first.
 *
 * sendbuffer sends header, name length, name, the payload mapped 1400 bytes
 * at a time, and the trailer; it fails with SE_TIMEOUT when the deadline or
 * the socket's time-out ends a step, else with the status of the step
 * (2012 header and name, 2013 payload, 2014 trailer).
 * recvbuffer reads the same parts back and checks magic, name length,
 * payload size and checksum; a failed read returns NULL with its status
 * (4, 2015-2018, 3 or 100018), logs one WARN line naming the step, and
 * leaves nothing allocated. The payload buffer only grows as payload bytes
 * arrive, so an announced size alone never makes this process allocate it.
 * The process ignores SIGPIPE from the first frame written on, so a peer
 * that goes away while we write costs only that frame.
 */
#include "switchyard/frame.h"

#include <apr_signal.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>

#include "deadline.h"
#include "kitbag/cxx/tracked.h"
#include "kitbag/cxx/endian.h"
#include "kitbag/sys_digest.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "message_internal.h"
#include "switchyard/payload_map.h"

namespace {

using switchyard::Deadline;

constexpr size_t kHeaderBytes = 16;
constexpr size_t kTrailerBytes = 8;
constexpr size_t kSendChunk = 1400;
// First payload block of a read; larger payloads grow by doubling as their
// bytes arrive.
constexpr size_t kFirstPayloadBlock = size_t{256} * 1024;

using Header = std::array<uint8_t, kHeaderBytes>;

Header encode_header(const MB_Message& m) {
  Header h{};
  kitbag::store_le32(&h[0], m.magic);
  kitbag::store_le32(&h[4], static_cast<uint32_t>(m.size));
  kitbag::store_le32(&h[8], static_cast<uint32_t>(m.token));
  kitbag::store_le32(&h[12], static_cast<uint32_t>(m.format));
  return h;
}

uint32_t frame_crc(const Header& header, const char* payload, size_t size) {
  uint32_t crc = sys_calccrc(0xFFFFFFFFu, header.data(), header.size());
  if (payload && size > 0) crc = sys_calccrc(crc, payload, size);
  return crc;
}

void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] { apr_signal(SIGPIPE, SIG_IGN); });
}

// Sends all `n` bytes, repeating partial sends; `failure` is the status of
// the step when the socket fails other than by its time-out.
int send_all(apr_socket_t* socket, const Deadline& deadline, const void* bytes, size_t n, int failure) {
  const auto* p = static_cast<const char*>(bytes);
  while (n > 0) {
    if (!deadline.arm(socket)) return SE_TIMEOUT;
    apr_size_t len = n;
    const apr_status_t rv = apr_socket_send(socket, p, &len);
    if (rv != APR_SUCCESS) return APR_STATUS_IS_TIMEUP(rv) ? SE_TIMEOUT : failure;
    if (len == 0 || len > n) return failure;
    p += len;
    n -= len;
  }
  return 0;
}

// Reads exactly `n` bytes; *got counts the bytes read, also on failure.
int recv_exact(apr_socket_t* socket, const Deadline& deadline, void* buffer, size_t n, size_t* got) {
  auto* p = static_cast<char*>(buffer);
  *got = 0;
  while (*got < n) {
    if (!deadline.arm(socket)) {
      sys_log_error("Timeout waiting buffer");
      return SE_TIMEOUT;
    }
    apr_size_t len = n - *got;
    const apr_status_t rv = apr_socket_recv(socket, p + *got, &len);
    if (len > n - *got) return SE_MB_RECEIVE;
    *got += len;
    if (rv == APR_SUCCESS && len > 0) continue;
    if (*got == n) break;
    // End of stream, a socket error, or nothing waiting on a non-blocking read.
    return APR_STATUS_IS_TIMEUP(rv) ? SE_TIMEOUT : SE_MB_RECEIVE;
  }
  return 0;
}

struct MessageRelease {
  void operator()(MB_Message* m) const { MB_ReleaseMessage(m); }
};
using MessagePtr = std::unique_ptr<MB_Message, MessageRelease>;


// One frame being read. Step numbers in the failure line are those of the
// failing read (1 header, 2 name length, 3 name, 4 size check, 5 payload,
// 6 trailer), or, when the deadline ends the read, of the step about to run
// counted from 0.
class FrameReader {
 public:
  FrameReader(apr_socket_t* socket, apr_interval_time_t timeout, const char* file, int line)
      : socket_(socket), deadline_(timeout), file_(file), line_(line) {}

  MB_Message* read(MB_Message* record, int* status) {
    MessagePtr message(record);
    status_ = 0;
    if (read_header(*message) && read_name(*message) && check_size(*message) && read_payload(*message) &&
        read_trailer(*message)) {
      *status = 0;
      return message.release();
    }
    *status = status_;
    return nullptr;
  }

 private:
  bool fail(int status, int step, size_t received) {
    status_ = status;
    sys_log_warn("%s (%d) step: %d size: %d", sys_errget(status), status, step, static_cast<int>(received));
    return false;
  }

  bool before(int step) {
    if (!deadline_.passed()) return true;
    sys_log_error("Timeout receiving buffer");
    return fail(SE_TIMEOUT, step, 0);
  }

  bool read_header(MB_Message& m) {
    if (!before(0)) return false;
    size_t got = 0;
    if (int rs = recv_exact(socket_, deadline_, header_.data(), header_.size(), &got)) return fail(rs, 1, got);
    m.magic = kitbag::load_le32(&header_[0]);
    if (m.magic != MB_MAGIC) return fail(SE_MB_RCVHDR, 1, got);
    m.size = static_cast<int32_t>(kitbag::load_le32(&header_[4]));
    m.token = static_cast<int32_t>(kitbag::load_le32(&header_[8]));
    m.format = static_cast<int32_t>(kitbag::load_le32(&header_[12]));
    return true;
  }

  bool read_name(MB_Message& m) {
    if (!before(1)) return false;
    uint8_t raw[4];
    size_t got = 0;
    if (int rs = recv_exact(socket_, deadline_, raw, sizeof raw, &got)) return fail(rs, 2, got);
    const auto length = static_cast<int32_t>(kitbag::load_le32(raw));
    // No peer names a service this long; refusing keeps a forged length
    // from costing an allocation.
    if (length < 0 || length > MB_FRAME_NAME_MAX) return fail(SE_MB_RCVHDR, 2, got);
    if (!before(2)) return false;
    if (length == 0) return true;
    m.service = static_cast<char*>(sys_memcalloc(static_cast<size_t>(length) + 1, nullptr, file_, line_));
    if (!m.service) return fail(SE_MB_RCVHDR, 3, 0);
    if (int rs = recv_exact(socket_, deadline_, m.service, static_cast<size_t>(length), &got)) return fail(rs, 3, got);
    return true;
  }

  bool check_size(const MB_Message& m) {
    if (!before(3)) return false;
    if (m.size < 0) return fail(SE_MB_RCVBODY, 4, 0);
    return true;
  }

  bool read_payload(MB_Message& m) {
    if (!before(4)) return false;
    if (m.size == 0) return true;
    const auto total = static_cast<size_t>(m.size);
    size_t capacity = std::min(total, kFirstPayloadBlock);
    kitbag::TrackedPtr<char> data(static_cast<char*>(sys_memcalloc(capacity + 1, nullptr, file_, line_)),
                                  kitbag::TrackedFree{file_, line_});
    if (!data) return fail(SE_MB_RCVBODY, 5, 0);
    size_t have = 0;
    while (have < total) {
      if (have == capacity) {
        const size_t grown = std::min(total, capacity * 2);
        kitbag::TrackedPtr<char> bigger(static_cast<char*>(sys_memcalloc(grown + 1, nullptr, file_, line_)),
                                        kitbag::TrackedFree{file_, line_});
        if (!bigger) return fail(SE_MB_RCVBODY, 5, have);
        std::memcpy(bigger.get(), data.get(), have);
        data = std::move(bigger);
        capacity = grown;
      }
      size_t got = 0;
      const int rs = recv_exact(socket_, deadline_, data.get() + have, capacity - have, &got);
      have += got;
      if (rs) return fail(rs, 5, have);
    }
    auto* bytes = reinterpret_cast<uint8_t*>(data.get());
    for (uint8_t& b : std::span<uint8_t>(bytes, total)) b = switchyard::mb_payload_unmap[b];
    m.data = data.release();
    return true;
  }

  bool read_trailer(MB_Message& m) {
    if (!before(5)) return false;
    uint8_t raw[kTrailerBytes];
    size_t got = 0;
    if (int rs = recv_exact(socket_, deadline_, raw, sizeof raw, &got)) return fail(rs, 6, got);
    m.kind = kitbag::load_le32(&raw[0]);
    m.checksum = kitbag::load_le32(&raw[4]);
    if (m.checksum != frame_crc(header_, m.data, static_cast<size_t>(m.size))) return fail(SE_MB_RCVTRAILER, 6, got);
    return true;
  }

  apr_socket_t* socket_;
  Deadline deadline_;
  const char* file_;
  int line_;
  Header header_{};
  int status_ = 0;
};

}  // namespace

extern "C" uint32_t getmsgcrc(const MB_Message* message) {
  if (!message) return 0;
  const size_t size = message->size > 0 ? static_cast<size_t>(message->size) : 0;
  return frame_crc(encode_header(*message), message->data, size);
}

extern "C" int sendbuffer(apr_socket_t* socket, MB_Message* message, const char* name, apr_interval_time_t timeout) {
  if (!socket || !message || message->size < 0 || (message->size > 0 && !message->data)) return SE_BADPARAM;
  ignore_broken_pipes();
  message->checksum = getmsgcrc(message);
  const Deadline deadline(timeout);

  if (deadline.passed()) return SE_TIMEOUT;
  apr_socket_opt_set(socket, APR_TCP_NODELAY, 0);
  const Header header = encode_header(*message);
  if (int rs = send_all(socket, deadline, header.data(), header.size(), SE_MB_SENDHEADER)) return rs;

  if (deadline.passed()) return SE_TIMEOUT;
  const size_t name_length = name ? strnlen(name, INT32_MAX) : 0;
  uint8_t length_bytes[4];
  kitbag::store_le32(length_bytes, static_cast<uint32_t>(name_length));
  if (int rs = send_all(socket, deadline, length_bytes, sizeof length_bytes, SE_MB_SENDHEADER)) return rs;
  if (name_length > 0) {
    if (int rs = send_all(socket, deadline, name, name_length, SE_MB_SENDHEADER)) return rs;
  }

  if (deadline.passed()) return SE_TIMEOUT;
  const auto payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message->data),
                                                static_cast<size_t>(message->size));
  std::array<uint8_t, kSendChunk> chunk;
  for (size_t offset = 0; offset < payload.size(); offset += kSendChunk) {
    const auto piece = payload.subspan(offset, std::min(kSendChunk, payload.size() - offset));
    std::transform(piece.begin(), piece.end(), chunk.begin(), [](uint8_t b) { return switchyard::mb_payload_map[b]; });
    if (int rs = send_all(socket, deadline, chunk.data(), piece.size(), SE_MB_SENDBODY)) return rs;
  }

  if (deadline.passed()) return SE_TIMEOUT;
  uint8_t trailer[kTrailerBytes];
  kitbag::store_le32(&trailer[0], message->kind);
  kitbag::store_le32(&trailer[4], message->checksum);
  if (int rs = send_all(socket, deadline, trailer, sizeof trailer, SE_MB_SENDTRAILER)) return rs;

  // Let the frame leave now: no-delay on, then an empty send to push it out.
  if (apr_socket_opt_set(socket, APR_TCP_NODELAY, 1) == APR_SUCCESS) {
    apr_size_t none = 0;
    apr_socket_send(socket, "", &none);
  }
  return 0;
}

extern "C" MB_Message* recvbuffer(apr_socket_t* socket, apr_interval_time_t timeout, int* status, const char* file,
                                  int line) {
  int ignored = 0;
  if (!status) status = &ignored;
  if (!socket) {
    *status = SE_BADPARAM;
    return nullptr;
  }
  // Started before anything else, so the whole read counts against it.
  FrameReader reader(socket, timeout, file, line);

  apr_sockaddr_t* remote = nullptr;
  if (apr_socket_addr_get(&remote, APR_REMOTE, socket) != APR_SUCCESS || !remote) {
    sys_log_error("Error getting remote socket address");
    *status = SE_APR_ADDRINFO;
    return nullptr;
  }
  char address[64] = "";
  const char* sender = "127.0.0.1";
  if (remote->hostname && *remote->hostname) {
    sender = remote->hostname;
  } else if (apr_sockaddr_ip_getbuf(address, sizeof address, remote) == APR_SUCCESS && address[0]) {
    sender = address;
  }

  MB_Message* record = switchyard::message_new(sender, file, line);
  if (!record) {
    sys_log_error("Error allocating response message");
    *status = SE_MEMORY;
    return nullptr;
  }
  return reader.read(record, status);
}

extern "C" void graceful_close_sock(apr_socket_t* socket, int wait) {
  if (!socket) return;
  if (wait) {
    // Returns when the requester closes (or the socket's time-out passes).
    char byte = 0;
    apr_size_t len = 1;
    apr_socket_recv(socket, &byte, &len);
  } else {
    apr_socket_shutdown(socket, APR_SHUTDOWN_WRITE);
  }
  apr_socket_close(socket);
}
