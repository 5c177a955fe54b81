// inkdump's entry points: the folder made at start, prints appended byte
// for byte, a file moved away, a read-only folder and a full disk, the
// status, prints from several threads never mixed and memory that does
// not grow with the prints.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's count of the heap bytes the program holds.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "kitbag/sys_err.h"
#include "peripherals/driver.h"
#include "peripherals/driver_calls.h"
#include "peripherals/fifo_reader.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/private_mount.h"
#include "support/scratch_dir.h"
#include "support/tracked.h"

namespace {

namespace fs = std::filesystem;
using periph_test::drv_call;

// Heap bytes the process holds (APR's pools take their blocks from it).
size_t heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// The process's mapped memory (APR's allocator may map its blocks itself).
size_t mapped_bytes() {
  size_t pages = 0;
  std::istringstream(quenzo_test::read_text("/proc/self/statm")) >> pages;
  return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Descriptors the process holds open.
size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class Printer {
 public:
  explicit Printer(const std::string& path = {}) {
    EXPECT_EQ(drv_load("printer", "Receipt", &handle), 0);
    if (!path.empty()) {
      EXPECT_EQ(periph_test::drv_param_text(handle, "Path", path.c_str()), 0);
    }
  }
  ~Printer() { EXPECT_EQ(drv_unload(handle), 0); }
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  int32_t start(std::string* text = nullptr) { return periph_test::drv_start_text(handle, text); }
  int32_t print(std::string_view bytes) {
    const periph_test::CommandResult r = drv_call(handle, DRV_CMD_PRN_PRINT, bytes);
    EXPECT_EQ(r.output_size, 0);
    return r.rc;
  }

  void* handle = nullptr;
};

class InkdumpTest : public testing::Test {
 protected:
  quenzo_test::ScratchDir scratch{"inkdump-test"};
};

TEST_F(InkdumpTest, StartMakesTheFoldersAndPrintsAppendByteForByte) {
  const std::string path = scratch.file("one/two/three/receipts.txt");
  Printer printer(path);
  EXPECT_FALSE(fs::exists(scratch.file("one")));
  ASSERT_EQ(printer.start(), 0);
  EXPECT_TRUE(fs::is_directory(scratch.file("one/two/three")));
  EXPECT_FALSE(fs::exists(path)) << "the file is made by the first print";

  const std::string first = std::string("first\0\xFF receipt\n", 17);
  const std::string second = periph_test::every_byte(600);
  EXPECT_EQ(printer.print(first), 0);
  EXPECT_EQ(printer.print(second), 0);
  EXPECT_EQ(printer.print(""), 0);
  EXPECT_EQ(scratch.read("one/two/three/receipts.txt"), first + second);

  // Moved away between prints: the next print makes it again.
  fs::rename(path, scratch.file("one/moved.txt"));
  EXPECT_EQ(printer.print("third"), 0);
  EXPECT_EQ(scratch.read("one/two/three/receipts.txt"), "third");
  EXPECT_EQ(scratch.read("one/moved.txt"), first + second);
}

TEST_F(InkdumpTest, APathWithoutSeparatorIsAFileOfTheCurrentFolder) {
  quenzo_test::WorkingFolder here(scratch.path());
  Printer printer("receipts.txt");
  ASSERT_EQ(printer.start(), 0);
  EXPECT_EQ(printer.print("in the current folder"), 0);
  EXPECT_EQ(scratch.entries(), std::vector<std::string>{"receipts.txt"});
  EXPECT_EQ(scratch.read("receipts.txt"), "in the current folder");
}

TEST_F(InkdumpTest, StartWithoutPathAndTheCommandsBesidePrint) {
  Printer printer;
  std::string text;
  EXPECT_EQ(printer.start(&text), SE_DRV_ERROR);
  EXPECT_EQ(text, "Path parameter is incorrect");
  EXPECT_EQ(periph_test::drv_param_text(printer.handle, "path", nullptr), 0) << "a missing value is ignored";
  EXPECT_EQ(printer.start(), SE_DRV_ERROR);
  EXPECT_EQ(periph_test::drv_param_text(printer.handle, "Colour", "red"), 0);

  EXPECT_EQ(drv_supports(printer.handle, DRV_CMD_PRN_PRINT), 1);
  EXPECT_EQ(drv_supports(printer.handle, DRV_CMD_PRN_GETSTATUS), 1);
  EXPECT_EQ(drv_supports(printer.handle, DRV_CMD_CDRAWER_OPEN), 0);
  EXPECT_EQ(drv_supports(printer.handle, DRV_CMD_IOCTL), 0);
  EXPECT_EQ(drv_stop(printer.handle), 0);
}

TEST_F(InkdumpTest, StatusIsReadyEvenWhenTheFileCannotBeOpened) {
  quenzo_test::LogCapture log;
  // The path names a folder: it cannot be opened as a file.
  fs::create_directories(scratch.file("folder"));
  Printer printer(scratch.file("folder"));
  ASSERT_EQ(printer.start(), 0);
  EXPECT_EQ(printer.print("x"), SE_DRV_ERROR);
  for (int32_t code : {DRV_CMD_PRN_GETSTATUS, DRV_CMD_CDRAWER_OPEN, DRV_CMD_IOCTL}) {
    const periph_test::CommandResult r = drv_call(printer.handle, code, "ignored");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.output_size, 0);
  }
  EXPECT_EQ(log.count("Error opening file: " + scratch.file("folder") + ". rc: "), 1u) << log.text();
}

// A read-only folder refuses the open; a full disk refuses the write, and
// the file is closed all the same.
TEST_F(InkdumpTest, AReadOnlyFolderAndAFullDiskAreReportedAndTheFileIsClosed) {
  quenzo_test::PrivateMounts mounts;
  if (!mounts.ok()) GTEST_SKIP() << mounts.why();
  quenzo_test::LogCapture log;

  const std::string locked = scratch.file("locked");
  fs::create_directories(locked);
  scratch.write("locked/receipts.txt", "kept");
  ASSERT_TRUE(mounts.bind_read_only(locked));
  Printer refused(locked + "/receipts.txt");
  ASSERT_EQ(refused.start(), 0);
  EXPECT_EQ(refused.print("lost"), SE_DRV_ERROR);
  EXPECT_TRUE(log.contains("ERROR", "Error opening file: " + locked + "/receipts.txt. rc: ")) << log.text();
  EXPECT_EQ(scratch.read("locked/receipts.txt"), "kept");

  const std::string full = scratch.file("full");
  ASSERT_TRUE(mounts.mount_small(full, 64 * 1024));
  Printer printer(full + "/receipts.txt");
  ASSERT_EQ(printer.start(), 0);
  EXPECT_EQ(printer.print("fits"), 0);
  const size_t descriptors = open_descriptors();
  EXPECT_EQ(printer.print(std::string(256 * 1024, 'x')), SE_DRV_ERROR);
  EXPECT_TRUE(log.contains("ERROR", "Error writing " + full + "/receipts.txt file. rc: ")) << log.text();
  EXPECT_EQ(open_descriptors(), descriptors) << "the file was left open";
  EXPECT_EQ(scratch.read("full/receipts.txt").substr(0, 4), "fits");
}

TEST_F(InkdumpTest, ManyPrintsLeaveTheMemoryWhereItWasAfterTheFirst) {
  Printer printer(scratch.file("receipts.txt"));
  ASSERT_EQ(printer.start(), 0);
  const std::string receipt(100, 'r');
  ASSERT_EQ(printer.print(receipt), 0);
  const int64_t tracked = quenzo_test::tracked_bytes();
  const size_t heap = heap_bytes();
  const size_t mapped = mapped_bytes();
  constexpr int kPrints = 20000;
  for (int i = 0; i < kPrints; ++i) ASSERT_EQ(printer.print(receipt), 0);
  EXPECT_EQ(quenzo_test::tracked_bytes(), tracked);
  // A few pool blocks of slack; a print's allocations kept in the
  // instance's pool would take megabytes here.
  EXPECT_LT(heap_bytes(), heap + 256 * 1024);
  EXPECT_LT(mapped_bytes(), mapped + 256 * 1024);
  EXPECT_EQ(fs::file_size(scratch.file("receipts.txt")), (kPrints + 1u) * receipt.size());
}

TEST_F(InkdumpTest, PrintsFromSeveralThreadsAreNeverMixed) {
  // The output is a FIFO with a one-page pipe: a print takes several
  // writes, which prints not kept apart would take turns at. (A regular
  // file takes each append whole on Linux, so it would not show it.)
  const std::string fifo = scratch.file("receipts.fifo");
  periph_test::FifoReader reader(fifo, 4096);
  Printer printer(fifo);
  ASSERT_EQ(printer.start(), 0);

  constexpr int kThreads = 4;
  constexpr int kPrints = 5;
  constexpr size_t kSize = 8000;
  std::vector<std::future<int>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::async(std::launch::async, [&printer, t] {
      int failed = 0;
      for (int i = 0; i < kPrints; ++i) failed += printer.print(std::string(kSize, static_cast<char>('A' + t))) != 0;
      return failed;
    }));
  }
  for (auto& t : threads) EXPECT_EQ(t.get(), 0);
  const size_t total = kThreads * kPrints * kSize;
  ASSERT_TRUE(quenzo_test::eventually([&] { return reader.size() >= total; }));
  const std::string got = reader.bytes();
  ASSERT_EQ(got.size(), total);
  for (size_t at = 0; at < total; at += kSize) {
    EXPECT_EQ(got.substr(at, kSize), std::string(kSize, got[at])) << "print at byte " << at << " was mixed";
  }
}

}  // namespace
