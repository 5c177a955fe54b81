/*
 * The store node fixture (see store_node.h): the node's working folder
 * with larder.zip, deployment and test bundles, the wait for the
 * persistence service, and the clean-up of this test's processes and
 * queue resources. Processes are found by what /proc says of them (their
 * environment names this test's queues or component) and ended by pid.
 */
#include "store_node.h"

#include <apr_general.h>
#include <apr_pools.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "conduit/conduit.h"
#include "support/netns_guard.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace quenzo_test {
namespace {

// Agents a test's larder may have (their queue keys A, B, ...).
constexpr int kMostAgents = 8;

// A file that cannot be opened gives an empty string rather than an error, so callers must treat
// empty text as missing. The stream is drained to its end without asking for a size first, which
// matters for /proc files, whose reported size is zero.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The one list of names that both counting and removal walk, so the two agree on what belongs to a
// component. For larder42 it gives QZSNDQueuelarder42A to QZSNDQueuelarder42H, then
// QZRSPQueuelarder42 and QZRPLQueuelarder42, ten names in all.
std::vector<std::string> queue_names(const std::string& component) {
  std::vector<std::string> names;
  for (int k = 0; k < kMostAgents; ++k) names.push_back("QZSNDQueue" + component + static_cast<char>('A' + k));
  names.push_back("QZRSPQueue" + component);
  names.push_back("QZRPLQueue" + component);
  return names;
}

// Processes whose environment holds the entry.
std::vector<pid_t> processes_with(const std::string& entry) {
  std::vector<pid_t> found;
  std::error_code ec;
  // With the error code passed, a /proc that cannot be opened gives an empty range instead of an
  // exception.
  for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename().string();
    // Process folders have purely numeric names; this check also keeps std::stoi below from
    // throwing on entries such as "self".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stoi(name));
    // The test process is left out because TearDown kills what this function returns.
    if (pid == getpid()) continue;
    for (const std::string& e : process_environment(pid)) {
      // The whole entry must match: a prefix test would let the entry for larder12 also catch the
      // processes of larder123.
      if (e == entry) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

Key value(const std::string& name, const std::string& text) { return Key{name, {text}}; }

}  // namespace

std::string deployment_folder() { return QUENZO_DEPLOYMENT_DIR; }

std::string larder_zip_path() { return QUENZO_LARDER_ZIP; }

std::string deployment_bundle(const std::string& name) {
  return read_file(deployment_folder() + "/bundles/" + name + "/loader.cfg");
}

std::string sample_bundle(const std::string& name) {
  return read_file(deployment_folder() + "/../data/bundles/" + name + "/loader.cfg");
}

// Replaces the first ComponentName value and returns the text unchanged if there is none. The name
// becomes part of the replacement format, so it must not contain a dollar sign or begin with a
// digit, which could be read as part of the group number in $1.
std::string renamed_bundle(const std::string& text, const std::string& name) {
  static const std::regex component(R"((<key name="ComponentName"><string>)[^<]*(</string>))");
  return std::regex_replace(text, component, "$1" + name + "$2", std::regex_constants::format_first_only);
}

// Splits the NUL-separated block the kernel shows, which is the environment the process was
// started with. For "A=1", NUL, "B=2", NUL, start goes 0, 4, 8 and two entries come out. A last
// entry without its NUL is still taken, and a process that has gone gives an empty list.
std::vector<std::string> process_environment(pid_t pid) {
  const std::string raw = read_file("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> out;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    out.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Replaces an existing file and creates missing parent folders. The stream is a temporary that
// closes at the end of its statement, so the text is written out before the path is returned. The
// second argument must stay relative, since an absolute path would discard the folder.
std::string write_file_under(const std::string& folder, const std::string& relative, const std::string& text) {
  const std::filesystem::path path = std::filesystem::path(folder) / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

void StoreNodeTest::SetUp() {
  NodeTest::SetUp();
  if (IsSkipped()) return;
  // The process id keeps test processes running at the same time apart in component and queue
  // names. The name is set only once the test is known not to be skipped, and TearDown takes an
  // empty name to mean there is nothing to clean up.
  larder_name_ = "larder" + std::to_string(getpid());
  workdir_ = scratch().path() + "/node";
  std::error_code ec;
  std::filesystem::create_directories(workdir_, ec);
  ASSERT_FALSE(ec) << workdir_;
  std::filesystem::copy_file(larder_zip_path(), workdir_ + "/larder.zip", ec);
  ASSERT_FALSE(ec) << "larder.zip: " << ec.message();
  node_.set_workdir(workdir_);
  remove_queue_resources();  // what an earlier run of this process id may have left
}

void StoreNodeTest::TearDown() {
  // A failed test's whole node log, for a look after the run.
  if (const char* folder = std::getenv("QUENZO_NODE_LOG_DIR"); folder && HasFailure()) {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    write_file_under(folder, std::string(info->test_suite_name()) + "." + info->name() + ".log", node_.log());
  }
  if (!larder_name_.empty()) {
    if (node_.running()) {
      // An orderly stop comes first, with up to 30 seconds to finish; kill_now then covers a node
      // that did not leave in time.
      client({"--stop"});
      node_.wait_exit(std::chrono::seconds(30));
    }
    node_.kill_now();
    // Components a killed node left behind: this test's larder and agents.
    for (const std::string& entry :
         {"WARDENCOMPNAME=" + larder_name_, "WARDENCOMPNAME=" + replica_name(), "RSPQueue=QZRSPQueue" + larder_name_}) {
      for (pid_t pid : processes_with(entry)) kill(pid, SIGKILL);
    }
    // SIGKILL returns before the process is gone, so the agents get up to 10 seconds to disappear
    // before their queues are removed beneath them.
    eventually([&] { return processes_with("RSPQueue=QZRSPQueue" + larder_name_).empty(); }, std::chrono::seconds(10));
    remove_queue_resources();
  }
  NodeTest::TearDown();
}

std::string StoreNodeTest::write_work(const std::string& relative, const std::string& text) const {
  return write_file_under(workdir_, relative, text);
}

void StoreNodeTest::add_deployment_bundle(const std::string& name) {
  std::string text = deployment_bundle(name);
  ASSERT_FALSE(text.empty()) << "no sample bundle " << name;
  // Only the component inside the text is renamed; the bundle keeps its name. Without the new
  // name, the environment searches and the queue clean-up would look for a component that does not
  // exist.
  if (name == "larder") text = renamed_bundle(text, larder_name_);
  add_bundle(name, text);
}

// Builds the loader text and, as a side effect, writes the DDL, script and procedure files it
// refers to under test/ in the workdir. Two bundles built over the same workdir share these files,
// so the later call replaces those of the same name. Most optional settings are left out when
// empty, so that a test can exercise a missing key.
std::string larder_bundle_config(const LarderBundle& b, const std::string& name, const std::string& workdir) {
  const auto write_work = [&](const std::string& relative, const std::string& text) {
    return write_file_under(workdir, relative, text);
  };
  std::vector<Key> process = {value("ExecutableModule", b.module.empty() ? program("larder") : b.module),
                              value("InitialState", b.initialstate), value("OnAbnormalTermination", b.onabnormal),
                              Key{"Arguments", b.arguments, true}};
  if (!b.environment.empty()) process.push_back(Key{"Enviroment", b.environment, true});

  std::vector<Key> component = {value("serviceName", b.service), value("maindbfile", b.maindbfile)};
  if (b.write_instances) {
    // The text form wins over the number, which lets a test write a value that is not a number.
    component.push_back(value("instances", b.instances_text.empty() ? std::to_string(b.instances) : b.instances_text));
  }
  if (!b.instancesmap.empty()) component.push_back(Key{"instancesmap", b.instancesmap, true});
  if (!b.replication.empty()) component.push_back(value("replication", b.replication));
  if (!b.locate_replica_timeout.empty()) component.push_back(value("locateReplicaTimeout", b.locate_replica_timeout));
  if (!b.tempddl.empty()) component.push_back(value("tempddl", write_work("test/temp.ddl", b.tempddl)));
  if (!b.procedures.empty()) {
    component.push_back(Key{"procedures", {write_work("test/procedures.xml", b.procedures)}, true});
  }
  if (!b.sequences.empty()) component.push_back(Key{"sequences", b.sequences, true});

  Group databases{"Databases", {}, {}};
  for (const StoreDatabase& db : b.databases) {
    // Each schema gets a schema_version table with one row at revision 1. It is appended after the
    // given DDL, so that DDL must end its last statement with a semicolon and must not create this
    // table itself.
    const std::string ddl = write_work("test/" + db.name + ".ddl",
                                       db.ddl +
                                           "\nCREATE TABLE schema_version(Revision, Author, LastModifiedAt);\n"
                                           "INSERT INTO schema_version VALUES('$Revision: 1 $', 'test', NULL);\n");
    Group group{db.name,
                {value("dbfile", b.data_folder + "/" + db.name + ".db"), value("ddlfile", ddl),
                 value("loadprio", std::to_string(db.loadprio))},
                {}};
    if (!db.init.empty()) group.keys.push_back(value("initscript", write_work("test/" + db.name + "_init.sql", db.init)));
    if (db.multi_instance) group.keys.push_back(value("multi_instance", "true"));
    if (db.replication) group.keys.push_back(value("replication", "true"));
    databases.groups.push_back(group);
  }
  return config_text({Group{"Identification", {value("ComponentName", name)}, {}},
                      Group{"Process", process, {}}, Group{"PersistenceComponent", component, {}}, databases,
                      Group{"DBPool",
                            {value("nothrds", std::to_string(b.nothrds)), value("minconn", std::to_string(b.minconn)),
                             value("maxconn", std::to_string(b.minconn))},
                            {}}});
}

std::string StoreNodeTest::larder_bundle_text(const LarderBundle& b) const {
  return larder_bundle_config(b, larder_name_, workdir_);
}

void StoreNodeTest::add_larder_bundle(const LarderBundle& bundle) { add_bundle("larder", larder_bundle_text(bundle)); }

// The replica runs in the same workdir as the larder but under its own component name, which
// TearDown also searches for.
void StoreNodeTest::add_replica_bundle(const LarderBundle& bundle) {
  add_bundle("replica", larder_bundle_config(bundle, replica_name(), workdir_));
}

// Asks every 200 ms until the service acknowledges, allowing 5 seconds for each answer. No value
// means the limit passed; an acknowledged answer gives its parameters, even if there are none.
std::optional<std::vector<std::string>> StoreNodeTest::wait_for_persistence(const std::string& service,
                                                                            std::chrono::milliseconds limit) const {
  std::optional<std::vector<std::string>> texts;
  eventually(
      [&] {
        const Answer answer = ask_service(service, TK_PERSIST_GETINSTNBR, "", FM_PARAM, 5'000'000);
        if (answer.token != TK_SYS_ACK) return false;
        texts = split_params(answer.data);
        return true;
      },
      limit, std::chrono::milliseconds(200));
  return texts;
}

void StoreNodeTest::start_store(const std::string& service, std::chrono::milliseconds limit) {
  start();
  // A node that failed to start would otherwise cost the whole limit in waiting. An empty service
  // name starts the node without waiting for persistence.
  if (HasFailure() || service.empty()) return;
  if (!wait_for_persistence(service, limit)) ADD_FAILURE() << "the service " << service << " did not become ready";
}

// Works in two steps: the node is asked where the service is, then the request goes straight to
// that address and port. An unsuccessful lookup, or one with fewer than two parameters, returns a
// default Answer. The lookup has its own 5 seconds on top of timeout_usec, so a 60-second request
// may take about 65.
Answer StoreNodeTest::ask_service(const std::string& service, int32_t token, const std::string& data, int32_t format,
                                  int64_t timeout_usec) const {
  const Answer found = node_.ask(TK_WARDEN_FIND_SERVICE, service, FM_STRING, 5'000'000);
  if (found.token != TK_SYS_ACK) return Answer{};
  const std::vector<std::string> where = split_params(found.data);
  if (where.size() < 2) return Answer{};
  return quenzo_test::ask(where[0], std::atoi(where[1].c_str()), token, data, format, timeout_usec);
}

// Reads the whole log again on each call, so lines from before the step under test are included,
// in log order.
std::vector<std::string> StoreNodeTest::log_lines(const std::string& text) const {
  std::vector<std::string> out;
  std::istringstream in(node_.log());
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

std::vector<pid_t> StoreNodeTest::agent_pids() const {
  return processes_with("RSPQueue=QZRSPQueue" + larder_name_);
}

// Returns 0 unless the larder is listed with status 1. Check for 0 before signalling, because kill
// with pid 0 reaches the caller's whole process group.
pid_t StoreNodeTest::larder_pid() const {
  const Listed entry = listed(client({"--list"}).output, larder_name_);
  return entry.found && entry.status == 1 ? entry.pid : 0;
}

// Counts entries, not names, as one name may have several. The result is also 0 when no pool can
// be created. Each apr_initialize is paired with an apr_terminate, which keeps APR's own count
// balanced for other users in the process.
size_t StoreNodeTest::queue_resources() const {
  apr_initialize();
  apr_pool_t* pool = nullptr;
  size_t count = 0;
  if (apr_pool_create(&pool, nullptr) == APR_SUCCESS) {
    for (const std::string& name : queue_names(larder_name_)) {
      conduit_ipc_entry** entries = conduit_ipc_info(pool, name.c_str());
      for (; entries && *entries; ++entries) ++count;
    }
    apr_pool_destroy(pool);
  }
  apr_terminate();
  return count;
}

// Call this only while no process of this larder is using the queues: SetUp does so before the
// node starts, TearDown after the processes have been killed.
void StoreNodeTest::remove_queue_resources() const {
  apr_initialize();
  apr_pool_t* pool = nullptr;
  if (apr_pool_create(&pool, nullptr) == APR_SUCCESS) {
    for (const std::string& name : queue_names(larder_name_)) {
      conduit_ipc_entry** entries = conduit_ipc_info(pool, name.c_str());
      for (; entries && *entries; ++entries) conduit_ipc_clean(pool, *entries, nullptr);
    }
    apr_pool_destroy(pool);
  }
  apr_terminate();
}

// The module is given by bare name, not as a full path from program() as for the larder, and the
// repo path is passed on as rootFolder.
std::string sower_bundle(const std::string& repo) {
  return config_text({
      Group{"Identification", {{"ComponentName", {"sower"}}}, {}},
      Group{"Process",
            {{"ExecutableModule", {"sower"}},
             {"InitialState", {"automatic"}},
             {"OnAbnormalTermination", {"ignore"}},
             Key{"Arguments", {}, true}},
            {}},
      Group{"SproutServer", {{"rootFolder", {repo}}}, {}},
  });
}

}  // namespace quenzo_test
