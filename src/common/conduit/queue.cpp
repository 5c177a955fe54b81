/*
 * The queue object: the segment (made without a key and recorded in the
 * queue's semaphore set, keys.h), its lock (the process mutex, then the
 * queue's lock file) and the wake-up semaphore (the set's first semaphore).
 * Opening takes the lock file, finds or makes the set, attaches to the
 * segment it records or makes, records and resets a new one, and applies
 * the owner rule: a reset flag or a different non-zero owner empties the
 * queue and starts the wake-up count over. Closing detaches under the lock;
 * the last process to detach removes the segment, the set and the lock
 * file, so a queue that every process closed leaves nothing on the machine.
 * Failures raise ConduitException with the queue's status codes and texts.
 */
#include "queue.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace conduit {

namespace {

int flock_retry(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc == -1 && errno == EINTR);
  return rc;
}

// Whether the open file is still the one the path names.
bool same_file(int fd, const std::string& path) {
  struct stat opened{};
  struct stat named{};
  return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

[[noreturn]] void raise_create(const char* what, int err) {
  throw ConduitException(CONDUIT_ERR_CREATE, std::string(what) + ": " + std::strerror(err), shm_error_code(err));
}

}  // namespace

void WakeSemaphore::restart() { (void)set_wake_count(id_.load(), 0); }

bool WakeSemaphore::refind() {
  const NamedSet set = find_set(tag_);
  if (set.id == -1) return false;
  id_ = set.id;
  return true;
}

int WakeSemaphore::post(int target) {
  int err = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int id = id_.load();
    const int value = semctl(id, kWakeSem, GETVAL);
    if (value >= target) return 0;
    if (value != -1) {
      sembuf op{kWakeSem, 1, 0};
      int rc;
      do {
        rc = semop(id, &op, 1);
      } while (rc == -1 && errno == EINTR);
      if (rc == 0) return 0;
    }
    err = errno;
    if ((err != EINVAL && err != EIDRM) || !refind()) return err;
  }
  return err;
}

int WakeSemaphore::wait() {
  sembuf op{kWakeSem, -1, 0};
  timespec limit{kWaitSeconds, 0};
  // A wake-up, the limit or a signal: the caller looks at the queue again.
  if (semtimedop(id_.load(), &op, 1, &limit) == 0 || errno == EAGAIN || errno == EINTR) {
    removals_ = 0;
    return 0;
  }
  const int err = errno;
  // Removed under us (a clean-up of the name): a wake-up given to it is
  // lost, so the caller looks at the queue before it waits on the name's
  // set again.
  if ((err != EINVAL && err != EIDRM) || ++removals_ > kMaxRemovals || !refind()) {
    removals_ = 0;
    return err;
  }
  return 0;
}

QueueObject::QueueObject(std::string_view name, apr_thread_mutex_t* mutex)
    : lock_path_(queue_lock_file(name)),
      tag_(digest_of(std::string(name) + "_sem")),
      wake_(tag_),
      mutex_(mutex) {}

QueueObject::~QueueObject() { close_segment(); }

void QueueObject::close_segment() {
  if (seg_) {
    // Under the lock, so that a peer never attaches to a segment that this
    // detach is about to remove.
    const bool locked = lock_fd_ != -1 && flock_retry(lock_fd_, LOCK_EX) == 0;
    shmdt(seg_);
    seg_ = nullptr;
    shmid_ds ds{};
    if (locked && shmctl(shm_id_, IPC_STAT, &ds) == 0 && ds.shm_nattch == 0) {
      // The last one out: nothing of the name stays behind.
      shmctl(shm_id_, IPC_RMID, nullptr);
      const NamedSet set = find_set(tag_);
      if (set.id != -1 && set.segment.id == shm_id_) (void)remove_set(set.id);
      if (same_file(lock_fd_, lock_path_)) ::unlink(lock_path_.c_str());
    }
    if (locked) flock_retry(lock_fd_, LOCK_UN);
  }
  if (lock_fd_ != -1) ::close(lock_fd_);
  lock_fd_ = -1;
}

void QueueObject::lock_file_for_open() {
  if (apr_thread_mutex_lock(mutex_) != APR_SUCCESS)
    throw ConduitException(CONDUIT_ERR_LOCK, "Unable to acquire shared memory exclusive access.");
  for (int attempt = 0; attempt < 16; ++attempt) {
    lock_fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ == -1) break;
    if (flock_retry(lock_fd_, LOCK_EX) != 0) break;
    // The queue's last user removes the file under its lock; one taken
    // after that names nothing any more, and the name's new file is taken.
    if (same_file(lock_fd_, lock_path_)) return;
    flock_retry(lock_fd_, LOCK_UN);
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
  if (lock_fd_ != -1) ::close(lock_fd_);
  lock_fd_ = -1;
  apr_thread_mutex_unlock(mutex_);
  throw ConduitException(CONDUIT_ERR_LOCK, "Unable to acquire shared memory exclusive access.");
}

void QueueObject::open(int owner, bool reset) {
  lock_file_for_open();
  try {
    open_segment(owner, reset);
  } catch (...) {
    try {
      unlock();
    } catch (const ConduitException&) {
    }
    throw;
  }
  unlock();
}

void QueueObject::attach(int shm_id) {
  void* at = shmat(shm_id, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) raise_create("Unable to attach the shared memory segment", errno);
  shm_id_ = shm_id;
  seg_ = static_cast<Segment*>(at);
}

void QueueObject::open_segment(int owner, bool reset) {
  NamedSet set;
  bool created = false;
  if (const int err = make_set(tag_, 0, set, created); err != 0) raise_create("Unable to make the queue semaphore", err);
  wake_.use(set.id);

  if (const int existing = recorded_segment(set.segment); existing != -1) {
    attach(existing);
    if (seg_->signature != CONDUIT_SIGNATURE)
      throw ConduitException(CONDUIT_ERR_SIGNATURE, "Invalid shared memory segment signature");
    if ((owner != 0 && owner != seg_->owner) || reset) {
      segment_reset(*seg_, owner);
      wake_.restart();
    }
    return;
  }

  // No segment yet (or the one recorded is gone): a new one, recorded in the set.
  const auto give_back = [&](int err, const char* what) {
    if (seg_) shmdt(seg_);
    seg_ = nullptr;
    if (shm_id_ != -1) shmctl(shm_id_, IPC_RMID, nullptr);
    shm_id_ = -1;
    if (created) (void)remove_set(set.id);
    raise_create(what, err);
  };
  const int id = shmget(IPC_PRIVATE, CONDUIT_SEGMENT_SIZE, IPC_CREAT | 0600);
  if (id == -1) give_back(errno, "Unable to create the shared memory segment");
  shm_id_ = id;
  void* at = shmat(id, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) give_back(errno, "Unable to attach the shared memory segment");
  seg_ = static_cast<Segment*>(at);
  if (const int err = record_segment(set.id, SegmentRecord{id, getpid()}); err != 0)
    give_back(err, "Unable to record the shared memory segment");
  segment_reset(*seg_, owner);
  wake_.restart();  // a set left by a killed process may hold a count
}

void QueueObject::lock() {
  if (apr_thread_mutex_lock(mutex_) != APR_SUCCESS)
    throw ConduitException(CONDUIT_ERR_LOCK, "Unable to acquire shared memory exclusive access.");
  if (lock_fd_ == -1 || flock_retry(lock_fd_, LOCK_EX) != 0) {
    apr_thread_mutex_unlock(mutex_);
    throw ConduitException(CONDUIT_ERR_LOCK, "Unable to acquire shared memory exclusive access.");
  }
}

void QueueObject::unlock() {
  const bool released = flock_retry(lock_fd_, LOCK_UN) == 0;
  apr_thread_mutex_unlock(mutex_);
  if (!released) throw ConduitException(CONDUIT_ERR_LOCK, "Unable to release shared memory exclusive access.");
}

}  // namespace conduit
