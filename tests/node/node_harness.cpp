/*
 * The node harness: a real hypervisor process per test node, the second
 * network namespace of two-node tests, bundle files and the component
 * list. Every child is a quenzo_test::Child (prepared before the fork,
 * killed by its pid, always reaped).
 */
#include "node_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>

#include "support/netns_guard.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace quenzo_test {

// Runs a real `warden` process out of a scratch folder and lets tests drive it from outside.
// Configuration and bundle texts are built as groups of keys and written below the data folder; a
// spawn then launches the program on that folder, and start polls with a `--list` client until the
// node answers. After that, tests reach it by bus requests, client commands, its log and its exit
// status. A second namespace lives as long as a holder process, whose pid a spawn takes to place a
// node there. NodeTest ties one node to a gtest fixture.
std::string programs_folder() { return QUENZO_PROGRAMS_DIR; }

std::string libraries_folder() { return QUENZO_LIBRARIES_DIR; }

std::string program(const std::string& name) { return programs_folder() + "/" + name; }

// The keys in `identification` are appended to the Identification group, while the groups in
// `extra` follow Nodes as groups of their own. Nothing is merged, so an extra group named
// Threadpool would stand beside the default one rather than change it.
std::string node_config(const std::string& nodeid, const std::string& ip, int port,
                        const std::vector<Key>& identification, const std::vector<Group>& extra) {
  Group id{"Identification", {{"NodeId", {nodeid}}, {"IP", {ip}}, {"Port", {std::to_string(port)}}}, {}};
  id.keys.insert(id.keys.end(), identification.begin(), identification.end());
  std::vector<Group> groups = {
      id,
      Group{"Threadpool", {{"InitialThreadCount", {"2"}}, {"MaxThreadCount", {"8"}}, {"IdleThreadCount", {"2"}}}, {}},
      Group{"Nodes", {}, {}}};
  groups.insert(groups.end(), extra.begin(), extra.end());
  return config_text(groups);
}

// An empty `onabnormal` or `onloadfailure` leaves its key out altogether instead of writing an
// empty value. Arguments is written even when `args` is empty.
std::string bundle_text(const std::string& name, const std::string& module, const std::vector<std::string>& args,
                        const std::string& initialstate, const std::string& onabnormal,
                        const std::string& onloadfailure, const std::vector<Group>& extra) {
  std::vector<Key> keys = {{"ExecutableModule", {module}}, {"InitialState", {initialstate}}};
  if (!onabnormal.empty()) keys.push_back({"OnAbnormalTermination", {onabnormal}});
  keys.push_back(Key{"Arguments", args, true});
  if (!onloadfailure.empty()) keys.push_back({"OnLoadFailure", {onloadfailure}});
  std::vector<Group> groups = {Group{"Identification", {{"ComponentName", {name}}}, {}}, Group{"Process", keys, {}}};
  groups.insert(groups.end(), extra.begin(), extra.end());
  return config_text(groups);
}

// Each device becomes a subgroup of the Peripherals group. The bundle gets no arguments and no
// OnLoadFailure key.
std::string peripherals_bundle(const std::vector<Group>& devices, const std::string& onabnormal) {
  return bundle_text("peripherals", program("peripherals"), {}, "automatic", onabnormal, {},
                     {Group{"Peripherals", {}, devices}});
}

Group probe_device(const std::string& name, const std::string& type, const std::string& interface) {
  Group group{name, {{"Type", {type}}, {"Driver", {"drvprobe"}}}, {}};
  if (!interface.empty()) group.keys.push_back({"Interface", {interface}});
  return group;
}

// Deletes the bundles below `folder` whose executable cannot be run here and returns their folder
// names. With an empty `installed` the test is whether the program file exists; otherwise the
// module must be in that list, spelled exactly as in loader.cfg.
std::vector<std::string> remove_unbuilt_bundles(const std::string& folder, const std::vector<std::string>& installed) {
  namespace fs = std::filesystem;
  const std::regex module(R"re(<key name="ExecutableModule"><string>([^<]*)</string>)re");
  std::vector<std::string> removed;
  std::error_code ec;
  // The folders are collected first and deleted in a second loop, because it is unspecified
  // whether a directory iterator notices entries removed while it runs.
  std::vector<fs::path> bundles;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.is_directory() && fs::exists(entry.path() / "loader.cfg")) bundles.push_back(entry.path());
  for (const fs::path& bundle : bundles) {
    const std::string text = read_text((bundle / "loader.cfg").string());
    std::smatch m;
    // A bundle that names no executable module cannot be judged and is kept.
    if (!std::regex_search(text, m, module)) continue;
    const std::string name = m[1];
    // A bare name is looked up in the programs folder, so "peripherals" becomes programs_folder()
    // + "/peripherals"; a name with a slash is used as the path it is.
    const std::string path = name.find('/') == std::string::npos ? program(name) : name;
    const bool runs = installed.empty() ? fs::exists(path)
                                        : std::find(installed.begin(), installed.end(), name) != installed.end();
    if (runs) continue;
    fs::remove_all(bundle, ec);
    removed.push_back(bundle.filename().string());
  }
  return removed;
}

// Picks one component's numbers out of the `--list` text. The pattern relies on the attribute
// order: `name` first, `status` directly before `pid`, and `port` directly before `restartcount`;
// `[^>]*` skips other attributes without running into the next element. For `status="3" pid="412"
// port="14501" restartcount="2"` the result is 3, 412, 14501 and 2. Without a match the default
// Listed comes back.
Listed listed(const std::string& list, const std::string& name) {
  Listed out;
  const std::regex line("<component name=\"" + name +
                        "\" [^>]* status=\"([0-9]+)\" pid=\"([0-9]+)\"[^>]* port=\"([0-9]+)\" "
                        "restartcount=\"([0-9]+)\"");
  std::smatch m;
  if (!std::regex_search(list, m, line)) return out;
  out.found = true;
  out.status = std::stoi(m[1]);
  out.pid = static_cast<pid_t>(std::stoi(m[2]));
  out.port = std::stoi(m[3]);
  out.restartcount = std::stoi(m[4]);
  return out;
}

// Searches the raw command line of every numeric entry in /proc. The kernel separates arguments
// with NUL bytes, which are kept here, so a text with a space between two arguments does not
// match. The calling process is not left out if its own command line contains the text.
std::vector<pid_t> processes_naming(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::FILE* f = std::fopen((entry.path() / "cmdline").c_str(), "rb");
    // A process can end between the directory listing and this open; it is simply skipped.
    if (!f) continue;
    std::string cmdline;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) cmdline.append(buffer, n);
    std::fclose(f);
    if (cmdline.find(text) != std::string::npos) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// ---- WardenNode ----

WardenNode::WardenNode(std::string address, int port) : address_(std::move(address)), port_(port) {
  datadir_ = scratch_.path() + "/data";
  logfile_ = scratch_.path() + "/log/warden.log";
}

// The body runs before the members are destroyed, so the process is killed while its scratch
// folder still exists.
WardenNode::~WardenNode() { kill_now(); }

// Gives -1 before the first spawn and once the child has an exit status, since the system may hand
// an ended process's number to another one.
pid_t WardenNode::pid() const { return process_ && !process_->status() ? process_->pid() : -1; }

void WardenNode::configure(const std::string& nodeid, const std::vector<Key>& identification,
                           const std::vector<Group>& extra) {
  scratch_.write("data/bundles/loader.cfg", node_config(nodeid, address_, port_, identification, extra));
}

void WardenNode::add_bundle(const std::string& folder, const std::string& text) {
  scratch_.write("data/bundles/" + folder + "/loader.cfg", text);
}

// Any earlier process of this object is killed first, because both would use the same address,
// port and data folder.
void WardenNode::spawn(const NodeEnvironment& env, const std::vector<std::string>& extra, pid_t holder) {
  kill_now();
  std::vector<std::string> args = {program("warden"), "--service", "--data", datadir_};
  args.insert(args.end(), extra.begin(), extra.end());
  ChildOptions options;
  // The build's programs and libraries lead the searched folders; what the
  // test gives comes on top.
  const char* path = std::getenv("PATH");
  const char* libs = std::getenv("LD_LIBRARY_PATH");
  // The colon is added only when there is an old value: an empty element in PATH or
  // LD_LIBRARY_PATH stands for the current directory. With PATH=/usr/bin the result is the
  // programs folder, a colon and /usr/bin.
  options.env["PATH"] = programs_folder() + (path && *path ? std::string(":") + path : "");
  options.env["LD_LIBRARY_PATH"] = libraries_folder() + (libs && *libs ? std::string(":") + libs : "");
  options.env["WARDENLOGFILE"] = logfile_;
  // Applied after the defaults, so a PATH given by the test replaces the whole value built above
  // and must name the programs folder itself if it is still wanted.
  for (const auto& [name, value] : env) options.env[name] = value;
  options.workdir = workdir_;
  options.netns = netns_of(holder);
  options.output = ChildOptions::Output::file;
  options.output_file = scratch_.path() + "/stdout.txt";
  options.truncate_output = true;
  options.no_core_files = !core_files_;
  process_ = std::make_unique<Child>(args, options);
}

// A live process is not yet a ready node, so success means that a `--list` client got through and
// exited with 0. `running()` is checked first to avoid launching clients against a dead node, but
// a node that dies early still uses up the 20 seconds before false is returned.
bool WardenNode::start(const NodeEnvironment& env, const std::vector<std::string>& extra, pid_t holder) {
  spawn(env, extra, holder);
  if (pid() <= 0) return false;
  return eventually([&] { return running() && client({"--list"}).status == 0; }, std::chrono::seconds(20));
}

// Being located is not enough: the service must also accept a TCP connection. The node is asked
// again on every attempt, so a changed port is picked up.
bool WardenNode::wait_for_service(const std::string& name, std::chrono::milliseconds limit) const {
  return eventually(
      [&] {
        const Answer found = ask(TK_WARDEN_FIND_SERVICE, name, FM_STRING, 5'000'000);
        if (found.token != TK_SYS_ACK) return false;
        const std::vector<std::string> where = split_params(found.data);
        if (where.size() < 2) return false;
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(std::atoi(where[1].c_str())));
        if (inet_pton(AF_INET, where[0].c_str(), &at.sin_addr) != 1) return true;  // elsewhere: located
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        // The connection is only a probe and is closed without sending a byte, so the service sees
        // a client that connects and leaves.
        const bool taken = connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0;
        close(fd);
        return taken;
      },
      limit, std::chrono::milliseconds(100));
}

bool WardenNode::running() { return process_ && process_->running(); }

ChildResult WardenNode::client(const std::vector<std::string>& args) const {
  std::vector<std::string> all = {"--tcp", tcp()};
  all.insert(all.end(), args.begin(), args.end());
  return command(all);
}

ChildResult WardenNode::command(const std::vector<std::string>& args) const {
  std::vector<std::string> all = {program("warden")};
  all.insert(all.end(), args.begin(), args.end());
  return run_child(all, std::chrono::seconds(30));
}

Answer WardenNode::ask(int32_t token, const std::string& data, int32_t format, int64_t timeout_usec) const {
  return quenzo_test::ask(address_, port_, token, data, format, timeout_usec);
}

// Returns the raw wait status, not the exit code; -1 means no process or none ended within the
// limit.
int WardenNode::wait_status(std::chrono::milliseconds limit) {
  if (!process_) return -1;
  const std::optional<int> status = process_->wait(limit);
  return status ? *status : -1;
}

// Only a normal exit yields a code: on Linux a raw status of 51200 (200 * 256) gives 200, while a
// node ended by SIGKILL (raw 9) gives -1, the same as a timeout.
int WardenNode::wait_exit(std::chrono::milliseconds limit) {
  const int status = wait_status(limit);
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool WardenNode::log_has(const std::string& text, std::chrono::milliseconds limit) const {
  return eventually([&] { return log().find(text) != std::string::npos; }, limit);
}

std::string WardenNode::output_tail(size_t bytes) const {
  const std::string out = output();
  // The sizes are compared before subtracting because they are unsigned: 10000 bytes with a limit
  // of 8000 start at 2000, and a shorter output starts at 0.
  return out.substr(out.size() > bytes ? out.size() - bytes : 0);
}

void WardenNode::kill_now() {
  if (process_) process_->kill_now();
}

// ---- SecondNamespace ----

namespace {

constexpr const char* kLocal = "qzveth0";
constexpr const char* kFar = "qzveth1";

// Tries fixed paths instead of PATH; an empty result means that none of them is executable.
std::string ip_program() {
  for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

// A veth end reports "state UP" only once its peer is up as well, so an end that has merely been
// set up does not pass.
bool link_up(pid_t holder, const char* name) {
  const ChildResult r = run_child_in(holder, {ip_program(), "-o", "link", "show", name}, std::chrono::seconds(10));
  return r.status == 0 && r.output.find("state UP") != std::string::npos;
}

}  // namespace

// A forked holder enters a new network namespace and keeps it alive by existing. `ready` carries
// its verdict to the test, and `hold` keeps it waiting until the test closes the write end. Once
// the holder has been forked, every failure goes through fail(), which also ends it.
bool SecondNamespace::make(std::string* why) {
  int ready[2];
  int hold[2];
  if (pipe(ready) != 0) return fail(why, "pipe: " + std::string(std::strerror(errno)));
  if (pipe(hold) != 0) {
    close(ready[0]);
    close(ready[1]);
    return fail(why, "pipe: " + std::string(std::strerror(errno)));
  }
  holder_ = fork();
  if (holder_ == 0) {
    // Only system calls in the holder.
    close(ready[0]);
    // If the holder kept its own copy of this write end, its read below would not see end of file
    // when the test closes the other copy.
    close(hold[1]);
    const char verdict = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &verdict, 1);
    close(ready[1]);
    // Holds the namespace until the test closes its end (or dies); a
    // bounded life in any case.
    alarm(600);
    char ignored;
    (void)!read(hold[0], &ignored, 1);
    _exit(0);
  }
  // With this copy closed, the read below returns 0 instead of blocking if the holder dies before
  // writing its verdict.
  close(ready[1]);
  close(hold[0]);
  hold_ = hold[1];
  if (holder_ < 0) {
    close(ready[0]);
    return fail(why, "fork: " + std::string(std::strerror(errno)));
  }
  char verdict = 'n';
  const bool answered = read(ready[0], &verdict, 1) == 1;
  close(ready[0]);
  if (!answered || verdict != 'y') return fail(why, "unshare(CLONE_NEWNET) refused in the holder process");

  const std::string pid = std::to_string(holder_);
  const std::string ip = ip_program();
  if (ip.empty()) return fail(why, "ip (iproute2) not found");
  struct Step {
    bool far;
    std::vector<std::string> args;
  };
  // The order matters: the pair must exist before its ends can be configured, the far end is
  // created directly in the holder's namespace through its pid, and a route needs its device up.
  // The multicast routes send group traffic over the pair on both sides.
  const std::vector<Step> steps = {
      {false, {ip, "link", "add", kLocal, "type", "veth", "peer", "name", kFar, "netns", pid}},
      {false, {ip, "addr", "add", std::string(kLocalAddress) + "/24", "dev", kLocal}},
      {false, {ip, "link", "set", kLocal, "up"}},
      {false, {ip, "route", "replace", "224.0.0.0/4", "dev", kLocal}},
      {true, {ip, "link", "set", "lo", "up"}},
      {true, {ip, "addr", "add", std::string(kFarAddress) + "/24", "dev", kFar}},
      {true, {ip, "link", "set", kFar, "up"}},
      {true, {ip, "route", "replace", "224.0.0.0/4", "dev", kFar}},
  };
  for (const Step& step : steps) {
    const ChildResult r = run_child_in(step.far ? holder_ : 0, step.args, std::chrono::seconds(10));
    if (r.status != 0) {
      std::string text;
      for (const std::string& a : step.args) text += a + " ";
      return fail(why, text + "failed: " + r.output);
    }
  }
  // Both ends must be up before multicast is joined on them.
  const bool up = eventually([&] { return link_up(0, kLocal) && link_up(holder_, kFar); }, std::chrono::seconds(10));
  if (!up) return fail(why, "the veth pair did not come up");
  return true;
}

// Closing the pipe lets the holder leave by itself; after five seconds it is killed, and it is
// reaped either way. Both members are reset to -1, so a second call does nothing.
void SecondNamespace::release() {
  if (hold_ >= 0) {
    close(hold_);
    hold_ = -1;
  }
  if (holder_ > 0) {
    int wstatus = 0;
    const bool ended =
        eventually([&] { return waitpid(holder_, &wstatus, WNOHANG) == holder_; }, std::chrono::seconds(5));
    if (!ended) {
      kill(holder_, SIGKILL);
      waitpid(holder_, nullptr, 0);
    }
    holder_ = -1;
  }
}

// Returns false so that callers can report, clean up and leave in one statement; `why` may be
// null.
bool SecondNamespace::fail(std::string* why, const std::string& reason) {
  if (why) *why = reason;
  release();
  return false;
}

// ---- NodeTest ----

void NodeTest::SetUp() {
  QUENZO_REQUIRE_PRIVATE_NETNS();
  // A default only: a fixture may write the same loader.cfg again before start(), as
  // MulticastNode::configure does.
  node_.configure("store1");
}

void NodeTest::TearDown() {
  if (HasFailure()) std::printf("---- node output (tail) ----\n%s\n", node_.output_tail(8000).c_str());
}

// ADD_FAILURE is not fatal, so the test body continues after a failed start.
void NodeTest::start(const NodeEnvironment& env, const std::vector<std::string>& extra) {
  if (!node_.start(env, extra)) ADD_FAILURE() << "the node did not answer --list";
}

bool NodeTest::file_has(const std::string& file, const std::string& text, std::chrono::milliseconds limit) const {
  return eventually([&] { return scratch().read(file).find(text) != std::string::npos; }, limit);
}

// Both the client command and the node itself must end with 0; a node that exits with another
// code, such as 200 for a restart, or not in time fails the test.
void NodeTest::stop() {
  EXPECT_EQ(client({"--stop"}).status, 0);
  EXPECT_EQ(wait_exit(), 0);
}

// Opens up to `count` connections that never complete a request and returns how many succeeded;
// when that is fewer, `why` holds the reason. Odd ones send half a header and even ones nothing:
// with a count of 5, connections 1 and 3 send six bytes while 0, 2 and 4 stay silent.
int StuckConnections::open(const std::string& address, int port, int count, std::string* why) {
  // The first bytes of a frame header, far from a whole one.
  static const char half_header[] = {0x13, 0x12, 0x02, 0x13, 0x05, 0x00};
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) {
    if (why) *why = "not an IPv4 address: " + address;
    return 0;
  }
  int made = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (why) *why = std::string("socket: ") + std::strerror(errno);
      break;
    }
    // Stored before connecting, so close_all() also closes a socket whose connect or send failed.
    fds_.push_back(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      if (why) *why = "connection " + std::to_string(i) + ": " + std::strerror(errno);
      break;
    }
    // MSG_NOSIGNAL turns a connection already closed by the node into an error return; otherwise
    // SIGPIPE would end the test process.
    if (i % 2 == 1 && ::send(fd, half_header, sizeof half_header, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof half_header)) {
      if (why) *why = "half header " + std::to_string(i) + ": " + std::strerror(errno);
      break;
    }
    ++made;
  }
  return made;
}

void StuckConnections::close_all() {
  for (const int fd : fds_) ::close(fd);
  // Forgetting the numbers keeps a second call from closing descriptors that have since been
  // reused.
  fds_.clear();
}

}  // namespace quenzo_test
