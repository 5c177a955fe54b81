/*
 * The registry of inkport's open port handles, the write loop over a
 * handle and the driver's one way of waiting. See port.h for the rules; the
 * registry lock guards the list and the opener, never a write.
 */
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "port.h"

namespace inkport {

struct PortHandle {
  std::string name;
  std::unique_ptr<PortDevice> device;
};

namespace {

struct Registry {
  std::mutex lock;
  std::vector<std::unique_ptr<PortHandle>> handles;
  PortOpener opener = nullptr;
};

// Read on every wait without the registry lock: set only while no command
// runs.
std::atomic<Sleeper> installed_sleeper{nullptr};

Registry& registry() {
  static Registry the_registry;
  return the_registry;
}

// The device of a registered handle; nullptr for any other.
PortDevice* registered_device(PortHandle* handle) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  const bool known = std::any_of(r.handles.begin(), r.handles.end(),
                                 [handle](const std::unique_ptr<PortHandle>& h) { return h.get() == handle; });
  return known ? handle->device.get() : nullptr;
}

}  // namespace

void port_sleep(std::chrono::microseconds duration) {
  if (Sleeper sleeper = installed_sleeper.load()) {
    sleeper(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

Sleeper set_sleeper(Sleeper sleeper) { return installed_sleeper.exchange(sleeper); }

PortOpener set_port_opener(PortOpener opener) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  return std::exchange(r.opener, opener);
}

PortHandle* port_open(const std::string& name) {
  Registry& r = registry();
  PortOpener opener = nullptr;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    opener = r.opener ? r.opener : open_platform_port;
  }
  auto handle = std::make_unique<PortHandle>();
  handle->name = name;
  handle->device = opener(name);
  if (!handle->device) return nullptr;
  std::lock_guard<std::mutex> guard(r.lock);
  r.handles.push_back(std::move(handle));
  return r.handles.back().get();
}

void port_close(PortHandle* handle) {
  std::unique_ptr<PortHandle> closing;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto at = std::find_if(r.handles.begin(), r.handles.end(),
                           [handle](const std::unique_ptr<PortHandle>& h) { return h.get() == handle; });
    if (at == r.handles.end()) return;
    closing = std::move(*at);
    r.handles.erase(at);
  }
  // The device closes here, outside the lock.
}

long port_write(PortHandle* handle, std::span<const unsigned char> bytes) {
  PortDevice* device = registered_device(handle);
  if (!device || bytes.empty()) return -1;
  size_t written = 0;
  int failures = 0;
  while (written < bytes.size()) {
    const size_t n = device->write(bytes.subspan(written), kWriteTimeout);
    if (n > 0) {
      written += std::min(n, bytes.size() - written);
      failures = 0;
      continue;
    }
    if (++failures >= kWriteFailures) break;
    port_sleep(kWritePause);
  }
  return static_cast<long>(written);
}

std::optional<uint8_t> port_status(PortHandle* handle) {
  PortDevice* device = registered_device(handle);
  if (!device) return std::nullopt;
  return device->status();
}

size_t port_count() {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.handles.size();
}

}  // namespace inkport
