/*
 * Test support: the scripted port backend of fake_port_backend.h. One
 * lock guards every record; pending reads and event waits wait on one
 * condition that every change of the device's side signals.
 */
#include "fake_port_backend.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace quenzo_test {

namespace {
// The ceiling for a single wait in overlapped_result. A read that reaches it completes with
// whatever has arrived, while an event wait that reaches it answers kSemTimeout.
constexpr auto kLongestWait = std::chrono::seconds(10);
constexpr uint32_t kNotFound = 2;
constexpr uint32_t kInvalidHandle = 6;
constexpr uint32_t kSemTimeout = 121;
}  // namespace

void FakePortBackend::add_device(const std::string& name) {
  std::lock_guard<std::mutex> guard(lock_);
  // Creates an empty, closed record. For a name already present the subscript changes nothing, so
  // adding a device twice keeps its state.
  devices_[name];
}

void FakePortBackend::fail_next(const std::string& operation, uint32_t error) {
  std::lock_guard<std::mutex> guard(lock_);
  // One failure is held per operation, so a second request before the first is used replaces it.
  failures_[operation] = error;
}

void FakePortBackend::answer_next_read(uint32_t answer, const std::string& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  read_answers_.emplace_back(answer, bytes);
}

void FakePortBackend::defer_reads(bool later) {
  std::lock_guard<std::mutex> guard(lock_);
  // Read when a read starts, so changing it leaves reads already pending as they are. Scripted
  // answers still come first and are not deferred.
  defer_reads_ = later;
}

void FakePortBackend::defer_writes(bool later) {
  std::lock_guard<std::mutex> guard(lock_);
  defer_writes_ = later;
}

void FakePortBackend::feed(const std::string& name, const std::string& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  // Bytes queue up whether or not the device is open, so a test can feed before the code under
  // test opens it. The subscript also creates an unknown name, which open then finds.
  devices_[name].input += bytes;
  changed_.notify_all();
}

void FakePortBackend::set_errors(const std::string& name, uint32_t errors) {
  std::lock_guard<std::mutex> guard(lock_);
  devices_[name].errors = errors;
}

void FakePortBackend::set_out_queue(const std::string& name, uint32_t bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  // No notification is needed here, since neither the read wait nor the event wait looks at this
  // value.
  devices_[name].out_queue = bytes;
}

void FakePortBackend::set_modem_status(const std::string& name, uint32_t status) {
  std::lock_guard<std::mutex> guard(lock_);
  devices_[name].modem_status = status;
}

void FakePortBackend::raise_events(const std::string& name, uint32_t events) {
  std::lock_guard<std::mutex> guard(lock_);
  // Events are kept per handle, so they go to every handle this name has been given so far; raised
  // before the first open, they reach none. Bits add up until a wait takes them, so a raise made
  // before the wait is not lost.
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) raised_events_[static_cast<Device>(i + 1)] |= events;
  }
  changed_.notify_all();
}

void FakePortBackend::release_reads() {
  std::lock_guard<std::mutex> guard(lock_);
  // The flag stays set until a read completes in overlapped_result, so a release made before that
  // call still ends the read there.
  released_ = true;
  changed_.notify_all();
}

FakePortBackend::DeviceRecord FakePortBackend::record(const std::string& name) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto at = devices_.find(name);
  // Hands out a copy, so a test can examine it without the lock while other threads go on. An
  // unknown name gives a default record, with nothing open and every count 0.
  return at == devices_.end() ? DeviceRecord{} : at->second;
}

int FakePortBackend::open_events() const {
  std::lock_guard<std::mutex> guard(lock_);
  return events_open_;
}

uint32_t FakePortBackend::scripted(const std::string& operation) {
  const auto at = failures_.find(operation);
  if (at == failures_.end()) return 0;
  const uint32_t error = at->second;
  // Removed before it is returned, so only one call fails and the next one runs normally.
  failures_.erase(at);
  return error;
}

FakePortBackend::DeviceRecord* FakePortBackend::device_of(Device device) {
  // Handles count from 1 and index names_ from 0: with two opens made, 1 and 2 are in range and 0
  // or 3 gives null. A closed device gives null too, which the callers turn into kInvalidHandle.
  // The lock must be held.
  if (device < 1 || static_cast<size_t>(device) > names_.size()) return nullptr;
  DeviceRecord& record = devices_[names_[static_cast<size_t>(device - 1)]];
  return record.open ? &record : nullptr;
}

uint32_t FakePortBackend::open(const std::string& name, Device* device) {
  std::lock_guard<std::mutex> guard(lock_);
  // The scripted failure comes first and returns before any state changes, so after a failed open
  // the device is still closed and can be opened by the next call.
  if (const uint32_t error = scripted("open")) return error;
  const auto at = devices_.find(name);
  if (at == devices_.end()) return kNotFound;
  if (at->second.open) return 5;  // access denied: not shared
  at->second.open = true;
  // Names are only ever appended, so reopening a port yields a new number: the first open gives 1,
  // and opening the same name after a close gives 2.
  names_.push_back(name);
  *device = static_cast<Device>(names_.size());
  return 0;
}

uint32_t FakePortBackend::close(Device device) {
  std::lock_guard<std::mutex> guard(lock_);
  DeviceRecord* record = device_of(device);
  if (!record) return kInvalidHandle;
  // Only the open mark is cleared. Settings, written bytes and unread input stay in the record, so
  // a test can inspect them after the close and a later open finds them again.
  record->open = false;
  return 0;
}

uint32_t FakePortBackend::setup_queues(Device device, uint32_t in, uint32_t out) {
  std::lock_guard<std::mutex> guard(lock_);
  if (const uint32_t error = scripted("setup_queues")) return error;
  DeviceRecord* record = device_of(device);
  if (!record) return kInvalidHandle;
  record->in_queue_size = in;
  record->out_queue_size = out;
  return 0;
}

uint32_t FakePortBackend::get_properties(Device device) {
  std::lock_guard<std::mutex> guard(lock_);
  if (const uint32_t error = scripted("get_properties")) return error;
  // There are no properties to hand back; the call only tells whether the handle is open.
  return device_of(device) ? 0 : kInvalidHandle;
}

uint32_t FakePortBackend::get_settings(Device device, Settings* settings) {
  std::lock_guard<std::mutex> guard(lock_);
  if (const uint32_t error = scripted("get_settings")) return error;
  DeviceRecord* record = device_of(device);
  if (!record) return kInvalidHandle;
  *settings = record->settings;
  return 0;
}

uint32_t FakePortBackend::set_settings(Device device, const Settings& settings) {
  std::lock_guard<std::mutex> guard(lock_);
  if (const uint32_t error = scripted("set_settings")) return error;
  DeviceRecord* record = device_of(device);
  if (!record) return kInvalidHandle;
  record->settings = settings;
  // Counts only the calls that succeeded; a scripted failure or a bad handle returns before this
  // line.
  ++record->settings_applied;
  return 0;
}

uint32_t FakePortBackend::get_timeouts(Device device, Timeouts* timeouts) {
  std::lock_guard<std::mutex> guard(lock_);
  if (const uint32_t error = scripted("get_timeouts")) return error;
  DeviceRecord* record = device_of(device);
  if (!record) return kInvalidHandle;
  *timeouts = record->timeouts;
  return 0;
}

uint32_t FakePortBackend::set_timeouts(Device device, const Timeouts& timeouts) {
  std::lock_guard<std::mutex> guard(lock_);
  if (const uint32_t error = scripted("set_timeouts")) return error;
  DeviceRecord* record = device_of(device);
  if (!record) return kInvalidHandle;
  record->timeouts = timeouts;
  return 0;
}

uint32_t FakePortBackend::clear_errors(Device device, comm_serial::DeviceErrors* state) {
  std::lock_guard<std::mutex> guard(lock_);
  if (const uint32_t error = scripted("clear_errors")) return error;
  DeviceRecord* record = device_of(device);
  if (!record) return kInvalidHandle;
  state->errors = record->errors;
  // The input count is taken live from the unread bytes, so it falls as reads consume them.
  state->in_queue = static_cast<uint32_t>(record->input.size());
  state->out_queue = record->out_queue;
  // Reporting the errors clears them, so a second call sees 0 unless the test sets them again. The
  // queue counts are not reset.
  record->errors = 0;
  return 0;
}

uint32_t FakePortBackend::get_modem_status(Device device, uint32_t* status) {
  std::lock_guard<std::mutex> guard(lock_);
  if (const uint32_t error = scripted("get_modem_status")) return error;
  DeviceRecord* record = device_of(device);
  if (!record) return kInvalidHandle;
  *status = record->modem_status;
  return 0;
}

uint32_t FakePortBackend::line_function(Device device, LineFunction function) {
  std::lock_guard<std::mutex> guard(lock_);
  if (const uint32_t error = scripted("line_function")) return error;
  DeviceRecord* record = device_of(device);
  if (!record) return kInvalidHandle;
  record->line_functions.push_back(function);
  return 0;
}

uint32_t FakePortBackend::set_event_mask(Device device, uint32_t mask) {
  std::lock_guard<std::mutex> guard(lock_);
  if (const uint32_t error = scripted("set_event_mask")) return error;
  DeviceRecord* record = device_of(device);
  if (!record) return kInvalidHandle;
  record->event_masks.push_back(mask);
  return 0;
}

uint32_t FakePortBackend::wait_comm_event(Device device, uint32_t* events, Overlapped* overlapped) {
  std::lock_guard<std::mutex> guard(lock_);
  if (const uint32_t error = scripted("wait_comm_event")) return error;
  if (!device_of(device)) return kInvalidHandle;
  *events = 0;
  // Marks the overlapped as an event wait, which is how overlapped_result picks its branch. The
  // call is pending even if events were already raised; they are picked up there.
  overlapped->internal = kWait;
  return kIoPending;
}

uint32_t FakePortBackend::start_read(Device device, void* buffer, uint32_t count, uint32_t* done,
                                     Overlapped* overlapped) {
  std::lock_guard<std::mutex> guard(lock_);
  *done = 0;
  if (const uint32_t error = scripted("start_read")) return error;
  DeviceRecord* record = device_of(device);
  if (!record) return kInvalidHandle;
  // Counts reads that got past the scripted failure and the handle check, including those answered
  // from the script.
  ++record->reads_started;
  // A scripted answer bypasses the device's input, which stays queued for later reads. Its bytes
  // are cut to the caller's count and the rest is dropped with the entry.
  if (!read_answers_.empty()) {
    auto [answer, bytes] = read_answers_.front();
    read_answers_.pop_front();
    const uint32_t moved = std::min<uint32_t>(count, static_cast<uint32_t>(bytes.size()));
    std::memcpy(buffer, bytes.data(), moved);
    *done = moved;
    return answer;
  }
  const Timeouts& timeouts = record->timeouts;
  // With these time-outs a read never waits: it takes what is there, even nothing. Asked for 10
  // bytes with 4 queued, it returns 4 at once; with other time-outs the same read becomes pending.
  const bool at_once = timeouts.read_interval == Timeouts::kReadAtOnce && timeouts.read_total_constant == 0 &&
                       timeouts.read_total_multiplier == 0;
  if (!defer_reads_ && (record->input.size() >= count || at_once)) {
    const uint32_t moved = std::min<uint32_t>(count, static_cast<uint32_t>(record->input.size()));
    std::memcpy(buffer, record->input.data(), moved);
    record->input.erase(0, moved);
    *done = moved;
    return 0;
  }
  Pending pending;
  // The caller's buffer is kept by pointer and filled only in overlapped_result, so it must stay
  // valid until then. Each device has one pending read; starting another replaces it.
  pending.buffer = static_cast<unsigned char*>(buffer);
  pending.count = count;
  // A total constant of 0 means no deadline of its own, leaving only kLongestWait as the bound.
  // The multiplier does not enter the deadline.
  pending.timed = timeouts.read_total_constant > 0;
  pending.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeouts.read_total_constant);
  pending_reads_[device] = pending;
  overlapped->internal = kRead;
  return kIoPending;
}

uint32_t FakePortBackend::start_write(Device device, const void* buffer, uint32_t count, uint32_t* done,
                                      Overlapped* overlapped) {
  std::lock_guard<std::mutex> guard(lock_);
  *done = 0;
  if (const uint32_t error = scripted("start_write")) return error;
  DeviceRecord* record = device_of(device);
  if (!record) return kInvalidHandle;
  // The bytes are recorded when the write starts, even a deferred one, so a test sees them before
  // the write completes. Deferring delays only the reported count.
  record->written.append(static_cast<const char*>(buffer), count);
  if (defer_writes_) {
    pending_reads_.erase(-device);  // a write's record lives under the negative handle
    Pending pending;
    pending.written = count;
    pending_reads_[-device] = pending;
    overlapped->internal = kWrite;
    return kIoPending;
  }
  *done = count;
  return 0;
}

uint32_t FakePortBackend::overlapped_result(Device device, Overlapped* overlapped, uint32_t* done, bool wait) {
  // A unique_lock, because the condition must release the lock while it waits; otherwise feed,
  // raise_events and release_reads could never get in to end the wait.
  std::unique_lock<std::mutex> guard(lock_);
  *done = 0;
  if (const uint32_t error = scripted("overlapped_result")) return error;
  const auto limit = std::chrono::steady_clock::now() + kLongestWait;
  switch (overlapped->internal) {
    case kWrite: {
      *done = pending_reads_[-device].written;
      pending_reads_.erase(-device);
      break;
    }
    case kWait: {
      if (!wait) return 996;  // incomplete
      // On a time-out the overlapped keeps its kind, so the caller can ask for the same wait
      // again.
      if (!changed_.wait_until(guard, limit, [&] { return raised_events_[device] != 0; })) return kSemTimeout;
      raised_events_[device] = 0;
      break;
    }
    case kRead: {
      auto at = pending_reads_.find(device);
      if (at == pending_reads_.end()) return kInvalidHandle;
      const Pending pending = at->second;
      auto ready = [&] {
        // Looked up afresh at each check, because the device may be closed while the wait has the
        // lock released.
        DeviceRecord* record = device_of(device);
        return released_ || !record || record->input.size() >= pending.count ||
               (pending.timed && std::chrono::steady_clock::now() >= pending.deadline);
      };
      // The read stays registered on this return, so a caller can poll until it is ready.
      if (!wait && !ready()) return 996;
      const auto until = pending.timed ? std::min(pending.deadline, limit) : limit;
      // The result is ignored on purpose: running out of time is a normal end for a read. For 8
      // bytes with 3 arrived and a constant of 50 ms, it succeeds after 50 ms with 3 bytes moved.
      changed_.wait_until(guard, until, ready);
      released_ = false;
      DeviceRecord* record = device_of(device);
      if (!record) return kInvalidHandle;
      const uint32_t moved = std::min<uint32_t>(pending.count, static_cast<uint32_t>(record->input.size()));
      std::memcpy(pending.buffer, record->input.data(), moved);
      record->input.erase(0, moved);
      pending_reads_.erase(at);
      *done = moved;
      break;
    }
    default:
      return kInvalidHandle;
  }
  // A finished operation can be collected once; asking again with the same overlapped falls to the
  // default case.
  overlapped->internal = kNone;
  return 0;
}

uint32_t FakePortBackend::create_event(Event* event) {
  std::lock_guard<std::mutex> guard(lock_);
  if (const uint32_t error = scripted("create_event")) return error;
  *event = ++events_made_;
  // Counted only on success, so open_events tells a test whether every event made has also been
  // closed.
  ++events_open_;
  return 0;
}

uint32_t FakePortBackend::close_event(Event /*event*/) {
  std::lock_guard<std::mutex> guard(lock_);
  --events_open_;
  return 0;
}

// Answers at once without blocking, whatever time-out is given.
uint32_t FakePortBackend::wait_event_object(Event /*event*/, uint32_t /*timeout_ms*/) { return kWaitTimeout; }

std::string FakePortBackend::message(uint32_t error) { return "fake error " + std::to_string(error); }

}  // namespace quenzo_test
