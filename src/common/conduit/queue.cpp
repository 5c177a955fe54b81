/*
 * The queue object: the shared-memory segment (QSharedMemory, on the key
 * file of name + "_shm"), its lock (the process mutex, then the queue's
 * lock file) and the wake-up semaphore (key name + "_sem"). Opening attaches
 * to an existing segment or creates and resets a new one, and applies the
 * owner rule: a reset flag or a different non-zero owner empties the queue
 * and starts the semaphore count over. Failures raise ConduitException with
 * the queue's status codes and texts.
 */
#include "queue.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <cerrno>
#include <cstring>

namespace conduit {

namespace {

const QString kSegmentPrefix = QStringLiteral("qipc_sharedmemory_");
const QString kSemaphorePrefix = QStringLiteral("qipc_systemsem_");

int flock_retry(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc == -1 && errno == EINTR);
  return rc;
}

}  // namespace

QString queue_lock_file(const QString& name) {
  const QByteArray digest = QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha1).toHex();
  return QDir::tempPath() + QStringLiteral("/conduit_lock_") + QString::fromLatin1(digest);
}

QString segment_key_file(const QString& key) {
  QSharedMemory probe(key);
  return probe.nativeKey();
}

// QtCore names a semaphore's key file like a segment's, with its own prefix.
QString semaphore_key_file(const QString& key) {
  QString file = segment_key_file(key);
  const qsizetype slash = file.lastIndexOf(u'/');
  if (file.mid(slash + 1).startsWith(kSegmentPrefix)) file.replace(slash + 1, kSegmentPrefix.size(), kSemaphorePrefix);
  return file;
}

WakeSemaphore::WakeSemaphore(const QString& key)
    : key_(key), file_(semaphore_key_file(key)), sem_(key, 0, QSystemSemaphore::Open) {}

void WakeSemaphore::restart() {
  std::lock_guard guard(lock_);
  sem_.setKey(key_, 0, QSystemSemaphore::Create);
  id_ = -1;
}

int WakeSemaphore::resolve() {
  int id = id_.load();
  if (id != -1) return id;
  const QByteArray path = file_.toLocal8Bit();
  const key_t key = ftok(path.constData(), 'Q');
  if (key == -1) return -1;
  id = semget(key, 1, 0600);
  if (id != -1) id_ = id;
  return id;
}

void WakeSemaphore::reopen() {
  std::lock_guard guard(lock_);
  sem_.setKey(QString(), 0);
  sem_.setKey(key_, 0, QSystemSemaphore::Open);
  id_ = -1;
}

int WakeSemaphore::post(int target) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int id = resolve();
    if (id != -1) {
      const int value = semctl(id, 0, GETVAL);
      if (value >= target) return 0;
      sembuf op{0, 1, 0};
      int rc;
      do {
        rc = semop(id, &op, 1);
      } while (rc == -1 && errno == EINTR);
      if (rc == 0) return 0;
    }
    const int err = errno;
    if (err != EINVAL && err != EIDRM && err != ENOENT) return err;
    reopen();
  }
  return errno != 0 ? errno : EIDRM;
}

int WakeSemaphore::wait() {
  const int id = resolve();
  if (id != -1) {
    sembuf op{0, -1, 0};
    timespec limit{kWaitSeconds, 0};
    // A wake-up, the limit or a signal: the caller looks at the queue again.
    if (semtimedop(id, &op, 1, &limit) == 0 || errno == EAGAIN || errno == EINTR) {
      removals_ = 0;
      return 0;
    }
  }
  const int err = errno;
  if ((err != EINVAL && err != EIDRM && err != ENOENT) || ++removals_ > kMaxRemovals) {
    removals_ = 0;
    return err;
  }
  // Removed while we waited (its creator closed it): a wake-up given to it
  // is lost, so the caller looks at the queue before it waits on the
  // successor.
  reopen();
  return 0;
}

int WakeSemaphore::error_code(int sys_errno) {
  switch (sys_errno) {
    case EACCES:
    case EPERM:
      return QSystemSemaphore::PermissionDenied;
    case EEXIST:
      return QSystemSemaphore::AlreadyExists;
    case ENOENT:
    case EINVAL:
    case EIDRM:
      return QSystemSemaphore::NotFound;
    case ENOSPC:
    case ENOMEM:
    case ERANGE:
      return QSystemSemaphore::OutOfResources;
    default:
      return QSystemSemaphore::UnknownError;
  }
}

QueueObject::QueueObject(const QString& name, apr_pool_t* /*pool*/, apr_thread_mutex_t* mutex)
    : wake_(name + QStringLiteral("_sem")), mutex_(mutex) {
  // The native key leaves QSharedMemory without a lock semaphore of its own:
  // the lock file guards the segment, and its opening and closing.
  shm_.setNativeKey(segment_key_file(name + QStringLiteral("_shm")));
  const QByteArray lock_path = queue_lock_file(name).toLocal8Bit();
  lock_fd_ = ::open(lock_path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

QueueObject::~QueueObject() {
  if (shm_.isAttached()) {
    // Under the lock, so that a peer never attaches to a segment that this
    // detach is about to remove.
    const bool locked = lock_fd_ != -1 && flock_retry(lock_fd_, LOCK_EX) == 0;
    shm_.detach();
    if (locked) flock_retry(lock_fd_, LOCK_UN);
  }
  if (lock_fd_ != -1) ::close(lock_fd_);
}

void QueueObject::open(int owner, bool reset) {
  SegmentLock guard(*this);
  open_segment(owner, reset);
  guard.unlock();
}

void QueueObject::open_segment(int owner, bool reset) {
  if (!shm_.attach(QSharedMemory::ReadWrite)) {
    if (!shm_.create(CONDUIT_SEGMENT_SIZE, QSharedMemory::ReadWrite)) {
      // A segment left without its key file cannot be attached either.
      if (shm_.error() != QSharedMemory::AlreadyExists || !shm_.attach(QSharedMemory::ReadWrite))
        throw ConduitException(CONDUIT_ERR_CREATE, shm_.errorString().toStdString(), shm_.error());
    } else {
      seg_ = static_cast<Segment*>(shm_.data());
      segment_reset(*seg_, owner);
      wake_.restart();  // a semaphore left by a crashed process may hold a count
      return;
    }
  }
  if (shm_.size() < static_cast<qsizetype>(CONDUIT_SEGMENT_SIZE))
    throw ConduitException(CONDUIT_ERR_SIGNATURE, "Invalid shared memory segment signature");
  seg_ = static_cast<Segment*>(shm_.data());
  if (seg_->signature != CONDUIT_SIGNATURE)
    throw ConduitException(CONDUIT_ERR_SIGNATURE, "Invalid shared memory segment signature");
  if ((owner != 0 && owner != seg_->owner) || reset) {
    segment_reset(*seg_, owner);
    wake_.restart();
  }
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
