/*
 * Internal: how a queue name is found among the machine's System V
 * resources, from the whole name and nothing else.
 *
 * A queue's wake-up semaphore (resource name: queue name + "_sem") is one
 * semaphore set of kSetSize semaphores: the wake-up count, the SHA-1 digest
 * of the resource name (the set's tag), and the record of the queue's
 * segment (its id and its creator's process id). The set lives at one of
 * kKeyProbes keys derived from the digest: the first probe key whose set
 * carries the tag, or, when none does, the first probe key without a set.
 * A set at a probe key with another tag, another size, or one that cannot
 * be read belongs to another name (or to nobody this library knows) and is
 * never changed. The segment (queue name + "_shm") is made without a key
 * (IPC_PRIVATE) and found through the set's record, so no two names can
 * ever share a segment, and whatever a killed process left under a name is
 * found again by that name.
 *
 * The queue's lock file, <temporary folder>/conduit_lock_<SHA-1 of the
 * name in hex>, orders the processes that open, use and close the queue;
 * creating or taking over the set and the segment happens under it.
 */
#ifndef CONDUIT_KEYS_H
#define CONDUIT_KEYS_H

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace conduit {

using Digest = std::array<uint8_t, 20>;

// SHA-1 of the bytes of the text.
Digest digest_of(std::string_view text);

// The queue's lock file: $TMPDIR (or /tmp) + "/conduit_lock_" + the hex
// SHA-1 of the queue name.
std::string queue_lock_file(std::string_view name);

inline constexpr int kWakeSem = 0;      // the wake-up count
inline constexpr int kTagSems = 11;     // 160 digest bits, 15 per semaphore
inline constexpr int kRecordSems = 5;   // the segment record, 64 bits
inline constexpr int kSetSize = 1 + kTagSems + kRecordSems;
inline constexpr int kKeyProbes = 16;

// The System V key of probe `probe` (0 .. kKeyProbes - 1) of the digest;
// never IPC_PRIVATE.
key_t probe_key(const Digest& digest, int probe);

// The segment a set records.
struct SegmentRecord {
  int id = -1;       // -1: none recorded
  pid_t creator = 0;
};

// A semaphore set found under a resource name.
struct NamedSet {
  int id = -1;  // -1: none
  key_t key = 0;
  SegmentRecord segment;
};

// The set tagged with the digest, looked for at every probe key; id -1 when
// there is none. Changes nothing.
NamedSet find_set(const Digest& digest);

// find_set, and when there is no set, makes one at the first free probe
// key with the wake-up count `initial` and no segment recorded. Returns 0
// (with `created` saying which), or the system error (ENOSPC when every
// probe key is held by other sets).
int make_set(const Digest& digest, int initial, NamedSet& set, bool& created);

// Records the segment in the set. 0 or the system error.
int record_segment(int set_id, const SegmentRecord& record);

// Sets the wake-up count of the set. 0 or the system error.
int set_wake_count(int set_id, int value);

// Removes the set. 0 or the system error.
int remove_set(int set_id);

// The recorded segment's id when a segment of that id still exists as
// recorded (made without a key, the queue's size, by the recorded
// creator); -1 otherwise.
int recorded_segment(const SegmentRecord& record);

// Error numbers of the shared-memory and semaphore layer as the queue's
// texts report them (the reason of a failed create, the error code of a
// failed wait or wake-up).
int shm_error_code(int sys_errno);
int sem_error_code(int sys_errno);

}  // namespace conduit

#endif
