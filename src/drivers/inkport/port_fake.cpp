/*
 * The scriptable parallel port of inkport's tests and the recorder of the
 * driver's waits (port_fake.h).
 */
#include "port_fake.h"

#include <algorithm>
#include <utility>

namespace inkport {
namespace {

FakePort* current = nullptr;  // the installed fake; set and cleared on the test's thread
WaitRecorder* recorder = nullptr;  // the installed recorder, likewise

}  // namespace

// Holds a reference to the FakePort, and even the destructor locks and counts through it, so the
// FakePort must outlive every device it opened. The tests declare the port before the driver
// instance, whose unload then closes the device first.
class FakeDevice : public PortDevice {
 public:
  explicit FakeDevice(FakePort& port) : port_(port) {}
  ~FakeDevice() override {
    std::lock_guard<std::mutex> guard(port_.lock_);
    ++port_.closes_;
  }
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  size_t write(std::span<const unsigned char> bytes, std::chrono::milliseconds /*total*/) override {
    std::lock_guard<std::mutex> guard(port_.lock_);
    ++port_.attempts_;
    // After accept(2, 3), ten bytes go out as min(10, 2, 3) = 2, then min(8, 2, 1) = 1, then 0 on
    // each later attempt.
    const size_t n = std::min({bytes.size(), port_.per_attempt_, port_.left_});
    port_.taken_.append(reinterpret_cast<const char*>(bytes.data()), n);
    // kUnlimited is a marker, not an amount: subtracting from it would turn it into a finite
    // count.
    if (port_.left_ != FakePort::kUnlimited) port_.left_ -= n;
    return n;
  }

  std::optional<uint8_t> status() override {
    std::lock_guard<std::mutex> guard(port_.lock_);
    return port_.status_;
  }

 private:
  FakePort& port_;
};

FakePort::FakePort() {
  // Set before the opener is installed, so that open() finds the port; the destructor undoes the
  // two in reverse.
  current = this;
  previous_ = set_port_opener(&FakePort::open);
}

FakePort::~FakePort() {
  set_port_opener(previous_);
  current = nullptr;
}

std::unique_ptr<PortDevice> FakePort::open(const std::string& name) {
  FakePort* port = current;
  if (!port) return nullptr;
  std::lock_guard<std::mutex> guard(port->lock_);
  // The name is kept even when the open is refused, whereas opens_ counts only the opens that
  // succeed.
  port->last_name_ = name;
  if (port->refuse_opens_ || name.empty()) return nullptr;
  ++port->opens_;
  return std::make_unique<FakeDevice>(*port);
}

void FakePort::set_status(std::optional<uint8_t> status) {
  std::lock_guard<std::mutex> guard(lock_);
  status_ = status;
}

// Replaces what was left of the earlier allowance instead of adding to it. The bytes taken and the
// attempts counted so far stay, so a test can change the script between two prints and still
// compare the whole record.
void FakePort::accept(size_t per_attempt, size_t in_all) {
  std::lock_guard<std::mutex> guard(lock_);
  per_attempt_ = per_attempt;
  left_ = in_all;
}

void FakePort::refuse_opens(bool refuse) {
  std::lock_guard<std::mutex> guard(lock_);
  refuse_opens_ = refuse;
}

std::string FakePort::taken() const {
  std::lock_guard<std::mutex> guard(lock_);
  return taken_;
}

int FakePort::attempts() const {
  std::lock_guard<std::mutex> guard(lock_);
  return attempts_;
}

int FakePort::opens() const {
  std::lock_guard<std::mutex> guard(lock_);
  return opens_;
}

int FakePort::closes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return closes_;
}

std::string FakePort::last_name() const {
  std::lock_guard<std::mutex> guard(lock_);
  return last_name_;
}

WaitRecorder::WaitRecorder() {
  // The same order as in FakePort: the recorder is in place before record() can be called, and is
  // cleared only after the former sleeper is back.
  recorder = this;
  previous_ = set_sleeper(&WaitRecorder::record);
}

WaitRecorder::~WaitRecorder() {
  set_sleeper(previous_);
  recorder = nullptr;
}

void WaitRecorder::record(std::chrono::microseconds duration) {
  WaitRecorder* r = recorder;
  if (!r) return;
  std::lock_guard<std::mutex> guard(r->lock_);
  r->waits_.push_back(duration);
}

std::vector<std::chrono::microseconds> WaitRecorder::take() {
  std::lock_guard<std::mutex> guard(lock_);
  // Hands out the list and leaves an empty one in a single step under the lock, so no wait is lost
  // or returned twice.
  return std::exchange(waits_, {});
}

}  // namespace inkport
