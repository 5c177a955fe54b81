/*
 * The loader plug-in of a store of one node: the node has no partner to
 * hand over to, so it decides alone.
 *  - At start it is active, unless the key Active of its configuration
 *    group says "false".
 *  - A request to change the state is accepted and applied: a thread of the
 *    plug-in calls the hypervisor's state-change callback with the value,
 *    as a plug-in that switches by itself would (the callback takes the
 *    hypervisor's instance lock, which the request may hold).
 *  - The store's loader announcements carry nothing for it.
 * ldr_finalize waits for every callback thread it started.
 */
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

extern "C" {
typedef int (*statechange_fn)(int state, void* context);
}

namespace {

struct Loader {
  statechange_fn callback = nullptr;
  void* callback_context = nullptr;
  bool start_active = true;
  std::mutex lock;
  bool stopping = false;
  std::vector<std::thread> callers;
};

}  // namespace

extern "C" {

void* ldr_initialize(void* /*context*/, statechange_fn fn, void* fn_context, int* status) {
  if (status) *status = 0;
  if (!fn) return nullptr;  // nothing it could switch: run without a plug-in
  try {
    auto loader = std::make_unique<Loader>();
    loader->callback = fn;
    loader->callback_context = fn_context;
    return loader.release();  // owned by the hypervisor until ldr_finalize
  } catch (const std::exception&) {
    return nullptr;
  }
}

int ldr_setparam(void* handle, const char* key, const char* value) {
  auto* loader = static_cast<Loader*>(handle);
  if (!loader || !key || !value) return 0;
  if (std::string_view(key) == "Active") loader->start_active = std::string_view(value) != "false";
  return 0;
}

int ldr_start(void* handle, int* active) {
  const auto* loader = static_cast<Loader*>(handle);
  if (active) *active = loader && loader->start_active ? 1 : 0;
  return 0;
}

int ldr_getstate(void* /*handle*/, int* /*state*/) { return 0; }

int ldr_setstate(void* handle, int state) {
  auto* loader = static_cast<Loader*>(handle);
  if (!loader) return 1;
  std::lock_guard<std::mutex> guard(loader->lock);
  if (loader->stopping) return 1;
  try {
    loader->callers.emplace_back([fn = loader->callback, context = loader->callback_context, state] {
      fn(state, context);
    });
  } catch (const std::exception&) {
    return 1;  // refused: nothing changes
  }
  return 0;
}

int ldr_ioctl(void* /*handle*/, const void* /*data*/, int /*size*/) { return 0; }

int ldr_finalize(void** handle) {
  if (!handle || !*handle) return 0;
  std::unique_ptr<Loader> loader(static_cast<Loader*>(*handle));
  *handle = nullptr;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(loader->lock);
    loader->stopping = true;
    threads.swap(loader->callers);
  }
  for (std::thread& t : threads) t.join();
  return 0;
}

}  // extern "C"
