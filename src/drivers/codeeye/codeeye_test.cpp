// The scanner driver loaded as the host loads it, on a pseudo-terminal:
// the test holds the master (the scanner) and gives the slave's name as
// the driver's `port`. A read is known to be armed when a second read is
// refused as busy (a read that does not wait disarms nothing but itself).
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kitbag/sys_err.h"
#include "peripherals/driver.h"
#include "support/driver_library.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/pseudo_terminal.h"

namespace {

using namespace std::chrono_literals;
using quenzo_test::eventually;
using quenzo_test::LogCapture;
using quenzo_test::PseudoTerminal;
using quenzo_test::seconds_since;

// The library's entry points, looked up by name as the host does.
struct Library {
  Library() { error = quenzo_test::load_driver_library(CODEEYE_LIBRARY, calls); }
  periph_drv_table calls{};
  std::string error;
};

// The library is loaded on the first call and kept for the rest of the process, so the tests share
// one table of entry points. An empty `error` means the load worked, which SetUp checks.
const Library& library() {
  static const Library loaded;
  return loaded;
}

struct ReadResult {
  int32_t status;
  std::string code;
};

// One scanner instance; unloaded with the object.
class Scanner {
 public:
  // A failed load is recorded as a test failure and the constructor goes on, since ASSERT_* cannot
  // return from a constructor.
  explicit Scanner(const char* name = "Scan1") {
    EXPECT_EQ(lib().drv_load("simpleinput", name, &handle_), 0);
  }
  ~Scanner() { unload(); }
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  static const periph_drv_table& lib() { return library().calls; }
  void* handle() const { return handle_; }

  // The driver returns 0 for an ignored or unknown setting too, so this check says nothing about
  // whether the value was taken; tests see that from the log or from how reads behave.
  void param(const std::string& key, const std::string& value) {
    char text[PERIPH_TEXT_SIZE] = {};
    EXPECT_EQ(lib().drv_param(handle_, key.c_str(), value.c_str(), text, sizeof text), 0) << key;
  }
  // drv_start's result and text.
  std::pair<int32_t, std::string> start() {
    // The driver writes this text only when the start fails, so after a successful start the
    // zeroed buffer yields an empty string.
    char text[PERIPH_TEXT_SIZE] = {};
    const int32_t rc = lib().drv_start(handle_, text, sizeof text);
    return {rc, text};
  }
  // DRV_CMD_SCANNER_READ into a buffer of `capacity` bytes filled with
  // `fill` first; the code is what the output size covers, `buffer` the
  // whole buffer afterwards.
  ReadResult read(int32_t timeout_ms, int32_t capacity = PERIPH_OUTPUT_SIZE, std::string* buffer = nullptr) {
    // No code sent by these tests contains 'z', so bytes the driver did not store can be
    // recognised in the buffer.
    std::string output(static_cast<size_t>(capacity), 'z');
    int32_t input_size = sizeof timeout_ms;
    // Passes the capacity in and carries the number of stored bytes out; the driver sets it to 0
    // on a refusal or time-out.
    int32_t output_size = capacity;
    const int32_t rc = lib().drv_command(handle_, DRV_CMD_SCANNER_READ, &timeout_ms, &input_size, output.data(), &output_size);
    // The copy is taken as the call returns, so it shows what was stored during the call.
    if (buffer) *buffer = output;
    return {rc, output.substr(0, static_cast<size_t>(std::max(output_size, 0)))};
  }
  class PendingRead;
  PendingRead read_async(int32_t timeout_ms, int32_t capacity = PERIPH_OUTPUT_SIZE);
  // Whether a read is armed: a second one is refused.
  bool armed() { return read(0).status == SE_DRV_BUSY; }
  // DRV_CMD_IOCTL: result and output.
  ReadResult ioctl(const std::string& bytes, int32_t capacity = PERIPH_OUTPUT_SIZE) {
    std::string output(static_cast<size_t>(capacity), '\0');
    // The length comes from the string, not from a terminator, so bytes may hold NULs and an empty
    // string reaches the driver as size 0.
    int32_t input_size = static_cast<int32_t>(bytes.size());
    int32_t output_size = capacity;
    const int32_t rc = lib().drv_command(handle_, DRV_CMD_IOCTL, bytes.data(), &input_size, output.data(), &output_size);
    return {rc, output.substr(0, static_cast<size_t>(std::max(output_size, 0)))};
  }
  // Clearing the handle makes a second call do nothing, so a test may unload explicitly and leave
  // the destructor to run afterwards. drv_unload frees the instance, so no other call may still be
  // using the handle.
  void unload() {
    if (handle_) lib().drv_unload(handle_);
    handle_ = nullptr;
  }

 private:
  void* handle_ = nullptr;
};

// A read on another thread. get() waits a bounded time for its result; a
// read still waiting when the object goes (a failed test) is stopped, so
// a fault fails the test instead of hanging it.
class Scanner::PendingRead {
 public:
  // std::launch::async gives the read its own thread, so it can wait while the test sends bytes.
  // The scanner is held by reference and must outlive this object.
  PendingRead(Scanner& scanner, int32_t timeout_ms, int32_t capacity)
      : scanner_(scanner),
        result_(std::async(std::launch::async,
                           [&scanner, timeout_ms, capacity] { return scanner.read(timeout_ms, capacity); })) {}
  // The future of std::async blocks in its destructor until the read returns, so the read has to
  // be ended first. One drv_stop may not do: a read notes the stop count when it arms and ignores
  // stops made before that. So the stop is repeated every 100 ms, at most 100 times, about 10 s.
  // After a successful get() the future is no longer valid and the loop is skipped.
  ~PendingRead() {
    for (int attempt = 0; result_.valid() && attempt < 100; ++attempt) {
      if (result_.wait_for(100ms) == std::future_status::ready) break;
      Scanner::lib().drv_stop(scanner_.handle());
    }
  }
  // A moved-from object holds an invalid future, so its destructor stops nothing and the read
  // belongs to the new object alone.
  PendingRead(PendingRead&&) = default;

  ReadResult get() {
    // On a time-out the future stays valid, which leaves it to the destructor to stop the read.
    if (result_.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the read did not return";
      return {-1, ""};
    }
    return result_.get();
  }

 private:
  Scanner& scanner_;
  std::future<ReadResult> result_;
};

// Defined here because PendingRead is still an incomplete type inside the body of Scanner.
Scanner::PendingRead Scanner::read_async(int32_t timeout_ms, int32_t capacity) {
  return PendingRead(*this, timeout_ms, capacity);
}

class Codeeye : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(library().error, "");
    ASSERT_FALSE(pty_.port().empty());
  }
  // Starts the scanner on the pseudo-terminal with the extra settings.
  void start(const std::vector<std::pair<std::string, std::string>>& settings = {}) {
    scanner_.param("port", pty_.port());
    for (const auto& [key, value] : settings) scanner_.param(key, value);
    const auto [rc, text] = scanner_.start();
    ASSERT_EQ(rc, 0) << text;
  }
  // Waits until the reader has taken every byte the scanner sent.
  void wait_taken() {
    // A second descriptor on the slave lets the test look at the input queue without taking bytes
    // from the reader. O_NOCTTY keeps the terminal from becoming the test's controlling terminal.
    const int fd = ::open(pty_.port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(eventually([&] {
      int queued = -1;
      // placeholder
      return ::ioctl(fd, TIOCINQ, &queued) == 0 && queued == 0;
    }));
    ::close(fd);
    // From the port to the armed read is one step on the reader thread.
    std::this_thread::sleep_for(100ms);
  }

  // Members are destroyed in reverse order: the scanner is unloaded and its reader joined while
  // the pseudo-terminal and the log capture still exist.
  LogCapture log_;
  PseudoTerminal pty_;
  Scanner scanner_;
};

TEST_F(Codeeye, AWaitingReadGetsTheCodeWithoutItsSuffix) {
  // Suffix 456 is cut to 456 & 0xFF = 200, the byte 0xC8, and with that suffix a carriage return
  // is an ordinary byte of the code. With capacity 4 the bytes 1 to 4 are stored, and 5 finds the
  // buffer full and completes the read without being stored.
  const struct {
    const char* label;
    const char* suffix;  // nullptr: the default
    int32_t capacity;
    std::string sent;
    std::string code;
  } cases[] = {
      {"13 digits and CR", nullptr, PERIPH_OUTPUT_SIZE, "4006381333931\r", "4006381333931"},
      {"suffix 200", "200", PERIPH_OUTPUT_SIZE, "AB\rC\xC8", "AB\rC"},
      {"suffix's low 8 bits", "456", PERIPH_OUTPUT_SIZE, "xy\xC8", "xy"},
      {"longer than the buffer: the next byte completes it", nullptr, 4, "1234567\r", "1234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts its own instance on the same port, and its unload at the end of the pass
    // frees the port for the next one. The fixture's scanner_ is never started here.
    Scanner scanner("Case");
    scanner.param("port", pty_.port());
    if (c.suffix) scanner.param("suffix", c.suffix);
    ASSERT_EQ(scanner.start().first, 0);
    auto read = scanner.read_async(-1, c.capacity);
    // Bytes that arrive before the read is armed are dropped, so sending has to wait for this. The
    // probe is a read with time-out 0, which arms and disarms within one hold of the driver's lock
    // and so cannot make the pending read busy.
    ASSERT_TRUE(eventually([&] { return scanner.armed(); }));
    ASSERT_TRUE(pty_.send(c.sent));
    const ReadResult result = read.get();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.code.size(), c.code.size());
    // An overlong code leaves a tail, here "67\r" after the 5 that completed the read; the reader
    // takes it before the instance goes.
    wait_taken();
  }
  EXPECT_EQ(pty_.drain(), "") << "nothing is echoed to the scanner";
}

TEST_F(Codeeye, CodesScannedWhileNobodyReadsAreDropped) {
  start();
  std::string buffer;
  const auto begun = std::chrono::steady_clock::now();
  const ReadResult late = scanner_.read(500, 16, &buffer);
  EXPECT_GE(seconds_since(begun), 0.5);
  EXPECT_EQ(late.status, SE_DRV_TIMEOUT);
  EXPECT_EQ(late.code, "");
  // Scanned a moment later: stored nowhere, and not the next read's code.
  ASSERT_TRUE(pty_.send("999\r"));
  // Without this wait the next read could arm while 999 is still in the port and receive it as its
  // code.
  wait_taken();
  auto next = scanner_.read_async(-1);
  ASSERT_TRUE(eventually([&] { return scanner_.armed(); }));
  ASSERT_TRUE(pty_.send("42\r"));
  EXPECT_EQ(next.get().code, "42");
  EXPECT_EQ(buffer, std::string(16, 'z')) << "the timed-out caller's buffer is untouched";
  // With time-out 0 the driver does not wait at all and reports success with no bytes, not
  // SE_DRV_TIMEOUT.
  EXPECT_EQ(scanner_.read(0).status, 0) << "a read that does not wait";
}

TEST_F(Codeeye, StopWakesAWaitingReadWithTheBytesSoFar) {
  start();
  auto read = scanner_.read_async(-1);
  ASSERT_TRUE(eventually([&] { return scanner_.armed(); }));
  ASSERT_TRUE(pty_.send("12"));
  // Both bytes must be stored before the stop, or the read could return with fewer than two.
  wait_taken();
  EXPECT_EQ(Scanner::lib().drv_stop(scanner_.handle()), 0);
  const ReadResult result = read.get();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.code, "12");
  // The rest of that code went nowhere; the next read gets the next code.
  ASSERT_TRUE(pty_.send("3\r"));
  wait_taken();
  auto next = scanner_.read_async(-1);
  ASSERT_TRUE(eventually([&] { return scanner_.armed(); }));
  ASSERT_TRUE(pty_.send("77\r"));
  EXPECT_EQ(next.get().code, "77");
}

TEST_F(Codeeye, ASecondReadWhileOneWaitsIsRefusedAndLeavesTheFirstAlone) {
  start();
  auto first = scanner_.read_async(-1);
  ASSERT_TRUE(eventually([&] { return scanner_.armed(); }));
  std::string buffer;
  // The refusal comes before the driver touches the armed buffer or starts to wait, so the 200 ms
  // do not matter.
  const ReadResult second = scanner_.read(200, 32, &buffer);
  EXPECT_EQ(second.status, SE_DRV_BUSY);
  EXPECT_EQ(second.code, "");
  ASSERT_TRUE(pty_.send("5012345678900\r"));
  const ReadResult result = first.get();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.code, "5012345678900");
  EXPECT_EQ(buffer, std::string(32, 'z'));
}

TEST_F(Codeeye, RawWritesReachTheScannerUnchanged) {
  start();
  // The explicit length 5 keeps the NUL and the 0xFF after it; without it the string would end at
  // the carriage return.
  const std::string bytes("\x16T\r\0\xFF", 5);
  const ReadResult sent = scanner_.ioctl(bytes);
  EXPECT_EQ(sent.status, 0);
  EXPECT_EQ(sent.code, "") << "output size 0";
  EXPECT_EQ(pty_.receive(bytes.size()), bytes);

  const std::string invalid = "Invalid size: 0. Expected at least one byte to send.";
  const ReadResult empty = scanner_.ioctl("");
  EXPECT_EQ(empty.status, SE_BADPARAM);
  EXPECT_EQ(empty.code, invalid);
  // Capacity 8 leaves room for 7 characters and the closing NUL, and the reported size leaves the
  // NUL out, so the text is "Invalid".
  const ReadResult cut = scanner_.ioctl("", 8);
  EXPECT_EQ(cut.status, SE_BADPARAM);
  EXPECT_EQ(cut.code, invalid.substr(0, 7));
}

TEST_F(Codeeye, CommandsAndTheirSupport) {
  start();
  const struct {
    int32_t command;
    int32_t supported;
  } cases[] = {{DRV_CMD_SCANNER_READ, 1}, {DRV_CMD_IOCTL, 1}, {DRV_CMD_PRN_PRINT, 0}, {DRV_CMD_BB_READ, 0}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(Scanner::lib().drv_supports(scanner_.handle(), c.command), c.supported);
    // An unknown command is rejected before its buffers are looked at, so null pointers will do
    // here.
    if (!c.supported) {
      int32_t size = 0;
      int32_t output_size = 0;
      EXPECT_EQ(Scanner::lib().drv_command(scanner_.handle(), c.command, nullptr, &size, nullptr, &output_size),
                SE_DRV_ERROR);
    }
  }
  // A read without its time-out is refused, not read past.
  int32_t short_input = 2;
  int32_t output_size = 16;
  char output[16];
  // Two bytes are fewer than the four of the int32_t time-out. The output size starts at 16 to
  // show that the refusal resets it to 0.
  EXPECT_EQ(Scanner::lib().drv_command(scanner_.handle(), DRV_CMD_SCANNER_READ, "\xFF\xFF", &short_input, output,
                                   &output_size),
            SE_BADPARAM);
  EXPECT_EQ(output_size, 0);
}

TEST_F(Codeeye, ParametersReachThePortSettings) {
  // The driver logs the settings it is about to request, after opening the port and before
  // configuring it, so `line` checks parsing and not what the port accepted. An unknown parity
  // letter such as x keeps the earlier value, here odd. Bytes accepts 1 to 256, so 0 and 300 warn
  // and 12 does not.
  const struct {
    const char* label;
    std::vector<std::pair<std::string, std::string>> settings;
    const char* line;
    bool warned;
  } cases[] = {
      {"defaults", {}, "baudrate: 9600, databits: 8, stopbits: 1, parity: 0", false},
      {"names in any case", {{"BaudRate", "19200"}, {"DATABITS", "7"}, {"StopBits", "2"}, {"parity", "Even"}},
       "baudrate: 19200, databits: 7, stopbits: 2, parity: 2", false},
      {"parity by its first letter", {{"parity", "odd"}, {"parity", "x"}}, "parity: 1", false},
      {"mark and space", {{"parity", "Mark"}}, "parity: 3", false},
      {"space", {{"parity", "s"}}, "parity: 4", false},
      {"empty values are ignored", {{"baudrate", ""}, {"parity", ""}}, "baudrate: 9600, databits: 8", false},
      {"bytes 0", {{"bytes", "0"}}, "baudrate: 9600", true},
      {"bytes 300", {{"bytes", "300"}}, "baudrate: 9600", true},
      {"bytes 12", {{"bytes", "12"}, {"unknown", "1"}}, "baudrate: 9600", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Lines of the previous case would otherwise satisfy the checks below. The Bytes warning is
    // logged while parameters are set, so the clearing has to come before them.
    log_.clear();
    Scanner scanner("Params");
    scanner.param("port", pty_.port());
    for (const auto& [key, value] : c.settings) scanner.param(key, value);
    ASSERT_EQ(scanner.start().first, 0);
    EXPECT_TRUE(log_.contains("DEBUG", std::string("Setting serial port parameters to: ")));
    EXPECT_TRUE(log_.contains("DEBUG", c.line)) << log_.text();
    EXPECT_EQ(log_.contains("WARN", "Invalid value for parameter Bytes, setting default to 256"), c.warned);
    scanner.unload();
  }
}

TEST_F(Codeeye, StartFailuresSayWhy) {
  {
    Scanner no_port("NoPort");
    const auto [rc, text] = no_port.start();
    EXPECT_EQ(rc, SE_DRV_ERROR);
    EXPECT_EQ(text, "Port parameter is incorrect");
  }
  {
    Scanner missing("Missing");
    missing.param("port", "/dev/no-such-scanner");
    const auto [rc, text] = missing.start();
    EXPECT_EQ(rc, SE_DRV_ERROR);
    EXPECT_EQ(text, "Error opening port /dev/no-such-scanner (-1)");
  }
  // The fixture's scanner now holds the port, and the second instance's open is refused for as
  // long as it does.
  start();
  Scanner twice("Twice");
  twice.param("port", pty_.port());
  const auto [rc, text] = twice.start();
  EXPECT_EQ(rc, SE_DRV_ERROR);
  EXPECT_EQ(text, "Error opening port " + pty_.port() + " (-1)");

  // Starts as a non-null value so that the check shows drv_load clearing the handle even when it
  // refuses its arguments.
  void* handle = reinterpret_cast<void*>(1);
  EXPECT_EQ(Scanner::lib().drv_load("simpleinput", nullptr, &handle), SE_DRV_PARAMINVALID);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(Scanner::lib().drv_load(nullptr, "Scan", &handle), SE_DRV_PARAMINVALID);
}

TEST_F(Codeeye, UnloadEndsTheReaderPromptly) {
  start();
  auto read = scanner_.read_async(-1);
  ASSERT_TRUE(eventually([&] { return scanner_.armed(); }));
  // The waiting read must have returned before the unload, which destroys the lock and condition
  // variable it waits on.
  EXPECT_EQ(Scanner::lib().drv_stop(scanner_.handle()), 0);
  EXPECT_EQ(read.get().status, 0);
  // The reader waits on the port; unload does not wait for a byte.
  auto unloaded = std::async(std::launch::async, [&] { scanner_.unload(); });
  EXPECT_EQ(unloaded.wait_for(10s), std::future_status::ready);
}

// This clock adds up the CPU time of all threads of the process, including the driver's reader;
// time spent sleeping does not count.
double process_cpu_seconds() {
  struct timespec now {};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST_F(Codeeye, AFailingPortIsReadAgainAtGrowingIntervals) {
  start();
  // With the master closed, reads on the slave fail at once instead of timing out.
  pty_.close_master();
  ASSERT_TRUE(eventually([&] { return log_.contains("ERROR", "Error reading serial port " + pty_.port()); }));
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(2s);
  // The waits run 10, 20, 40, 80, 160, 320, 640 and then 1000 ms, so about eight reads fall into
  // the two seconds. A reader that never waited would use close to 2 s of CPU time.
  EXPECT_LT(process_cpu_seconds() - before, 0.5) << "the reader does not spin on the failing port";
  // The error is logged only while the back-off is zero, and only a byte read successfully resets
  // it.
  EXPECT_EQ(log_.count("Error reading serial port"), 1u) << "once per run of failures";
  // The reader may be in a back-off of up to 1 s; unload wakes it through the condition variable.
  auto unloaded = std::async(std::launch::async, [&] { scanner_.unload(); });
  EXPECT_EQ(unloaded.wait_for(10s), std::future_status::ready);
}

}  // namespace
