/* The program tabulon run as a child of a node test, with the node's
 * hypervisor address in its environment (its test client reaches the
 * node's services through it). */
#ifndef TABULON_TEST_TABULON_PROGRAM_H
#define TABULON_TEST_TABULON_PROGRAM_H

#include <chrono>
#include <string>
#include <vector>

#include "node_harness.h"
#include "support/child.h"

namespace tabulon_test {

inline quenzo_test::ChildResult run_tabulon(const std::string& workdir, int hypervisor_port,
                                            const std::vector<std::string>& args,
                                            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  quenzo_test::ChildOptions options;
  options.output = quenzo_test::ChildOptions::Output::pipe;
  options.workdir = workdir;
  options.env["WARDENIP"] = "127.0.0.1";
  options.env["WARDENPORT"] = std::to_string(hypervisor_port);
  options.env["LD_LIBRARY_PATH"] = quenzo_test::libraries_folder();
  std::vector<std::string> argv = {quenzo_test::program("tabulon")};
  argv.insert(argv.end(), args.begin(), args.end());
  return quenzo_test::run_child(argv, limit, options);
}

}  // namespace tabulon_test

#endif
