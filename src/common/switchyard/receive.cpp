/*
 * The receiving side of a bus context: the accept thread and the reading
 * of one frame from each accepted connection, event-driven.
 *
 * Connections are read without blocking, by whichever thread an event
 * wakes, so a connection that has not sent a whole frame (idle, or stopped
 * half-way) holds no thread: it waits in an epoll instance until its bytes
 * arrive or its 15 s pass. Only whole frames are handed on to the queues.
 * Two kinds of threads take part:
 *  - the getters of the context with nothing to take (MB_GetMessage without
 *    a token range), each waiting on a poll set of its own (an epoll
 *    instance with the listener and the getters' wake-up). A new connection
 *    wakes one waiting getter; that getter accepts it and, when the frame
 *    it reads is the first it may take, takes it at once, with no hand-off
 *    and without waking anyone. A connection whose frame is not complete
 *    yet is added to that getter's poll set, so its bytes wake that getter
 *    while it waits. When the getter leaves to work, such connections move
 *    to the poll set of another waiting getter, or to the receiver's
 *    instance when no getter waits;
 *  - the accept thread, which waits on the receiver's instance: the
 *    listener and the connections no getter watches. It reads what arrives
 *    there and hands its frames to the getters through the queue.
 * The listener is in every poll set before the receiver's instance, with
 * exclusive wake-ups: the kernel wakes the first instance in that order
 * that has a thread waiting, and the accept thread only when no getter
 * does. So the getters read their requests in parallel, a request that
 * finds a getter waiting reaches it with no hand-off, and no request waits
 * for a busy getter.
 *
 * A connection is watched in exactly one instance at a time, edge-triggered.
 * The end of a stream wakes every instance that watches the socket,
 * whatever their wake-up mode, so a connection watched twice would wake two
 * threads at each requester's close; and a level-triggered event of a
 * connection that another thread holds would come back at once, again and
 * again, until that thread lets go. With edge-triggered events a thread that
 * finds the connection held marks it (`again`) and its holder reads once
 * more before it lets go; every reader reads until nothing is left, so no
 * edge is missed, and a descriptor added while bytes wait is reported at
 * once.
 *
 * The wait for the requester's close after a reply is first made by the
 * replier itself, for a millisecond at most and only while nothing waits in
 * the queue (receive_linger): the requester closes as soon as it has read
 * the reply, so this is the usual end of an exchange, with no listing and
 * no wake-up of its own, and the replier then finds the next connection
 * already waiting. A requester that is slower than that costs its replier
 * that millisecond once; its close is then awaited in the poll set of the
 * replying getter, which comes back to it for its next message and finds
 * the close there. Should the replier not come back, the connection is
 * ended at its time like any other (its requester has its reply and has
 * closed). Either way the requester closes first and the replier closes
 * when it sees that end, as before; a shut-down waits for replies in
 * progress, so it waits for that millisecond at most.
 *
 * The table of listed connections is a vector of slots with a free list, so
 * listing and unlisting under the lock allocate nothing; a connection's
 * event tag holds its number and its slot, and an event whose tag no
 * longer matches its slot's connection finds nothing, as before.
 *
 * A frame is read as it arrives (frame_io.h: the same steps, statuses and
 * failure lines as recvbuffer). A one-way frame is acknowledged at once;
 * the wait for its requester to close (the replier's way) is one more event
 * of the connection, not a blocked thread; so is the wait after a reply
 * once its first millisecond has passed (receive_linger), so a replier
 * goes back to its queue within that millisecond. A request
 * keeps its connection in its queue entry until the reply. The accept
 * thread also ends the connections whose 15 s have passed: the failure
 * lines of a read that ran into its time-out, and the connection is closed.
 *
 * Why the bus's rules still hold: the queues, their order, the token
 * ranges and the wake-ups of getters are queue.cpp's (a frame is appended
 * exactly as a worker appended it; a getter that takes its own frame takes,
 * under the queue lock, what its scan would have found first, whichever
 * getter read which frame, and wakes nobody only when nothing else waits
 * in the queue). The receive time-out is still 15 s per frame, counted from
 * the accept; a read that fails still logs its step and the "Error
 * receiving buffer" line and closes the replier's way, so the requester
 * closes first. At most one thread works on a connection at a time (its
 * busy mark), and events are matched to connections by a number that is
 * never reused, so an event fetched before a connection ended finds
 * nothing. A getter handles every event its poll set was woken for before
 * it leaves, and a connection still waiting there for its frame is watched
 * in another instance (a waiting getter's poll set or the receiver's)
 * before it leaves the poll set, all under the lock that getters take to
 * leave theirs, so no frame waits in the set of a getter gone to work. The
 * shutdown keeps its order: getters are released (every waiting getter is
 * woken), the accept thread is stopped and joined, then every connection
 * still waiting for its frame or its requester's close is closed, so its
 * requester sees the end; one that a replier is just handing over is
 * closed by that replier.
 */
#include <apr_portable.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "context_private.h"
#include "frame_io.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "message_internal.h"

namespace switchyard {
namespace {

constexpr int64_t kReceiveTimeout = 15'000'000;  // microseconds
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(10);
constexpr int32_t kListenBacklog = 256;
constexpr int kEvents = 32;
// Getters that wait on poll sets of their own at once; further getters wait
// on the queue.
constexpr int kMaxPollSets = 64;
constexpr size_t kReadRoom = size_t{16} * 1024;
// How long a replier waits for its requester's close itself (microseconds).
constexpr int64_t kReplierCloseWait = 1000;

// Event tags besides the connections'. A connection's tag has the top bit
// set, then its number (never reused in 2^39 connections) and its slot in the
// table.
constexpr uint64_t kWakeTag = 0;
constexpr uint64_t kListenerTag = 1;
constexpr uint64_t kFirstConnection = 2;
constexpr uint64_t kConnectionTag = uint64_t{1} << 63;
constexpr int kSlotBits = 24;
constexpr uint64_t kSlotMask = (uint64_t{1} << kSlotBits) - 1;

int64_t now_usec() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// A connection that has not finished: its frame still coming, or (after a
// one-way acknowledgement or a failed read) its requester still to close.
struct Connection {
  enum class State { reading, closing };

  Connection(uint64_t number, int descriptor, const char* peer)
      : id(number), fd(descriptor), parser(__FILE__, __LINE__) {
    std::snprintf(sender, sizeof sender, "%s", peer);
  }

  uint64_t id;
  uint64_t tag = 0;  // its events' tag while listed
  int fd;
  char sender[INET_ADDRSTRLEN] = "";
  State state = State::reading;
  int64_t deadline = 0;  // steady clock, microseconds
  bool listed = false;   // in the table and in its epoll instance
  int pollset = -1;      // the index of the getter's poll set it is in, or -1: the receiver's instance
  // Its neighbours in its poll set's list (under the state's lock).
  Connection* set_prev = nullptr;
  Connection* set_next = nullptr;
  bool busy = false;     // a thread works on it (under the state's lock)
  bool again = false;    // an event came while it was busy
  FrameParser parser;
};

}  // namespace

struct ReceiveState {
  int receiver_epoll = -1;
  // The getters' wake-ups: a count (semaphore), each unit waking one getter
  // out of its poll set; in every poll set.
  int getter_wake = -1;
  int receiver_wake = -1;  // eventfd in the receiver's instance
  int listener = -1;
  bool exclusive = true;  // the kernel takes exclusive wake-ups
  std::atomic<bool> stop{false};
  // When the accept thread next looks for connections whose time is up
  // (steady clock, microseconds), never later than one receive time-out
  // ahead; -1 while it looks. A connection listed by another thread with an
  // earlier deadline wakes it.
  std::atomic<int64_t> planned{-1};
  std::mutex lock;  // the table, the busy marks, the poll sets and `stopped`
  // The getters' poll sets (epoll instances), made as more getters wait at
  // once and kept until the context goes; `in_use` while a getter waits on one.
  struct PollSet {
    int fd = -1;
    bool in_use = false;
    Connection* listed = nullptr;  // the connections watched in it
  };
  PollSet pollsets[kMaxPollSets];
  std::atomic<int> pollsets_made{0};  // grows under the lock
  // The listed connections by slot (an empty slot is null) and the free
  // slots: listing and unlisting under the lock allocate nothing once the
  // table has grown to the number of connections that wait at once.
  std::vector<std::unique_ptr<Connection>> table;
  std::vector<uint32_t> free_slots;
  // Set by receivers_stop: nothing is listed any more, and a thread that
  // still works on a connection (a reply's close) ends it itself.
  bool stopped = false;
  std::atomic<uint64_t> next_id{kFirstConnection};

  ~ReceiveState() {
    for (int fd : {receiver_epoll, getter_wake, receiver_wake}) {
      if (fd >= 0) ::close(fd);
    }
    for (int i = 0; i < pollsets_made; ++i) ::close(pollsets[i].fd);
    for (auto& connection : table) {
      if (connection) ::close(connection->fd);
    }
  }
};

namespace {

using ConnectionPtr = std::unique_ptr<Connection>;

// The thread handling events, and what it may claim.
struct Handler {
  MB_Context* context;
  ReceiveState* state;
  const void* claimer;  // the waiting getter's mark; NULL for the accept thread
  int pollset = -1;     // the index of the getter's poll set, where what it waits for is added
  MB_Message* claimed = nullptr;
};

// The poll set a thread last waited on (the getter that replies is the one
// that comes back to wait): the wait for its requester's close goes there.
struct LastPollSet {
  const ReceiveState* state = nullptr;
  int index = -1;
};
thread_local LastPollSet last_pollset;

void wake(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(fd, &one, sizeof one);
}

void drain(int fd) {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t ignored = ::read(fd, &count, sizeof count);
}

bool watch_in(const ReceiveState* state, int instance, int fd, uint64_t tag) {
  epoll_event ev{};
  ev.events = EPOLLIN | (state->exclusive ? EPOLLEXCLUSIVE : 0u);
  ev.data.u64 = tag;
  return ::epoll_ctl(instance, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// The epoll instance of a poll set index (-1: the receiver's).
int instance_of(const ReceiveState* state, int pollset) {
  return pollset >= 0 ? state->pollsets[pollset].fd : state->receiver_epoll;
}

// A connection is watched in one instance only, edge-triggered: every
// instance that watches a socket is woken when its peer closes, and an
// event of a connection that another thread holds must not come back until
// something new arrives (its holder reads again, see `again`).
bool watch_connection(int instance, const Connection* connection) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = connection->tag;
  return ::epoll_ctl(instance, EPOLL_CTL_ADD, connection->fd, &ev) == 0;
}

// Under the state's lock: the connection takes a slot of the table (and its
// tag); false when the table cannot grow.
bool take_slot(ReceiveState* state, Connection* connection) {
  uint64_t slot = 0;
  if (!state->free_slots.empty()) {
    slot = state->free_slots.back();
    state->free_slots.pop_back();
  } else {
    slot = state->table.size();
    if (slot > kSlotMask) return false;
    try {
      state->table.emplace_back();
      // Room for every slot to be free again, so giving one back never allocates.
      state->free_slots.reserve(state->table.capacity());
    } catch (const std::bad_alloc&) {
      if (state->table.size() > slot) state->table.pop_back();
      return false;
    }
  }
  connection->tag = kConnectionTag | ((connection->id << kSlotBits) & ~kConnectionTag) | slot;
  state->table[slot].reset(connection);
  return true;
}

// Under the state's lock: the listed connection of an event's tag, or NULL
// (it has ended).
Connection* find_slot(ReceiveState* state, uint64_t tag) {
  const uint64_t slot = tag & kSlotMask;
  if (slot >= state->table.size()) return nullptr;
  Connection* connection = state->table[slot].get();
  return connection && connection->tag == tag ? connection : nullptr;
}

// Under the state's lock: the connection leaves its slot (now the caller's).
ConnectionPtr give_slot(ReceiveState* state, Connection* connection) {
  const uint64_t slot = connection->tag & kSlotMask;
  state->free_slots.push_back(static_cast<uint32_t>(slot));
  return std::move(state->table[slot]);
}

// Under the state's lock: the connection joins or leaves its poll set's list.
void join_set(ReceiveState* state, Connection* connection, int pollset) {
  connection->pollset = pollset;
  if (pollset < 0) return;
  Connection*& head = state->pollsets[pollset].listed;
  connection->set_prev = nullptr;
  connection->set_next = head;
  if (head) head->set_prev = connection;
  head = connection;
}

void leave_set(ReceiveState* state, Connection* connection) {
  if (connection->pollset < 0) return;
  if (connection->set_prev) {
    connection->set_prev->set_next = connection->set_next;
  } else {
    state->pollsets[connection->pollset].listed = connection->set_next;
  }
  if (connection->set_next) connection->set_next->set_prev = connection->set_prev;
  connection->set_prev = connection->set_next = nullptr;
  connection->pollset = -1;
}

// Takes a finished connection out of the table (the caller owns it then).
// Its descriptor stays in its instance until closed (or unwatched).
ConnectionPtr unlist(ReceiveState* state, Connection* connection) {
  if (!connection->listed) return ConnectionPtr(connection);
  std::lock_guard<std::mutex> guard(state->lock);
  ConnectionPtr owned = give_slot(state, connection);
  const int pollset = owned->pollset;
  leave_set(state, owned.get());
  owned->pollset = pollset;  // where its descriptor is still watched
  return owned;
}

// Stops watching the descriptor of a connection taken out of the table
// that stays open (its holder's).
void unwatch(ReceiveState* state, const Connection* connection) {
  ::epoll_ctl(instance_of(state, connection->pollset), EPOLL_CTL_DEL, connection->fd, nullptr);
}

// Lists a connection that waits for more (or for its requester's close),
// watched in the poll set `pollset` (-1: the receiver's instance): false
// when it cannot be watched (it is then the caller's still).
bool list(ReceiveState* state, Connection* connection, int pollset) {
  if (connection->listed) return true;
  {
    std::lock_guard<std::mutex> guard(state->lock);
    if (state->stopped || !take_slot(state, connection)) return false;
    connection->listed = true;
    connection->busy = true;  // still the caller's until it lets go
    join_set(state, connection, pollset);
  }
  if (watch_connection(instance_of(state, pollset), connection)) {
    // The accept thread ends it at its time: it must look before then.
    const int64_t planned = state->planned.load();
    if (planned < 0 || connection->deadline < planned) wake(state->receiver_wake);
    return true;
  }
  std::lock_guard<std::mutex> guard(state->lock);
  leave_set(state, connection);
  give_slot(state, connection).release();
  connection->listed = false;
  return false;
}

// Ends a connection: closed, forgotten, freed.
void finish(ReceiveState* state, Connection* connection) {
  ConnectionPtr owned = unlist(state, connection);
  ::close(owned->fd);
}

enum class Progress { waiting, ended };

// The replier's way of closing: the requester closes first. When it has
// already (or the connection failed), the connection ends; otherwise it
// waits for that as an event until `deadline`.
Progress replier_close(ReceiveState* state, Connection* connection, int64_t deadline) {
  char byte = 0;
  const ssize_t r = ::recv(connection->fd, &byte, 1, MSG_DONTWAIT);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && deadline > now_usec()) {
    connection->state = Connection::State::closing;
    connection->deadline = deadline;
    return Progress::waiting;
  }
  finish(state, connection);
  return Progress::ended;
}

// Hands a whole frame on: the service-change callback, the queue, and the
// acknowledgement of a one-way frame. The acknowledgement leaves only once
// the frame is queued, so a requester that sends its one-way frames one
// after another, each after the last one's acknowledgement, has them
// queued in that order (the events of one publisher keep their order).
Progress deliver(Handler& h, Connection* connection, MB_Message* message) {
  MB_Context* context = h.context;
  QueueEntry* entry = entry_new(message);
  if (!entry) {
    sys_log_error("Error allocating memory for message structure");
    MB_ReleaseMessage(message);
    return replier_close(h.state, connection, connection->deadline);
  }

  // Read before the frame is queued: a getter may take and free it then.
  const bool oneway = message->kind == MB_KIND_ONEWAY;
  const int32_t token = message->token;
  if (!oneway) {
    // The connection goes with the entry: the reply closes it.
    ConnectionPtr owned = unlist(h.state, connection);
    if (owned->listed) unwatch(h.state, owned.get());
    entry->fd = owned->fd;
  }

  if (message->token == TK_WARDEN_SERVICEONLINE || message->token == TK_WARDEN_SERVICEOFFLINE) {
    MB_ServiceCallback callback = nullptr;
    void* user = nullptr;
    {
      AprLockGuard queue(context->queuelock);
      callback = context->svcallback;
      user = context->svcallback_user;
    }
    if (callback) callback(user, message);
  }

  MB_Message** claim = h.claimer && !h.claimed ? &h.claimed : nullptr;
  if (!queue_append(context, entry, "Error notifying conditional variable (ctx->get)", h.claimer, claim)) {
    // The context is closing: the frame is dropped, its requester sees the
    // connection end.
    if (entry->fd >= 0) ::shutdown(entry->fd, SHUT_RDWR);
    MB_ReleaseMessage(entry->message);
    entry_free(entry);
  }
  if (!oneway) return Progress::ended;
  // The requester learns that the frame arrived, not what became of it.
  MB_Message ack{};
  ack.magic = MB_MAGIC;
  ack.token = token;
  ack.kind = MB_KIND_ONEWAY;
  const int sent = send_frame(connection->fd, &ack, nullptr, kReceiveTimeout);
  if (sent != 0 && !context_closing(context)) sys_log_warn("Error sending reply %d", sent);
  return replier_close(h.state, connection, now_usec() + kReceiveTimeout);
}

// The read of a frame failed (its failure line is written): the receive's
// line, then the replier's way.
Progress read_failed(Handler& h, Connection* connection) {
  if (!context_closing(h.context)) sys_log_error("Error receiving buffer: %d", connection->parser.status());
  return replier_close(h.state, connection, connection->deadline);
}

// Reads what has arrived. `ended` when the connection was handed on or
// closed (the caller must not touch it again).
Progress read_available(Handler& h, Connection* connection) {
  if (connection->state == Connection::State::closing) {
    char byte = 0;
    const ssize_t r = ::recv(connection->fd, &byte, 1, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Progress::waiting;
    finish(h.state, connection);
    return Progress::ended;
  }
  char room[kReadRoom];
  FrameParser& parser = connection->parser;
  for (;;) {
    std::span<char> direct = parser.payload_room();
    if (parser.failed()) break;
    const bool straight = direct.size() >= sizeof room;
    char* target = straight ? direct.data() : room;
    const size_t want = straight ? direct.size() : sizeof room;
    const ssize_t r = ::recv(connection->fd, target, want, MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::waiting;
    FrameParser::Result result;
    if (r <= 0) {
      result = parser.fail(SE_MB_RECEIVE);
    } else if (straight) {
      result = parser.payload_read(static_cast<size_t>(r));
    } else {
      size_t used = 0;
      result = parser.feed(room, static_cast<size_t>(r), &used);
    }
    if (result == FrameParser::Result::more) continue;
    if (result == FrameParser::Result::done) return deliver(h, connection, parser.take());
    break;
  }
  return read_failed(h, connection);
}

// Ends a connection whose time is up: a read that ran into its time-out
// fails as such; a requester that never closed is left.
void time_up(MB_Context* context, ReceiveState* state, Connection* connection) {
  if (connection->state == Connection::State::reading) {
    connection->parser.fail(SE_TIMEOUT);
    if (!context_closing(context)) sys_log_error("Error receiving buffer: %d", SE_TIMEOUT);
  }
  finish(state, connection);
}

// A connection that cannot wait as an event (its descriptor could not be
// watched) is waited for here, within its time, as a worker did.
void wait_here(Handler& h, Connection* connection) {
  for (;;) {
    const int64_t left = connection->deadline - now_usec();
    if (left <= 0) {
      time_up(h.context, h.state, connection);
      return;
    }
    pollfd p{connection->fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>((left + 999) / 1000));
    if (read_available(h, connection) == Progress::ended) return;
  }
}

// Works on a connection this thread holds (busy, or not yet listed) until
// it ends or waits for an event; then lets it go, handling an event that
// came meanwhile first. `read_first` false: nothing has arrived yet.
void work(Handler& h, Connection* connection, bool read_first = true) {
  for (;;) {
    if (read_first && read_available(h, connection) == Progress::ended) return;
    read_first = true;
    if (!connection->listed && !list(h.state, connection, h.pollset)) {
      wait_here(h, connection);
      return;
    }
    std::unique_lock<std::mutex> guard(h.state->lock);
    if (h.state->stopped) {
      // The shut-down left this one to its holder: it ends now.
      ConnectionPtr owned = give_slot(h.state, connection);
      leave_set(h.state, owned.get());
      guard.unlock();
      ::shutdown(owned->fd, SHUT_RDWR);
      ::close(owned->fd);
      return;
    }
    if (!connection->again) {
      connection->busy = false;
      return;
    }
    connection->again = false;
  }
}

// A connection just accepted: read at once (the frame is often there
// already); it is listed to wait for the rest only when it is not.
void accepted(Handler& h, int fd, const sockaddr_in& peer) {
  char address[INET_ADDRSTRLEN] = "127.0.0.1";
  ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  const uint64_t id = h.state->next_id++;
  std::unique_ptr<Connection> made;
  MB_Message* record = nullptr;
  try {
    made = std::make_unique<Connection>(id, fd, address);
  } catch (const std::bad_alloc&) {
  }
  if (made) record = message_new(made->sender, __FILE__, __LINE__);
  if (!record) {
    sys_log_error("Error allocating response message");
    sys_log_error("Error receiving buffer: %d", SE_MEMORY);
    ::close(fd);
    return;
  }
  Connection* connection = made.release();
  connection->deadline = now_usec() + kReceiveTimeout;
  connection->parser.start(record);
  connection->parser.begin();
  work(h, connection);
}

// Accepts the connections waiting: all of them on the accept thread, one on
// a getter (each new connection wakes a getter of its own).
void accept_waiting(Handler& h) {
  ReceiveState* state = h.state;
  while (!context_closing(h.context)) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(state->listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd >= 0) {
      accepted(h, fd, peer);
      if (h.claimer) return;
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    if (context_closing(h.context)) return;
    sys_log_error("Error accepting connection %d", errno);
    // Out of descriptors or the like: do not spin.
    std::this_thread::sleep_for(kAcceptRetryPause);
    return;
  }
}

// An event of a listed connection: handled unless another thread works on
// it (that one then reads again).
void connection_event(Handler& h, uint64_t tag) {
  Connection* connection = nullptr;
  {
    std::lock_guard<std::mutex> guard(h.state->lock);
    connection = find_slot(h.state, tag);
    if (!connection) return;
    if (connection->busy) {
      connection->again = true;
      return;
    }
    connection->busy = true;
  }
  work(h, connection);
}

// Handles the fetched events; true when one was a wake-up.
bool handle(Handler& h, const epoll_event* events, int count, int wake_fd) {
  bool woken = false;
  for (int i = 0; i < count; ++i) {
    const uint64_t tag = events[i].data.u64;
    if (tag == kWakeTag) {
      drain(wake_fd);
      woken = true;
    } else if (tag == kListenerTag) {
      accept_waiting(h);
    } else {
      connection_event(h, tag);
    }
  }
  return woken;
}

// Ends the connections whose time is up; the next time one is due, or -1.
int64_t expire(MB_Context* context, ReceiveState* state) {
  const int64_t now = now_usec();
  int64_t next = -1;
  std::vector<Connection*> due;
  {
    std::lock_guard<std::mutex> guard(state->lock);
    for (auto& connection : state->table) {
      if (!connection) continue;
      if (connection->deadline <= now && !connection->busy) {
        connection->busy = true;
        due.push_back(connection.get());
        continue;
      }
      // One a thread holds is looked at again by its time (it may be let go
      // before then), or soon after when that has passed.
      const int64_t at = connection->busy ? std::max(connection->deadline, now + 1000) : connection->deadline;
      if (next < 0 || at < next) next = at;
    }
  }
  for (Connection* connection : due) time_up(context, state, connection);
  return next;
}

// Takes a poll set for a getter about to wait: the one this thread waited on
// last when it is free, else the first free one, made when needed. Its
// index, or -1 when none can be had.
int acquire_pollset(ReceiveState* state) {
  std::lock_guard<std::mutex> guard(state->lock);
  const int limit = state->exclusive ? kMaxPollSets : 1;
  int index = -1;
  if (last_pollset.state == state && last_pollset.index >= 0 && last_pollset.index < state->pollsets_made &&
      !state->pollsets[last_pollset.index].in_use) {
    index = last_pollset.index;
  }
  for (int i = 0; index < 0 && i < state->pollsets_made; ++i) {
    if (!state->pollsets[i].in_use) index = i;
  }
  if (index < 0) {
    if (state->pollsets_made >= limit || state->listener < 0) return -1;
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return -1;
    if (!watch_in(state, fd, state->getter_wake, kWakeTag) || !watch_in(state, fd, state->listener, kListenerTag)) {
      ::close(fd);
      return -1;
    }
    // The receiver's instance goes back behind every poll set in the order
    // the listener wakes them.
    ::epoll_ctl(state->receiver_epoll, EPOLL_CTL_DEL, state->listener, nullptr);
    if (!watch_in(state, state->receiver_epoll, state->listener, kListenerTag)) {
      ::close(fd);
      watch_in(state, state->receiver_epoll, state->listener, kListenerTag);
      return -1;
    }
    index = state->pollsets_made++;
    state->pollsets[index].fd = fd;
  }
  state->pollsets[index].in_use = true;
  last_pollset = {state, index};
  return index;
}

// The getter leaves its poll set. A connection still waiting there for its
// frame moves to the poll set of another waiting getter, which then reads
// it as its own, or, when no getter waits, to the receiver's instance,
// where the accept thread reads it; one waiting for its requester's close
// stays (the getter comes back for it, else the accept thread ends it at
// its time).
void release_pollset(ReceiveState* state, int index) {
  std::lock_guard<std::mutex> guard(state->lock);
  ReceiveState::PollSet& set = state->pollsets[index];
  set.in_use = false;
  int heir = -1;
  for (Connection* connection = set.listed; connection;) {
    Connection* next = connection->set_next;
    if (connection->state == Connection::State::reading && !connection->busy) {
      if (heir < 0) {
        for (int i = 0; i < state->pollsets_made && heir < 0; ++i) {
          if (state->pollsets[i].in_use) heir = i;
        }
      }
      // Watched in its new instance first, so that nothing that arrives
      // in between is missed; an event there waits for this lock. A getter
      // that leaves its poll set takes this lock first, and moves it on.
      if (watch_connection(instance_of(state, heir), connection)) {
        ::epoll_ctl(set.fd, EPOLL_CTL_DEL, connection->fd, nullptr);
        leave_set(state, connection);
        join_set(state, connection, heir);
      }
    }
    connection = next;
  }
}

}  // namespace

apr_status_t receive_open(MB_Context* context) {
  auto* state = static_cast<ReceiveState*>(sys_calloc(sizeof(ReceiveState)));
  if (!state) return APR_ENOMEM;
  new (state) ReceiveState();
  context->priv->receive = state;
  state->receiver_epoll = ::epoll_create1(EPOLL_CLOEXEC);
  state->getter_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  state->receiver_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->receiver_epoll < 0 || state->getter_wake < 0 || state->receiver_wake < 0) return errno;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (::epoll_ctl(state->receiver_epoll, EPOLL_CTL_ADD, state->receiver_wake, &ev) != 0) return errno;
  return APR_SUCCESS;
}

void receive_close(MB_Context* context) {
  ReceiveState* state = context->priv->receive;
  if (!state) return;
  context->priv->receive = nullptr;
  state->~ReceiveState();
  sys_free(state);
}

int receive_pollers_max(MB_Context* context) {
  const ReceiveState* state = context->priv->receive;
  return state && state->exclusive ? kMaxPollSets : 1;
}

MB_Message* receive_poll(MB_Context* context, const void* getter, bool* polled) {
  ReceiveState* state = context->priv->receive;
  *polled = false;
  const int index = acquire_pollset(state);
  if (index < 0) return nullptr;
  const int pollset = state->pollsets[index].fd;
  Handler h{context, state, getter, index};
  epoll_event events[kEvents];
  // Until a frame is claimed or a wake-up says the queue may hold one;
  // every event the set was woken for is handled before leaving.
  bool woken = false;
  int wait = -1;
  for (;;) {
    const int count = ::epoll_wait(pollset, events, kEvents, wait);
    if (count < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (count > 0) {
      *polled = true;
      if (handle(h, events, count, state->getter_wake)) woken = true;
    }
    if (count == kEvents) {
      wait = 0;  // the set may hold more
      continue;
    }
    if (h.claimed || woken) break;
    wait = -1;
  }
  release_pollset(state, index);
  return h.claimed;
}

namespace {

// The requester closes as soon as it has read its reply, usually within
// microseconds: waiting that long here, as the replier's way has always
// been, spares listing the connection and a wake-up of its own, and the
// replier then finds the next connection waiting for it. The wait is short
// and made only while nothing waits in the queue, so a requester that is
// slow to close keeps the replier a millisecond at most (its close is then
// awaited as an event). True when the connection is closed.
bool replier_close_at_once(MB_Context* context, int fd, int64_t timeout) {
  const MB_ContextPrivate* priv = context->priv;
  if (priv->untaken[0].load(std::memory_order_relaxed) + priv->untaken[1].load(std::memory_order_relaxed) > 0) {
    return false;
  }
  const int64_t brief = std::min<int64_t>(timeout, kReplierCloseWait);
  pollfd p{fd, POLLIN, 0};
  const timespec ts = {static_cast<time_t>(brief / 1'000'000), static_cast<long>(brief % 1'000'000 * 1000)};
  if (::ppoll(&p, 1, &ts, nullptr) <= 0) return false;
  // The end of the stream (or anything else that arrives, or a failure)
  // ends the connection, as read_available does for a closing one.
  char byte = 0;
  const ssize_t r = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  ::close(fd);
  return true;
}

}  // namespace

void receive_linger(MB_Context* context, int fd, int64_t timeout) {
  ReceiveState* state = context->priv->receive;
  if (state && !context_closing(context) && replier_close_at_once(context, fd, timeout)) return;
  std::unique_ptr<Connection> made;
  int pollset = -1;
  if (state && !context_closing(context)) {
    const uint64_t id = state->next_id++;
    // The replier is a getter that comes back to its poll set (and when it
    // does not, the accept thread ends the connection at its time).
    if (last_pollset.state == state && last_pollset.index >= 0 && last_pollset.index < state->pollsets_made.load()) {
      pollset = last_pollset.index;
    }
    try {
      made = std::make_unique<Connection>(id, fd, "");
    } catch (const std::bad_alloc&) {
    }
  }
  if (!made) {
    // No thread of the receive will look at it: wait here, as before.
    await_requester_close(fd, timeout);
    ::close(fd);
    return;
  }
  // Watched at once: a requester that has closed already makes its event
  // ready as the connection is added.
  Connection* connection = made.release();
  connection->state = Connection::State::closing;
  connection->deadline = now_usec() + timeout;
  Handler h{context, state, nullptr, pollset};
  work(h, connection, false);
}

void receive_wake_getter(MB_Context* context) {
  if (context->priv->receive) wake(context->priv->receive->getter_wake);
}

void receive_release_getters(MB_Context* context) {
  // Enough wake-ups for every getter that waits now or comes to wait.
  const uint64_t all = uint64_t{1} << 40;
  if (context->priv->receive) {
    [[maybe_unused]] const ssize_t ignored = ::write(context->priv->receive->getter_wake, &all, sizeof all);
  }
}

void receive_stop_thread(MB_Context* context) {
  ReceiveState* state = context->priv->receive;
  if (state) {
    state->stop.store(true);
    wake(state->receiver_wake);
  }
  if (context->accept_thread) {
    apr_status_t ended = APR_SUCCESS;
    apr_thread_join(&ended, context->accept_thread);
    context->accept_thread = nullptr;
  }
  if (state) {
    // The listener is closed next: no poll set may take it in any more.
    std::lock_guard<std::mutex> guard(state->lock);
    state->listener = -1;
  }
}

void* APR_THREAD_FUNC serverthread(apr_thread_t* /*thread*/, void* data) {
  auto* context = static_cast<MB_Context*>(data);
  MB_ContextPrivate* priv = context->priv;
  ReceiveState* state = priv->receive;
  const apr_status_t listening = apr_socket_listen(context->listener, kListenBacklog);
  apr_os_sock_t fd = -1;
  bool taking_part = false;
  if (listening == APR_SUCCESS && apr_os_sock_get(&fd, context->listener) == APR_SUCCESS) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    taking_part = watch_in(state, state->receiver_epoll, fd, kListenerTag);
    if (!taking_part) {
      // A kernel without exclusive wake-ups: every instance is woken, so
      // one getter waits on a poll set at a time.
      state->exclusive = false;
      taking_part = watch_in(state, state->receiver_epoll, fd, kListenerTag);
    }
    std::lock_guard<std::mutex> guard(state->lock);
    state->listener = fd;
  }
  {
    std::lock_guard<std::mutex> guard(priv->connlock);
    priv->listen_done = true;
    priv->receiving = taking_part;
    priv->conndone.notify_all();
  }
  if (listening != APR_SUCCESS) {
    sys_log_debug("apr_socket_listen returned error code: %d", listening);
    return nullptr;
  }
  if (!taking_part) {
    sys_log_error("Error accepting connection %d", errno);
    return nullptr;
  }

  Handler h{context, state, nullptr};
  epoll_event events[kEvents];
  while (!state->stop.load()) {
    // A connection listed while the table is looked through wakes this
    // thread, so none waits past its time unseen. It looks at least once
    // per receive time-out, so a connection listed later (due later than
    // that) needs no wake-up.
    state->planned.store(-1);
    int64_t next = expire(context, state);
    const int64_t latest = now_usec() + kReceiveTimeout;
    if (next < 0 || next > latest) next = latest;
    state->planned.store(next);
    const int64_t left = next - now_usec();
    const int wait = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>((left + 999) / 1000, INT32_MAX));
    const int count = ::epoll_wait(state->receiver_epoll, events, kEvents, wait);
    if (count > 0) handle(h, events, count, state->receiver_wake);
  }
  return nullptr;
}

void receivers_stop(MB_Context* context) {
  ReceiveState* state = context->priv->receive;
  if (!state) return;
  // No thread reads any more: every connection still waiting for its frame
  // (or for its requester's close) ends now.
  // One that a thread still holds (a reply's close being listed) is ended
  // by that thread.
  std::vector<ConnectionPtr> left;
  {
    std::lock_guard<std::mutex> guard(state->lock);
    state->stopped = true;
    for (auto& slot : state->table) {
      if (!slot || slot->busy) continue;
      leave_set(state, slot.get());
      left.push_back(std::move(slot));
    }
  }
  // In the order they were accepted.
  std::sort(left.begin(), left.end(), [](const ConnectionPtr& a, const ConnectionPtr& b) { return a->id < b->id; });
  for (auto& connection : left) {
    ::shutdown(connection->fd, SHUT_RDWR);
    ::close(connection->fd);
  }
}

}  // namespace switchyard
