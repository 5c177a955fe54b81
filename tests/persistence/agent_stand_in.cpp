/*
 * The persistence component's stand-in for agent tests (see
 * agent_stand_in.h). The order of its start is larder's: configuration and
 * databases, queues (owner, reset), the agent with its environment, the
 * wait for consumer state 1; its end is the reverse, and removes what it
 * made from the machine's IPC space and the disk.
 */
#include "agent_stand_in.h"

#include <apr_general.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "almanac/almanac.h"
#include "cupboard/cupboard.h"
#include "kitbag/cxx/xml.h"
#include "support/config_text.h"
#include "support/eventually.h"

namespace persistence_test {

namespace {

// Sets up files, databases and queues, runs the agent as a child process and exchanges buffers
// with it. Requests go out on the caller's thread with increasing ids; a reader thread splits the
// answers and files them in a map by id, where callers wait for theirs. Replication buffers are
// collected the same way by a second thread, under the same mutex and condition variable. Queues
// must exist before the readers and the agent start, and the readers must be joined before the
// queues are removed. The document helpers at the end build requests and pick values out of
// responses.
std::atomic<int> stand_ins{0};

// Texts inside elements and attribute values, escaped as the driver does.
std::string escape(const std::string& text) { return kitbag::xml_escaped(text, XMLSTR_ESCAPE_MARKUP | XMLSTR_ESCAPE_QUOT); }

// Only the value is escaped; the name goes into the configuration as given.
quenzo_test::Key key(const std::string& name, const std::string& value) { return {name, {escape(value)}}; }

// Splits at NUL bytes into at most ten texts.
std::vector<std::string> split(const char* data, size_t length) {
  std::vector<std::string> texts;
  size_t start = 0;
  // The length bounds the search, so a last text without a NUL is still taken. "1\0T\0" (4 bytes)
  // gives "1" and "T": after the second NUL start is 4 and the loop ends without an empty third
  // text. Two NULs in a row do give an empty text, and whatever follows the tenth text is dropped.
  while (start < length && texts.size() < 10) {
    const void* nul = memchr(data + start, '\0', length - start);
    const size_t end = nul ? static_cast<size_t>(static_cast<const char*>(nul) - data) : length;
    texts.emplace_back(data + start, end - start);
    start = end + 1;
  }
  return texts;
}

}  // namespace

AgentStandIn::AgentStandIn(AgentSetup setup) : setup_(std::move(setup)), dir_("agentstandin", setup_.folder) {
  // Paired with apr_terminate in the destructor, which also runs after each of the early returns
  // below.
  apr_initialize();
  if (dir_.path().empty()) return;
  const std::string component = "sit" + std::to_string(getpid()) + "n" + std::to_string(stand_ins++);
  request_name_ = "QZSNDQueue" + component + "A";
  response_name_ = "QZRSPQueue" + component;
  replication_name_ = "QZRPLQueue" + component;
  // Has to be settled before the queues are created and the agent is started, since both are given
  // this owner.
  if (setup_.owner == 0) setup_.owner = getpid();

  write_configuration();
  create_databases();
  if (!setup_.run_agent) return;
  create_queues();
  if (!request_queue_ || !response_queue_ || (setup_.replication && !replication_queue_)) return;
  // The readers start only once the handles they use are set, and before the agent does, so they
  // are already waiting when it sends its first answer.
  answer_reader_ = std::thread([this] { read_answers(); });
  if (replication_queue_) replication_reader_ = std::thread([this] { read_replication(); });
  start_agent();
  if (!setup_.wait_ready) return;
  // An agent that ends early stops the wait at once instead of using up the 60 seconds. The second
  // running() check is what tells that outcome from success, because either condition ends the
  // wait.
  ready_ = quenzo_test::eventually(
               [&] { return conduit_get_consumer_state(request_queue_) == 1 || !agent_->running(); }, 60s,
               20ms) &&
           agent_->running();
  EXPECT_TRUE(ready_) << "the agent did not become ready; its log:\n" << log();
}

AgentStandIn::~AgentStandIn() {
  if (agent_ && agent_->running()) stop();
  agent_.reset();  // kills and reaps one that is still there
  // Set before the signals below: a reader woken by one checks this flag first and leaves quietly.
  // Without it the answer reader could report the wake-up as a queue failure or go back to
  // waiting, and join() would not return.
  stopping_ = true;
  if (answer_reader_.joinable()) {
    conduit_signal(response_queue_);
    answer_reader_.join();
  }
  if (replication_reader_.joinable()) {
    conduit_signal(replication_queue_);
    replication_reader_.join();
  }
  // Comes after both joins, because the readers use the queue handles until they return.
  remove_queues();
  apr_terminate();
}

void AgentStandIn::write_configuration() {
  using quenzo_test::Group;
  Group databases{"Databases", {}, {}};
  for (const AgentDatabase& db : setup_.databases) {
    // The schema_version table is appended after the test's own DDL, so that DDL must end its last
    // statement with a semicolon and must not create this table itself.
    const std::string ddl =
        dir_.write(db.name + ".sql", db.ddl +
                                         "\nCREATE TABLE schema_version(Revision, Author, LastModifiedAt);\n"
                                         "INSERT INTO schema_version VALUES('$Revision: 1 $', 'test', NULL);\n");
    Group group{db.name, {key("dbfile", database_file(db.name)), key("ddlfile", ddl)}, {}};
    if (db.replication) group.keys.push_back(key("replication", "true"));
    databases.groups.push_back(group);
  }
  Group component{"PersistenceComponent", {key("maindbfile", path("stowagedb")), key("instances", "1")}, {}};
  if (!setup_.procedures.empty()) {
    component.keys.push_back({"procedures", {escape(dir_.write("procedures.xml", setup_.procedures))}, true});
  }
  std::vector<Group> groups{component, databases};
  if (setup_.dbpool) {
    // minconn is written as maxconn too, so a setup with minconn 2 asks for a minimum and a
    // maximum of 2.
    Group dbpool{"DBPool",
                 {key("nothrds", std::to_string(setup_.nothrds)), key("minconn", std::to_string(setup_.minconn)),
                  key("maxconn", std::to_string(setup_.minconn))},
                 {}};
    // Tests whether a value was given, not its size: a timeout of 0 still writes the group.
    if (setup_.inactive_timeout) {
      dbpool.groups.push_back({"ConnMonitor",
                               {key("enabled", "true"), key("inactivetimeout", std::to_string(*setup_.inactive_timeout))},
                               {}});
    }
    groups.push_back(dbpool);
  }
  config_file_ = dir_.write("agent.cfg", quenzo_test::config_text(groups));
  log_file_ = path("agent.log");
}

void AgentStandIn::create_databases() {
  apr_pool_t* pool = nullptr;
  // An ASSERT that fails here leaves only this function; the constructor carries on with the next
  // step.
  ASSERT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS);
  ASSERT_EQ(sqlDBConnInitialize(pool), 0);
  int status = -1;
  almanac_config* config = almanac_Read(config_file_.c_str(), &status);
  EXPECT_EQ(status, 0) << config_file_;
  if (config) {
    DBDef* databases = nullptr;
    SqlDBProcedure* procedures = nullptr;
    // The number loaded must equal the number of databases in the setup, so a group the loader
    // does not accept shows up here and not later as a puzzling agent error.
    EXPECT_EQ(loadConfiguredDatabaseList(pool, &databases, config, 1, setup_.replication ? 1 : 0),
              static_cast<int>(setup_.databases.size()));
    getPersistenceProcedures(pool, config, &procedures);
    EXPECT_EQ(initializeConfiguredDatabases(pool, nullptr, procedures, config, databases, 0, 0, nullptr), 0);
    almanac_Release(config);
  }
  apr_pool_destroy(pool);
}

void AgentStandIn::create_queues() {
  remove_queues();  // what an earlier run of this process id may have left
  const auto create = [&](const std::string& name, ConduitQueue** queue) {
    char error[256] = "";
    // A failure only marks the test as failed; the constructor then looks at the handles and
    // starts neither readers nor agent if a needed one is null.
    EXPECT_EQ(conduit_initialize(name.c_str(), setup_.owner, 1, queue, error, sizeof(error)), 0)
        << name << ": " << error;
  };
  create(request_name_, &request_queue_);
  create(response_name_, &response_queue_);
  if (setup_.replication) create(replication_name_, &replication_queue_);
}

// Works in two passes: first through the handles this object holds, then by name. The second pass
// needs no handle, which is how it reaches resources left under the same names by an earlier
// process. It runs before the queues are created and again from the destructor, so the handles are
// reset to null in between.
void AgentStandIn::remove_queues() {
  for (ConduitQueue** queue : {&request_queue_, &response_queue_, &replication_queue_}) {
    conduit_finalize(*queue);
    *queue = nullptr;
  }
  apr_pool_t* pool = nullptr;
  if (apr_pool_create(&pool, nullptr) != APR_SUCCESS) return;
  for (const std::string& name : {request_name_, response_name_, replication_name_}) {
    conduit_ipc_entry** entries = conduit_ipc_info(pool, name.c_str());
    // The list ends with a null entry, and a null list is skipped.
    for (; entries && *entries; ++entries) conduit_ipc_clean(pool, *entries, nullptr);
  }
  apr_pool_destroy(pool);
}

void AgentStandIn::start_agent() {
  quenzo_test::ChildOptions options;
  // Without replication RPLQueue is explicitly removed, so a value in the test process's own
  // environment does not reach the agent.
  options.env = {
      {"STOWAGEPID", std::to_string(setup_.owner)},
      {"Instance", "0"},
      {"SNDQueue", request_name_},
      {"RSPQueue", response_name_},
      {"RPLQueue", setup_.replication ? std::optional<std::string>(replication_name_) : std::nullopt},
      {"LOADERCFG", config_file_},
  };
  // Applied last, so a test can override or remove even the variables set above.
  for (const auto& [name, value] : setup_.environment) options.env[name] = value;
  options.workdir = dir_.path();
  options.output = quenzo_test::ChildOptions::Output::file;
  options.output_file = log_file_;
  agent_ = std::make_unique<quenzo_test::Child>(std::vector<std::string>{SCULLERY_PROGRAM}, options);
  EXPECT_GT(agent_->pid(), 0) << "the agent could not be started";
}

pid_t AgentStandIn::agent_pid() const { return agent_ ? agent_->pid() : -1; }

int AgentStandIn::agent_exit_code(std::chrono::milliseconds limit) { return agent_ ? agent_->exit_code(limit) : -1; }

int AgentStandIn::stop(std::chrono::milliseconds limit) {
  if (!agent_) return -1;
  // The signal asks the agent to end by itself, which is what makes an exit code of 0 possible.
  if (agent_->running()) conduit_signal(request_queue_);
  const int code = agent_->exit_code(limit);
  // A code of -1 can also mean that a signal ended the agent, so running() decides whether there
  // is still something to kill.
  if (code == -1 && agent_->running()) agent_->kill_now();
  return code;
}

uint64_t AgentStandIn::put(const std::string& token, const std::string& document,
                           const std::string& requester_host) {
  // Incremented before use, so the first id is 1 and 0 stays free to mean a failed put. The
  // counter is atomic, so concurrent callers get different ids.
  const uint64_t id = ++last_id_;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // The time is split into whole seconds and the remainder without padding: 1234005 ms becomes
  // "1234" and "5". The document's NUL is part of the buffer and is sent with it.
  std::string buffer =
      persist::agent_head(std::to_string(id), token, std::to_string(ms / 1000), std::to_string(ms % 1000)) +
      document + '\0';
  if (!requester_host.empty()) buffer += requester_host + '\0';
  const int status = put_raw(buffer);
  EXPECT_EQ(status, 0) << "request " << id;
  return status == 0 ? id : 0;
}

int AgentStandIn::put_raw(const std::string& bytes) {
  // The size is passed along with the data, so NUL bytes inside the buffer do not cut it short.
  return conduit_put(request_queue_, bytes.data(), static_cast<int>(bytes.size()));
}

std::optional<AgentAnswer> AgentStandIn::answer(uint64_t id, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(lock_);
  // The condition is checked before waiting too, so an answer that came in before this call is
  // found. The lock is given up during the wait, which lets the reader store answers.
  if (!arrived_.wait_for(guard, limit, [&] { return answers_.count(id) > 0; })) return std::nullopt;
  AgentAnswer found = std::move(answers_[id]);
  // Each answer can be taken once: asking again for the same id waits out the limit and returns
  // nullopt.
  answers_.erase(id);
  return found;
}

std::string AgentStandIn::request(const std::string& token, const std::string& document,
                                  std::chrono::milliseconds limit, const std::string& requester_host) {
  const uint64_t id = put(token, document, requester_host);
  if (id == 0) return "";
  std::optional<AgentAnswer> found = answer(id, limit);
  EXPECT_TRUE(found) << token << " request " << id << " was not answered; the agent's log:\n" << log();
  return found ? found->document : "";
}

size_t AgentStandIn::unclaimed() const {
  std::lock_guard<std::mutex> guard(lock_);
  return answers_.size();
}

std::vector<std::string> AgentStandIn::replicated(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(lock_);
  // The result of the wait is ignored: on a timeout the caller gets fewer than count buffers and
  // has to check. Nothing is removed, so a later call returns the earlier buffers again and its
  // count must include them.
  arrived_.wait_for(guard, limit, [&] { return replicated_.size() >= count; });
  return replicated_;
}

void AgentStandIn::read_answers() {
  for (;;) {
    ConduitMessage* message = nullptr;
    const int status = conduit_get(response_queue_, -1, &message);
    // Looked at before the status, so whatever the wake-up from the destructor returns is not
    // taken for an error.
    if (stopping_) {
      conduit_release(message);
      return;
    }
    if (status != 0) {
      ADD_FAILURE() << "response queue: " << status;
      return;
    }
    void* data = nullptr;
    int length = 0;
    conduit_message(message, &data, &length);
    // The texts are copied into strings here, before the message that holds the data is released.
    const std::vector<std::string> texts = split(static_cast<const char*>(data), static_cast<size_t>(length));
    conduit_release(message);
    AgentAnswer answer;
    answer.texts = static_cast<int>(texts.size());
    // With fewer than five texts only their number is kept. The empty id then reads as 0, which
    // put() does not hand out for a successful request, so such an answer stays in the map and
    // unclaimed() counts it; a later one replaces it.
    if (texts.size() >= 5) {
      answer.id = texts[0];
      answer.token = texts[1];
      answer.seconds = texts[2];
      answer.milliseconds = texts[3];
      answer.document = texts[4];
    }
    const uint64_t id = std::strtoull(answer.id.c_str(), nullptr, 10);  // 0 for a damaged id
    {
      std::lock_guard<std::mutex> guard(lock_);
      answers_[id] = std::move(answer);
    }
    // Wakes all waiters, because callers waiting for different ids and for replication buffers
    // share this condition variable.
    arrived_.notify_all();
  }
}

void AgentStandIn::read_replication() {
  for (;;) {
    ConduitMessage* message = nullptr;
    const int status = conduit_get(replication_queue_, -1, &message);
    // A queue error ends this reader without failing the test; it shows when replicated() returns
    // fewer buffers than were asked for.
    if (stopping_ || status != 0) {
      conduit_release(message);
      return;
    }
    void* data = nullptr;
    int length = 0;
    conduit_message(message, &data, &length);
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Stored as one string of the full length, NUL bytes included and not split, and copied
      // before the message is released.
      replicated_.emplace_back(static_cast<const char*>(data), static_cast<size_t>(length));
    }
    conduit_release(message);
    arrived_.notify_all();
  }
}

std::string AgentStandIn::log() const { return quenzo_test::read_text(log_file_); }

bool AgentStandIn::logged(const std::string& text) const { return log().find(text) != std::string::npos; }

bool AgentStandIn::wait_logged(const std::string& text, std::chrono::milliseconds limit) const {
  // Reads the whole log again every 20 ms until the text appears.
  return quenzo_test::eventually([&] { return logged(text); }, limit, 20ms);
}

// ---- documents ----

RequestDocument& RequestDocument::element(const std::string& name, const std::string& text) {
  // Only the text is escaped, so the name must already be valid XML: element("X", "a<b") adds the
  // line "    <X>a&lt;b</X>".
  lines_.push_back("    <" + name + ">" + escape(text) + "</" + name + ">");
  return *this;
}

RequestDocument& RequestDocument::param(const std::string& name, const std::string& value) {
  lines_.push_back(std::string("    <") + persist::kProcParam + " " + persist::kProcParamName + "=\"" + escape(name) +
                   "\">" + escape(value) + "</" + persist::kProcParam + ">");
  return *this;
}

std::string RequestDocument::text() const {
  // Elements appear in the order they were added. Newlines go only between lines, so the text ends
  // right after the closing tag.
  std::string out = std::string(persist::kDeclaration) + "\n<" + persist::kRequest + ">";
  for (const std::string& line : lines_) out += "\n" + line;
  return out + "\n</" + persist::kRequest + ">";
}

int response_rc(const std::string& document) {
  // Expects the rc as the first attribute, one space after the element name. The regex is static
  // because building it is costly compared with a search.
  static const std::regex rc(std::string("<") + persist::kResponse + " " + persist::kRc + "=\"(-?[0-9]+)\"");
  std::smatch match;
  return std::regex_search(document, match, rc) ? std::stoi(match[1]) : INT32_MIN;
}

std::string response_connid(const std::string& document) {
  std::istringstream in(document);
  std::string line;
  while (std::getline(in, line)) {
    // A connection id is 32 hex digits and 4 hyphens, 36 characters. Only the length and the
    // absence of markup are checked, so a test that cares about the form must check it itself.
    if (line.size() == 36 && line.find('<') == std::string::npos) return line;
  }
  return "";
}

std::vector<std::string> response_rows(const std::string& document) {
  std::vector<std::string> rows;
  pugi::xml_document doc;
  // A document that does not parse gives the same empty result as one without rows.
  if (!doc.load_string(document.c_str())) return rows;
  for (pugi::xml_node r : doc.child(persist::kResponse).children(persist::kRow)) {
    std::string line;
    bool first = true;
    for (pugi::xml_node c : r.children(persist::kCell)) {
      // A flag is used because the first cell may be empty, and then an empty line would not show
      // that a cell came before. The cells "a", NULL and "" give "a|<null>|".
      if (!first) line += "|";
      first = false;
      line += c.attribute(persist::kNull).as_int() ? "<null>" : c.text().get();
    }
    rows.push_back(line);
  }
  return rows;
}

}  // namespace persistence_test
