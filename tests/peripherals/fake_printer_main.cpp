/*
 * fake_printer: the tests' fake network receipt printer (fake_printer.h)
 * as a program, for tests that run it beside real processes.
 *
 *   fake_printer --record FILE [--status HEX] [--control FILE]
 *                [--port N] [--exit-after SECONDS] [--until-gone PID]
 *
 * It listens on the loopback port N (default: one the system chooses) and
 * writes "port N" on a line of its standard output. The --record file is
 * made at the start (empty, or kept as it is), and every byte the printer
 * receives is appended to it (within 20 ms). Lines appended to the
 * --control file are read once each, in order (every 20 ms), and each one
 * applied is written back as "applied LINE" on standard output:
 *   status HEX        the new status byte (reported to open connections)
 *   silent on|off     answer status requests or not
 *   close-after N     end and reset each connection after N bytes (0: never)
 *   drop              reset the open connections
 * Its life is bounded: it ends after --exit-after seconds (default 120,
 * at most 3600), or, with --until-gone, when the process PID has ended
 * (the sample node runs it for the life of its hypervisor). Exit status
 * 0, or 2 for a bad command line, 1 when it cannot listen or write the
 * record.
 */
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "peripherals/fake_printer.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: fake_printer --record FILE [--status HEX] [--control FILE] [--exit-after SECONDS]\n");
  return 2;
}

// Applies one control line; false for a line it does not know.
bool apply_line(periph_test::FakePrinter& printer, const std::string& line) {
  std::istringstream words(line);
  std::string what, value;
  words >> what >> value;
  if (what == "status") {
    printer.set_status(static_cast<uint8_t>(std::strtoul(value.c_str(), nullptr, 16)));
  } else if (what == "silent") {
    printer.silent(value == "on");
  } else if (what == "close-after") {
    printer.close_after(std::strtoul(value.c_str(), nullptr, 10));
  } else if (what == "drop") {
    printer.drop_connections();
  } else {
    return what.empty();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string record, control;
  unsigned long status = 0x16;
  long exit_after = 120;
  long port = 0;
  long until_gone = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (arg == "--record") {
      record = value;
    } else if (arg == "--control") {
      control = value;
    } else if (arg == "--status") {
      status = std::strtoul(value, nullptr, 16);
    } else if (arg == "--exit-after") {
      exit_after = std::strtol(value, nullptr, 10);
    } else if (arg == "--port") {
      port = std::strtol(value, nullptr, 10);
    } else if (arg == "--until-gone") {
      until_gone = std::strtol(value, nullptr, 10);
    } else {
      return usage();
    }
  }
  if (record.empty() || status > 0xFF || exit_after < 1 || exit_after > 3600 || port < 0 || port > 65535 ||
      until_gone < 0) {
    return usage();
  }

  periph_test::FakePrinter printer(static_cast<uint8_t>(status), static_cast<int>(port));
  if (printer.port() == 0) return 1;
  // The record is there from the start, so that whoever looks for it
  // before the first print finds it (empty).
  if (!std::ofstream(record, std::ios::binary | std::ios::app)) return 1;
  std::printf("port %d\n", printer.port());
  std::fflush(stdout);

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(exit_after);
  size_t recorded = 0;
  std::streamoff controlled = 0;
  auto alive = [&] {
    return until_gone > 0 ? ::kill(static_cast<pid_t>(until_gone), 0) == 0 : std::chrono::steady_clock::now() < end;
  };
  while (alive()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string got = printer.received();
    if (got.size() > recorded) {
      std::ofstream out(record, std::ios::binary | std::ios::app);
      out.write(got.data() + recorded, static_cast<std::streamsize>(got.size() - recorded));
      if (!out) return 1;
      recorded = got.size();
    }
    if (control.empty()) continue;
    std::ifstream in(control, std::ios::binary);
    if (!in || !in.seekg(controlled)) continue;
    for (std::string line; std::getline(in, line) && !in.eof();) {
      controlled = in.tellg();
      if (!apply_line(printer, line)) {
        std::fprintf(stderr, "fake_printer: unknown control line: %s\n", line.c_str());
      } else if (!line.empty()) {
        std::printf("applied %s\n", line.c_str());
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
