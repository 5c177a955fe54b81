/*
 * Test support for node tests: one real `warden --service` process on a
 * scratch data directory of its own (loader.cfg and bundle files written by
 * the test), started with the environment and working folder the test
 * gives, the build's programs folder leading PATH and its libraries folder
 * leading LD_LIBRARY_PATH (the hypervisor hands both on to the components),
 * optionally inside another network namespace. It is reached with the
 * command-line client and with bus requests at its own address and port,
 * its log and output are the test's to read, and it is ended by its pid.
 * Also: the second namespace of two-node tests, joined to the test's own
 * by a veth pair with 224.0.0.0/4 routed over it on both sides; bundle
 * files; the component list read entry by entry; and NodeTest, a GoogleTest
 * fixture around one node.
 *
 * Component tests use it without linking the hypervisor: register them
 * with quenzo_node_tests (cmake/QuenzoTargets.cmake), which runs each case
 * in a private network namespace and builds warden and the test programs
 * first. Every process made here has a bounded life and is ended by its
 * own pid; the second namespace and its veth pair go with the process that
 * holds it. Where the namespace or the pair cannot be made, the reason is
 * handed back so that the test can skip.
 */
#ifndef QUENZO_TEST_NODE_HARNESS_H
#define QUENZO_TEST_NODE_HARNESS_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/bus_request.h"
#include "support/child.h"
#include "support/config_text.h"
#include "support/eventually.h"
#include "support/params.h"
#include "support/scratch_dir.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace quenzo_test {

// The build's programs folder (warden, the components, the test programs)
// and its libraries folder (shared libraries and plug-ins).
std::string programs_folder();
std::string libraries_folder();
// A program of the build by its name.
std::string program(const std::string& name);

// A node configuration: identification (plus any further keys), a small
// worker pool, an empty Nodes group and the extra groups.
std::string node_config(const std::string& nodeid, const std::string& ip, int port,
                        const std::vector<Key>& identification = {}, const std::vector<Group>& extra = {});

// A bundle file of one component; the policies are written only when given
// (empty: the key is left out). `extra` groups follow the process group
// (a component's own configuration, such as `Peripherals`).
std::string bundle_text(const std::string& name, const std::string& module, const std::vector<std::string>& args,
                        const std::string& initialstate = "automatic", const std::string& onabnormal = "ignore",
                        const std::string& onloadfailure = {}, const std::vector<Group>& extra = {});

// The bundle of the build's peripherals host: component "peripherals",
// started automatically and, unless `onabnormal` says "restart", not
// restarted when it ends, with the device groups under `Peripherals`.
std::string peripherals_bundle(const std::vector<Group>& devices, const std::string& onabnormal = "ignore");
// A device group on the probe driver drvprobe (tests/peripherals): its
// Type and, when given, the interface library that serves it in place of
// the sample library of its type.
Group probe_device(const std::string& name, const std::string& type, const std::string& interface = {});

// Removes from a folder of bundles (one folder per component, each with
// its loader.cfg) every bundle whose program (ExecutableModule, a name in
// the build's programs folder or a path) the build has not made or, when
// `installed` is given, whose program is not one of those names; so that a
// copy of the sample's bundles holds the components that can run. The
// folder names removed.
std::vector<std::string> remove_unbuilt_bundles(const std::string& folder,
                                                const std::vector<std::string>& installed = {});

// One component of a --list document.
struct Listed {
  bool found = false;
  int status = -1;
  pid_t pid = 0;
  int port = 0;
  int restartcount = -1;
};
Listed listed(const std::string& list, const std::string& name);

// Processes whose command line holds the text (such as a scratch folder of
// the test): their pids. Reads /proc only.
std::vector<pid_t> processes_naming(const std::string& text);

using NodeEnvironment = std::vector<std::pair<std::string, std::string>>;

// One `warden --service` on a data directory of its own.
class WardenNode {
 public:
  explicit WardenNode(std::string address = "127.0.0.1", int port = 14000);
  ~WardenNode();
  WardenNode(const WardenNode&) = delete;
  WardenNode& operator=(const WardenNode&) = delete;

  const ScratchDir& scratch() const { return scratch_; }
  const std::string& datadir() const { return datadir_; }
  const std::string& address() const { return address_; }
  int port() const { return port_; }
  pid_t pid() const;
  std::string tcp() const { return address_ + ":" + std::to_string(port_); }

  // Writes loader.cfg (see node_config) for this node's address and port.
  void configure(const std::string& nodeid, const std::vector<Key>& identification = {},
                 const std::vector<Group>& extra = {});
  void add_bundle(const std::string& folder, const std::string& text);
  // The working folder of the node started next (default: the test's).
  void set_workdir(const std::string& path) { workdir_ = path; }
  // Whether the node and its components may write core files (default:
  // not, so an aborting node leaves none in the build folder).
  void allow_core_files(bool allow) { core_files_ = allow; }

  // Starts `warden --service` (inside the namespace of `holder` when not
  // 0) with the environment added to the test's, its output in stdout.txt
  // (emptied first), without waiting.
  void spawn(const NodeEnvironment& env = {}, const std::vector<std::string>& extra = {}, pid_t holder = 0);
  // spawn, then waits (bounded) until the node answers --list. False when
  // it does not (or ended).
  bool start(const NodeEnvironment& env = {}, const std::vector<std::string>& extra = {}, pid_t holder = 0);
  // Waits (bounded) until the hypervisor locates the service and its port
  // takes a connection (for a service in another namespace: only located).
  bool wait_for_service(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // Whether the node's process has not ended (reaps it when it has).
  bool running();

  // The client with --tcp this node's address and port.
  ChildResult client(const std::vector<std::string>& args) const;
  // warden with exactly these arguments (the client's default address).
  ChildResult command(const std::vector<std::string>& args) const;
  // One bus request to the node.
  Answer ask(int32_t token, const std::string& data, int32_t format, int64_t timeout_usec = 10'000'000) const;

  // Waits (bounded) for the node to end: its exit status (0-255), or -1
  // when it did not end in time or was killed by a signal.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The same with the raw wait status, or -1 when it still runs.
  int wait_status(std::chrono::milliseconds limit = std::chrono::seconds(30));

  std::string log() const { return scratch_.read("log/warden.log"); }
  std::string output() const { return scratch_.read("stdout.txt"); }
  // Waits (bounded) until the log holds the text (checked at least once).
  bool log_has(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The tail of the node's output, for a failing test's message.
  std::string output_tail(size_t bytes = 6000) const;

  // Kills the node by its pid and reaps it.
  void kill_now();

 private:
  ScratchDir scratch_{"warden-test"};
  std::string address_;
  int port_;
  std::string datadir_;
  std::string logfile_;
  std::string workdir_;
  bool core_files_ = false;
  std::unique_ptr<Child> process_;
};

// Connections to a bus port that never send a whole frame: every other
// one sends half a frame header, the others nothing. Closed when the
// object goes. `open` answers the number that were connected (and the
// reason of the first failure).
class StuckConnections {
 public:
  StuckConnections() = default;
  ~StuckConnections() { close_all(); }
  StuckConnections(const StuckConnections&) = delete;
  StuckConnections& operator=(const StuckConnections&) = delete;

  int open(const std::string& address, int port, int count, std::string* why = nullptr);
  void close_all();
  size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

// The second network namespace of a two-node test: held by a child process
// of the test, joined to the test's namespace by a veth pair (local end
// `kLocalAddress`, far end `kFarAddress`, both /24), with lo up and
// 224.0.0.0/4 routed to the veth on both sides. Must be made in the test's
// own private namespace.
class SecondNamespace {
 public:
  static constexpr const char* kLocalAddress = "10.199.0.1";
  static constexpr const char* kFarAddress = "10.199.0.2";

  SecondNamespace() = default;
  ~SecondNamespace() { release(); }
  SecondNamespace(const SecondNamespace&) = delete;
  SecondNamespace& operator=(const SecondNamespace&) = delete;

  // Makes everything; false with the reason in *why when anything fails
  // (what was made is taken down again).
  bool make(std::string* why);
  // The pid whose namespace is the second one (for spawn and run_child_in).
  pid_t holder() const { return holder_; }
  // Ends the holder (the namespace and the veth pair go with it).
  void release();

 private:
  bool fail(std::string* why, const std::string& reason);

  pid_t holder_ = -1;
  int hold_ = -1;
};

// A fixture around one node "store1" on 127.0.0.1 port 14000 (configured,
// not started), in the test's private network namespace. On failure the
// tail of the node's output is printed.
class NodeTest : public testing::Test {
 protected:
  static constexpr int kPort = 14000;

  void SetUp() override;
  void TearDown() override;

  const ScratchDir& scratch() const { return node_.scratch(); }
  const std::string& datadir() const { return node_.datadir(); }
  void add_bundle(const std::string& folder, const std::string& text) { node_.add_bundle(folder, text); }

  // Starts the node and waits (bounded) until it answers --list; a failed
  // test when it does not.
  void start(const NodeEnvironment& env = {}, const std::vector<std::string>& extra = {});
  void spawn(const NodeEnvironment& env = {}, const std::vector<std::string>& extra = {}) { node_.spawn(env, extra); }
  // warden with the arguments, at the client's default address.
  ChildResult client(const std::vector<std::string>& args) const { return node_.command(args); }
  Answer ask(int32_t token, const std::string& data, int32_t format, int64_t timeout_usec = 10'000'000) const {
    return node_.ask(token, data, format, timeout_usec);
  }
  int wait_status(std::chrono::milliseconds limit = std::chrono::seconds(30)) { return node_.wait_status(limit); }
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30)) { return node_.wait_exit(limit); }
  bool log_has(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return node_.log_has(text, limit);
  }
  // Waits (bounded) until the scratch file holds the text.
  bool file_has(const std::string& file, const std::string& text,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Polls --list (bounded) until the component's entry satisfies `holds`;
  // returns the last entry seen.
  template <typename Pred>
  Listed wait_listed(const std::string& name, Pred holds, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    Listed seen;
    eventually([&] { return holds(seen = listed(client({"--list"}).output, name)); }, limit,
               std::chrono::milliseconds(100));
    return seen;
  }
  // Stops the node with --stop and expects it to end with 0.
  void stop();

  WardenNode node_;
};

}  // namespace quenzo_test

#endif
