/*
 * update_runner: one update run of the launcher in the working folder, as
 * a process of its own, for the tests of two launchers sharing a node.
 *
 *   update_runner --node ID (--server PORT | --local FOLDER)
 *
 * Prints "result N" and exits with the run's result (0 to 3); 64 for a bad
 * command line. The clock is never set: the run's clock setter is a
 * recorder that only counts.
 */
#include <apr_general.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gatherer.h"
#include "kitbag/cxx/apr.h"
#include "switchyard/service.h"

namespace gatherer {

int set_system_clock(time_t) { return 0; }

}  // namespace gatherer

int main(int argc, char** argv) {
  gatherer::inst state;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--node") {
      state.NodeId = argv[i + 1];
    } else if (option == "--server") {
      port = std::atoi(argv[i + 1]);
    } else if (option == "--local") {
      state.LocalFolder = argv[i + 1];
    } else {
      return 64;
    }
  }
  if (state.NodeId.empty() || (port == 0) == state.LocalFolder.empty()) return 64;
  kitbag::PoolPtr pool = kitbag::make_root_pool();
  state.mempool = pool.get();
  MB_Service* server = port ? MB_CreateService("127.0.0.1", port, "SproutServer", __FILE__, __LINE__) : nullptr;
  const int result = gatherer::update(&state, server);
  if (server) MB_ReleaseService(server);
  std::printf("result %d\n", result);
  return result;
}
