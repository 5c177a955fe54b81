// Request handling that ends the node: the lines that say why reach the
// log before the hypervisor aborts, however far behind the log writer is.
// Runs in a private network namespace: the entry gets a component port.
#include "requests.h"

#include <apr_file_io.h>
#include <apr_queue.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "kitbag/sys_log.h"
#include "logpipe.h"
#include "process.h"
#include "service_directory.h"
#include "support/netns_guard.h"
#include "support/scratch_dir.h"
#include "switchyard/tokens.h"
#include "test_support.h"

namespace {

// Asks for the service of an on-demand component whose program is gone and
// whose load policy is abort, with a log writer that takes one line every
// 300 ms and writes it to `log_file`. Ends the process (or returns when the
// request did not).
void ask_for_a_component_that_cannot_start(const std::string& folder, const std::string& log_file) {
  warden_test::StateGuard state;
  ASSERT_EQ(warden_set_text(&state->address, "127.0.0.1"), 0);
  ASSERT_EQ(warden_set_text(&state->bindaddr, "127.0.0.1"), 0);
  ASSERT_EQ(warden_set_text(&state->curnodeid, "node1"), 0);
  state->port = 14000;
  state->active = 1;
  int status = -1;
  const std::string location = folder + "/bundles/lazy/loader.cfg";
  ProcessEntry* lazy = allocprocess(state.state, (folder + "/no-such-program").c_str(), nullptr, 0, "lazy",
                                    location.c_str(), INITSTATE_ONDEMAND, POLICY_IGNORE, POLICY_ABORT, nullptr, 0, 0,
                                    &status);
  ASSERT_NE(lazy, nullptr) << status;
  ll_insert(&state->processes, nullptr, lazy);
  ASSERT_NE(addservice(&lazy->services, "Lazy", "LazyService", lazy->address, lazy->port), nullptr);

  apr_file_t* file = nullptr;
  ASSERT_EQ(apr_file_open(&file, log_file.c_str(), APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_APPEND,
                          APR_FPROT_OS_DEFAULT, state->pool),
            APR_SUCCESS);
  ASSERT_EQ(apr_queue_create(&state->logqueue, WARDEN_LOGQUEUE_SIZE, state->pool), APR_SUCCESS);
  state->logmask = 0xFF;
  std::thread slow_writer([&] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      void* line = nullptr;
      if (apr_queue_pop(state->logqueue, &line) != APR_SUCCESS) return;
      warden_logwrite(static_cast<const char*>(line), file);
      apr_file_flush(file);
    }
  });
  slow_writer.detach();
  sys_log_register_callback(warden_logfunc, state.state);

  char name[] = "LazyService";
  MB_Message request{};
  request.magic = 0x21021328u;
  request.token = TK_WARDEN_FIND_SERVICE;
  request.size = static_cast<int32_t>(sizeof(name) - 1);
  request.data = name;
  warden_dispatch(state.state, &request);
}

TEST(RequestAbort, AFailedOnDemandStartUnderTheAbortPolicyEndsTheNodeAfterItsLinesAreWritten) {
  QUENZO_REQUIRE_PRIVATE_NETNS();
  quenzo_test::ScratchDir scratch;
  const std::string log_file = scratch.file("warden.log");
  EXPECT_EXIT(ask_for_a_component_that_cannot_start(scratch.path(), log_file), testing::KilledBySignal(SIGABRT),
              "");
  const std::string written = scratch.read("warden.log");
  EXPECT_NE(written.find("handlemsg: error starting process: lazy"), std::string::npos) << written;
  EXPECT_NE(written.find("<FATAL>"), std::string::npos) << written;
  EXPECT_NE(written.find("Hypervisor is ABORTING because it could not start process lazy."), std::string::npos)
      << written;
}

}  // namespace
