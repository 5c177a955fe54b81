/*
 * The tracked allocator. A block is one heap allocation laid out as
 * header | data | 8-byte guard; the caller sees the data address. Failures
 * are reported on standard error (and to the error callback for block
 * errors) and answered with NULL or 0; nothing here stops the process
 * except the assertions of _sys_copybuffer.
 *
 * The blocks of an instance are kept in 1024 stripes, chosen by the heap
 * region of the block's address (1 MiB regions), each with a lock of its
 * own, its set of header addresses and its share of the bytes in use.
 * Threads allocate from heap regions of their own, so they rarely meet on
 * a stripe, and no lock or counter is shared by every allocation. The set
 * holds the live blocks and, marked as released, the addresses given back
 * recently; it lets a release check an address before reading its header,
 * so a second release of a block already given back to the heap is
 * reported without touching freed memory. The heap soon hands a released
 * address out again, and the new block takes its marked slot back: a
 * release and the next allocation each cost one look-up.
 *
 * The one newest-first list of the instance is made whenever it is read:
 * every allocation and resize stamps its block (stamp.cpp: the time, or
 * for a thread that allocates alone its previous stamp plus one), kept
 * with its address in the stripe's set, and sys_memfinish and
 * sys_memlink link the live blocks through the headers' `older` and `newer`
 * in the order of their stamps. A block made after another, in any thread
 * that knew of the other (the same thread, or one that learnt of it through
 * any lock or signal), carries the later stamp, so the report's order,
 * lines and totals are those of the single list; blocks made at the same
 * moment by threads that knew nothing of each other come in either order,
 * as they did under one lock. The header keeps its size, so a block costs
 * the heap what it did.
 */
#include "kitbag/sys_mem.h"

#include <apr_allocator.h>
#include <apr_general.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/c_entry.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_time.h"
#include "ptrset.h"
#include "stamp.h"

sys_meminst* glomeminst = nullptr;

namespace {

constexpr const char* kLeakFile = "memleak.log";
constexpr size_t kHeader = sizeof(sys_memhdr);
constexpr size_t kGuard = sizeof(int64_t);
// Addresses remembered as released, per stripe, to tell a repeated release
// from a wild one: past this many, they are forgotten all at once when the
// stripe's set is full (a repeat is then reported as invalid, still without
// reading freed memory). Small enough for the set to stay in the
// processor's caches.
constexpr size_t kReleasedMemory = 1u << 10;

static_assert(kHeader % 16 == 0, "the data behind the header keeps the heap's alignment");

// A thread's blocks come from heap regions of its own (its arena), a
// region of 1 MiB usually holds many of them, and 1024 stripes make it
// unlikely that the regions of a few busy threads share a stripe.
constexpr unsigned kStripeBits = 10;
constexpr size_t kStripes = size_t{1} << kStripeBits;
constexpr unsigned kRegionShift = 20;

// A stripe's lock: it guards a few set updates and threads rarely meet on
// a stripe, so a waiter spins (and, when the holder does not come back at
// once, lets other threads run) instead of sleeping in the kernel, and
// letting go is a plain store.
class StripeLock {
 public:
  void lock() {
    if (!held_.exchange(true, std::memory_order_acquire)) return;
    for (unsigned spins = 0;;) {
      while (held_.load(std::memory_order_relaxed)) {
        if (++spins < 256) {
#if defined(__x86_64__)
          _mm_pause();
#endif
        } else {
          sched_yield();
        }
      }
      if (!held_.exchange(true, std::memory_order_acquire)) return;
    }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// One stripe of an instance. The lock guards the sets and the count; the
// count is also read without the lock (sys_memusage), hence atomically.
struct alignas(64) Stripe {
  StripeLock lock;
  // Headers of listed blocks, with their stamps, and of blocks given back
  // to the heap recently (marked as released).
  kitbag::LiveSet live{kReleasedMemory};
  kitbag::PtrSet damaged;  // headers of unlisted blocks still allocated (guard failures)
  int64_t inuse = 0;

  // Under the lock, which orders the writers: a plain atomic store will do.
  void add(int64_t bytes) {
    std::atomic_ref<int64_t> count(inuse);
    count.store(count.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
  }
  int64_t bytes() const {
    return std::atomic_ref<int64_t>(const_cast<int64_t&>(inuse)).load(std::memory_order_relaxed);
  }
};

struct Registry {
  Stripe stripes[kStripes];
};

std::mutex default_mutex;
std::atomic<int> glo_logmemleak{-1};

Registry& registry(sys_meminst* inst) { return *static_cast<Registry*>(inst->live); }

// The stripe of a header address (the address alone: the block may be gone).
Stripe& stripe_of(sys_meminst* inst, uintptr_t hdr) {
  const uint64_t region = hdr >> kRegionShift;
  return registry(inst).stripes[(region * 0x9E3779B97F4A7C15ull) >> (64 - kStripeBits)];
}
Stripe& stripe_of(sys_meminst* inst, const sys_memhdr* hdr) { return stripe_of(inst, reinterpret_cast<uintptr_t>(hdr)); }

sys_memhdr* header_of(void* data) {
  return reinterpret_cast<sys_memhdr*>(static_cast<char*>(data) - kHeader);
}
void* data_of(sys_memhdr* hdr) { return reinterpret_cast<char*>(hdr) + kHeader; }
char* guard_of(sys_memhdr* hdr, uint64_t size) { return static_cast<char*>(data_of(hdr)) + size; }

bool guard_intact(sys_memhdr* hdr) {
  int64_t g;
  std::memcpy(&g, guard_of(hdr, hdr->size), kGuard);
  return g == SYS_MEM_GUARD;
}
void write_guard(sys_memhdr* hdr, int64_t value) { std::memcpy(guard_of(hdr, hdr->size), &value, kGuard); }

struct Locked {
  explicit Locked(sys_meminst* inst) : lock_(inst->lock) { pthread_mutex_lock(lock_); }
  ~Locked() { pthread_mutex_unlock(lock_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pthread_mutex_t* lock_;
};

using StripeGuard = std::lock_guard<StripeLock>;

// Lists a block whose header is filled, with its stamp. False (nothing
// changed) when the live set cannot grow.
[[gnu::always_inline]] inline bool list_block(sys_meminst* inst, sys_memhdr* hdr, uint64_t stamp) {
  Stripe& stripe = stripe_of(inst, hdr);
  StripeGuard lock(stripe.lock);
  if (!stripe.live.insert(hdr, stamp)) return false;
  hdr->older = hdr->newer = nullptr;
  stripe.add(static_cast<int64_t>(hdr->size));
  return true;
}

// While the list is made, each header's `newer` carries its stamp.
uint64_t stamp_of(const sys_memhdr* hdr) { return reinterpret_cast<uintptr_t>(hdr->newer); }

// The live blocks of a chain through `older`, sorted newest first (a stable
// merge sort of the list itself: it needs no memory).
sys_memhdr* merge_newest_first(sys_memhdr* a, sys_memhdr* b) {
  sys_memhdr head{};
  sys_memhdr* tail = &head;
  while (a && b) {
    sys_memhdr*& from = stamp_of(b) > stamp_of(a) ? b : a;
    tail->older = from;
    tail = from;
    from = from->older;
  }
  tail->older = a ? a : b;
  return head.older;
}

sys_memhdr* sort_newest_first(sys_memhdr* chain, size_t length) {
  if (length < 2) return chain;
  sys_memhdr* middle = chain;
  for (size_t i = 1; i < length / 2; ++i) middle = middle->older;
  sys_memhdr* second = middle->older;
  middle->older = nullptr;
  return merge_newest_first(sort_newest_first(chain, length / 2), sort_newest_first(second, length - length / 2));
}

// Links every listed block into the one newest-first list at inst->newest
// and brings inst->inuse up to date; returns the head.
sys_memhdr* link_all(sys_meminst* inst) {
  Registry& reg = registry(inst);
  for (Stripe& stripe : reg.stripes) stripe.lock.lock();
  sys_memhdr* chain = nullptr;
  size_t length = 0;
  int64_t inuse = 0;
  for (Stripe& stripe : reg.stripes) {
    stripe.live.for_each([&](const kitbag::StampedSlot& slot) {
      auto* hdr = reinterpret_cast<sys_memhdr*>(slot.key);
      hdr->older = chain;
      hdr->newer = reinterpret_cast<sys_memhdr*>(static_cast<uintptr_t>(slot.stamp));
      chain = hdr;
      ++length;
    });
    inuse += stripe.bytes();
  }
  sys_memhdr* head = sort_newest_first(chain, length);
  sys_memhdr* newer = nullptr;
  for (sys_memhdr* hdr = head; hdr; hdr = hdr->older) {
    hdr->newer = newer;
    newer = hdr;
  }
  inst->newest = head;
  inst->inuse = inuse;
  for (Stripe& stripe : reg.stripes) stripe.lock.unlock();
  return head;
}

int64_t bytes_in_use(sys_meminst* inst) {
  int64_t inuse = 0;
  for (const Stripe& stripe : registry(inst).stripes) inuse += stripe.bytes();
  return inuse;
}

void report(sys_meminst* inst, bool repeated, const char* op, void* data, sys_memhdr* hdr, const char* file,
            int line) {
  char text[512];
  std::snprintf(text, sizeof text, repeated ? "%s repeated on CLI %p (HDR %p) - %s(%d)"
                                            : "%s invalid on CLI %p (HDR %p) - %s(%d)",
                op, data, static_cast<void*>(hdr), file ? file : "", line);
  if (inst->errcb) inst->errcb(hdr, text, inst->errusr);
  std::fprintf(stderr, "%s\n", text);
}

// What taking a block out of its instance found.
enum class Detach { ok, repeated, invalid, damaged };

// Takes a listed, live, intact block out of its stripe and the count,
// under the stripe's lock. An address that is not a listed block is
// classified without reading its header unless the block is known to be
// still allocated; a block whose guard is damaged is unlisted and uncounted
// but stays allocated. The caller reports outside the lock, so that an
// error callback may use the allocator.
[[gnu::always_inline]] inline Detach detach_block(sys_meminst* inst, sys_memhdr* hdr) {
  Stripe& stripe = stripe_of(inst, hdr);
  StripeGuard lock(stripe.lock);
  kitbag::StampedSlot* slot = stripe.live.find(hdr);
  if (!slot || slot->stamp == 0) {
    if (stripe.damaged.contains(hdr)) return hdr->state == SYS_MEM_RELEASED ? Detach::repeated : Detach::invalid;
    return slot ? Detach::repeated : Detach::invalid;
  }
  // A listed block whose header was overwritten stays listed.
  if (hdr->state != SYS_MEM_LIVE) return hdr->state == SYS_MEM_RELEASED ? Detach::repeated : Detach::invalid;
  hdr->state = SYS_MEM_RELEASED;
  stripe.add(-static_cast<int64_t>(hdr->size));
  // Marked as released: a resize that keeps the address lists it again in
  // the same slot.
  stripe.live.release(*slot);
  if (!guard_intact(hdr)) {
    hdr->state = 0;
    stripe.damaged.insert(hdr);
    return Detach::damaged;
  }
  return Detach::ok;
}

// Remembers the address of a block taken out of its stripe (and marked as
// released there) as still allocated: its resize failed.
void remember_damaged(sys_meminst* inst, uintptr_t address) {
  Stripe& stripe = stripe_of(inst, address);
  StripeGuard lock(stripe.lock);
  stripe.damaged.insert(reinterpret_cast<sys_memhdr*>(address));
}

void free_instance(sys_meminst* inst) {
  inst->magic = 0;
  std::unique_ptr<Registry> reg(static_cast<Registry*>(inst->live));
  inst->live = nullptr;
  std::free(inst);
}

apr_status_t destroy_lock(void* lock) {
  pthread_mutex_destroy(static_cast<pthread_mutex_t*>(lock));
  return APR_SUCCESS;
}

// The instance lock (the error callback's); the pool owns it.
pthread_mutex_t* create_lock(apr_pool_t* pool) {
  auto* lock = static_cast<pthread_mutex_t*>(apr_palloc(pool, sizeof(pthread_mutex_t)));
  if (!lock) return nullptr;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  int rc = pthread_mutex_init(lock, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) return nullptr;
  apr_pool_cleanup_register(pool, lock, destroy_lock, apr_pool_cleanup_null);
  return lock;
}

// Creates the default instance once, however many threads ask at once.
[[gnu::noinline]] sys_meminst* create_default_instance() {
  std::lock_guard<std::mutex> guard(default_mutex);
  sys_meminst* inst = __atomic_load_n(&glomeminst, __ATOMIC_ACQUIRE);
  if (!inst) {
    inst = sys_membegin(__FILE__, __LINE__);
    __atomic_store_n(&glomeminst, inst, __ATOMIC_RELEASE);
  }
  return inst;
}

sys_meminst* default_instance(bool create) {
  sys_meminst* inst = __atomic_load_n(&glomeminst, __ATOMIC_ACQUIRE);
  return inst || !create ? inst : create_default_instance();
}

#ifdef KITBAG_ALLOC_FAILURES
// The provoked failures of sys_memfail_*: the mode and, for the n-th
// failure, the allocations left before it (for "after n", the allocations
// that still succeed).
enum : int { kFailOff, kFailNth, kFailAfter };
std::atomic<int> fail_mode{kFailOff};
std::atomic<int64_t> fail_left{0};
std::atomic<int64_t> attempts{0};
// The thread whose allocations count (the one that armed the switch), known
// by the address of its copy of a thread-local byte.
thread_local char thread_mark;
std::atomic<const char*> armed_thread{nullptr};

// True when this allocation is to fail.
bool provoked_failure() {
  if (armed_thread.load(std::memory_order_acquire) != &thread_mark) return false;
  attempts.fetch_add(1, std::memory_order_relaxed);
  switch (fail_mode.load(std::memory_order_acquire)) {
    case kFailNth: {
      if (fail_left.fetch_sub(1) != 1) return false;
      int armed = kFailNth;
      return fail_mode.compare_exchange_strong(armed, kFailOff);
    }
    case kFailAfter:
      return fail_left.fetch_sub(1) <= 0;
    default:
      return false;
  }
}
#else
constexpr bool provoked_failure() { return false; }
#endif

int read_leak_switch() {
  int v = glo_logmemleak.load();
  if (v == -1) {
    const char* env = std::getenv("WARDENLOGMEMLEAK");
    v = static_cast<int>(std::strtol(env ? env : "0", nullptr, 10));
    glo_logmemleak.store(v);
  }
  return v;
}

}  // namespace

extern "C" sys_meminst* sys_membegin(const char* /*file*/, int /*line*/) {
  if (apr_initialize() != APR_SUCCESS) {
    std::fprintf(stderr, "error creating instance at %s %d\n", __FILE__, __LINE__);
    return nullptr;
  }
  auto* inst = static_cast<sys_meminst*>(std::calloc(1, sizeof(sys_meminst)));
  if (!inst) {
    std::fprintf(stderr, "error creating instance at %s %d\n", __FILE__, __LINE__);
    apr_terminate();
    return nullptr;
  }
  if (apr_pool_create(&inst->pool, nullptr) != APR_SUCCESS || !(inst->lock = create_lock(inst->pool))) {
    std::fprintf(stderr, "error creating instance at %s %d\n", __FILE__, __LINE__);
    if (inst->pool) apr_pool_destroy(inst->pool);
    std::free(inst);
    apr_terminate();
    return nullptr;
  }
  inst->live = kitbag::c_entry_ptr([] { return std::make_unique<Registry>().release(); });
  if (!inst->live) {
    std::fprintf(stderr, "error creating instance at %s %d\n", __FILE__, __LINE__);
    apr_pool_destroy(inst->pool);
    std::free(inst);
    apr_terminate();
    return nullptr;
  }
  inst->magic = SYS_MEM_MAGIC;
  return inst;
}

extern "C" void* sys_memcalloc(size_t size, sys_meminst* inst, const char* file, int line) {
  if (!inst) inst = default_instance(true);
  if (!inst) return nullptr;
  if (inst->magic != SYS_MEM_MAGIC) {
    std::fprintf(stderr, "sys_memcalloc: magic number does not match %s %d\n", file, line);
    return nullptr;
  }
  if (size > SIZE_MAX - kHeader - kGuard) {
    std::fprintf(stderr, "sys_memcalloc: error on calloc %s %d\n", __FILE__, __LINE__);
    return nullptr;
  }
  // Any moment of the call orders the block after every block this thread
  // knew of and before every thread that learns of it.
  const uint64_t stamp = kitbag::block_stamp();
  auto* hdr = provoked_failure() ? nullptr : static_cast<sys_memhdr*>(std::malloc(size + kHeader + kGuard));
  if (!hdr) {
    std::fprintf(stderr, "sys_memcalloc: error on calloc %s %d\n", __FILE__, __LINE__);
    return nullptr;
  }
  // The header is written whole below; only the caller's bytes are cleared.
  *hdr = sys_memhdr{};
  std::memset(data_of(hdr), 0, size);
  hdr->state = SYS_MEM_LIVE;
  hdr->size = size;
  hdr->file = file;
  hdr->line = static_cast<uint16_t>(line);
  write_guard(hdr, SYS_MEM_GUARD);
  if (list_block(inst, hdr, stamp)) return data_of(hdr);
  std::fprintf(stderr, "sys_memcalloc: error on calloc %s %d\n", __FILE__, __LINE__);
  std::free(hdr);
  return nullptr;
}

extern "C" void sys_memrelease(void* address, sys_meminst* inst, const char* file, int line) {
  if (!address) return;
  if (!inst) inst = default_instance(false);
  if (!inst) {
    std::fprintf(stderr, "sys_memrelease: instance not found %s %d\n", file, line);
    return;
  }
  if (inst->magic != SYS_MEM_MAGIC) {
    std::fprintf(stderr, "sys_memrelease: magic number does not match %s %d\n", file, line);
    return;
  }
  sys_memhdr* hdr = header_of(address);
  const Detach found = detach_block(inst, hdr);
  if (found != Detach::ok) {
    report(inst, found == Detach::repeated, "sys_free", address, hdr, file, line);
    return;
  }
  write_guard(hdr, 0);
  std::free(hdr);
}

extern "C" void* sys_memrealloc(void* address, size_t size, sys_meminst* inst, const char* file, int line) {
  if (!address) {
    std::fprintf(stderr, "sys_memrealloc: trying to realloc a NULL pointer %s %d\n", file, line);
    return nullptr;
  }
  if (!inst) inst = default_instance(false);
  if (!inst) {
    std::fprintf(stderr, "sys_memrealloc: invalid instance %s %d\n", file, line);
    return nullptr;
  }
  if (inst->magic != SYS_MEM_MAGIC) {
    std::fprintf(stderr, "sys_memrealloc: magic number does not match %s %d\n", file, line);
    return nullptr;
  }
  sys_memhdr* hdr = header_of(address);
  const Detach found = detach_block(inst, hdr);
  if (found != Detach::ok) {
    report(inst, found == Detach::repeated, found == Detach::damaged ? "sys_realloc" : "sys_memrealloc", address, hdr,
           file, line);
    return nullptr;
  }
  write_guard(hdr, 0);
  if (provoked_failure()) {
    // As a failed resize, except that the old block goes back to the heap:
    // its caller may not use it any more, and a test must not leak it.
    std::fprintf(stderr, "sys_memrealloc: error on realloc %s %d\n", __FILE__, __LINE__);
    std::free(hdr);
    return nullptr;
  }
  const auto old = reinterpret_cast<uintptr_t>(hdr);
  sys_memhdr* grown = nullptr;
  if (size <= SIZE_MAX - kHeader - kGuard) grown = static_cast<sys_memhdr*>(std::realloc(hdr, size + kHeader + kGuard));
  if (!grown) {
    std::fprintf(stderr, "sys_memrealloc: error on realloc %s %d\n", __FILE__, __LINE__);
    remember_damaged(inst, old);  // still allocated, no longer listed
    return nullptr;
  }
  grown->state = SYS_MEM_LIVE;
  grown->size = size;
  grown->file = file;
  grown->line = static_cast<uint16_t>(line);
  write_guard(grown, SYS_MEM_GUARD);
  if (list_block(inst, grown, kitbag::block_stamp())) return data_of(grown);
  // The block cannot be listed: it goes, as after a failed resize.
  std::fprintf(stderr, "sys_memrealloc: error on realloc %s %d\n", __FILE__, __LINE__);
  write_guard(grown, 0);
  std::free(grown);
  return nullptr;
}

extern "C" int32_t sys_memusage(sys_meminst* inst, const char* file, int line) {
  if (!inst) inst = default_instance(false);
  if (!inst) {
    std::fprintf(stderr, "sys_memusage: invalid instance %s %d\n", file, line);
    return 0;
  }
  if (inst->magic != SYS_MEM_MAGIC) {
    std::fprintf(stderr, "sys_memusage: magic number does not match %s %d\n", file, line);
    return 0;
  }
  const int64_t inuse = bytes_in_use(inst);
  std::atomic_ref<int64_t>(inst->inuse).store(inuse, std::memory_order_relaxed);
  return static_cast<int32_t>(inuse);
}

extern "C" sys_memhdr* sys_memlink(sys_meminst* inst) {
  if (!inst) inst = default_instance(false);
  if (!inst || inst->magic != SYS_MEM_MAGIC) return nullptr;
  return link_all(inst);
}

extern "C" void sys_memerror(sys_meminst* inst, sys_memerror_fn callback, void* user, const char* file, int line) {
  if (!inst) inst = default_instance(false);
  if (!inst) return;
  if (inst->magic != SYS_MEM_MAGIC) {
    std::fprintf(stderr, "sys_memerror: magic number does not match %s %d\n", file, line);
    return;
  }
  Locked lock(inst);
  inst->errcb = callback;
  inst->errusr = user;
}

extern "C" void sys_memdestroy(sys_meminst** instp) {
  if (!instp || !*instp) return;
  sys_meminst* inst = *instp;
  *instp = nullptr;
  if (inst->magic != SYS_MEM_MAGIC) return;
  if (inst == glomeminst) __atomic_store_n(&glomeminst, nullptr, __ATOMIC_RELEASE);
  for (Stripe& stripe : registry(inst).stripes) {
    stripe.live.for_each([](const kitbag::StampedSlot& slot) { std::free(reinterpret_cast<void*>(slot.key)); });
  }
  apr_pool_destroy(inst->pool);
  free_instance(inst);
  apr_terminate();
}

extern "C" int64_t sys_memfinish(sys_meminst* inst, const char* file, int line) {
  if (!inst && !glomeminst) return 0;
  int logleaks = read_leak_switch();
  if (!inst) {
    std::lock_guard<std::mutex> guard(default_mutex);
    inst = glomeminst;
    __atomic_store_n(&glomeminst, nullptr, __ATOMIC_RELEASE);
  } else if (inst == glomeminst) {
    __atomic_store_n(&glomeminst, nullptr, __ATOMIC_RELEASE);
  }
  if (!inst) return 0;
  if (inst->magic != SYS_MEM_MAGIC) {
    std::fprintf(stderr, "sys_memfinish: magic number does not match %s %d\n", file, line);
    return 0;
  }

  apr_pool_cleanup_run(inst->pool, inst->lock, destroy_lock);
  inst->lock = nullptr;
  sys_memhdr* newest = link_all(inst);
  const int64_t inuse = inst->inuse;
  if (!newest || logleaks == 0) {
    apr_pool_destroy(inst->pool);
    free_instance(inst);
    apr_terminate();
    return 0;
  }

  std::FILE* out = std::fopen(kLeakFile, "a");
  if (!out) {
    std::fprintf(stderr, "error creating \"%s\"\n", kLeakFile);
    apr_pool_destroy(inst->pool);
    free_instance(inst);
    apr_terminate();
    return inuse;
  }
  char when[64];
  time_format(time_now(nullptr, nullptr, nullptr, nullptr), when, sizeof when, "%a %b %d %H:%M:%S %Y");
  std::fprintf(out, "> memory leak report: %s (pid: %d)\n\n", when, static_cast<int>(getpid()));
  for (sys_memhdr* hdr = newest; hdr; hdr = hdr->older) {
    std::fprintf(out, "file:%s line:%d size:%d\n", hdr->file ? hdr->file : "", hdr->line,
                 static_cast<int>(hdr->size));
  }
  std::fprintf(out, "\n<\n\n\n");
  std::fclose(out);
  std::fprintf(stderr, "memory leak detected, memory report created: \"%s\"\n", kLeakFile);

  if (inst->errcb) inst->errcb(nullptr, "memory leak detected, memory report created: \"memleak.log\"", inst->errusr);
  apr_pool_destroy(inst->pool);
  free_instance(inst);
  apr_terminate();
  return inuse;
}

#ifdef KITBAG_ALLOC_FAILURES
extern "C" void sys_memfail_nth(int64_t n) {
  fail_mode.store(kFailOff);
  attempts.store(0);
  armed_thread.store(&thread_mark, std::memory_order_release);
  if (n <= 0) return;
  fail_left.store(n);
  fail_mode.store(kFailNth, std::memory_order_release);
}

extern "C" void sys_memfail_after(int64_t n) {
  fail_mode.store(kFailOff);
  attempts.store(0);
  armed_thread.store(&thread_mark, std::memory_order_release);
  fail_left.store(n < 0 ? 0 : n);
  fail_mode.store(kFailAfter, std::memory_order_release);
}

extern "C" void sys_memfail_off(void) {
  fail_mode.store(kFailOff);
  attempts.store(0);
  armed_thread.store(&thread_mark, std::memory_order_release);
}

extern "C" int64_t sys_memfail_count(void) { return attempts.load(); }
#endif

extern "C" int sys_temp_pool(apr_pool_t** pool) {
  if (!pool) return SE_APR_MEMPOOL;
  *pool = nullptr;
  if (kitbag::ensure_apr() != APR_SUCCESS) return SE_APR_MEMPOOL;
  apr_allocator_t* allocator = nullptr;
  if (apr_allocator_create(&allocator) != APR_SUCCESS) return SE_APR_MEMPOOL;
  if (apr_pool_create_ex(pool, nullptr, nullptr, allocator) != APR_SUCCESS) {
    apr_allocator_destroy(allocator);
    *pool = nullptr;
    return SE_APR_MEMPOOL;
  }
  apr_allocator_owner_set(allocator, *pool);
  return SE_SUCCESS;
}

extern "C" int _sys_copybuffer(int32_t* capacity, int32_t* length, char** buffer, const void* data, int32_t count,
                               sys_meminst* inst, const char* file, int line) {
  if (!capacity) sys_assert_failed("prealloc", __func__, __FILE__, __LINE__);
  if (!length) sys_assert_failed("dynsize", __func__, __FILE__, __LINE__);
  if (!buffer) sys_assert_failed("dynbuffer", __func__, __FILE__, __LINE__);
  if (!data) sys_assert_failed("buf", __func__, __FILE__, __LINE__);
  if (count <= 0) return 0;

  int64_t needed = static_cast<int64_t>(*length) + count;
  if (needed > *capacity || !*buffer) {
    int64_t cap = static_cast<int64_t>(*length) + 2 * static_cast<int64_t>(count) + (*length == 0 ? 8192 : 0);
    if (cap >= INT32_MAX) sys_assert_failed("*dynbuffer", __func__, __FILE__, __LINE__);
    size_t bytes = static_cast<size_t>(cap) + 1;
    char* grown = static_cast<char*>(*buffer ? sys_memrealloc(*buffer, bytes, inst, file, line)
                                             : sys_memcalloc(bytes, inst, file, line));
    if (!grown) sys_assert_failed("*dynbuffer", __func__, __FILE__, __LINE__);
    *buffer = grown;
    *capacity = static_cast<int32_t>(cap);
  }
  std::memcpy(*buffer + *length, data, static_cast<size_t>(count));
  *length += count;
  (*buffer)[*length] = '\0';
  return 0;
}
