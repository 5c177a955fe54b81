/*
 * What the test programs on the bus handle share: the record file (whole
 * lines appended with one write each, so a restarted program adds to the
 * record of the one before), the record line of a message, and the time
 * limit that shuts the bus down once a program's life is over.
 */
#ifndef QUENZO_TEST_PROGRAMS_COMPONENT_KIT_H
#define QUENZO_TEST_PROGRAMS_COMPONENT_KIT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "switchyard/context.h"
#include "switchyard/easy.h"
#include "switchyard/message.h"

namespace test_programs {

// Reads a base-10 number within the bounds; false for anything else.
bool number_in(const char* text, long long lowest, long long highest, long long* value);

// The record file; with an empty path nothing is written and every line
// succeeds. A timed record begins every line with the monotonic clock's
// time (steady_clock, CLOCK_MONOTONIC on Linux) in microseconds and a
// space, taken as the line is written.
class Record {
 public:
  explicit Record(const std::string& path, bool timed = false);
  ~Record();
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  bool ok() const { return !failed_; }
  bool line(std::string text);

 private:
  int fd_ = -1;
  bool failed_ = false;
  bool timed_ = false;
};

// The data with NUL written as \0, backslash as \\, newline as \n, carriage
// return as \r, tab as \t and other control bytes as \xHH.
std::string escaped(const char* data, int32_t size);
// "TOKEN FORMAT[ DATA]": the token's name (0xXXXXXXXX when it has none),
// the format in decimal and the escaped data when there is any.
std::string message_line(const MB_Message& m);

// Shuts the bus down once the deadline has passed, unless told first (by
// its end) that the program is ending.
class TimeLimit {
 public:
  TimeLimit(std::chrono::steady_clock::time_point deadline, MB_Context* context);
  ~TimeLimit();
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

  bool reached() const { return reached_; }

 private:
  std::mutex lock_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  std::atomic<bool> reached_{false};
  std::thread thread_;
};

// How a program ends: its exit code and the reason of its exit line.
struct Ending {
  int code;
  const char* reason;
};

// The frame of a program: opens the record (`record_path`, may be empty)
// and the bus handle named `name`, runs `body` under the time limit
// `deadline`, closes the handle and writes "exit CODE REASON". Returns the
// exit code; 1 (after a line on standard error naming `program`) when the
// record or the handle cannot be opened.
// `timed`: the record is a timed one.
int run_program(const char* program, const std::string& name, const std::string& record_path,
                std::chrono::steady_clock::time_point deadline,
                const std::function<Ending(MB_EasyContext*, Record&, const TimeLimit&)>& body, bool timed = false);

}  // namespace test_programs

#endif
