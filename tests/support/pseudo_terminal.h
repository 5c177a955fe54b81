/*
 * Test support: a pseudo-terminal standing in for a serial device. The test
 * holds the master side (what the device would send and receive); the
 * slave's name is the port a serial driver opens. Reads of the master are
 * bounded by a time-out. The master is closed with the object, or earlier
 * with close_master() (the device unplugged: the slave hangs up).
 */
#ifndef QUENZO_TEST_SUPPORT_PSEUDO_TERMINAL_H
#define QUENZO_TEST_SUPPORT_PSEUDO_TERMINAL_H

#include <chrono>
#include <string>
#include <string_view>

namespace quenzo_test {

class PseudoTerminal {
 public:
  // Opens a master (a failed test when none can be had).
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // The slave's device name (/dev/pts/N).
  const std::string& port() const { return port_; }
  int master() const { return master_; }
  // Writes the bytes on the master (what the device sends); whether all went.
  bool send(std::string_view bytes) const;
  // What arrived on the master until `count` bytes came or `limit` passed.
  std::string receive(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Everything that arrives on the master within `quiet`.
  std::string drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(200)) const;
  void close_master();

 private:
  int master_ = -1;
  std::string port_;
};

}  // namespace quenzo_test

#endif
