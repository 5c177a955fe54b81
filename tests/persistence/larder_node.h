/*
 * The persistence component's node tests: a store node (store_node.h)
 * whose larder is the sample deployment's or a test's own, reached with
 * bus requests through the hypervisor; Request documents as the driver
 * writes them (agent_stand_in.h); a recording event subscriber (the test
 * component program); the agents' processes read from /proc.
 */
#ifndef PERSISTENCE_LARDER_NODE_H
#define PERSISTENCE_LARDER_NODE_H

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent_stand_in.h"
#include "store_node.h"
#include "support/scratch_dir.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace persistence_test {

using namespace std::chrono_literals;
using quenzo_test::LarderBundle;
using quenzo_test::StoreDatabase;

// A larder bundle made to depend on the watcher (service "Watcher", see
// LarderNodeTest::add_watcher), so that the watcher has subscribed before
// larder publishes.
inline std::string larder_after_watcher(const std::string& text) {
  const std::string anchor = "<key name=\"serviceName\"><string>Persistence</string></key>";
  std::string out = text;
  const size_t at = out.find(anchor);
  if (at != std::string::npos)
    out.insert(at + anchor.size(), "\n    <key name=\"requiredServices\"><string>Watcher</string></key>");
  return out;
}

// The TK_EVT_EVENT lines of a watcher's record that carry the subject.
inline std::vector<std::string> recorded_events(const std::string& record, const std::string& subject) {
  std::vector<std::string> out;
  for (const std::string& line : quenzo_test::file_lines(record)) {
    if (line.rfind("TK_EVT_EVENT ", 0) != 0) continue;
    if (line.find("\\0" + subject + "\\0") == std::string::npos) continue;
    out.push_back(line);
  }
  return out;
}

class LarderNodeTest : public quenzo_test::StoreNodeTest {
 protected:
  // One SQL request to the persistence service.
  quenzo_test::Answer sql(int32_t token, const std::string& document, int64_t timeout_usec = 60'000'000) const {
    return ask_service("Persistence", token, document, FM_XML, timeout_usec);
  }
  // A query on the given instance ("" for the automatic choice); the
  // Response document, or "" when the answer was not an SQL answer.
  std::string query(const std::string& statement, const std::string& instance = "") const {
    RequestDocument doc;
    doc.stmt(statement).element("INSTANCE", instance).component("tester.(1:0x1)");
    const quenzo_test::Answer answer = sql(TK_PERSIST_QUERYEXEC, doc);
    return answer.token == TK_PERSIST_QUERYEXEC ? answer.data : std::string();
  }
  // The file of the attached database on the instance's connection.
  std::string database_file(const std::string& schema, const std::string& instance) const {
    const std::vector<std::string> rows =
        response_rows(query("SELECT file FROM pragma_database_list WHERE name='" + schema + "'", instance));
    return rows.empty() ? std::string() : rows[0];
  }

  // A bundle of the test component that subscribes to the subjects and
  // records what it takes into `record`; larder is made to depend on it
  // (service "Watcher") so that it is started first.
  void add_watcher(const std::vector<std::string>& subjects, const std::string& record) {
    std::vector<std::string> args = {"--name", "Watcher", "--service", "Watcher:WATCHER", "--exit-after", "600",
                                     "--record", record};
    for (const std::string& s : subjects) {
      args.push_back("--subscribe");
      args.push_back(s);
    }
    add_bundle("watcher", quenzo_test::bundle_text("watcher", quenzo_test::program("test_component"), args));
  }

  // The agent process of the instance (0 when none runs).
  pid_t agent_of(int instance) const {
    for (pid_t pid : agent_pids()) {
      for (const std::string& e : environment_of(pid))
        if (e == "Instance=" + std::to_string(instance)) return pid;
    }
    return 0;
  }

  // The sample deployment's larder: two order database instances (map
  // 1 and 2), the catalogue and the discount database.
  void start_sample() {
    add_deployment_bundle("larder");
    start_store();
  }
};

}  // namespace persistence_test

#endif
