/*
 * Test support: a fake network receipt printer. It listens on a loopback
 * port that the system chooses, records every byte it receives (of every
 * connection, in order), and answers each status request (0x10 0x04 0x01,
 * found anywhere in the stream) with one scripted status byte. It can
 * instead stay silent, close each connection once it has received a given
 * number of bytes (the answers to those bytes and the end of the
 * connection leave in one segment, then a reset follows), and
 * change its status while connected, which it reports to every open
 * connection at once (as a printer reports its drawer). stop() closes the
 * port and every connection: a printer that is off.
 *
 * One thread serves it; every socket is touched only there, and the
 * controls below wake it, so they take effect at once. Every wait is
 * bounded. The program fake_printer (fake_printer_main.cpp) runs
 * one as a process (also the sample node's network printer).
 */
#ifndef PERIPHERALS_TEST_FAKE_PRINTER_H
#define PERIPHERALS_TEST_FAKE_PRINTER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace periph_test {

class FakePrinter {
 public:
  // Listens (on `port`, 0: one the system chooses) and starts serving;
  // port() is 0 when it could not listen.
  explicit FakePrinter(uint8_t status = 0x16, int port = 0);
  ~FakePrinter();
  FakePrinter(const FakePrinter&) = delete;
  FakePrinter& operator=(const FakePrinter&) = delete;

  int port() const { return port_; }

  // ---- script ----
  // The status byte of the answers; reported at once to open connections.
  void set_status(uint8_t status);
  // The status byte of the answers from now on, not reported: the printer
  // changed between two questions.
  void answer_with(uint8_t status);
  // Answers no status request while silent.
  void silent(bool quiet);
  // Each connection is ended (answers and end in one segment) and reset
  // once it has received this many bytes (0: never); bytes past it are not
  // recorded.
  void close_after(size_t bytes);
  // Resets every open connection now.
  void drop_connections();
  // Closes the port and every connection; serving ends.
  void stop();

  // ---- record ----
  std::string received() const;
  // The bytes received since the last take (or since the start), which
  // are then forgotten: a long-lived printer keeps no growing record.
  std::string take_received();
  int connections() const;     // accepted so far
  int open_connections() const;
  int requests() const;        // status requests seen

 private:
  struct Peer {
    int fd;
    size_t received = 0;
    int matched = 0;  // bytes of a status request matched so far
  };
  void serve();
  void take(Peer& peer, const unsigned char* bytes, size_t n);  // under lock_
  void reset(Peer& peer);
  void wake();  // the serving thread looks at the controls now

  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a pipe: a byte written wakes the serving thread
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  uint8_t status_;
  bool silent_ = false;
  size_t close_after_ = 0;
  bool report_ = false;  // a status change to send
  bool drop_ = false;
  std::vector<Peer> peers_;
  std::string received_;
  int connections_ = 0;
  int requests_ = 0;
  std::thread thread_;
};

}  // namespace periph_test

#endif
