/*
 * port_holder FOLDER FIRST LAST COUNT RELEASE_FILE
 *
 * Reserves COUNT ports of the pool (lock files in FOLDER, ports FIRST to
 * LAST), prints "port N" for each one it got and "none" for each it did
 * not, then "holding", and keeps the reservations until RELEASE_FILE
 * exists (at most a minute). Exit status 0, or 2 for bad arguments.
 */
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: port_holder FOLDER FIRST LAST COUNT RELEASE_FILE\n");
    return 2;
  }
  const quenzo_test::PortPool pool{argv[1], std::atoi(argv[2]), std::atoi(argv[3])};
  const int count = std::atoi(argv[4]);
  const std::string release = argv[5];
  std::vector<quenzo_test::ReservedPort> held;
  for (int i = 0; i < count; ++i) {
    held.push_back(quenzo_test::reserve_port(pool));
    if (held.back())
      std::printf("port %d\n", held.back().port());
    else
      std::printf("none\n");
  }
  std::printf("holding\n");
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (::access(release.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 0;
}
