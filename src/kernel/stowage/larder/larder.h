/*
 * larder, the persistence component: its record, the agents' slots, the
 * requests waiting for an agent's answer, and the operations of its parts.
 *
 *   config.cpp    the mode decision and the configuration (read_config)
 *   startup.cpp   the start, the start-up responder, the events, the
 *                 readiness wait and the shut-down (larder_main)
 *   routing.cpp   queue names, the request buffer, the choice of the agent
 *                 (place_job) and the replier
 *   agents.cpp    the agent monitor: starting, reaping and restarting the
 *                 `scullery` processes
 *   tokens.cpp    the request loop and the tokens answered in place
 *   answers.cpp   those tokens: databases, purge, sequencers, procedures
 *   replication.cpp  the master's replication thread
 *   replica.cpp   the replica mode: checkpoints, the transaction pull and
 *                 its bus reader
 *
 * Threads: the main thread (start, then the request loop), the start-up
 * responder (until the agents are ready), the replier, the agent monitor
 * and, with replication on, the replication thread. Only one thread takes
 * bus messages at a time: the responder until the readiness wait ends, then
 * the main thread.
 *
 * Exactly one answer per request: a pending request is answered by the
 * thread that takes it out of the pending list (under pendingLock): the
 * replier with the agent's answer, the monitor (TK_SYS_NAK) when its agent
 * ended, the shut-down (TK_SYS_NAK), or the forwarding step when its buffer
 * could not be queued.
 *
 * Lock order: an agent's lock, then pendingLock. Nothing else is taken
 * under pendingLock.
 */
#ifndef LARDER_LARDER_H
#define LARDER_LARDER_H

#include <apr_pools.h>
#include <apr_thread_mutex.h>
#include <apr_thread_proc.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "conduit/conduit.h"
#include "kitbag/sys_list.h"
#include "switchyard/easy.h"

struct almanac_config;
struct DBDef;
struct SqlDBConn;
struct SqlDBProcedure;
struct SqlDBRow;

namespace larder {

// The tags of the log lines: the master's, and the replica's bus start.
constexpr const char* kTag = "NewPersistence";
constexpr const char* kReplicaTag = "Replica";
// The agent program, looked up in the working folder and along PATH.
constexpr const char* kAgentProgram = "scullery";
// The length of an error text buffer handed to the queue library.
constexpr size_t kErrorText = 256;

enum AgentState : int {
  AGENT_IDLE = 0,      // no process; started at the next cycle
  AGENT_RUNNING = 1,   // its process runs
  AGENT_CRASHED = 2,   // its process ended with a core dump
  AGENT_ENDED = 3,     // its process ended in any other way
  AGENT_DISABLED = 4,  // its request queue could not be reset; never started again
};

// One agent. Everything but pendingCount is read and written under `lock`
// (by the monitor, and by the forwarding step to test the state); `run` is
// also changed only under pendingLock, so the replier may read it there.
struct AgentSlot {
  apr_pool_t* pool = nullptr;  // the current run's; destroyed once its end is handled
  apr_thread_mutex_t* lock = nullptr;
  apr_proc_t process{};
  apr_procattr_t* attributes = nullptr;
  ConduitQueue* requestQueue = nullptr;  // made at start-up, kept across runs
  std::string queueName;
  int state = AGENT_IDLE;
  int exitCode = 0;
  int exitReason = 0;  // 1 exit, 2 signal, 4 signal with core dump
  // Requests given to the agent and not answered yet. Raised under `lock`
  // before the buffer is put (lowered again when the put fails), lowered
  // by the replier without going below 0, set to 0 by the monitor when the
  // agent ends.
  std::atomic<uint32_t> pendingCount{0};
  // The number of the current run: a request answered after its run ended
  // does not lower the next run's count.
  uint64_t run = 0;
};

// A request waiting for its agent's answer: one tracked allocation, in the
// pending list from the moment its buffer goes to an agent.
struct PendingRequest {
  ll_node link;
  MB_Message* message;  // owned until answered
  char* component;      // tracked copy of COMPONENT ("" when absent)
  char* procedure;      // tracked copy of PROCNAME for TK_PERSIST_PROCEXEC, else NULL
  int agent;
  uint64_t id;
  uint64_t run;  // the agent's run it was given to
};

// The process's one record.
struct LarderContext {
  apr_pool_t* pool = nullptr;
  MB_EasyContext* bus = nullptr;
  std::string serviceName;
  std::optional<std::string> requiredServices;
  std::optional<std::string> otherService;
  int instances = 0;
  int replication = 0;
  std::string mainDbFile;
  std::optional<std::string> tempDdl;
  almanac_config* config = nullptr;
  DBDef* databases = nullptr;
  SqlDBConn* systemConnections = nullptr;
  SqlDBProcedure* procedures = nullptr;
  int replica = 0;

  std::thread startupResponder;
  // Set by the responder as it ends; tells close_initialization_thread
  // whether there is still a responder to ask.
  std::atomic<bool> responderRunning{false};
  std::atomic<int> aborted{0};

  ConduitQueue* responseQueue = nullptr;
  std::thread replier;
  std::unique_ptr<AgentSlot[]> agents;
  std::thread monitor;
  std::atomic<int> monitorStop{0};
  std::atomic<int> runningAgents{0};

  uint64_t lastRequestId = 0;
  PendingRequest* pending = nullptr;
  apr_thread_mutex_t* pendingLock = nullptr;

  std::vector<std::string> instanceNames;  // PersistenceComponent.instancesmap
  int locateReplicaTimeout = -1;
  std::atomic<int> stopping{0};
  ConduitQueue* replicationQueue = nullptr;
  std::thread replicationThread;
  // Set once the replication service stayed silent for a transaction's
  // ten tries: nothing is sent any more until the process restarts.
  std::atomic<int> replicationLost{0};

  // Replica mode: the bus reader, and the wake-up of the transaction pull
  // (a REPLICATION event or the stop; `replicaWoken` is set under
  // replicaLock so a wake-up during a request is not lost).
  std::thread replicaThread;
  std::atomic<bool> replicaReaderRunning{false};
  std::mutex replicaLock;
  std::condition_variable replicaWake;
  bool replicaWoken = false;

  // The start time (microseconds since 1970), WARDENCOMPNAME and CURNODEID.
  int64_t startTime = 0;
  std::string componentName;
  std::string nodeId;

  // The tag of the bus start's two messages (every other line carries kTag).
  const char* tag() const { return replica ? kReplicaTag : kTag; }
};

// ---- configuration (config.cpp) ----

// The environment and the configuration into a new record (its pool is
// `pool`): 0; 3 without memory; 100004 without LOADERCFG; the reader's
// status for an unreadable file; 6002 for a required key that is missing
// or invalid (logged "Configuration key not found: <key>"). On failure
// nothing is returned and the tree is released. The first argument "-r"
// (any case) forces replica mode.
int read_config(apr_pool_t* pool, int argc, const char* const* argv, std::unique_ptr<LarderContext>* out);

// ---- queue names and buffers (routing.cpp) ----

// The agent key of agent k: (k + 1) / 25 letters "Z", then the letter of
// (k + 1) % 25 when it is not 0 ("A" = 1 ... "X" = 24).
std::string genkey(int agent);
std::string request_queue_name(std::string_view component, int agent);
std::string response_queue_name(std::string_view component);
std::string replication_queue_name(std::string_view component);

// The request buffer (persist::agent_buffer): id, token name, send time in
// seconds and milliseconds, the document up to its first NUL, each with its
// NUL, then the requester's host and its NUL when one is given; its length
// counts the last NUL.
std::string request_buffer(uint64_t id, std::string_view token, int64_t seconds, unsigned milliseconds,
                           std::string_view document, std::string_view requester_host = {});

// The requester's host text of a bus request from `sender` (the address the
// bus read it from): persist::kAgentLocalRequester when the address is one
// of this machine's (loopback included), else the address itself; empty
// for no address. Interface addresses are read again after a minute. Any
// thread.
std::string requester_host(const char* sender);

// Splits a buffer at its NUL bytes into at most `most` texts (the last one
// ends at the buffer's end when no NUL follows it): persist::agent_texts.
std::vector<std::string_view> split_buffer(std::string_view buffer, size_t most = 10);

// The automatic choice among the agents: the running one with the fewest
// pending requests, the lowest index on ties; -1 when none runs. Takes
// each agent's lock in turn.
int choose_agent(std::span<AgentSlot> agents);

// What the routing step reads from a request's document.
struct RoutedRequest {
  int agent = -1;          // the agent its INSTANCE names; -1 when it names none
  std::string component;   // COMPONENT's text ("" without one)
  std::string procedure;   // PROCNAME's text, for TK_PERSIST_PROCEXEC only
};

// Reads the Request document of a request with the given token for a
// component of `instances` agents: only the direct children of the root,
// each the first of its exact name. Returns 0, 12 without memory, the
// parser's status for a document that is not well-formed (20014 without a
// root), or 22 for an INSTANCE that is not the number of an agent. Parses
// in `pool`; runs nothing else, so any bytes may be given to it.
int read_routed_request(apr_pool_t* pool, std::string_view document, int32_t token, int instances,
                        RoutedRequest& out);

// Forwards one SQL request to an agent (see routing.cpp): 0 when its buffer
// is queued (the message then belongs to the pending list), else the error
// code, and the message is the caller's to answer TK_SYS_NAK.
int place_job(LarderContext* ctx, MB_Message* message);

// The response queue's reader.
void replier_thread(LarderContext* ctx);

// Frees the element's copies and the element (not its message).
void release_mbmessageslist_elem(PendingRequest* element);

// Answers the message with the token and no data, releasing it whatever
// happens (the bus may be closing).
void reply_token(LarderContext* ctx, MB_Message* message, int32_t token);

// ---- agent supervision (agents.cpp) ----

void agent_monitor_thread(LarderContext* ctx);

// ---- the request loop and the tokens answered in place (tokens.cpp) ----

// Takes and serves bus messages until TK_CMP_TERM_NOW or the bus ends.
void request_loop(LarderContext* ctx);
// TK_PERSIST_GETINSTNBR's answer text: the count, then at most `instances`
// names of the map, joined by "|".
std::string instance_list(int instances, const std::vector<std::string>& names);

// ---- the tokens answered in place (answers.cpp) ----

// The message's texts (at most `most`), split at its NUL bytes.
std::vector<std::string> texts_of(const MB_Message* message, size_t most);
// Answers with the token and the data (none when empty) and releases the
// message.
void reply_data(LarderContext* ctx, MB_Message* message, int32_t token, int32_t format, const std::string& data);
// Texts joined by NULs, the last one's terminator left out.
std::string param_list(const std::vector<std::string>& texts);

void answer_list_databases(LarderContext* ctx, MB_Message* message);
void answer_purge(LarderContext* ctx, MB_Message* message);
void answer_increment(LarderContext* ctx, MB_Message* message);
void answer_reset(LarderContext* ctx, MB_Message* message);
void answer_procedures(LarderContext* ctx, MB_Message* message);
void answer_procedure_params(LarderContext* ctx, MB_Message* message);

// TK_PERSIST_LISTDBS's document: one line per database instance (every
// instance of a multi-instance database), aliases and checkpoints quoted.
std::string databases_document(int64_t startTime, const DBDef* databases, int instances);
// The instance a purge names. A database that is not split into instances
// has one file, whatever the text: 0. For a split one: a POS of the
// instance map (compared as base-10 numbers) gives its index; otherwise a
// base-10 number from 0 to instances - 1 (0 also when there are none).
// Nothing for anything else.
std::optional<int> purge_instance(const std::string& text, bool split, int instances,
                                  const std::vector<std::string>& names);
// A purge's answer: the code, a NUL, the message, two NULs; at most 256
// bytes (the message is cut to fit).
std::string purge_answer(int code, const std::string& message);

// ---- replication (replication.cpp) ----

// The master's replication thread: the replication queue's reader.
void replication_thread(LarderContext* ctx);

// ---- the replica mode (replica.cpp) ----

// The replica's work after the database initialisation; when it returns
// the component shuts down. 0, or the status it stopped with.
int persistence_replica(LarderContext* ctx);
// The replica's bus reader.
void replica_thread(LarderContext* ctx);
// Row callback: the first column of the first row as a 64-bit integer
// (the same 64 bits, so a stored -1 reads as 2^64 - 1) into the uint64_t
// the user data points to; a value that is not an integer gives 0.
void lastReplicaCommitId(void* userdata, SqlDBRow* row);

// A commit id from Replicator: a base-10 unsigned 64-bit number (at most
// 63 characters, surrounding blanks allowed); nothing for anything else.
std::optional<uint64_t> parse_commit_id(std::string_view text);
// An instance text from outside for a database: a base-10 number, from 0
// to instances - 1 when it names an instance file (a multi-instance
// database; with `instances` 0 only 0); nothing for anything else.
std::optional<int> replica_instance(std::string_view text, bool multi_instance, int instances);
// The value of a REPLICATE_SEQUENCER event's data: the text after
// "<Seq no=\"" up to the next quote, as an unsigned 64-bit number.
std::optional<uint64_t> sequence_value(std::string_view data);

// ---- start and stop (startup.cpp) ----

// Publishes one PERSISTENCE_STARTUP event (nothing in replica mode).
void notify_startup_procedures(MB_EasyContext* bus, int replica, int state, const char* message);
void initialization_thread(LarderContext* ctx);
void close_initialization_thread(LarderContext* ctx);

// The DATAFILE_MODIFIED event's data for a file of the node: <Event ...>
// with a DataFile element whose node and name are the escaped node id and
// file name; "" when either holds bytes XML cannot carry.
std::string modified_event(std::string_view node, std::string_view file);

// The whole process: start, serve, stop. Returns the exit status (0).
int larder_main(int argc, const char* const* argv);

// The text of an APR or system status.
std::string status_text(int status);

}  // namespace larder

#endif
