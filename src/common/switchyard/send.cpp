/*
 * Sending: one TCP connection per exchange, carrying one request frame and
 * one reply frame. Connecting and writing the request share one deadline;
 * the reply gets a fresh time-out of the same length (0: nothing waits but
 * the connect; negative: no limit). Each exchange has its own socket and
 * record, so sends never wait for each other; the only shared state is the
 * outgoing-connection list of a live context, which lets the context's
 * shutdown end the exchange at once. Every failure leaves nothing behind
 * and reports the status of the failing step (send_internal.h).
 *
 * The socket is a plain blocking descriptor: the connect waits in the
 * kernel under the socket's send time-out, the request leaves in one write
 * (frame_io.h) and the reply is awaited under the kernel's receive time-out,
 * so an exchange costs no mode switches and no extra polls.
 *
 * The socket lingers on close, so that a close never drops what is still to
 * be delivered. Once the reply has arrived whole there is nothing left to
 * deliver, and a lingering close would only wait for the acknowledgement of
 * our end of the stream, which the replier's side sends with its own close:
 * the requester would wait for the replier to wake up and close. So a close
 * after a whole reply does not linger; the bytes and the order of the closes
 * on the wire are the same.
 */
#include <apr_network_io.h>
#include <apr_pools.h>
#include <apr_strings.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "context_internal.h"
#include "deadline.h"
#include "frame_io.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "send_internal.h"
#include "switchyard/tokens.h"

namespace {

using switchyard::Deadline;

// How long a close may linger to send what is left (the platform's usual
// figure for "linger on").
constexpr int kLingerSeconds = 30;

int timeout_ms(int64_t timeout) { return static_cast<int>(timeout / 1000); }

const char* record_name(const MB_Service* service) { return service->name ? service->name : ""; }

// The connection of one exchange: closed the requester's way when the
// exchange ends. When a shutdown of the context that tracked it has taken
// it off the list (and aborted it), it is only closed.
class Connection {
 public:
  Connection(MB_Context* context, int fd) : context_(context), fd_(fd) {}
  ~Connection() {
    if (tracked_ && !switchyard::context_untrack_outgoing(context_, fd_)) {
      ::close(fd_);
      return;
    }
    switchyard::close_as_requester(fd_, answered_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The reply arrived whole: the close need not linger.
  void answered() { answered_ = true; }

  // 0 when tracked or when the context is not live (then untracked), else
  // the tracking failure.
  int track() {
    if (!context_) return 0;
    const int rs = switchyard::context_track_outgoing(context_, fd_);
    if (rs == 0) tracked_ = true;
    return rs == SE_MB_NOTINIT ? 0 : rs;
  }

 private:
  MB_Context* context_;
  int fd_;
  bool tracked_ = false;
  bool answered_ = false;
};

int fail(int* status, int code) {
  *status = code;
  return code;
}

// The IPv4 address of the text: a dotted address at once, a host name
// through the resolver. The APR status of the failure, or APR_SUCCESS.
apr_status_t resolve(const char* host, in_addr* address) {
  if (::inet_pton(AF_INET, host, address) == 1) return APR_SUCCESS;
  kitbag::PoolPtr pool = kitbag::make_subpool(switchyard::library_pool());
  if (!pool) return APR_ENOMEM;
  apr_sockaddr_t* found = nullptr;
  const apr_status_t rv = apr_sockaddr_info_get(&found, host, APR_INET, 0, 0, pool.get());
  if (rv != APR_SUCCESS) return rv;
  if (!found) return APR_EGENERAL;
  *address = found->sa.sin.sin_addr;
  return APR_SUCCESS;
}

// Connects; a positive time-out bounds the connect (the kernel's send
// time-out of a blocking socket), 0 and no limit let it take what the
// system lets it. The APR status of a failure (APR_TIMEUP when the time
// ran out), or APR_SUCCESS.
apr_status_t connect_to(int fd, const sockaddr_in& target, int64_t timeout) {
  if (timeout > 0) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(timeout % 1'000'000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) return APR_SUCCESS;
  if (errno == EINPROGRESS) return APR_TIMEUP;
  if (errno != EINTR) return errno;
  // Interrupted: the connect goes on; wait for its outcome.
  const Deadline deadline(timeout > 0 ? timeout : -1);
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    const int wait = deadline.unlimited() ? -1 : static_cast<int>(std::max<int64_t>(deadline.left() / 1000, 1));
    const int rc = ::poll(&p, 1, wait);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return APR_TIMEUP;
    break;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error == 0 ? APR_SUCCESS : error;
}

}  // namespace

namespace switchyard {

const char* connect_address(const char* address) {
  if (!address || !*address || std::strcmp(address, "::1") == 0) return "127.0.0.1";
  return address;
}

MB_Message* tcpsendmsg(MB_Context* context, const MB_Service* service, int32_t size, int32_t token, int32_t format,
                       const void* data, int64_t timeout, bool oneway, int* status, const char* file, int line) {
  int ignored = 0;
  if (!status) status = &ignored;
  *status = 0;
  if (library_init() != 0) return fail(status, SE_MB_NOTINIT), nullptr;
  if (!service || size < 0 || (size > 0 && !data)) return fail(status, SE_BADPARAM), nullptr;

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    sys_log_error("Error creating tcp socket (%d)", errno);
    return fail(status, SE_APR_SOCKCREATE), nullptr;
  }
  Connection connection(context, fd);
  if (connection.track() != 0) {
    sys_log_error("Error allocating memory for connection list");
    return fail(status, SE_MEMORY), nullptr;
  }

  const linger lingering{1, kLingerSeconds};
  if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering) != 0) {
    sys_log_error("Error setting socket option: APR_SO_LINGER (%d)", errno);
    return fail(status, SE_APR_SOCKOPTION), nullptr;
  }
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    sys_log_error("Error setting socket option: APR_SO_REUSEADDR (%d)", errno);
    return fail(status, SE_APR_SOCKOPTION), nullptr;
  }

  // A port outside 1-65535 would be cut to 16 bits and reach another port.
  const char* host = connect_address(service->address);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  apr_status_t rv = service->port > 0 && service->port <= 65535 ? resolve(host, &target.sin_addr) : APR_EINVAL;
  if (rv != APR_SUCCESS) {
    sys_log_warn("Error in GetHostByName: %d", rv);
    return fail(status, SE_APR_ADDRINFO), nullptr;
  }
  target.sin_port = htons(static_cast<uint16_t>(service->port));

  MB_Message request{};
  request.magic = MB_MAGIC;
  request.size = size;
  request.token = token;
  request.format = format;
  request.data = size > 0 ? static_cast<char*>(const_cast<void*>(data)) : nullptr;
  request.kind = oneway ? MB_KIND_ONEWAY : MB_KIND_REQUEST;

  const Deadline deadline(timeout);
  auto timed_out = [&] {
    sys_log_warn("Timeout during send operation. service: [%s] token: [%s] timeout: [%d ms]", record_name(service),
                 MB_GetTokenName(token), timeout_ms(timeout));
    return fail(status, SE_TIMEOUT);
  };

  if (deadline.passed()) return timed_out(), nullptr;
  if ((rv = connect_to(fd, target, timeout)) != APR_SUCCESS) {
    char address[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &target.sin_addr, address, sizeof address);
    char text[256] = "";
    apr_strerror(rv, text, sizeof text);
    sys_log_warn("Could not connect to %s:%d (apr error: %d-%s)", address, service->port, rv, text);
    return fail(status, SE_MB_CONNECT), nullptr;
  }

  if (deadline.passed()) return timed_out(), nullptr;
  int64_t left = timeout;
  if (timeout > 0) left = deadline.left() > 0 ? deadline.left() : 1;
  if (const int rs = send_frame(fd, &request, service->name, left); rs != 0) {
    sys_log_error("Error sending message (%d)", rs);
    return fail(status, SE_MB_SNDMSG), nullptr;
  }

  int rs = 0;
  MB_Message* reply = recv_frame(fd, timeout, host, &rs, file, line, true);
  if (!reply) {
    if (rs == SE_TIMEOUT) {
      sys_log_warn("Timed-out while waiting message response. service: [%s] token: [%s] timeout: [%d ms]",
                   record_name(service), MB_GetTokenName(token), timeout_ms(timeout));
    }
    return fail(status, rs), nullptr;
  }
  connection.answered();
  return reply;
}

}  // namespace switchyard

extern "C" MB_Message* MB_SendMessage(MB_Context* context, const MB_Service* service, int32_t size, int32_t token,
                                      int32_t format, const void* data, int64_t timeout, int* status, const char* file,
                                      int line) {
  return switchyard::tcpsendmsg(context, service, size, token, format, data, timeout, false, status, file, line);
}

extern "C" int MB_SendOneWayMessage(MB_Context* context, const MB_Service* service, int32_t size, int32_t token,
                                    int32_t format, const void* data, int64_t timeout, int* status, const char* file,
                                    int line) {
  int rs = 0;
  MB_ReleaseMessage(
      switchyard::tcpsendmsg(context, service, size, token, format, data, timeout, true, &rs, file, line));
  if (status) *status = rs;
  return rs;
}
