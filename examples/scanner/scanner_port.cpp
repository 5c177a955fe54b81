/*
 * scanner_port: the sample node's stand-in for a serial barcode scanner.
 * It holds the master side of a pseudo-terminal and links the slave's name
 * to FOLDER/scanner.tty, the port the sample's scanner driver opens. Each
 * line written to the named pipe FOLDER/scanner.in is "scanned": sent on
 * the port followed by a carriage return. Bytes the driver writes to the
 * scanner are appended to FOLDER/scanner.out.
 *
 *   scanner_port FOLDER        runs until SIGTERM or SIGINT
 *
 * It keeps a descriptor of the slave open itself, so the terminal stays
 * up while the driver closes and opens the port again.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t ending = 0;

void on_signal(int) { ending = 1; }

bool write_all(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: scanner_port FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  const std::string link = folder + "/scanner.tty";
  const std::string pipe = folder + "/scanner.in";
  const std::string out = folder + "/scanner.out";

  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  char slave_name[128] = {};
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, slave_name, sizeof slave_name) != 0) {
    std::fprintf(stderr, "scanner_port: no pseudo-terminal: %s\n", std::strerror(errno));
    return 1;
  }
  const int slave = ::open(slave_name, O_RDWR | O_NOCTTY);
  ::unlink(pipe.c_str());
  if (slave < 0 || ::mkfifo(pipe.c_str(), 0600) != 0) {
    std::fprintf(stderr, "scanner_port: cannot set up %s: %s\n", pipe.c_str(), std::strerror(errno));
    return 1;
  }
  // Read and write: the pipe then never reports end-of-file between writers.
  const int input = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK);
  const int output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ::unlink(link.c_str());
  if (input < 0 || output < 0 || ::symlink(slave_name, link.c_str()) != 0) {
    std::fprintf(stderr, "scanner_port: cannot set up %s: %s\n", folder.c_str(), std::strerror(errno));
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  std::printf("scanner_port: %s is the scanner; scan a code with: echo CODE > %s\n", link.c_str(), pipe.c_str());
  std::fflush(stdout);

  std::string line;
  while (!ending) {
    struct pollfd entries[2] = {{master, POLLIN, 0}, {input, POLLIN, 0}};
    if (::poll(entries, 2, 1000) <= 0) continue;
    if ((entries[0].revents | entries[1].revents) & (POLLHUP | POLLERR | POLLNVAL)) ::usleep(100'000);
    char buffer[512];
    if (entries[0].revents & POLLIN) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) write_all(output, buffer, static_cast<size_t>(n));
    }
    if (entries[1].revents & POLLIN) {
      const ssize_t n = ::read(input, buffer, sizeof buffer);
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != '\n') {
          line.push_back(buffer[i]);
          continue;
        }
        line.push_back('\r');
        write_all(master, line.data(), line.size());
        line.clear();
      }
    }
  }
  ::unlink(link.c_str());
  ::unlink(pipe.c_str());
  ::close(slave);
  ::close(master);
  return 0;
}
