/*
 * Test support for the components' node tests: a real node (NodeTest of
 * node_harness.h) whose working folder is a folder of the node's own
 * ("<scratch>/node"), holding the build's larder.zip, with the bundles of
 * the sample deployment (examples/store/deployment/bundles) or bundles the
 * test writes, and the persistence component `larder` with its `scullery`
 * agents under a component name of the test's own.
 *
 * The component name matters beyond the node: larder's shared-memory queue
 * names carry it ("QZSNDQueue<name>A", ...), the network namespace does not
 * separate those, and larder removes at its start whatever it finds under
 * its own names. Every test's larder is therefore called "larder<pid>" (the
 * test process's id), so parallel tests never share or clean up each
 * other's queues; TearDown stops the node and removes what is left under
 * that name.
 *
 * With QUENZO_NODE_LOG_DIR set, a failed test's whole node log is written
 * into that folder as <suite>.<test>.log.
 *
 * Register the tests with quenzo_store_node_tests (cmake/QuenzoTargets.cmake),
 * which builds larder, scullery, both database driver plug-ins and
 * larder.zip first; every case runs in a private network namespace and
 * starts with QUENZO_REQUIRE_PRIVATE_NETNS() (done by SetUp).
 */
#ifndef QUENZO_TEST_STORE_NODE_H
#define QUENZO_TEST_STORE_NODE_H

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "node_harness.h"

namespace quenzo_test {

// The sample deployment's folder and the build's larder.zip.
std::string deployment_folder();
std::string larder_zip_path();
// The environment of a process (from /proc), "NAME=value" entries.
std::vector<std::string> process_environment(pid_t pid);

// A bundle of the sample deployment (bundles/<name>/loader.cfg) as text.
std::string deployment_bundle(const std::string& name);
// A bundle of the sample node's own components
// (examples/store/data/bundles/<name>/loader.cfg) as text.
std::string sample_bundle(const std::string& name);
// The bundle text with the component name (Identification.ComponentName)
// replaced.
std::string renamed_bundle(const std::string& text, const std::string& name);

// One database of a larder bundle written by a test. The DDL (and the
// initialisation script, when given) go into the node's working folder;
// the DDL gets the schema_version table that the life cycle needs.
struct StoreDatabase {
  std::string name;  // group name under Databases, schema name when attached
  std::string ddl;
  std::string init;  // initialisation script, or empty
  bool multi_instance = false;
  bool replication = false;
  int loadprio = 100;
};

// A plain database (no instances, no replication).
inline StoreDatabase store_database(std::string name, std::string ddl, std::string init = {}) {
  StoreDatabase db;
  db.name = std::move(name);
  db.ddl = std::move(ddl);
  db.init = std::move(init);
  return db;
}

// A larder bundle of the test's own. Empty texts leave a key out.
struct LarderBundle {
  int instances = 1;
  std::string instances_text;  // written instead of `instances` when not empty
  bool write_instances = true;
  std::vector<std::string> instancesmap;
  std::string service = "Persistence";
  std::string replication;            // "true" or "false"; empty: no key
  std::string locate_replica_timeout;  // empty: no key
  std::string maindbfile = "{WARDENDATADIR}/stowagedb";
  // The folder of the database files (and so of their checkpoints).
  std::string data_folder = "{WARDENDATADIR}";
  std::string tempddl;
  std::string procedures;  // a Procedures document, written into the working folder
  std::vector<std::string> sequences;  // the sequencers of the main database
  std::vector<StoreDatabase> databases;
  int minconn = 2;
  int nothrds = 4;
  // Process group: the program (the build's larder by default), its
  // arguments, its environment entries ("NAME=value") and its policy.
  std::string module;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::string initialstate = "automatic";
  std::string onabnormal = "restart";
};

// The bundle of the update server `sower` (started automatically, no
// restart) serving the repository folder.
std::string sower_bundle(const std::string& repo);

// Writes the file (folders made as needed) under the folder; its path.
std::string write_file_under(const std::string& folder, const std::string& relative, const std::string& text);
// The bundle text of a larder of the given component name; the files it
// names (DDL, scripts, procedures) are written under `workdir`, the node's
// working folder. (StoreNodeTest::add_larder_bundle for the tests; the
// benchmarks call it directly.)
std::string larder_bundle_config(const LarderBundle& bundle, const std::string& component,
                                 const std::string& workdir);

class StoreNodeTest : public NodeTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The node's working folder (the components run there).
  const std::string& workdir() const { return workdir_; }
  // This test's larder component name ("larder<pid>"), and the name of a
  // second larder that runs as its replica ("larder<pid>r").
  const std::string& larder_name() const { return larder_name_; }
  std::string replica_name() const { return larder_name_ + "r"; }
  // Writes a file into the working folder; its full path.
  std::string write_work(const std::string& relative, const std::string& text) const;

  // Adds a bundle of the sample deployment under its own folder name; the
  // larder bundle gets this test's component name.
  void add_deployment_bundle(const std::string& name);
  // Adds a larder bundle of the test's own (folder "larder").
  void add_larder_bundle(const LarderBundle& bundle);
  // Adds a larder bundle named replica_name() (folder "replica").
  void add_replica_bundle(const LarderBundle& bundle);
  // The text add_larder_bundle writes (for tests that change it further).
  std::string larder_bundle_text(const LarderBundle& bundle) const;

  // Starts the node (see NodeTest::start) and, when `service` is not
  // empty, waits until that persistence service is ready: it answers
  // TK_PERSIST_GETINSTNBR with TK_SYS_ACK. A failed test when it is not
  // within `limit`.
  void start_store(const std::string& service = "Persistence",
                   std::chrono::milliseconds limit = std::chrono::seconds(90));
  // Waits (bounded) until the persistence service answers the instance
  // question with TK_SYS_ACK; its answer's texts, or nothing.
  std::optional<std::vector<std::string>> wait_for_persistence(
      const std::string& service = "Persistence", std::chrono::milliseconds limit = std::chrono::seconds(90)) const;
  // One request to a service of the node, located through the hypervisor.
  Answer ask_service(const std::string& service, int32_t token, const std::string& data, int32_t format,
                     int64_t timeout_usec = 30'000'000) const;
  // The log lines of the node that hold the text.
  std::vector<std::string> log_lines(const std::string& text) const;
  // The pids of this test's running agents (scullery processes whose
  // environment names this test's queues).
  std::vector<pid_t> agent_pids() const;
  // larder's pid from the component list (0 when it does not run).
  pid_t larder_pid() const;
  static std::vector<std::string> environment_of(pid_t pid) { return process_environment(pid); }

  // The system's queue resources (shared memory and semaphores) left
  // under this test's queue names.
  size_t queue_resources() const;

 private:
  void remove_queue_resources() const;

  std::string workdir_;
  std::string larder_name_;
};

}  // namespace quenzo_test

#endif
