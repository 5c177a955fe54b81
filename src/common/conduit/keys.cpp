/*
 * The System V keys of a queue name (keys.h): the digest, the probe keys,
 * the tagged semaphore set and the segment record it carries. A set is
 * only ever taken as a name's own when its size and every tag semaphore
 * match; sets of other names at the same keys are read, never changed.
 */
#include "keys.h"

#include <apr_sha1.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdlib>

#include "conduit/conduit.h"

namespace conduit {
namespace {

// The caller defines semctl's fourth argument.
union semun {
  int val;
  semid_ds* buf;
  unsigned short* array;
};

using SetValues = std::array<unsigned short, kSetSize>;

constexpr int kBitsPerSem = 15;  // a semaphore holds at most 32,767
static_assert(kTagSems * kBitsPerSem >= 8 * static_cast<int>(sizeof(Digest)));
static_assert(kRecordSems * kBitsPerSem >= 64);

// Writes `bits` bits of `source` (bit i is bit i % 8 of byte i / 8) into
// `count` semaphore values from `first` on, 15 bits each.
template <size_t N>
void pack_bits(const std::array<uint8_t, N>& source, SetValues& values, int first, int count) {
  for (int s = 0; s < count; ++s) {
    unsigned value = 0;
    for (int b = 0; b < kBitsPerSem; ++b) {
      const size_t bit = static_cast<size_t>(s * kBitsPerSem + b);
      if (bit / 8 < N && ((source[bit / 8] >> (bit % 8)) & 1U)) value |= 1U << b;
    }
    values[static_cast<size_t>(first + s)] = static_cast<unsigned short>(value);
  }
}

std::array<uint8_t, 8> record_bytes(const SegmentRecord& record) {
  // 0 in the low half means none, so a set made without a segment records none.
  const uint64_t packed = (static_cast<uint64_t>(static_cast<uint32_t>(record.creator)) << 32) |
                          (record.id < 0 ? 0U : static_cast<uint32_t>(record.id) + 1U);
  std::array<uint8_t, 8> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(packed >> (8 * i));
  return bytes;
}

SegmentRecord unpack_record(const SetValues& values) {
  uint64_t packed = 0;
  for (int s = 0; s < kRecordSems; ++s) {
    const uint64_t value = values[static_cast<size_t>(1 + kTagSems + s)] & 0x7FFFU;
    const int shift = s * kBitsPerSem;
    if (shift < 64) packed |= value << shift;
  }
  SegmentRecord record;
  const auto low = static_cast<uint32_t>(packed);
  if (low != 0) {
    record.id = static_cast<int>(low - 1U);
    record.creator = static_cast<pid_t>(static_cast<uint32_t>(packed >> 32));
  }
  return record;
}

bool tag_matches(const SetValues& values, const Digest& digest) {
  SetValues expected{};
  pack_bits(digest, expected, 1, kTagSems);
  for (int s = 1; s <= kTagSems; ++s)
    if (values[static_cast<size_t>(s)] != expected[static_cast<size_t>(s)]) return false;
  return true;
}

// The values of the set when it has the size of a queue's set and may be
// read; false otherwise (another name's set of another kind, or one gone).
bool read_set(int id, SetValues& values) {
  semid_ds ds{};
  semun arg{};
  arg.buf = &ds;
  if (semctl(id, 0, IPC_STAT, arg) != 0 || ds.sem_nsems != static_cast<unsigned long>(kSetSize)) return false;
  arg.array = values.data();
  return semctl(id, 0, GETALL, arg) == 0;
}

}  // namespace

Digest digest_of(std::string_view text) {
  apr_sha1_ctx_t context;
  apr_sha1_init(&context);
  apr_sha1_update_binary(&context, reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<unsigned int>(text.size()));
  Digest digest{};
  static_assert(sizeof(Digest) == APR_SHA1_DIGESTSIZE);
  apr_sha1_final(digest.data(), &context);
  return digest;
}

std::string queue_lock_file(std::string_view name) {
  const char* folder = std::getenv("TMPDIR");
  std::string path = folder && *folder ? folder : "/tmp";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  path += "/conduit_lock_";
  static constexpr char kHex[] = "0123456789abcdef";
  for (const uint8_t byte : digest_of(name)) {
    path += kHex[byte >> 4];
    path += kHex[byte & 0xF];
  }
  return path;
}

key_t probe_key(const Digest& digest, int probe) {
  const uint32_t base = (static_cast<uint32_t>(digest[0]) << 24) | (static_cast<uint32_t>(digest[1]) << 16) |
                        (static_cast<uint32_t>(digest[2]) << 8) | digest[3];
  uint32_t key = base + static_cast<uint32_t>(probe);
  if (key == static_cast<uint32_t>(IPC_PRIVATE)) key = 0x80000000U | static_cast<uint32_t>(probe + 1);
  return static_cast<key_t>(key);
}

NamedSet find_set(const Digest& digest) {
  SetValues values{};
  for (int probe = 0; probe < kKeyProbes; ++probe) {
    const key_t key = probe_key(digest, probe);
    const int id = semget(key, 0, 0);
    if (id == -1 || !read_set(id, values) || !tag_matches(values, digest)) continue;
    return NamedSet{id, key, unpack_record(values)};
  }
  return NamedSet{};
}

int make_set(const Digest& digest, int initial, NamedSet& set, bool& created) {
  created = false;
  // A free key taken by another process between the look and the make
  // sends us round again; a few rounds are plenty.
  for (int round = 0; round < 4; ++round) {
    SetValues values{};
    int free_probe = -1;
    for (int probe = 0; probe < kKeyProbes; ++probe) {
      const key_t key = probe_key(digest, probe);
      const int id = semget(key, 0, 0);
      if (id == -1) {
        if (errno == ENOENT && free_probe < 0) free_probe = probe;
        continue;
      }
      if (read_set(id, values) && tag_matches(values, digest)) {
        set = NamedSet{id, key, unpack_record(values)};
        return 0;
      }
    }
    if (free_probe < 0) return ENOSPC;
    const key_t key = probe_key(digest, free_probe);
    const int id = semget(key, kSetSize, IPC_CREAT | IPC_EXCL | 0600);
    if (id == -1) {
      if (errno == EEXIST) continue;
      return errno;
    }
    values.fill(0);
    values[kWakeSem] = static_cast<unsigned short>(initial < 0 ? 0 : initial);
    pack_bits(digest, values, 1, kTagSems);
    semun arg{};
    arg.array = values.data();
    if (initial > 0x7FFF || semctl(id, 0, SETALL, arg) != 0) {
      const int err = initial > 0x7FFF ? ERANGE : errno;
      semctl(id, 0, IPC_RMID);
      return err;
    }
    set = NamedSet{id, key, SegmentRecord{}};
    created = true;
    return 0;
  }
  return EAGAIN;
}

int record_segment(int set_id, const SegmentRecord& record) {
  SetValues values{};
  pack_bits(record_bytes(record), values, 1 + kTagSems, kRecordSems);
  for (int s = 1 + kTagSems; s < kSetSize; ++s) {
    semun arg{};
    arg.val = values[static_cast<size_t>(s)];
    if (semctl(set_id, s, SETVAL, arg) != 0) return errno;
  }
  return 0;
}

int set_wake_count(int set_id, int value) {
  semun arg{};
  arg.val = value;
  return semctl(set_id, kWakeSem, SETVAL, arg) == 0 ? 0 : errno;
}

int remove_set(int set_id) { return semctl(set_id, 0, IPC_RMID) == 0 ? 0 : errno; }

int recorded_segment(const SegmentRecord& record) {
  if (record.id < 0) return -1;
  shmid_ds ds{};
  if (shmctl(record.id, IPC_STAT, &ds) != 0) return -1;
  // A segment removed while someone still has it attached is not taken again.
  if (ds.shm_perm.__key != IPC_PRIVATE || (ds.shm_perm.mode & SHM_DEST) != 0 ||
      ds.shm_segsz != static_cast<size_t>(CONDUIT_SEGMENT_SIZE) || ds.shm_cpid != record.creator)
    return -1;
  return record.id;
}

int shm_error_code(int sys_errno) {
  // The numbering of the shared-memory errors the queue has always reported.
  switch (sys_errno) {
    case EACCES:
    case EPERM:
      return 1;  // permission denied
    case EINVAL:
      return 2;  // invalid size
    case EEXIST:
      return 4;  // already exists
    case ENOENT:
    case EIDRM:
      return 5;  // not found
    case ENOMEM:
    case ENOSPC:
      return 7;  // out of resources
    default:
      return 8;  // unknown
  }
}

int sem_error_code(int sys_errno) {
  switch (sys_errno) {
    case EACCES:
    case EPERM:
      return 1;  // permission denied
    case EEXIST:
      return 3;  // already exists
    case ENOENT:
    case EINVAL:
    case EIDRM:
      return 4;  // not found
    case ENOSPC:
    case ENOMEM:
    case ERANGE:
      return 5;  // out of resources
    default:
      return 6;  // unknown
  }
}

}  // namespace conduit
