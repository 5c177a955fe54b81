/*
 * The bus frame reader: the input is written to one end of a socket pair,
 * that end is closed and recvbuffer reads the other with a short deadline.
 * A frame it returns must be the one the bytes describe (header fields,
 * name, payload, checksum); a refusal must carry one of its statuses. Then
 * a frame written by sendbuffer from the input's bytes must read back equal,
 * through a pair kept open for the whole run, which the read must leave
 * empty: a reader that takes more or fewer bytes than the frame is caught.
 */
#include <apr_network_io.h>
#include <apr_pools.h>
#include <apr_portable.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "kitbag/sys_err.h"
#include "switchyard/frame.h"
#include "switchyard/message.h"

namespace {

// The peer has closed before the read, so a read never waits for bytes; the
// bound only ends a read that would hang, and a starved process (a loaded
// machine, a fuzz run at the lowest priority) must not reach it.
constexpr apr_interval_time_t kDeadline = 30'000'000;

// A connected pair of stream sockets, both ends as APR sockets in `pool`.
struct SocketPair {
  explicit SocketPair(apr_pool_t* pool) {
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    FUZZ_CHECK(apr_os_sock_put(&reader, &fds[0], pool) == APR_SUCCESS, "reader");
    FUZZ_CHECK(apr_os_sock_put(&writer, &fds[1], pool) == APR_SUCCESS, "writer");
  }
  ~SocketPair() {
    close_writer();
    close(fds[0]);
  }
  void close_writer() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
  void write_all(const uint8_t* data, size_t size) {
    while (size > 0) {
      const ssize_t n = write(fds[1], data, size);
      FUZZ_CHECK(n > 0, "write to the pair (raise the pair's buffer or lower -max_len)");
      data += n;
      size -= static_cast<size_t>(n);
    }
  }
  int fds[2] = {-1, -1};
  apr_socket_t* reader = nullptr;
  apr_socket_t* writer = nullptr;
};

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void read_raw(apr_pool_t* pool, const uint8_t* data, size_t size) {
  SocketPair pair(pool);
  pair.write_all(data, size);
  pair.close_writer();
  int status = -1;
  MB_Message* got = recvbuffer(pair.reader, kDeadline, &status, __FILE__, __LINE__);
  if (!got) {
    FUZZ_CHECK(status == SE_MEMORY || status == SE_TIMEOUT || status == SE_MB_RECEIVE || status == SE_MB_RCVHDR ||
                   status == SE_MB_RCVBODY || status == SE_MB_RCVTRAILER,
               "refused with status %d", status);
    return;
  }
  FUZZ_CHECK(status == 0, "a frame with status %d", status);
  FUZZ_CHECK(size >= 28, "a frame from %zu bytes", size);
  FUZZ_CHECK(got->magic == MB_MAGIC && static_cast<int32_t>(le32(data + 4)) == got->size &&
                 static_cast<int32_t>(le32(data + 8)) == got->token &&
                 static_cast<int32_t>(le32(data + 12)) == got->format,
             "header fields differ from the bytes");
  const auto name_length = static_cast<int32_t>(le32(data + 16));
  FUZZ_CHECK(name_length >= 0 && name_length <= MB_FRAME_NAME_MAX, "name length %d accepted", name_length);
  FUZZ_CHECK(got->size >= 0 && 28 + static_cast<size_t>(name_length) + static_cast<size_t>(got->size) <= size,
             "a frame longer than the bytes sent");
  if (name_length == 0) {
    FUZZ_CHECK(got->service == nullptr, "a service without a name");
  } else {
    FUZZ_CHECK(got->service && std::memcmp(got->service, data + 20, std::strlen(got->service)) == 0 &&
                   std::strlen(got->service) <= static_cast<size_t>(name_length),
               "service name differs from the bytes");
  }
  if (got->size > 0) FUZZ_CHECK(got->data && got->data[got->size] == '\0', "payload without its NUL");
  FUZZ_CHECK(got->checksum == getmsgcrc(got), "a frame whose checksum does not match");
  MB_ReleaseMessage(got);
}

// The round trip's pair: a frame written whole needs no end of stream to
// be read, and one pair for the run spares a pair made and closed per input.
SocketPair* g_round_trip_pair = nullptr;

void round_trip(const uint8_t* data, size_t size) {
  if (size < 10) return;
  MB_Message message{};
  message.magic = MB_MAGIC;
  message.token = static_cast<int32_t>(le32(data));
  message.format = static_cast<int32_t>(le32(data + 4));
  message.kind = (data[8] & 1) ? MB_KIND_ONEWAY : MB_KIND_REQUEST;
  // A name of up to 63 bytes (to its first NUL), the rest the payload.
  const size_t name_room = std::min<size_t>(data[9] & 63, size - 10);
  std::string name(reinterpret_cast<const char*>(data + 10), name_room);
  name.resize(std::strlen(name.c_str()));
  std::string payload(reinterpret_cast<const char*>(data + 10 + name_room), size - 10 - name_room);
  message.size = static_cast<int32_t>(payload.size());
  message.data = payload.empty() ? nullptr : payload.data();

  SocketPair& pair = *g_round_trip_pair;
  FUZZ_CHECK(sendbuffer(pair.writer, &message, name.c_str(), kDeadline) == 0, "sendbuffer failed");
  int status = -1;
  MB_Message* got = recvbuffer(pair.reader, kDeadline, &status, __FILE__, __LINE__);
  char extra = 0;
  FUZZ_CHECK(recv(pair.fds[0], &extra, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK),
             "bytes left in the pair after the frame");
  FUZZ_CHECK(got && status == 0, "the written frame was refused with status %d", status);
  FUZZ_CHECK(got->token == message.token && got->format == message.format && got->kind == message.kind &&
                 got->size == message.size && got->checksum == message.checksum,
             "header fields changed");
  FUZZ_CHECK(name.empty() ? got->service == nullptr : (got->service && name == got->service), "name changed");
  FUZZ_CHECK(payload.empty() || std::memcmp(got->data, payload.data(), payload.size()) == 0, "payload changed");
  MB_ReleaseMessage(got);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  apr_pool_t* pool = nullptr;
  FUZZ_CHECK(apr_pool_create(&pool, nullptr) == APR_SUCCESS, "pool");
  static SocketPair pair(pool);  // lives as long as the process
  g_round_trip_pair = &pair;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  apr_pool_t* pool = nullptr;
  FUZZ_CHECK(apr_pool_create(&pool, nullptr) == APR_SUCCESS, "pool");
  read_raw(pool, data, size);
  round_trip(data, size);
  apr_pool_destroy(pool);
  return 0;
}
