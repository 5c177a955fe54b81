/*
 * What a queue name leaves in the system: the segment (name + "_shm") and
 * the semaphore set (name + "_sem"), found by the name alone (keys.h). They
 * outlive a process that was killed, so the persistence component lists
 * them with conduit_ipc_info and removes them, with the queue's lock file,
 * with conduit_ipc_clean before it makes its queues; nothing of another
 * name is ever listed. Also here: the capacity check against the system's
 * limits and the plain semaphore test.
 */
#include <apr_strings.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "checksys.h"
#include "conduit/conduit.h"
#include "keys.h"
#include "kitbag/cxx/c_entry.h"

namespace conduit {
namespace {

// Reads the whitespace-separated number at `index`, counting from 0, by reading past the ones
// before it. A file that cannot be opened, too few fields, or text that is not a number all give
// 0, which check_ipc_limits takes as an unknown limit and does not compare.
uint64_t read_number(const char* path, int index = 0) {
  std::ifstream in(path);
  uint64_t value = 0;
  for (int i = 0; i <= index; ++i) {
    if (!(in >> value)) return 0;
  }
  return value;
}

}  // namespace

IpcLimits read_ipc_limits() {
  IpcLimits limits;
  limits.shmmax = read_number("/proc/sys/kernel/shmmax");
  limits.shmall = read_number("/proc/sys/kernel/shmall");
  limits.shmmni = read_number("/proc/sys/kernel/shmmni");
  // "sem" holds SEMMSL SEMMNS SEMOPM SEMMNI.
  limits.semmsl = read_number("/proc/sys/kernel/sem", 0);
  limits.semmns = read_number("/proc/sys/kernel/sem", 1);
  // Index 2, SEMOPM, is passed over because the check has no use for it.
  limits.semmni = read_number("/proc/sys/kernel/sem", 3);
  const long page = sysconf(_SC_PAGESIZE);
  // The page size must never be 0, since check_ipc_limits divides by it.
  limits.page_size = page > 0 ? static_cast<uint64_t>(page) : 4096;
  return limits;
}

// The first test that fails decides the answer and the text, so the errors come before the page
// total, which only warns. The limits are compared as whole-system maxima; what other programs
// already use is not subtracted.
int check_ipc_limits(int count, const IpcLimits& limits, std::string& text) {
  // A count of zero or below is checked as one queue.
  const uint64_t queues = count > 1 ? static_cast<uint64_t>(count) : 1;
  const uint64_t semaphores = queues * kSetSize;  // one set of kSetSize semaphores per queue
  char line[256];
  if (limits.shmmax != 0 && limits.shmmax < static_cast<uint64_t>(CONDUIT_SEGMENT_SIZE)) {
    std::snprintf(line, sizeof(line),
                  "The largest shared memory segment (%llu bytes) is smaller than a queue segment (%d bytes).",
                  static_cast<unsigned long long>(limits.shmmax), CONDUIT_SEGMENT_SIZE);
    text = line;
    return CONDUIT_CHECK_ERROR;
  }
  if (limits.semmsl != 0 && limits.semmsl < static_cast<uint64_t>(kSetSize)) {
    std::snprintf(line, sizeof(line), "A semaphore set may hold %llu semaphores; a queue needs a set of %d.",
                  static_cast<unsigned long long>(limits.semmsl), kSetSize);
    text = line;
    return CONDUIT_CHECK_ERROR;
  }
  // Each queue takes one segment and one semaphore set, so shmmni and semmni are compared with the
  // queue count, while semmns counts single semaphores and is compared with queues times kSetSize.
  if ((limits.shmmni != 0 && limits.shmmni < queues) || (limits.semmni != 0 && limits.semmni < queues) ||
      (limits.semmns != 0 && limits.semmns < semaphores)) {
    std::snprintf(line, sizeof(line),
                  "The system allows too few shared memory segments (%llu) or semaphores (%llu sets, %llu in all) "
                  "for %llu queues.",
                  static_cast<unsigned long long>(limits.shmmni), static_cast<unsigned long long>(limits.semmni),
                  static_cast<unsigned long long>(limits.semmns), static_cast<unsigned long long>(queues));
    text = line;
    return CONDUIT_CHECK_ERROR;
  }
  // shmall counts pages and a segment takes whole pages, so the size is rounded up per queue
  // before multiplying. With 4096-byte pages, 33,622,316 bytes need 8,209 pages, and ten queues
  // need 82,090.
  const uint64_t needed_pages =
      queues * ((static_cast<uint64_t>(CONDUIT_SEGMENT_SIZE) + limits.page_size - 1) / limits.page_size);
  if (limits.shmall != 0 && limits.shmall < needed_pages) {
    std::snprintf(line, sizeof(line),
                  "All shared memory together (%llu pages) may not hold %llu queues (%llu pages); "
                  "some queues may fail to open.",
                  static_cast<unsigned long long>(limits.shmall), static_cast<unsigned long long>(queues),
                  static_cast<unsigned long long>(needed_pages));
    text = line;
    return CONDUIT_CHECK_WARNING;
  }
  std::snprintf(line, sizeof(line), "The system should be able to run the specified number of queues (%d).",
                static_cast<int>(queues));
  text = line;
  return CONDUIT_CHECK_OK;
}

}  // namespace conduit

extern "C" int conduit_checksys(int count, char* text, size_t size) {
  // Cleared before the check starts, so a check that fails midway leaves an empty string and not
  // the caller's old bytes.
  if (text && size > 0) text[0] = '\0';
  return kitbag::c_entry(CONDUIT_ERR_SYSTEM, [&] {
    std::string line;
    const int rc = conduit::check_ipc_limits(count, conduit::read_ipc_limits(), line);
    if (text && size > 0) std::snprintf(text, size, "%s", line.c_str());
    return rc;
  });
}

namespace {

// Finds the semaphore set by the digest of its name and reaches the segment only through the
// record the set carries, because the segment itself has a private key. Without a set the list is
// therefore empty.
conduit_ipc_entry** list_ipc(apr_pool_t* pool, const char* name) {
  const std::string queue = name;
  struct Found {
    const char* type;
    std::string key;
    int id;
    int cpid;
    int lpid;
  };
  std::vector<Found> found;
  const conduit::NamedSet set = conduit::find_set(conduit::digest_of(queue + "_sem"));
  if (set.id != -1) {
    // An identifier can be reused by the system, so recorded_segment compares size, creator and
    // key before the recorded one is believed.
    if (const int shm = conduit::recorded_segment(set.segment); shm != -1) {
      shmid_ds ds{};
      // The segment may vanish between the two looks; it is then left out and the set is still
      // listed.
      if (shmctl(shm, IPC_STAT, &ds) == 0)
        found.push_back({"shm", queue + "_shm", shm, static_cast<int>(ds.shm_cpid), static_cast<int>(ds.shm_lpid)});
    }
    // GETPID gives -1 if the set has gone meanwhile, which is listed as 0.
    const int lpid = semctl(set.id, conduit::kWakeSem, GETPID);
    found.push_back({"sem", queue + "_sem", set.id, 0, lpid > 0 ? lpid : 0});
  }

  // The extra zeroed slot is the NULL that ends the list.
  auto** list = static_cast<conduit_ipc_entry**>(apr_pcalloc(pool, sizeof(conduit_ipc_entry*) * (found.size() + 1)));
  if (!list) return nullptr;
  const char* lock_file = found.empty() ? nullptr : apr_pstrdup(pool, conduit::queue_lock_file(queue).c_str());
  for (size_t i = 0; i < found.size(); ++i) {
    auto* entry = static_cast<conduit_ipc_entry*>(apr_pcalloc(pool, sizeof(conduit_ipc_entry)));
    // lock_file is tested here because it is rightly null when nothing was found, and an empty
    // list must still be returned.
    if (!entry || !lock_file) return nullptr;
    entry->type = found[i].type;
    entry->key = apr_pstrdup(pool, found[i].key.c_str());
    entry->keyfile = lock_file;
    entry->id = found[i].id;
    entry->cpid = found[i].cpid;
    entry->lpid = found[i].lpid;
    list[i] = entry;
  }
  return list;
}

}  // namespace

extern "C" conduit_ipc_entry** conduit_ipc_info(apr_pool_t* pool, const char* name) {
  if (!pool || !name || !*name) return nullptr;
  return kitbag::c_entry_ptr([&] { return list_ipc(pool, name); });
}

// Works from the identifier in the entry, without another lookup by name. List both resources
// before removing either: once the set is gone its record is gone too, and the segment can no
// longer be found by name. A segment still attached lives on until its last detach, whereas a set
// disappears at once and its waiters fail.
extern "C" int conduit_ipc_clean(apr_pool_t* /*pool*/, const conduit_ipc_entry* entry, int* syserr) {
  if (syserr) *syserr = 0;
  if (!entry || !entry->type) {
    if (syserr) *syserr = EINVAL;
    return 1;
  }
  const std::string_view type = entry->type;
  int rc = -1;
  if (type == "shm")
    rc = shmctl(entry->id, IPC_RMID, nullptr);
  else if (type == "sem")
    rc = semctl(entry->id, 0, IPC_RMID);
  else
    errno = EINVAL;
  // An unknown type arrives here as well, with rc still -1 and errno set to EINVAL.
  if (rc != 0) {
    if (syserr) *syserr = errno;
    return 1;
  }
  // The queue's lock file goes too, so that nothing of the name is left.
  if (entry->keyfile) unlink(entry->keyfile);
  return 0;
}

// The name is digested as given, with no suffix added, so a queue's semaphore is reached only by
// its full "_sem" name.
extern "C" int conduit_test_sem(const char* name, int initial, int create, int acquire) {
  if (!name) return 1;
  return kitbag::c_entry(1, [&] {
    conduit::NamedSet set;
    bool created = false;
    // An existing set keeps its count here. A new one starts at `initial`, with a negative value
    // taken as 0 and one above 32,767 refused, which ends the test with 1.
    if (conduit::make_set(conduit::digest_of(name), initial, set, created) != 0) return 1;
    // Made afresh, or taken over with the create flag: it starts at `initial`
    // and goes again when closed.
    if (create && !created) (void)conduit::set_wake_count(set.id, initial);
    // Taking 1 from a count of 0 blocks until someone releases, so a fresh semaphore with
    // `initial` 0 and `acquire` set waits for another process.
    sembuf op{conduit::kWakeSem, static_cast<short>(acquire ? -1 : 1), 0};
    int rc;
    do {
      // A signal handler can interrupt the wait, which is then started again.
      rc = semop(set.id, &op, 1);
    } while (rc == -1 && errno == EINTR);
    if (created || create) (void)conduit::remove_set(set.id);
    return 0;
  });
}
