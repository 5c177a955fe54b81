// Log lines: layout, splitting, file names, first-use values, the sink, the
// fatal assertion and the numbered rotation of log files.
#include <apr_errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Checks log lines either through a sink that records them or by capturing standard output, and
// checks log file rotation in a scratch directory. The component name and the UTC switch are fixed
// by the first log call of a process, so tests that set or unset those variables do so before
// logging and need a process in which nothing has logged yet. For example, one test expects
// "tabulon" from the environment and the next expects "unknown", which a single process cannot
// give both of. Fixtures remove their sink in TearDown because the recording object dies with
// them.
struct Sink {
  std::mutex m;
  std::vector<std::string> lines;
  std::vector<std::string> levels;
};

void collect(const char* line, const char* level, void* user) {
  auto* s = static_cast<Sink*>(user);
  // Log calls run the sink on the calling thread, so the vectors need a lock. The text is copied
  // because the line lives in a stack buffer of the logger.
  std::lock_guard<std::mutex> g(s->m);
  s->lines.emplace_back(line);
  s->levels.emplace_back(level);
}

std::vector<std::string> split_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::stringstream ss(out);
  // getline drops the newline and adds no empty entry after the last one, so the size equals the
  // number of log lines.
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  return lines;
}

// The text between " - " and "; [" of a log line.
std::string piece_of(const std::string& line) {
  // The first " - " is the one after the time stamp, which contains none itself; searching for ";
  // [" from the end keeps a message that contains the same characters whole.
  auto b = line.find(" - ");
  auto e = line.rfind("; [");
  return line.substr(b + 3, e - b - 3);
}

class LogSink : public ::testing::Test {
 protected:
  void SetUp() override { sys_log_register_callback(collect, &sink_); }
  void TearDown() override { sys_log_register_callback(nullptr, nullptr); }
  Sink sink_;
};

TEST(LogLine, LayoutCarriesLevelTimeComponentFunctionFileLinePidAndThread) {
  // Must come before the first log call, which is when the variable is read.
  setenv("WARDENCOMPNAME", "tabulon", 1);
  ::testing::internal::CaptureStdout();
  sys_logimpl(SYS_LOG_ERROR, "do_sale", "/build/src/kernel/tabulon/sale.c", 1489, "[%s] order %d refused", "TAB", 7);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m,
                               std::regex("<ERROR> \\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3} - "
                                          "\\[TAB\\] order 7 refused; \\[tabulon - do_sale - sale\\.c:1489 "
                                          "\\((\\d+):0x([0-9A-F]+)\\)\\]\n")))
      << out;
  EXPECT_EQ(std::stoi(m[1]), getpid());
  // The line carries the thread id as upper-case hexadecimal of an unsigned 32-bit value, hence
  // base 16 and the mask.
  EXPECT_EQ(std::stoul(m[2], nullptr, 16), static_cast<unsigned long>(syscall(SYS_gettid)) & 0xFFFFFFFFul);
}

TEST(LogLine, ComponentDefaultsToUnknownAndSetNameWins) {
  unsetenv("WARDENCOMPNAME");
  ::testing::internal::CaptureStdout();
  sys_log_info("first");
  // Unlike the environment's value, a name set this way replaces whatever is already in place,
  // even after the first line was written.
  sys_setcompname("warden");
  sys_log_info("second");
  auto lines = split_lines(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("; [unknown - TestBody - log_test.cpp:"));
  EXPECT_THAT(lines[1], HasSubstr("; [warden - TestBody - log_test.cpp:"));
  // Shorter level names are padded to five characters, which keeps the time stamp at a fixed
  // column; the time zone tests rely on that.
  EXPECT_EQ(lines[1].substr(0, 8), "<INFO > ");
}

TEST_F(LogSink, MessageIsSplitAtNewlinesWithoutEmptyLines) {
  sys_log_warn("a\n\nb\r\n");
  sys_log_warn("%s", "");
  sys_log_warn("\n\n\n");
  sys_log_warn("\nleading and trailing\n");
  // The four calls give two pieces, none, none and one.
  ASSERT_EQ(sink_.lines.size(), 3u);
  EXPECT_EQ(piece_of(sink_.lines[0]), "a");
  EXPECT_EQ(piece_of(sink_.lines[1]), "b");
  EXPECT_EQ(piece_of(sink_.lines[2]), "leading and trailing");
  for (const auto& l : sink_.lines) EXPECT_EQ(l.back(), '\n');
  EXPECT_THAT(sink_.levels, ElementsAre("WARN ", "WARN ", "WARN "));
}

TEST_F(LogSink, FileNameIsCutAfterLastSlashOrBackslash) {
  const char* files[] = {"src/common/x/y", "C:\\x\\y", "y", "a\\b/y", "a/b\\y"};
  for (const char* f : files) sys_logimpl(SYS_LOG_DEBUG, "fn", f, 3, "m");
  ASSERT_EQ(sink_.lines.size(), std::size(files));
  for (const auto& l : sink_.lines) EXPECT_THAT(l, HasSubstr(" - fn - y:3 (")) << l;
  // The same cut for lines written outside the log (the program's last line).
  for (const char* f : files) EXPECT_STREQ(sys_log_filename(f), "y") << f;
  // Nothing follows the separator, so the result is the empty end of the path.
  EXPECT_STREQ(sys_log_filename("dir/"), "");
  EXPECT_STREQ(sys_log_filename(nullptr), "");
}

TEST_F(LogSink, SinkTakesOverStandardOutputUntilRemoved) {
  ::testing::internal::CaptureStdout();
  sys_log_info("to the sink");
  // The same test covers both routes; the null registration in TearDown then simply repeats this
  // one.
  sys_log_register_callback(nullptr, nullptr);
  sys_log_info("to stdout");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(sink_.lines.size(), 1u);
  EXPECT_EQ(piece_of(sink_.lines[0]), "to the sink");
  EXPECT_THAT(out, HasSubstr("to stdout"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("to the sink")));
}

TEST_F(LogSink, AprStatusTextAndOverlongMessageIsCut) {
  apr_status_t rv = APR_ENOENT;
  // %pm is APR's own conversion: it takes a pointer to the status and prints its text.
  sys_log_error("Error opening file. rc: %pm", &rv);
  std::string long_text(5000, 'z');
  sys_log_error("%s", long_text.c_str());
  ASSERT_EQ(sink_.lines.size(), 2u);
  EXPECT_EQ(piece_of(sink_.lines[0]), "Error opening file. rc: No such file or directory");
  // Only the message is shortened. The closing bracket part is still there, otherwise piece_of
  // could not find the end of the piece.
  EXPECT_EQ(piece_of(sink_.lines[1]), std::string(2046, 'z'));
}

TEST_F(LogSink, GmtSwitchIsReadOnceAtFirstCall) {
  // In a POSIX TZ string the sign counts westward, so -5 lies ahead of UTC. Five hours are more
  // than the one hour of tolerance below, so local time cannot pass for UTC.
  setenv("TZ", "XXX-5", 1);  // five hours east of UTC
  tzset();
  setenv("WARDENLOGGMT", "1", 1);
  std::time_t before = std::time(nullptr);
  sys_log_info("utc");
  // Comes after the first line, so it must have no effect on the second.
  setenv("WARDENLOGGMT", "0", 1);
  sys_log_info("still utc");
  ASSERT_EQ(sink_.lines.size(), 2u);
  for (const auto& line : sink_.lines) {
    std::tm tm_utc{};
    gmtime_r(&before, &tm_utc);
    // "<INFO > " takes columns 0 to 7 and the date with its 'T' columns 8 to 18, so the two hour
    // digits start at column 19.
    int hour = std::stoi(line.substr(19, 2));
    // Allow the hour to roll over between taking the time and logging.
    EXPECT_TRUE(hour == tm_utc.tm_hour || hour == (tm_utc.tm_hour + 1) % 24) << line;
  }
}

TEST_F(LogSink, LocalTimeByDefault) {
  setenv("TZ", "XXX-5", 1);
  tzset();
  // Removes a value inherited from the environment before the first log call could read it.
  unsetenv("WARDENLOGGMT");
  std::time_t before = std::time(nullptr);
  sys_log_info("local");
  ASSERT_EQ(sink_.lines.size(), 1u);
  std::tm tm_local{};
  localtime_r(&before, &tm_local);
  int hour = std::stoi(sink_.lines[0].substr(19, 2));
  EXPECT_TRUE(hour == tm_local.tm_hour || hour == (tm_local.tm_hour + 1) % 24) << sink_.lines[0];
}

TEST(LogLine, ConcurrentLinesNeverMix) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread repeats its own letter, thread 3 for instance 'd', so text from another thread
      // inside a line would show.
      std::string body(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) sys_log_info("%d:%s", t, body.c_str());
    });
  }
  for (auto& th : threads) th.join();
  auto lines = split_lines(::testing::internal::GetCapturedStdout());
  // 8 threads with 200 lines each give 1600; a broken line would raise the count and a lost one
  // lower it.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::regex shape("<INFO > [0-9T:.-]+ - ([0-7]):([a-h]{300}); \\[.*\\]");
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, shape)) << l;
    // The shape alone would accept any letters from a to h, so the body is also compared with the
    // letter that belongs to the thread number.
    EXPECT_EQ(m[2].str(), std::string(300, static_cast<char>('a' + std::stoi(m[1]))));
  }
}

// Death tests match their pattern against the child's standard error, while the log writes to
// standard output by default; this sink brings the two together.
void to_stderr(const char* line, const char*, void*) { std::fputs(line, stderr); }

TEST(AssertionDeathTest, FailedExpressionIsLoggedAtFatalAndExitsWithThree) {
  // The block runs in a child process, so neither the sink registered there nor the exit reaches
  // the test runner.
  EXPECT_EXIT(
      {
        sys_log_register_callback(to_stderr, nullptr);
        int x = 1;
        sys_assert(x == 2);
      },
      ::testing::ExitedWithCode(3), "<FATAL> .* - ASSERTION FAILURE for expression: \"x == 2\"; \\[");
}

class Rotation : public ::testing::Test {
 protected:
  void SetUp() override { sys_log_register_callback(collect, &sink_); }
  void TearDown() override { sys_log_register_callback(nullptr, nullptr); }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // a rotation looks at its size.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string path(const std::string& name) { return (dir_ / name).string(); }
  // Declared before dir_, which is initialised from it; members are constructed in order of
  // declaration.
  quenzo_test::ScratchDir scratch_{"kitbag-rotate"};
  fs::path dir_ = scratch_.path();
  Sink sink_;
};

TEST_F(Rotation, NumberedFilesMoveUpAcrossGaps) {
  write("x.log", std::string(100, 'c'));
  write("x.log.1", "one");
  write("x.log.3", "three");
  // A file of exactly 100 bytes already counts as full. x.log.3 goes although number 2 was free,
  // then 1 moves to 2 and x.log to 1.
  EXPECT_EQ(sys_rotate_log_file(path("x.log").c_str(), 100, 3), 0);
  EXPECT_FALSE(fs::exists(dir_ / "x.log"));
  EXPECT_EQ(read("x.log.1"), std::string(100, 'c'));
  EXPECT_EQ(read("x.log.2"), "one");
  EXPECT_FALSE(fs::exists(dir_ / "x.log.3"));  // the oldest was deleted
  EXPECT_TRUE(sink_.lines.empty());
}

TEST_F(Rotation, SmallOrMissingFileIsLeftAlone) {
  write("x.log", std::string(99, 'c'));
  write("x.log.1", "one");
  // With 99 bytes the file is one short of the limit, so the numbered files must stay where they
  // are as well.
  EXPECT_EQ(sys_rotate_log_file(path("x.log").c_str(), 100, 3), 0);
  EXPECT_EQ(read("x.log"), std::string(99, 'c'));
  EXPECT_EQ(read("x.log.1"), "one");
  EXPECT_FALSE(fs::exists(dir_ / "x.log.2"));
  // The limit of 0 rules out size as the reason, so only the missing file can make this call do
  // nothing.
  EXPECT_EQ(sys_rotate_log_file(path("missing.log").c_str(), 0, 3), 0);
  EXPECT_FALSE(fs::exists(dir_ / "missing.log.1"));
}

TEST_F(Rotation, FailedMoveIsLoggedAndReported) {
  write("x.log", std::string(10, 'c'));
  write("x.log.1", "one");
  fs::create_directories(dir_ / "x.log.2" / "occupied");  // a non-empty folder cannot be replaced
  // x.log has 10 bytes against a limit of 5, so rotation starts, and moving x.log.1 onto the
  // folder fails. Moving x.log anyway would overwrite the kept "one", so the rotation has to stop
  // there.
  EXPECT_EQ(sys_rotate_log_file(path("x.log").c_str(), 5, 3), SE_APR_FILEWRITE);
  ASSERT_EQ(sink_.lines.size(), 1u);
  EXPECT_EQ(sink_.levels[0], "ERROR");
  EXPECT_THAT(sink_.lines[0], HasSubstr(" - Error moving file '" + path("x.log.1") + "' to '" + path("x.log.2") +
                                        "'. rc: "));
  // Holds only while no component name was set in this process or its environment.
  EXPECT_THAT(sink_.lines[0], HasSubstr("[unknown - sys_rotate_log_file - "));
  EXPECT_EQ(read("x.log.1"), "one");  // nothing half-done to the kept files
  EXPECT_EQ(read("x.log"), std::string(10, 'c'));
}

}  // namespace
