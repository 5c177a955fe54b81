/*
 * Internal: one frame on a socket descriptor. The public entry points of
 * frame.h (APR sockets) and the library's own connections (plain
 * descriptors, see send.cpp and receive.cpp) both go through here.
 *
 * Writing: the frame leaves in as few writes as the payload allows: header,
 * name length, name, the payload mapped 1400 bytes at a time into one chunk
 * buffer, and the trailer are gathered, so a frame whose payload fits one
 * chunk is one write; a larger one is one write per chunk, each but the last
 * marked as having more to follow, so that the stack still sends full
 * segments and pushes the last one out at once.
 *
 * Reading: FrameParser takes the bytes of one frame in whatever pieces they
 * arrive (one at a time or all at once) and checks them step by step, with
 * the same statuses and failure lines whatever the pieces were. recv_frame
 * drives it on a descriptor, never reading past the frame's end: the header
 * first, then everything the header says must follow, so a small frame costs
 * two reads (one for a reply, after which the connection carries nothing but
 * the replier's close). The event-driven receive of a context feeds it
 * whatever a non-blocking read returned.
 *
 * Waiting: a descriptor may be blocking or not. Every operation first tries
 * without waiting; when it would block, a positive time-out waits for the
 * time left (a blocking descriptor through the kernel's own receive time-out,
 * a non-blocking one through poll), 0 fails at once and a negative time-out
 * waits without limit.
 */
#ifndef SWITCHYARD_FRAME_IO_H
#define SWITCHYARD_FRAME_IO_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "deadline.h"
#include "switchyard/message.h"

namespace switchyard {

// The frame's fixed parts.
inline constexpr size_t kFrameHeaderBytes = 16;
inline constexpr size_t kFrameTrailerBytes = 8;

// Writes one frame (sendbuffer's contract): 0, SE_TIMEOUT, 2012, 2013 or
// 2014. The message's checksum field is set.
int send_frame(int fd, MB_Message* message, const char* name, int64_t timeout);

// Reads one frame (recvbuffer's contract once the sender address is known):
// a new message carrying a copy of `sender`, or NULL with *status.
// `last`: nothing but the peer's close follows the frame on this connection
// (a reply), so a read may ask for more than the frame's rest and a small
// frame costs one read.
MB_Message* recv_frame(int fd, int64_t timeout, const char* sender, int* status, const char* file, int line,
                       bool last = false);

// Closes a connection the requester's way: its sending direction is shut
// down, then it is closed. `answered`: the reply has arrived whole, so
// everything sent was delivered and the close need not linger (a lingering
// close would wait for the replier's own close, which acknowledges it).
void close_as_requester(int fd, bool answered = false);
// Waits until the requester has closed (one byte read, within `timeout`
// microseconds; negative: no limit) without closing: the replier's way up to
// the close itself.
void await_requester_close(int fd, int64_t timeout);

// One frame taken in pieces. Each step (header, name length, name, size
// check, payload, trailer) is checked as soon as its bytes are in, in that
// order; a failure logs the WARN line "%s (%d) step: %d size: %d" and frees
// everything read. The record, the name and the payload are tracked blocks
// of the caller's file and line; the payload block only grows as its bytes
// arrive.
class FrameParser {
 public:
  enum class Result { more, done, failed };

  FrameParser(const char* file, int line, const Deadline* deadline = nullptr)
      : file_(file), line_(line), deadline_(deadline) {}
  ~FrameParser();
  FrameParser(const FrameParser&) = delete;
  FrameParser& operator=(const FrameParser&) = delete;

  // Takes the new record (message_new) into which the frame is read.
  void start(MB_Message* record) { message_ = record; }
  // Enters the first step (the deadline is checked before each step):
  // `more`, or `failed` when the deadline has already passed.
  Result begin();

  // Consumes bytes of the frame, at most up to its end (*used tells how
  // many). `more` while the frame is incomplete.
  Result feed(const char* bytes, size_t n, size_t* used);
  // Bytes that must still arrive before the frame can be complete (a lower
  // bound until the name length is known). Reading this many never reads
  // past the frame.
  size_t known_remaining() const;
  // Where payload bytes may be read directly: the free part of the payload
  // block (grown when full), bounded by the payload's rest. Empty outside
  // the payload step, or when the block cannot grow (the parser has then
  // failed). `payload_read` accounts for bytes written there.
  std::span<char> payload_room();
  Result payload_read(size_t n);

  // Ends the read with the status, logging the failure line of the current
  // step and the bytes it received.
  Result fail(int status);
  // The step of the failure line: 1 header, 2 name length, 3 name, 4 size
  // check, 5 payload, 6 trailer.
  int step() const { return failure_step(stage_); }
  bool failed() const { return stage_ == kFailed; }
  int status() const { return status_; }
  // The finished message, now the caller's.
  MB_Message* take();

 private:
  enum Stage : int { kHeader, kNameLength, kName, kSizeCheck, kPayload, kTrailer, kDone, kFailed };

  static int failure_step(int stage);
  // The deadline check made before each step: false (and failed) when the
  // deadline has passed.
  bool enter(Stage stage);
  // Moves on from a completed step; false when the read failed.
  bool advance();
  size_t step_bytes() const;

  const char* file_;
  int line_;
  const Deadline* deadline_;
  MB_Message* message_ = nullptr;
  Stage stage_ = kHeader;
  int status_ = 0;
  uint8_t header_[kFrameHeaderBytes] = {};
  uint8_t length_[4] = {};
  uint8_t trailer_[kFrameTrailerBytes] = {};
  size_t have_ = 0;  // bytes of the current step (the payload: of the whole payload)
  size_t name_length_ = 0;
  size_t capacity_ = 0;  // of the payload block
};

}  // namespace switchyard

#endif
