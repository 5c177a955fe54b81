/*
 * Test support: a stand-in for the persistence component in front of the
 * real agent program. It does what larder does for one agent, and no more:
 *
 *  - writes the agent's configuration file (databases, procedures, DBPool)
 *    and DDL files into a scratch folder of its own, and creates the
 *    databases with initializeConfiguredDatabases;
 *  - creates the request, response and (with replication) replication
 *    queues with the owner's process id and the reset flag, under names of
 *    its own (so parallel tests never meet), and removes their system
 *    resources at the end;
 *  - starts `scullery` with STOWAGEPID, Instance, SNDQueue, RSPQueue,
 *    RPLQueue and LOADERCFG set, its output in a log file, and waits
 *    (bounded) for consumer state 1 on the request queue;
 *  - puts request buffers ("%lu\0%s\0%ld\0%u\0%s\0", optionally the
 *    requester's host and a NUL after them) and reads the answer
 *    buffers on a thread of its own, matching them by request id; reads the
 *    replication queue likewise.
 *
 * Every wait is bounded. The agent is stopped by signalling its request
 * queue (it ends with status 0), killed by its pid when it does not end in
 * time, and always reaped.
 */
#ifndef PERSISTENCE_AGENT_STAND_IN_H
#define PERSISTENCE_AGENT_STAND_IN_H

#include <apr_pools.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conduit/conduit.h"
#include "stowage/persist_wire.h"
#include "support/child.h"
#include "support/scratch_dir.h"

namespace persistence_test {

using namespace std::chrono_literals;

// One configured database. Its DDL gets the schema_version table that the
// life cycle needs appended.
struct AgentDatabase {
  std::string name;  // group name under Databases, schema name when attached
  std::string ddl;
  bool replication = false;
};

struct AgentSetup {
  std::vector<AgentDatabase> databases;
  std::string procedures;          // a Procedures document; empty: no procedure file
  int minconn = 2;                 // DBPool.minconn
  int nothrds = 5;                 // DBPool.nothrds
  std::optional<int> inactive_timeout;  // DBPool.ConnMonitor enabled with this many seconds
  bool dbpool = true;              // false: the configuration has no DBPool group
  bool replication = false;        // a replication queue and RPLQueue (the databases' flags decide)
  pid_t owner = 0;                 // STOWAGEPID and the queues' owner; 0: the test process
  // Further changes to the agent's environment: a value sets, nullopt removes.
  quenzo_test::Environment environment;
  bool wait_ready = true;          // wait for consumer state 1 (and fail the test without it)
  bool run_agent = true;           // false: only the configuration and the databases
  // The folder the scratch folder (configuration, databases, log) is made
  // in; empty: the temporary folder.
  std::string folder;
};

// One answer buffer, split.
struct AgentAnswer {
  int texts = 0;
  std::string id, token, seconds, milliseconds, document;
};

class AgentStandIn {
 public:
  explicit AgentStandIn(AgentSetup setup);
  ~AgentStandIn();
  AgentStandIn(const AgentStandIn&) = delete;
  AgentStandIn& operator=(const AgentStandIn&) = delete;

  // Whether the agent reached consumer state 1 and still runs.
  bool ready() const { return ready_; }
  pid_t agent_pid() const;
  // The agent's exit code once it has ended within `limit` (it is reaped);
  // -1 while it runs or when a signal ended it.
  int agent_exit_code(std::chrono::milliseconds limit);

  // Puts a request buffer with a new id, and the requester's host as its
  // sixth text when one is given; returns the id (0 when the put failed,
  // with a failed test).
  uint64_t put(const std::string& token, const std::string& document, const std::string& requester_host = "");
  // Puts the bytes as they are; the queue's status.
  int put_raw(const std::string& bytes);
  // The answer to the request id, waiting at most `limit`.
  std::optional<AgentAnswer> answer(uint64_t id, std::chrono::milliseconds limit = 30s);
  // put + answer; the document, or "" (a failed test) without an answer.
  std::string request(const std::string& token, const std::string& document,
                      std::chrono::milliseconds limit = 30s, const std::string& requester_host = "");
  // Answers that arrived and were not taken yet.
  size_t unclaimed() const;

  // The replication buffers read so far, after waiting (bounded) until
  // there are at least `count`.
  std::vector<std::string> replicated(size_t count, std::chrono::milliseconds limit = 10s);

  // Signals the request queue and waits for the agent's end; its exit code
  // (-1 when it had to be killed).
  int stop(std::chrono::milliseconds limit = 30s);

  // The agent's log so far, and whether a line holds the text.
  std::string log() const;
  bool logged(const std::string& text) const;
  // Waits (bounded) until a line holds the text.
  bool wait_logged(const std::string& text, std::chrono::milliseconds limit = 15s) const;

  // The agent's configuration file, paths inside the scratch folder, and
  // a configured database's file.
  const std::string& config_file() const { return config_file_; }
  std::string path(const std::string& name) const { return dir_.file(name); }
  std::string database_file(const std::string& name) const { return path(name + ".db"); }
  const std::string& request_queue_name() const { return request_name_; }
  ConduitQueue* request_queue() const { return request_queue_; }

 private:
  void write_configuration();
  void create_databases();
  void create_queues();
  void start_agent();
  void read_answers();
  void read_replication();
  void remove_queues();

  AgentSetup setup_;
  quenzo_test::ScratchDir dir_;
  std::string config_file_;
  std::string log_file_;
  std::string request_name_, response_name_, replication_name_;
  ConduitQueue* request_queue_ = nullptr;
  ConduitQueue* response_queue_ = nullptr;
  ConduitQueue* replication_queue_ = nullptr;
  std::unique_ptr<quenzo_test::Child> agent_;
  bool ready_ = false;

  std::atomic<uint64_t> last_id_{0};
  mutable std::mutex lock_;
  std::condition_variable arrived_;
  std::map<uint64_t, AgentAnswer> answers_;
  std::vector<std::string> replicated_;
  std::atomic<bool> stopping_{false};
  std::thread answer_reader_, replication_reader_;
};

// The Request document as the stowage driver writes it: the declaration,
// <Request>, one line per element, </Request>. Texts are escaped (&, <, >).
class RequestDocument {
 public:
  RequestDocument& stmt(const std::string& sql) { return element(persist::kStmt, sql); }
  RequestDocument& procname(const std::string& name) { return element(persist::kProcName, name); }
  RequestDocument& param(const std::string& name, const std::string& value);
  RequestDocument& connid(const std::string& id) { return element(persist::kConnId, id); }
  RequestDocument& component(const std::string& name) { return element(persist::kComponent, name); }
  RequestDocument& element(const std::string& name, const std::string& text);
  std::string text() const;
  operator std::string() const { return text(); }

 private:
  std::vector<std::string> lines_;
};

// The rc of a Response document (INT32_MIN when it has none).
int response_rc(const std::string& document);
// The 36-character connection id of a TK_PERSIST_CONNALLOC answer ("" when
// it has none).
std::string response_connid(const std::string& document);
// The values of the R rows, columns joined by "|", NULL written "<null>".
std::vector<std::string> response_rows(const std::string& document);

}  // namespace persistence_test

#endif
