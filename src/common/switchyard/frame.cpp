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
 *
 * The bytes on the wire are those of the layout, whatever the pieces they
 * are written and read in (frame_io.h says how few those are).
 */
#include "switchyard/frame.h"

#include <apr_portable.h>
#include <apr_signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <span>

#include "frame_io.h"
#include "kitbag/cxx/endian.h"
#include "kitbag/sys_digest.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "message_internal.h"
#include "switchyard/payload_map.h"

namespace switchyard {
namespace {

constexpr size_t kSendChunk = 1400;
// First payload block of a read; larger payloads grow by doubling as their
// bytes arrive.
constexpr size_t kFirstPayloadBlock = size_t{256} * 1024;
// Reads of the name, the trailer and small payloads go through this much
// room on the stack; a larger payload is read straight into its block.
constexpr size_t kReadRoom = size_t{16} * 1024;

using Header = std::array<uint8_t, kFrameHeaderBytes>;

Header encode_header(const MB_Message& m) {
  Header h{};
  kitbag::store_le32(&h[0], m.magic);
  kitbag::store_le32(&h[4], static_cast<uint32_t>(m.size));
  kitbag::store_le32(&h[8], static_cast<uint32_t>(m.token));
  kitbag::store_le32(&h[12], static_cast<uint32_t>(m.format));
  return h;
}

uint32_t frame_crc(const uint8_t* header, const char* payload, size_t size) {
  uint32_t crc = sys_calccrc(0xFFFFFFFFu, header, kFrameHeaderBytes);
  if (payload && size > 0) crc = sys_calccrc(crc, payload, size);
  return crc;
}

// The payload mapping of a block, byte by byte. Out of line on purpose: the
// fuzz build leaves these loops, which hold no decision, out of its
// coverage and comparison tracing (tests/fuzz/coverage_ignore.txt), where
// they would cost more than everything else a frame does.
[[gnu::noinline]] void map_payload_bytes(const uint8_t* in, uint8_t* out, size_t n) {
  std::transform(in, in + n, out, [](uint8_t b) { return mb_payload_map[b]; });
}
[[gnu::noinline]] void unmap_payload_bytes(uint8_t* bytes, size_t n) {
  std::transform(bytes, bytes + n, bytes, [](uint8_t b) { return mb_payload_unmap[b]; });
}

void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] { apr_signal(SIGPIPE, SIG_IGN); });
}

timespec as_timespec(int64_t usec) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(usec / 1'000'000);
  ts.tv_nsec = static_cast<long>((usec % 1'000'000) * 1000);
  return ts;
}

// Waits until the descriptor is ready for `events`, within the deadline (a
// negative time-out: without limit). True when ready (or in error, which
// the next operation reports), false when the time is up.
bool wait_ready(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc;
    if (deadline.unlimited()) {
      rc = ::ppoll(&p, 1, nullptr, nullptr);
    } else {
      const int64_t left = deadline.left();
      if (left <= 0) return false;
      const timespec ts = as_timespec(left);
      rc = ::ppoll(&p, 1, &ts, nullptr);
    }
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;
  }
}

// Sets the kernel's receive time-out of a blocking descriptor to what is
// left of the deadline (none: no limit).
void arm_receive(int fd, const Deadline& deadline) {
  timeval tv{};
  if (!deadline.unlimited()) {
    const int64_t left = std::max<int64_t>(deadline.left(), 1);
    tv.tv_sec = static_cast<time_t>(left / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(left % 1'000'000);
  }
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Reads what is there, up to n bytes, waiting within the deadline: 0 with
// *got > 0, or the status (SE_TIMEOUT when the time ran out while waiting,
// SE_MB_RECEIVE for the end of the stream, a socket error or, with a zero
// time-out, nothing waiting). `expect_wait` says that the data is not
// likely to be there yet, so the read starts by waiting in the kernel.
int read_some(int fd, char* buffer, size_t n, const Deadline& deadline, bool expect_wait, size_t* got) {
  *got = 0;
  bool block = expect_wait && !deadline.never_waits();
  for (;;) {
    if (block) arm_receive(fd, deadline);
    const ssize_t r = ::recv(fd, buffer, n, block ? 0 : MSG_DONTWAIT);
    if (r > 0) {
      *got = static_cast<size_t>(r);
      return 0;
    }
    if (r == 0) return SE_MB_RECEIVE;
    if (errno == EINTR) continue;
    if (errno == ETIMEDOUT) return SE_TIMEOUT;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SE_MB_RECEIVE;
    if (deadline.never_waits()) return SE_MB_RECEIVE;
    if (deadline.passed()) return SE_TIMEOUT;
    if (block) {
      // A descriptor that does not block (or a kernel time-out that ended
      // a moment early): poll for the rest of the time, then read.
      if (!wait_ready(fd, POLLIN, deadline)) return SE_TIMEOUT;
      block = false;
    } else {
      block = true;
    }
  }
}

// The parts of a frame being written, as one list of pieces: the status of
// a failure names the part the write had reached.
class FrameWriter {
 public:
  FrameWriter(int fd, const Deadline& deadline, size_t head_bytes, size_t payload_bytes)
      : fd_(fd), deadline_(deadline), head_end_(head_bytes), payload_end_(head_bytes + payload_bytes) {}

  // Writes the pieces completely; `more` marks that further pieces follow.
  int write(iovec* iov, int count, bool more) {
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
    while (count > 0) {
      if (deadline_.passed()) return SE_TIMEOUT;
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(count);
      const ssize_t sent = ::sendmsg(fd_, &msg, flags);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return failure();
        if (deadline_.never_waits()) return failure();
        if (!wait_ready(fd_, POLLOUT, deadline_)) return SE_TIMEOUT;
        continue;
      }
      offset_ += static_cast<size_t>(sent);
      auto left = static_cast<size_t>(sent);
      while (count > 0 && left >= iov->iov_len) {
        left -= iov->iov_len;
        ++iov;
        --count;
      }
      if (count > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + left;
        iov->iov_len -= left;
      }
    }
    return 0;
  }

 private:
  int failure() const {
    if (offset_ < head_end_) return SE_MB_SENDHEADER;
    if (offset_ < payload_end_) return SE_MB_SENDBODY;
    return SE_MB_SENDTRAILER;
  }

  int fd_;
  const Deadline& deadline_;
  size_t head_end_;
  size_t payload_end_;
  size_t offset_ = 0;
};

}  // namespace

int send_frame(int fd, MB_Message* message, const char* name, int64_t timeout) {
  ignore_broken_pipes();
  const Header header = encode_header(*message);
  const size_t size = static_cast<size_t>(message->size);
  // The checksum is summed piece by piece as the payload goes out (it is
  // needed only in the trailer), so the first bytes leave at once and the
  // payload is read once; the message carries it whatever happens.
  uint32_t crc = sys_calccrc(0xFFFFFFFFu, header.data(), kFrameHeaderBytes);
  size_t summed = 0;
  auto checksum = [&] {
    if (summed < size) crc = sys_calccrc(crc, message->data + summed, size - summed);
    summed = size;
    message->checksum = crc;
    return crc;
  };
  auto failed = [&](int status) {
    checksum();
    return status;
  };
  const Deadline deadline(timeout);
  if (deadline.passed()) return failed(SE_TIMEOUT);

  const size_t name_length = name ? strnlen(name, INT32_MAX) : 0;
  uint8_t head[kFrameHeaderBytes + 4];
  std::memcpy(head, header.data(), header.size());
  kitbag::store_le32(&head[kFrameHeaderBytes], static_cast<uint32_t>(name_length));
  uint8_t trailer[kFrameTrailerBytes];
  kitbag::store_le32(&trailer[0], message->kind);

  const auto payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message->data), size);
  // A frame written in several pieces: no-delay on, so that the last piece
  // is not held back waiting for the earlier ones to be acknowledged.
  if (size > kSendChunk) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  FrameWriter writer(fd, deadline, sizeof head + name_length, size);
  std::array<uint8_t, kSendChunk> chunk;
  size_t offset = 0;
  bool first = true;
  do {
    iovec iov[4];
    int count = 0;
    if (first) {
      iov[count++] = {head, sizeof head};
      if (name_length > 0) iov[count++] = {const_cast<char*>(name), name_length};
    }
    const size_t piece = std::min(kSendChunk, size - offset);
    if (piece > 0) {
      crc = sys_calccrc(crc, message->data + offset, piece);
      summed += piece;
      map_payload_bytes(payload.data() + offset, chunk.data(), piece);
      iov[count++] = {chunk.data(), piece};
    }
    offset += piece;
    const bool last = offset == size;
    if (last) {
      kitbag::store_le32(&trailer[4], checksum());
      iov[count++] = {trailer, sizeof trailer};
    }
    if (const int rs = writer.write(iov, count, !last)) return failed(rs);
    first = false;
  } while (offset < size);
  return 0;
}

MB_Message* recv_frame(int fd, int64_t timeout, const char* sender, int* status, const char* file, int line,
                       bool last) {
  // Started before anything else, so the whole read counts against it.
  const Deadline deadline(timeout);
  MB_Message* record = message_new(sender, file, line);
  if (!record) {
    sys_log_error("Error allocating response message");
    *status = SE_MEMORY;
    return nullptr;
  }
  FrameParser parser(file, line, &deadline);
  parser.start(record);
  char room[kReadRoom];
  bool first = true;
  size_t got = 0;
  FrameParser::Result result = parser.begin();
  while (result == FrameParser::Result::more) {
    if (deadline.passed()) {
      sys_log_error("Timeout waiting buffer");
      result = parser.fail(SE_TIMEOUT);
      break;
    }
    std::span<char> direct = parser.payload_room();
    if (parser.failed()) break;
    int rs;
    if (direct.size() >= kReadRoom) {
      rs = read_some(fd, direct.data(), direct.size(), deadline, first, &got);
      result = rs ? parser.fail(rs) : parser.payload_read(got);
    } else {
      const size_t want = last ? sizeof room : std::min(sizeof room, parser.known_remaining());
      rs = read_some(fd, room, want, deadline, first, &got);
      size_t used = 0;
      result = rs ? parser.fail(rs) : parser.feed(room, got, &used);
    }
    first = false;
  }
  if (result != FrameParser::Result::done) {
    *status = parser.status();
    return nullptr;
  }
  *status = 0;
  return parser.take();
}

void close_as_requester(int fd, bool answered) {
  ::shutdown(fd, SHUT_WR);
  if (answered) {
    const linger off{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  }
  ::close(fd);
}

void await_requester_close(int fd, int64_t timeout) {
  const Deadline deadline(timeout);
  char byte = 0;
  size_t got = 0;
  read_some(fd, &byte, 1, deadline, true, &got);
}

FrameParser::Result FrameParser::begin() { return enter(kHeader) ? Result::more : Result::failed; }

FrameParser::~FrameParser() {
  if (message_) MB_ReleaseMessage(message_);
}

int FrameParser::failure_step(int stage) {
  switch (stage) {
    case kHeader:
      return 1;
    case kNameLength:
      return 2;
    case kName:
      return 3;
    case kSizeCheck:
      return 4;
    case kPayload:
      return 5;
    default:
      return 6;
  }
}

size_t FrameParser::step_bytes() const { return stage_ == kSizeCheck ? 0 : have_; }

FrameParser::Result FrameParser::fail(int status) {
  if (stage_ == kFailed) return Result::failed;
  status_ = status;
  sys_log_warn("%s (%d) step: %d size: %d", sys_errget(status), status, step(), static_cast<int>(step_bytes()));
  stage_ = kFailed;
  MB_ReleaseMessage(message_);
  message_ = nullptr;
  return Result::failed;
}

bool FrameParser::enter(Stage stage) {
  stage_ = stage;
  have_ = 0;
  if (!deadline_ || !deadline_->passed()) return true;
  sys_log_error("Timeout receiving buffer");
  status_ = SE_TIMEOUT;
  sys_log_warn("%s (%d) step: %d size: %d", sys_errget(SE_TIMEOUT), SE_TIMEOUT, static_cast<int>(stage), 0);
  stage_ = kFailed;
  MB_ReleaseMessage(message_);
  message_ = nullptr;
  return false;
}

size_t FrameParser::known_remaining() const {
  const auto size = static_cast<size_t>(message_ && message_->size > 0 ? message_->size : 0);
  switch (stage_) {
    case kHeader:
      return kFrameHeaderBytes - have_;
    case kNameLength:
      // The payload and the trailer follow whatever the name is.
      return 4 - have_ + (message_->size >= 0 ? size + kFrameTrailerBytes : 0);
    case kName:
      return name_length_ - have_ + size + kFrameTrailerBytes;
    case kSizeCheck:
    case kPayload:
      return size - have_ + kFrameTrailerBytes;
    case kTrailer:
      return kFrameTrailerBytes - have_;
    default:
      return 0;
  }
}

// Called when the current step has all its bytes: checks them and enters
// the next step, running through the steps that need no bytes.
bool FrameParser::advance() {
  for (;;) {
    switch (stage_) {
      case kHeader:
        message_->magic = kitbag::load_le32(&header_[0]);
        if (message_->magic != MB_MAGIC) return fail(SE_MB_RCVHDR), false;
        message_->size = static_cast<int32_t>(kitbag::load_le32(&header_[4]));
        message_->token = static_cast<int32_t>(kitbag::load_le32(&header_[8]));
        message_->format = static_cast<int32_t>(kitbag::load_le32(&header_[12]));
        return enter(kNameLength);
      case kNameLength: {
        const auto length = static_cast<int32_t>(kitbag::load_le32(length_));
        // No peer names a service this long; refusing keeps a forged length
        // from costing an allocation.
        if (length < 0 || length > MB_FRAME_NAME_MAX) return fail(SE_MB_RCVHDR), false;
        name_length_ = static_cast<size_t>(length);
        if (!enter(kName)) return false;
        if (name_length_ == 0) break;
        message_->service = static_cast<char*>(sys_memcalloc(name_length_ + 1, nullptr, file_, line_));
        if (!message_->service) return fail(SE_MB_RCVHDR), false;
        return true;
      }
      case kName:
        if (!enter(kSizeCheck)) return false;
        if (message_->size < 0) return fail(SE_MB_RCVBODY), false;
        if (!enter(kPayload)) return false;
        if (message_->size == 0) break;
        capacity_ = std::min(static_cast<size_t>(message_->size), kFirstPayloadBlock);
        message_->data = static_cast<char*>(sys_memcalloc(capacity_ + 1, nullptr, file_, line_));
        if (!message_->data) return fail(SE_MB_RCVBODY), false;
        return true;
      case kPayload: {
        unmap_payload_bytes(reinterpret_cast<uint8_t*>(message_->data),
                            static_cast<size_t>(message_->size > 0 ? message_->size : 0));
        return enter(kTrailer);
      }
      case kTrailer:
        message_->kind = kitbag::load_le32(&trailer_[0]);
        message_->checksum = kitbag::load_le32(&trailer_[4]);
        if (message_->checksum != frame_crc(header_, message_->data, static_cast<size_t>(message_->size))) {
          return fail(SE_MB_RCVTRAILER), false;
        }
        stage_ = kDone;
        return true;
      default:
        return false;
    }
  }
}

std::span<char> FrameParser::payload_room() {
  if (stage_ != kPayload) return {};
  const auto total = static_cast<size_t>(message_->size);
  if (have_ == capacity_ && capacity_ < total) {
    const size_t grown = std::min(total, capacity_ * 2);
    auto* bigger = static_cast<char*>(sys_memcalloc(grown + 1, nullptr, file_, line_));
    if (!bigger) {
      fail(SE_MB_RCVBODY);
      return {};
    }
    std::memcpy(bigger, message_->data, have_);
    sys_memrelease(message_->data, nullptr, file_, line_);
    message_->data = bigger;
    capacity_ = grown;
  }
  return {message_->data + have_, capacity_ - have_};
}

FrameParser::Result FrameParser::payload_read(size_t n) {
  have_ += n;
  if (have_ < static_cast<size_t>(message_->size)) return Result::more;
  return advance() ? (stage_ == kDone ? Result::done : Result::more) : Result::failed;
}

FrameParser::Result FrameParser::feed(const char* bytes, size_t n, size_t* used) {
  *used = 0;
  if (stage_ == kFailed) return Result::failed;
  while (stage_ != kDone) {
    uint8_t* target = nullptr;
    size_t need = 0;
    switch (stage_) {
      case kHeader:
        target = header_;
        need = sizeof header_;
        break;
      case kNameLength:
        target = length_;
        need = sizeof length_;
        break;
      case kName:
        target = reinterpret_cast<uint8_t*>(message_->service);
        need = name_length_;
        break;
      case kPayload:
        // Grows the block when it is full.
        payload_room();
        if (stage_ == kFailed) return Result::failed;
        target = reinterpret_cast<uint8_t*>(message_->data);
        need = capacity_;
        break;
      case kTrailer:
        target = trailer_;
        need = sizeof trailer_;
        break;
      default:
        return Result::failed;
    }
    if (have_ < need) {
      const size_t take = std::min(need - have_, n - *used);
      if (take == 0) return Result::more;
      std::memcpy(target + have_, bytes + *used, take);
      have_ += take;
      *used += take;
      if (have_ < need) return Result::more;
    }
    if (stage_ == kPayload && have_ < static_cast<size_t>(message_->size)) continue;
    if (!advance()) return Result::failed;
  }
  return Result::done;
}

MB_Message* FrameParser::take() {
  if (stage_ != kDone) return nullptr;
  MB_Message* message = message_;
  message_ = nullptr;
  return message;
}

}  // namespace switchyard

namespace {

int socket_fd(apr_socket_t* socket) {
  apr_os_sock_t fd = -1;
  return apr_os_sock_get(&fd, socket) == APR_SUCCESS ? fd : -1;
}

}  // namespace

extern "C" uint32_t getmsgcrc(const MB_Message* message) {
  if (!message) return 0;
  const size_t size = message->size > 0 ? static_cast<size_t>(message->size) : 0;
  return switchyard::frame_crc(switchyard::encode_header(*message).data(), message->data, size);
}

extern "C" int sendbuffer(apr_socket_t* socket, MB_Message* message, const char* name, apr_interval_time_t timeout) {
  if (!socket || !message || message->size < 0 || (message->size > 0 && !message->data)) return SE_BADPARAM;
  const int fd = socket_fd(socket);
  if (fd < 0) return SE_BADPARAM;
  return switchyard::send_frame(fd, message, name, timeout);
}

extern "C" MB_Message* recvbuffer(apr_socket_t* socket, apr_interval_time_t timeout, int* status, const char* file,
                                  int line) {
  int ignored = 0;
  if (!status) status = &ignored;
  const int fd = socket ? socket_fd(socket) : -1;
  if (fd < 0) {
    *status = SE_BADPARAM;
    return nullptr;
  }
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
  return switchyard::recv_frame(fd, timeout, sender, status, file, line);
}

extern "C" void graceful_close_sock(apr_socket_t* socket, int wait) {
  if (!socket) return;
  const int fd = socket_fd(socket);
  if (fd >= 0) {
    if (wait) {
      // Returns when the requester closes (or the socket's time-out passes).
      apr_interval_time_t timeout = -1;
      apr_socket_timeout_get(socket, &timeout);
      switchyard::await_requester_close(fd, timeout);
    } else {
      ::shutdown(fd, SHUT_WR);
    }
  }
  apr_socket_close(socket);
}
