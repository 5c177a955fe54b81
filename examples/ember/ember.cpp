/*
 * ember: the sample node's outside program, run by kindler. It is not part
 * of the system: it writes one tagged log line when it starts and one
 * every 30 seconds (kindler's standard output is its own, so the lines
 * reach the hypervisor's log), and it ends on SIGTERM like any program.
 */
#include <unistd.h>

#include <cstdio>

int main() {
  const long pid = static_cast<long>(::getpid());
  for (unsigned long beat = 0;; ++beat) {
    std::printf("<INFO > ember: pid %ld glowing, beat %lu\n", pid, beat);
    std::fflush(stdout);
    ::sleep(30);
  }
}
