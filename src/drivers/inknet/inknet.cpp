/*
 * inknet: the driver library of a receipt printer that speaks ESC/POS over
 * TCP, and of the cash drawer plugged into it. One connection per process
 * serves every peripheral on this driver: the printer and the drawer get
 * the same handle, a context counted once per drv_load.
 *
 * Parameters (names without regard to case; others ignored with 0):
 *   host   the printer's host name or IPv4 address (required). Empty:
 *          7004. The first value stays: a different one from another
 *          peripheral would redirect the receipts of the first, so it is
 *          refused with 7003 and an ERROR naming the peripherals.
 *   port   the TCP port, decimal (default 9100); not a port number: 7005.
 *
 * The connection: IPv4, a 5 s time-out on every operation, no linger, no
 * keep-alive, no delay for small sends, and a receiver thread that reads the printer's reports in
 * chunks of 512 bytes. The first byte of a chunk is the status byte:
 *   0x04 set: the drawer is closed, else open
 *   0x08 set: the printer is off-line (7009), also with 0x20 set
 *   0x20 set: the cover is open (7013)
 *   neither:  ready (0)
 * Every report is counted under the event lock and signalled; a command
 * notes the count before it sends its status request (0x10 0x04 0x01) and
 * waits up to 5 s for the count to move, so a report that comes at once
 * is never missed. The receiver reads all that has arrived before it
 * counts the reports, and stops when the connection ends (it wakes the
 * waiters then) or the context goes; nothing is sent into a connection
 * whose end the receiver has seen (the send fails with APR_EOF), so an
 * answer followed by the end of the connection fails the command that
 * waited for it.
 *
 * Commands (one at a time on the connection, under the command lock, so
 * the bytes of a print and a drawer pulse never interleave):
 *   print           reconnects when the receiver has stopped, asks the
 *                   status, refuses a printer not ready, sends the bytes
 *                   unchanged. A failure returns its status with its text
 *                   in the output and closes the connection, so that the
 *                   next command connects again; the process goes on.
 *   printer status  the last report's (nothing is sent)
 *   drawer status   the last report's, DRAWER_CLOSED before any
 *   drawer open     retried for 10 s from its start: status exchange, then
 *                   the pulse 0x1B 0x70 0x00 0x32 0xFA; three failed
 *                   pulse sends at most; 100 ms after closing the
 *                   connection before each retry. 7009 when a connect or
 *                   a request failed on the way, else 7000.
 * The start connects. A printer that cannot be reached then (switched off)
 * does not fail the start, which would stop the host's other devices: it
 * starts unconnected with a WARN naming the peripherals on the connection,
 * its status says not connected (7009), and its first print or drawer
 * pulse connects.
 * Texts go into the output buffer NUL-terminated within its capacity; the
 * commands write no output bytes, so the output size comes back 0.
 *
 * The connection's objects live in a pool of their own, made at connect
 * and destroyed at close, so reconnecting does not grow the context. The
 * socket is closed only after the receiver thread has ended (the shutdown
 * wakes it); the receiver reads and the commands send on the descriptor
 * without signals (a printer gone away is an error, not a SIGPIPE).
 */
#include <apr_network_io.h>
#include <apr_portable.h>
#include <apr_strings.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/c_entry.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "peripherals/driver.h"

namespace inknet {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned char kStatusRequest[] = {0x10, 0x04, 0x01};
constexpr unsigned char kDrawerPulse[] = {0x1B, 0x70, 0x00, 0x32, 0xFA};
constexpr auto kSocketTimeout = 5s;   // every socket operation; the wait for a report
constexpr auto kDrawerBudget = 10s;   // a drawer open, from its start
constexpr auto kRetryPause = 100ms;   // after closing, before a retry
constexpr int kPulseAttempts = 3;
constexpr size_t kChunk = 512;
constexpr int kDefaultPort = 9100;

constexpr uint8_t kDrawerClosedBit = 0x04;
constexpr uint8_t kOffLineBit = 0x08;
constexpr uint8_t kCoverOpenBit = 0x20;

struct Context {
  kitbag::PoolPtr pool;
  std::string type;                // the first load's
  std::string name;                // the first load's logical name, in every line
  std::vector<std::string> names;  // every peripheral that loaded it
  const char* host = nullptr;      // copy in the pool
  int port = kDefaultPort;
  int references = 1;

  std::mutex command;  // one command on the connection; the fields below
  kitbag::PoolPtr connection_pool;
  apr_socket_t* socket = nullptr;
  std::thread receiver;
  std::atomic<bool> receiving{false};
  std::atomic<bool> ending{false};
  std::atomic<bool> closing{false};  // the connection is being closed: the receiver stops

  std::mutex status_lock;
  int32_t drawer = DRAWER_CLOSED;
  int32_t printer = 0;

  std::mutex event_lock;
  std::condition_variable event;
  uint64_t reports = 0;
};

std::mutex shared_lock;       // the pointer below
Context* shared = nullptr;    // the process's one context

const char* name_of(const Context& ctx) { return ctx.name.c_str(); }

// A text into the output buffer, within its capacity (APR's formatter, so
// "%pm" prints a status's text).
void output_text(void* output, int32_t capacity, const char* format, ...) {
  if (!output || capacity <= 0) return;
  va_list args;
  va_start(args, format);
  apr_vsnprintf(static_cast<char*>(output), static_cast<apr_size_t>(capacity), format, args);
  va_end(args);
}

apr_status_t os_status(int error) { return APR_FROM_OS_ERROR(error); }

int descriptor(apr_socket_t* socket) {
  apr_os_sock_t fd = -1;
  apr_os_sock_get(&fd, socket);
  return fd;
}

// ---- the receiver ----

void take_status(Context& ctx, uint8_t status) {
  std::lock_guard<std::mutex> guard(ctx.status_lock);
  ctx.drawer = (status & kDrawerClosedBit) ? DRAWER_CLOSED : DRAWER_OPEN;
  ctx.printer = (status & kOffLineBit) ? SE_DRV_NOTCONNECTED : (status & kCoverOpenBit) ? SE_DRV_COVEROPENED : 0;
}

void count_reports(Context& ctx, uint64_t count) {
  std::lock_guard<std::mutex> guard(ctx.event_lock);
  ctx.reports += count;
  ctx.event.notify_all();
}

void recv_thread(Context& ctx, int fd) {
  unsigned char buffer[kChunk];
  const int wait_ms = static_cast<int>(std::chrono::milliseconds(kSocketTimeout).count());
  while (!ctx.ending && !ctx.closing) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;  // a time-out goes on
    // Everything that has arrived is read before the reports are counted:
    // when the printer ended the connection right after its answer, a
    // command woken by the answer finds the connection ended (and sends
    // nothing into it).
    uint64_t reports = 0;
    apr_status_t ended = APR_SUCCESS;
    for (;;) {
      const ssize_t n = ready < 0 ? -1 : ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n > 0) {
        take_status(ctx, buffer[0]);
        ++reports;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      ended = n == 0 ? APR_EOF : os_status(errno);
      break;
    }
    if (ended != APR_SUCCESS) {
      sys_log_trace("[%s] Connection with printer lost [%pm]", name_of(ctx), &ended);
      ctx.receiving = false;
    }
    if (reports > 0) count_reports(ctx, reports);
    if (ended != APR_SUCCESS) break;
  }
  sys_log_trace("[%s] Exiting status thread. Ending flag: %d", name_of(ctx), ctx.ending ? 1 : 0);
  ctx.receiving = false;
  // A command waiting for a report stops waiting.
  std::lock_guard<std::mutex> guard(ctx.event_lock);
  ctx.event.notify_all();
}

// ---- the connection (under the command lock) ----

void close_socket(Context& ctx) {
  if (ctx.socket) {
    sys_log_debug("[%s] Shutting down and closing socket", name_of(ctx));
    const apr_status_t rv = apr_socket_shutdown(ctx.socket, APR_SHUTDOWN_READWRITE);
    if (rv != APR_SUCCESS && ctx.receiving) sys_log_warn("[%s] Error shutting down socket: %pm", name_of(ctx), &rv);
  }
  // The shutdown ends the receiver's read (or, should it fail, the receiver
  // sees the flag within one receive time-out); the descriptor is closed
  // after it.
  if (ctx.receiver.joinable()) {
    ctx.closing = true;
    ctx.receiver.join();
    ctx.closing = false;
  }
  if (ctx.socket) {
    apr_socket_close(ctx.socket);
    ctx.socket = nullptr;
    sys_log_debug("[%s] Socket closed", name_of(ctx));
  }
  ctx.connection_pool.reset();
}

apr_status_t create_socket(Context& ctx) {
  const char* name = name_of(ctx);
  sys_log_info("[%s] Creating socket to connect to ethernet printer", name);
  ctx.connection_pool = kitbag::make_subpool(ctx.pool.get());
  if (!ctx.connection_pool) {
    const apr_status_t rv = APR_ENOMEM;
    sys_log_warn("[%s] Error creating tcp socket: %pm", name, &rv);
    return rv;
  }
  apr_pool_t* pool = ctx.connection_pool.get();
  apr_status_t rv = apr_socket_create(&ctx.socket, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool);
  if (rv != APR_SUCCESS) {
    ctx.socket = nullptr;
    sys_log_warn("[%s] Error creating tcp socket: %pm", name, &rv);
    return rv;
  }
  if ((rv = apr_socket_timeout_set(ctx.socket, apr_time_from_sec(5))) != APR_SUCCESS) {
    sys_log_warn("[%s] Error setting timeout to socket: %pm", name, &rv);
    return rv;
  }
  if ((rv = apr_socket_opt_set(ctx.socket, APR_SO_LINGER, 0)) != APR_SUCCESS) {
    sys_log_warn("[%s] Error setting socket option APR_SO_LINGER: %pm", name, &rv);
    return rv;
  }
  if ((rv = apr_socket_opt_set(ctx.socket, APR_SO_KEEPALIVE, 0)) != APR_SUCCESS) {
    sys_log_warn("[%s] Error setting socket option APR_SO_KEEPALIVE: %pm", name, &rv);
    return rv;
  }
  // The status request is three bytes that wait for an answer: sent at
  // once, not held back until the printer acknowledges the last receipt.
  if ((rv = apr_socket_opt_set(ctx.socket, APR_TCP_NODELAY, 1)) != APR_SUCCESS) {
    sys_log_warn("[%s] Error setting socket option APR_TCP_NODELAY: %pm", name, &rv);
    return rv;
  }
  apr_sockaddr_t* address = nullptr;
  if ((rv = apr_sockaddr_info_get(&address, ctx.host, APR_INET, static_cast<apr_port_t>(ctx.port), 0, pool)) !=
      APR_SUCCESS) {
    sys_log_warn("[%s] Error in GetHostByName: %pm", name, &rv);
    return rv;
  }
  if ((rv = apr_socket_connect(ctx.socket, address)) != APR_SUCCESS) {
    sys_log_warn("[%s] Could not connect to %s:%d. %pm", name, ctx.host, ctx.port, &rv);
    return rv;
  }
  try {
    ctx.receiving = true;
    ctx.receiver = std::thread(recv_thread, std::ref(ctx), descriptor(ctx.socket));
  } catch (const std::system_error& e) {
    ctx.receiving = false;
    rv = os_status(e.code().value());
    sys_log_warn("[%s] Error creating child thread: %pm", name, &rv);
    return rv;
  }
  sys_log_debug("[%s] Created socket and listening thread", name);
  return APR_SUCCESS;
}

// Closes a connection whose receiver has stopped, then connects when not
// connected.
apr_status_t connect_if_needed(Context& ctx) {
  if (ctx.socket && !ctx.receiving) close_socket(ctx);
  return ctx.socket ? APR_SUCCESS : create_socket(ctx);
}

// Sends all of the bytes within the socket's time-out; `sent` counts what
// went out. Nothing goes into a connection the printer has ended (APR_EOF):
// the printer would never read it.
apr_status_t send_bytes(Context& ctx, std::span<const unsigned char> bytes, size_t* sent) {
  *sent = 0;
  if (!ctx.receiving) return APR_EOF;
  const int fd = descriptor(ctx.socket);
  const auto deadline = Clock::now() + kSocketTimeout;
  while (*sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + *sent, bytes.size() - *sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      *sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return os_status(errno);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return APR_TIMEUP;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return os_status(errno);
  }
  return APR_SUCCESS;
}

// The status exchange: the request, then the wait for the next report.
enum class Exchange { ready, send_failed, timed_out };

Exchange exchange_status(Context& ctx, apr_status_t* send_status, int32_t* printer) {
  uint64_t before = 0;
  {
    std::lock_guard<std::mutex> guard(ctx.event_lock);
    before = ctx.reports;
  }
  size_t sent = 0;
  *send_status = send_bytes(ctx, kStatusRequest, &sent);
  if (*send_status != APR_SUCCESS) return Exchange::send_failed;
  {
    std::unique_lock<std::mutex> guard(ctx.event_lock);
    ctx.event.wait_for(guard, kSocketTimeout, [&] { return ctx.reports != before || !ctx.receiving; });
    if (ctx.reports == before) return Exchange::timed_out;
  }
  std::lock_guard<std::mutex> guard(ctx.status_lock);
  *printer = ctx.printer;
  return Exchange::ready;
}

constexpr char kOffText[] = "Error creating printer socket, check if the printer is OFF";

// ---- commands (under the command lock) ----

// Print steps 1 to 6; the caller closes the connection after a failure.
int32_t print_once(Context& ctx, std::span<const unsigned char> input, void* output, int32_t capacity) {
  const char* name = name_of(ctx);
  if (connect_if_needed(ctx) != APR_SUCCESS) {
    output_text(output, capacity, "%s", kOffText);
    return SE_DRV_NOTCONNECTED;
  }
  apr_status_t rv = APR_SUCCESS;
  int32_t printer = 0;
  switch (exchange_status(ctx, &rv, &printer)) {
    case Exchange::send_failed:
      sys_log_warn("[%s] Error sending status request command to socket: %pm", name, &rv);
      output_text(output, capacity, "Error sending status request command to socket: %pm", &rv);
      return SE_DRV_NOTCONNECTED;
    case Exchange::timed_out:
      sys_log_warn("[%s] Printer has timed out while Waiting for status", name);
      output_text(output, capacity, "Printer timed out");
      return SE_DRV_ERROR;
    case Exchange::ready:
      break;
  }
  if (printer == SE_DRV_COVEROPENED) {
    sys_log_warn("[%s] Printer has cover open rc=%d", name, 0);
    output_text(output, capacity, "Printer has cover open rc=%d", 0);
    return SE_DRV_COVEROPENED;
  }
  if (printer == SE_DRV_NOTCONNECTED) {
    sys_log_warn("[%s] Printer not connected rc=%d", name, 0);
    output_text(output, capacity, "Printer not connected rc=%d", 0);
    return SE_DRV_NOTCONNECTED;
  }
  size_t sent = 0;
  rv = send_bytes(ctx, input, &sent);
  if (rv != APR_SUCCESS && sent == 0) {
    sys_log_warn("[%s] Error sending text to socket: %pm", name, &rv);
    output_text(output, capacity, "Error sending text to socket: %pm", &rv);
    return SE_DRV_ERROR;
  }
  if (sent < input.size()) {
    sys_log_warn("[%s] Partial text sent to socket expected=%d sent=%d rc=%d", name, static_cast<int>(input.size()),
                 static_cast<int>(sent), rv);
    output_text(output, capacity, "Error sending bytes to socket (to write=%d, actually written=%d)",
                static_cast<int>(input.size()), static_cast<int>(sent));
    return SE_DRV_ERROR;
  }
  return 0;
}

int32_t print(Context& ctx, std::span<const unsigned char> input, void* output, int32_t capacity) {
  const int32_t rc = print_once(ctx, input, output, capacity);
  if (rc != 0) {
    sys_log_warn("[%s] Printer request failed rc=%d; the next command connects again", name_of(ctx), rc);
    close_socket(ctx);
  }
  return rc;
}

int32_t open_drawer(Context& ctx, void* output, int32_t capacity) {
  const char* name = name_of(ctx);
  const auto begun = Clock::now();
  int32_t result = SE_DRV_ERROR;
  int countdown = kPulseAttempts;
  while (Clock::now() - begun < kDrawerBudget) {
    if (connect_if_needed(ctx) != APR_SUCCESS) {
      output_text(output, capacity, "%s", kOffText);
      result = SE_DRV_NOTCONNECTED;
    } else {
      apr_status_t rv = APR_SUCCESS;
      int32_t printer = 0;
      const Exchange exchange = exchange_status(ctx, &rv, &printer);
      if (exchange == Exchange::send_failed) {
        sys_log_warn("[%s] Error sending status request command to socket: %pm", name, &rv);
        output_text(output, capacity, "Error sending status request command to socket: %pm", &rv);
        result = SE_DRV_NOTCONNECTED;
      } else if (exchange == Exchange::timed_out) {
        sys_log_warn("[%s] Printer has timed out while Waiting for status", name);
        output_text(output, capacity, "Printer timed out");
      } else if (printer != 0) {
        sys_log_warn("[%s] Printer is not ready status=%d %s", name, printer, sys_errget(printer));
        output_text(output, capacity, "Printer not ready");
      } else {
        size_t sent = 0;
        rv = send_bytes(ctx, kDrawerPulse, &sent);
        if (sent == sizeof(kDrawerPulse)) return 0;
        sys_log_warn("[%s] Error sending pop drawer command to socket: %pm. Retry countdown: %d", name, &rv,
                     countdown);
        close_socket(ctx);
        std::this_thread::sleep_for(kRetryPause);
        if (--countdown <= 0) return result;
        continue;
      }
    }
    close_socket(ctx);
    std::this_thread::sleep_for(kRetryPause);
  }
  return result;
}

int32_t set_host(Context& ctx, const char* value, char* error, int32_t size) {
  if (!value || !*value) {
    if (error && size > 0) std::snprintf(error, static_cast<size_t>(size), "[%s] 'Host' parameter is empty", name_of(ctx));
    return SE_DRV_PARAMEMPTY;
  }
  if (ctx.host && std::strcmp(ctx.host, value) == 0) return 0;
  if (ctx.host) {
    std::string sharing;
    for (const std::string& n : ctx.names) sharing += (sharing.empty() ? "" : ", ") + n;
    sys_log_error("[%s] Parameter 'host' %s refused: the printer connection of the peripherals %s goes to %s", name_of(ctx),
                  value, sharing.c_str(), ctx.host);
    if (error && size > 0) {
      std::snprintf(error, static_cast<size_t>(size), "[%s] 'Host' %s refused: the connection goes to %s", name_of(ctx),
                    value, ctx.host);
    }
    return SE_DRV_PARAMINVALID;
  }
  ctx.host = apr_pstrdup(ctx.pool.get(), value);
  sys_assert(ctx.host);
  return 0;
}

int32_t set_port(Context& ctx, const char* value, char* error, int32_t size) {
  char* end = nullptr;
  errno = 0;
  const long port = value && *value ? std::strtol(value, &end, 10) : -1;
  if (port < 1 || port > 65535 || errno != 0 || (end && *end)) {
    if (error && size > 0) {
      std::snprintf(error, static_cast<size_t>(size), "[%s] 'Port' parameter is not a port number: %s", name_of(ctx),
                    value ? value : "");
    }
    return SE_DRV_PARAMNOTINT;
  }
  ctx.port = static_cast<int>(port);
  return 0;
}

// The last release: the connection closed (the receiver ended first).
void destroy(std::unique_ptr<Context> ctx) {
  ctx->ending = true;
  std::lock_guard<std::mutex> guard(ctx->command);
  ctx->host = nullptr;
  close_socket(*ctx);
}

}  // namespace
}  // namespace inknet

using inknet::Context;

extern "C" int32_t drv_load(const char* type, const char* name, void** handle) {
  return kitbag::c_entry(int32_t{SE_DRV_OUTOFMEM}, [&]() -> int32_t {
    if (!handle) return SE_BADPARAM;
    std::lock_guard<std::mutex> guard(inknet::shared_lock);
    if (inknet::shared) {
      ++inknet::shared->references;
      inknet::shared->names.emplace_back(name ? name : "");
      *handle = inknet::shared;
      return 0;
    }
    std::unique_ptr<Context> ctx;
    try {
      ctx = std::make_unique<Context>();
    } catch (const std::bad_alloc&) {
      sys_log_error("[%s] Error allocating memory for driver context", name ? name : "");
      return SE_DRV_OUTOFMEM;
    }
    apr_status_t rv = APR_SUCCESS;
    ctx->pool = kitbag::make_root_pool(&rv);
    if (!ctx->pool) {
      sys_log_error("[%s] Error creating memory pool: %pm", name ? name : "", &rv);
      return SE_DRV_OUTOFMEM;
    }
    ctx->type = type ? type : "";
    ctx->name = name ? name : "";
    ctx->names.push_back(ctx->name);
    inknet::shared = ctx.release();
    *handle = inknet::shared;
    return 0;
  });
}

extern "C" int32_t drv_param(void* handle, const char* name, const char* value, char* error, int32_t size) {
  return kitbag::c_entry(int32_t{0}, [&]() -> int32_t {
    auto* ctx = static_cast<Context*>(handle);
    if (!ctx || !name) return 0;
    std::lock_guard<std::mutex> guard(ctx->command);
    if (apr_strnatcasecmp(name, "host") == 0) return inknet::set_host(*ctx, value, error, size);
    if (apr_strnatcasecmp(name, "port") == 0) return inknet::set_port(*ctx, value, error, size);
    return 0;
  });
}

extern "C" int32_t drv_start(void* handle, char* error, int32_t size) {
  return kitbag::c_entry(int32_t{SE_DRV_ERROR}, [&]() -> int32_t {
    auto* ctx = static_cast<Context*>(handle);
    if (!ctx) return SE_BADPARAM;
    std::lock_guard<std::mutex> guard(ctx->command);
    const bool can_write = error && size > 0;
    if (!ctx->host) {
      if (can_write) std::snprintf(error, static_cast<size_t>(size), "[%s] 'Host' parameter is mandatory", ctx->name.c_str());
      return SE_DRV_PARAMEMPTY;
    }
    if (inknet::connect_if_needed(*ctx) != APR_SUCCESS) {
      // A printer that is off now is no reason to keep the host's other
      // devices from starting: it starts unconnected, reports itself not
      // connected, and its first print or drawer pulse connects, as after
      // a lost connection.
      inknet::close_socket(*ctx);
      {
        std::lock_guard<std::mutex> status(ctx->status_lock);
        ctx->printer = SE_DRV_NOTCONNECTED;
      }
      std::string sharing;
      for (const std::string& n : ctx->names) sharing += (sharing.empty() ? "" : ", ") + n;
      sys_log_warn("[%s] Error creating printer socket, check if the printer is OFF: %s started unconnected, the "
                   "first request connects",
                   ctx->name.c_str(), sharing.c_str());
      return 0;
    }
    sys_log_debug("[%s] Driver started successfuly", ctx->name.c_str());
    return 0;
  });
}

extern "C" int32_t drv_command(void* handle, int32_t command, const void* input, int32_t* input_size, void* output,
                               int32_t* output_size) {
  return kitbag::c_entry(int32_t{SE_DRV_ERROR}, [&]() -> int32_t {
    auto* ctx = static_cast<Context*>(handle);
    if (!ctx) return SE_BADPARAM;
    const int32_t capacity = output && output_size ? *output_size : 0;
    if (output_size) *output_size = 0;
    switch (command) {
      case DRV_CMD_PRN_GETSTATUS: {
        std::lock_guard<std::mutex> guard(ctx->status_lock);
        return ctx->printer;
      }
      case DRV_CMD_CDRAWER_GETSTATUS: {
        std::lock_guard<std::mutex> guard(ctx->status_lock);
        return ctx->drawer;
      }
      case DRV_CMD_PRN_PRINT: {
        const int32_t count = input_size ? *input_size : 0;
        if (count < 0 || (count > 0 && !input)) return SE_BADPARAM;
        std::lock_guard<std::mutex> guard(ctx->command);
        if (!ctx->host) return SE_DRV_PARAMEMPTY;
        return inknet::print(*ctx, {static_cast<const unsigned char*>(input), static_cast<size_t>(count)}, output,
                             capacity);
      }
      case DRV_CMD_CDRAWER_OPEN: {
        std::lock_guard<std::mutex> guard(ctx->command);
        if (!ctx->host) return SE_DRV_PARAMEMPTY;
        return inknet::open_drawer(*ctx, output, capacity);
      }
      default:
        sys_log_warn("[%s] reeceived unknown command %d", ctx->name.c_str(), command);
        return SE_DRV_CMDUNKNOWN;
    }
  });
}

extern "C" int32_t drv_supports(void* /*handle*/, int32_t command) {
  switch (command) {
    case DRV_CMD_PRN_PRINT:
    case DRV_CMD_PRN_GETSTATUS:
    case DRV_CMD_CDRAWER_OPEN:
    case DRV_CMD_CDRAWER_GETSTATUS:
      return 1;
    default:
      return 0;
  }
}

extern "C" int32_t drv_stop(void* /*handle*/) { return 0; }

extern "C" int32_t drv_unload(void* handle) {
  return kitbag::c_entry(int32_t{0}, [&]() -> int32_t {
    std::unique_ptr<Context> last;
    {
      std::lock_guard<std::mutex> guard(inknet::shared_lock);
      auto* ctx = static_cast<Context*>(handle);
      if (!ctx || ctx != inknet::shared) return 0;
      if (--ctx->references > 0) return 0;
      last.reset(ctx);
      inknet::shared = nullptr;
    }
    inknet::destroy(std::move(last));
    return 0;
  });
}
