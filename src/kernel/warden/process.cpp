/*
 * The process table's entries: creation from a bundle (component port,
 * executable path, argument vector, environment list), the process
 * attributes and environment of each start, starting, stopping, waiting
 * with the kill at the deadline, freeing, and the local service lookup.
 *
 * The hypervisor's own environment is only read here, never changed: each
 * child gets an explicit environment array (the hypervisor's environment,
 * overlaid with the entry's own list, then WARDENACTIVE), so the variables
 * a bundle sets reach its own component only, and no setenv races the
 * other threads' getenv.
 * Every child that ends is reaped here or by the caller's wait; one killed
 * at the deadline is reaped at once.
 */
#include "process.h"

#include <apr_env.h>
#include <apr_network_io.h>
#include <apr_strings.h>
#include <apr_time.h>
#include <apr_portable.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <spawn.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "events.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/cxx/tracked.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_util.h"
#include "logpipe.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

extern "C" char** environ;

namespace {

constexpr int kPathMax = 4096;

void free_texts(char** texts) {
  if (!texts) return;
  for (char** it = texts; *it; ++it) sys_free(*it);
  sys_free(texts);
}

std::string_view name_of(std::string_view text) {
  const size_t eq = text.find('=');
  return eq == std::string_view::npos ? std::string_view{} : text.substr(0, eq);
}

// The bundle directory: the location cut after its last '/' or '\'.
std::string bundle_directory(const char* location) {
  if (!location) return {};
  std::string_view text(location);
  const size_t cut = text.find_last_of("/\\");
  return cut == std::string_view::npos ? std::string{} : std::string(text.substr(0, cut + 1));
}

// The value of a variable of the hypervisor's own environment, or NULL.
const char* own_env(const char* name) { return std::getenv(name); }

// Sets NAME=VALUE in the environment being built: replaces the text of a
// name already there in place, else appends it. Texts without '=' are
// skipped.
void env_set(std::vector<std::string_view>* env, std::string_view text) {
  if (text.find('=') == std::string_view::npos) return;
  const std::string_view name = name_of(text);
  for (std::string_view& slot : *env) {
    if (slot.find('=') != std::string_view::npos && name_of(slot) == name) {
      slot = text;
      return;
    }
  }
  env->push_back(text);
}

// The entries every environment list begins with (allocprocess).
constexpr int kStandardEntries = 13;

// The child's environment: the hypervisor's own, overlaid with the entry's
// list in its order, WARDENACTIVE standing right behind the standard
// entries and overriding a bundle's own value. Nothing of another entry's
// list is kept: a bundle's variables reach its own component only.
const char* const* build_child_env(WardenState* state, const ProcessEntry* entry, apr_pool_t* pool) {
  const std::string_view active = state->active ? "WARDENACTIVE=1" : "WARDENACTIVE=0";
  std::vector<std::string_view> env;
  for (char** it = environ; it && *it; ++it) env.emplace_back(*it);
  int index = 0;
  for (char** it = entry->env; it && *it; ++it, ++index) {
    if (index == kStandardEntries) env_set(&env, active);
    env_set(&env, *it);
  }
  env_set(&env, active);
  auto** out = static_cast<const char**>(apr_pcalloc(pool, sizeof(char*) * (env.size() + 1)));
  if (!out) return nullptr;
  for (size_t i = 0; i < env.size(); ++i) {
    out[i] = apr_pstrmemdup(pool, env[i].data(), env[i].size());
    if (!out[i]) return nullptr;
  }
  return out;
}

// Releases a half-built entry and reports the failed step.
ProcessEntry* alloc_failed(ProcessEntry* entry, int step, int* status) {
  sys_log_fatal("internal error allocating memory");
  releaseprocess(&entry);
  *status = step;
  return nullptr;
}

void note_exit(ProcessEntry* entry, int code, apr_exit_why_e why) {
  entry->exitcode = code;
  entry->exitwhy = static_cast<int32_t>(why);
}

}  // namespace

namespace {

// One output pipe of a child: the hypervisor's end an APR file of the
// entry's attribute pool that never blocks, the child's end a descriptor
// that blocks. Both are closed on exec; the child gets its end through
// the spawn's dup2, so no other child inherits it.
struct OutputPipe {
  apr_file_t* parent = nullptr;
  int child = -1;
};

apr_status_t make_output_pipe(apr_pool_t* pool, OutputPipe* pipe) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  apr_os_file_t parent = fds[0];
  const apr_status_t rv = apr_os_pipe_put_ex(&pipe->parent, &parent, 1, pool);
  if (rv != APR_SUCCESS) {
    ::close(fds[0]);
    ::close(fds[1]);
    return rv;
  }
  apr_file_pipe_timeout_set(pipe->parent, 0);  // non-blocking
  pipe->child = fds[1];
  return APR_SUCCESS;
}

// Starts the entry's program with posix_spawn (a fork of the whole
// hypervisor costs several times more): the attributes setprocattr
// describes, the environment array it built. The APR status of a failure
// (a program that is missing or cannot run included).
apr_status_t spawn_child(ProcessEntry* entry) {
  OutputPipe out;
  OutputPipe err;
  apr_status_t rv = make_output_pipe(entry->attrpool, &out);
  if (rv == APR_SUCCESS) rv = make_output_pipe(entry->attrpool, &err);
  if (rv == APR_SUCCESS) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.child, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.child, STDERR_FILENO);
    pid_t pid = 0;
    char* const* env = entry->childenv ? const_cast<char* const*>(entry->childenv) : environ;
    rv = ::posix_spawn(&pid, entry->exepath, &actions, nullptr, entry->argv, env);
    posix_spawn_file_actions_destroy(&actions);
    if (rv == 0) {
      entry->proc.pid = pid;
      entry->proc.in = nullptr;
      entry->proc.out = out.parent;
      entry->proc.err = err.parent;
    }
  }
  for (const int fd : {out.child, err.child}) {
    if (fd >= 0) ::close(fd);
  }
  return rv;
}

// The listening TCP ports of one address family, asked of the kernel's
// socket diagnostics: only its table of listening sockets is walked, where
// /proc/net/tcp walks every connection's too (milliseconds on a busy
// machine). False when the kernel cannot be asked.
bool diag_listening_ports(int netlink, uint8_t family, std::set<uint16_t>* ports) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = family;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask)) {
    return false;
  }
  alignas(nlmsghdr) char buffer[16384];
  // Bounded: a dump ends with NLMSG_DONE, and a read waits a second at most.
  for (int reads = 0; reads < 4096; ++reads) {
    const ssize_t got = ::recv(netlink, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    const size_t size = static_cast<size_t>(got);
    size_t at = 0;
    while (at + sizeof(nlmsghdr) <= size) {
      nlmsghdr header{};
      std::memcpy(&header, buffer + at, sizeof header);
      if (header.nlmsg_len < sizeof header || header.nlmsg_len > size - at) return false;
      if (header.nlmsg_type == NLMSG_DONE) return true;
      if (header.nlmsg_type == NLMSG_ERROR) return false;
      const size_t body = NLMSG_ALIGN(sizeof(nlmsghdr));
      if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && header.nlmsg_len >= body + sizeof(inet_diag_msg)) {
        inet_diag_msg message{};
        std::memcpy(&message, buffer + at + body, sizeof message);
        ports->insert(ntohs(message.id.idiag_sport));
      }
      at += NLMSG_ALIGN(header.nlmsg_len);
    }
  }
  return false;
}

// Reads a component's pipes until they are empty, so that what it wrote
// last is not lost with its pipes. Bounded: a child of the component that
// holds the pipes may go on writing.
void drain_to_end(WardenState* state, ProcessEntry* entry) {
  for (int reads = 0; reads < 4096; ++reads) {
    if (!drain_component_output(state, entry, state->output_handler)) return;
  }
}

// The TCP ports that have a listening socket in this network namespace.
std::set<uint16_t> listening_ports() {
  std::set<uint16_t> ports;
  if (const int netlink = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG); netlink >= 0) {
    const timeval limit{1, 0};
    ::setsockopt(netlink, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const bool asked = diag_listening_ports(netlink, AF_INET, &ports) && diag_listening_ports(netlink, AF_INET6, &ports);
    ::close(netlink);
    if (asked) return ports;
    ports.clear();
  }
  // The kernel's tables as text.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, st;
      if (!(fields >> slot >> local >> remote >> st) || st != "0A") continue;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      ports.insert(static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
  }
  return ports;
}

}  // namespace

bool warden_await_listening(const std::vector<uint16_t>& ports, int64_t limit_usec) {
  constexpr auto kPause = std::chrono::milliseconds(5);
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(limit_usec);
  for (;;) {
    bool all = true;
    try {
      const std::set<uint16_t> listening = listening_ports();
      for (const uint16_t port : ports) all = all && listening.count(port) != 0;
    } catch (const std::exception&) {
      all = false;  // unreadable tables: wait the whole time, as before
    }
    if (all) return true;
    if (std::chrono::steady_clock::now() + kPause > end) {
      std::this_thread::sleep_until(end);
      return false;
    }
    std::this_thread::sleep_for(kPause);
  }
}

int getfreeport(WardenState* state, const char* name, uint16_t* port) {
  kitbag::PoolPtr pool = kitbag::make_subpool(state->pool);
  if (!pool) return SE_APR_MEMPOOL;
  const char* bind = state->bindaddr ? state->bindaddr : state->address ? state->address : WARDEN_DEFAULT_ADDRESS;
  const uint32_t base = static_cast<uint32_t>(state->port) + 1000;
  const uint32_t last = static_cast<uint32_t>(state->port) + 10999;
  apr_sockaddr_t* where = nullptr;
  int rc = SE_MB_BADPORT;
  if (apr_sockaddr_info_get(&where, bind, APR_INET, 0, 0, pool.get()) != APR_SUCCESS) {
    sys_log_error("no component port for process %s: the address %s does not resolve", name, bind);
    return rc;
  }
  for (;;) {
    const uint32_t candidate = base + state->portcounter;
    if (candidate > 65535) {
      sys_log_error("no component port left for process %s: the next candidate %u lies beyond 65535", name,
                    candidate);
      break;
    }
    if (candidate > last) {
      sys_log_error("no component port left for process %s: every port from %u to %u is taken", name, base, last);
      break;
    }
    ++state->portcounter;
    kitbag::PoolPtr attempt = kitbag::make_subpool(pool.get());
    if (!attempt) continue;
    apr_socket_t* socket = nullptr;
    apr_status_t bound =
        apr_sockaddr_info_get(&where, bind, APR_INET, static_cast<apr_port_t>(candidate), 0, attempt.get());
    if (bound == APR_SUCCESS) bound = apr_socket_create(&socket, APR_INET, SOCK_STREAM, APR_PROTO_TCP, attempt.get());
    if (bound == APR_SUCCESS) {
      bound = apr_socket_bind(socket, where);
      apr_socket_close(socket);
    }
    attempt.reset();
    if (bound == APR_SUCCESS) {
      *port = static_cast<uint16_t>(candidate);
      rc = 0;
      break;
    }
  }
  return rc;
}

ProcessEntry* allocprocess(WardenState* state, const char* module, const char* const* args,
                           int32_t nargs, const char* name, const char* location, int32_t initialstate,
                           int32_t onabnormal, int32_t onloadfailure, const char* const* envs,
                           int32_t nenvs, int32_t instance, int* status) {
  int ignored = 0;
  if (!status) status = &ignored;
  if (!state || !module || !name) {
    *status = SE_BADPARAM;
    return nullptr;
  }
  auto* entry = static_cast<ProcessEntry*>(sys_calloc(sizeof(ProcessEntry)));
  if (!entry) return alloc_failed(nullptr, 1, status);

  WARDEN_LOCK(state);
  const int portrc = getfreeport(state, name, &entry->port);
  if (portrc == 0) entry->creation = state->created++;
  WARDEN_UNLOCK(state);
  if (portrc != 0) {
    releaseprocess(&entry);
    *status = portrc;
    return nullptr;
  }
  entry->onabnormal = onabnormal;
  entry->onloadfailure = onloadfailure;
  entry->initialstate = initialstate;
  entry->address = kitbag::tracked_strdup(state->address ? state->address : "");
  if (!entry->address) return alloc_failed(entry, 2, status);
  entry->location = kitbag::tracked_strdup(location ? location : "");
  entry->name = kitbag::tracked_strdup(name);
  if (!entry->location || !entry->name) return alloc_failed(entry, 3, status);

  char found[kPathMax];
  if (sys_findexe(module, found, sizeof(found)) == 1) {
    entry->exepath = kitbag::tracked_strdup(found);
  } else {
    sys_log_warn("coult not find path of executable '%s'. Hypervisor will attempt to start it with the original name",
                 module);
    entry->exepath = kitbag::tracked_strdup(module);
  }
  if (!entry->exepath) return alloc_failed(entry, 4, status);

  if (nargs < 0 || !args) nargs = 0;
  entry->argv = static_cast<char**>(sys_calloc(sizeof(char*) * static_cast<size_t>(nargs + 2)));
  if (!entry->argv) return alloc_failed(entry, 5, status);
  entry->argv[0] = kitbag::tracked_strdup(module);
  if (!entry->argv[0]) return alloc_failed(entry, 6, status);

  const std::string bundledir = bundle_directory(location);

  for (int32_t i = 0; i < nargs; ++i) {
    char expanded[kPathMax];
    const char* arg = args[i] ? args[i] : "";
    // An unset variable leaves its reference in place; only a call that
    // wrote nothing falls back to the configured text.
    const int expandrc = sys_parsefilepath(nullptr, arg, expanded, sizeof(expanded));
    if (expandrc == SE_BADPARAM || expandrc == -1) {
      std::snprintf(expanded, sizeof(expanded), "%s", arg);
    }
    entry->argv[i + 1] = kitbag::tracked_strdup(expanded);
    if (!entry->argv[i + 1]) return alloc_failed(entry, 8, status);
  }

  if (nenvs < 0 || !envs) nenvs = 0;
  entry->env = static_cast<char**>(sys_calloc(sizeof(char*) * static_cast<size_t>(13 + nenvs + 1)));
  if (!entry->env) return alloc_failed(entry, 9, status);
  const char* path = own_env("PATH");
  const char* ldpath = own_env("LD_LIBRARY_PATH");
  const char* instnumber = own_env("INSTNUMBER");
  const std::string standard[13] = {
      std::string("WARDENIP=") + (state->address ? state->address : ""),
      "WARDENPORT=" + std::to_string(state->port),
      "WARDENCOMPPORT=" + std::to_string(entry->port),
      std::string("CURNODEID=") + (state->curnodeid ? state->curnodeid : ""),
      std::string("LOADERCFG=") + (location ? location : ""),
      "WARDENPID=" + std::to_string(static_cast<long>(getpid())),
      std::string("FISCALMODE=") + (state->fiscal ? "1" : "0"),
      "BUNDLEDIR=" + bundledir,
      std::string("WARDENCOMPNAME=") + name,
      std::string("WARDENTYPE=") + (state->slave ? "slave" : "master"),
      "INSTNUMBER=" + (instance != 0 ? std::to_string(instance) : std::string(instnumber ? instnumber : "")),
      path ? std::string("PATH=") + path + ":" + bundledir : std::string("PATH="),
      std::string("LD_LIBRARY_PATH=") + (ldpath ? ldpath : ""),
  };
  int32_t slot = 0;
  for (const std::string& text : standard) {
    entry->env[slot] = kitbag::tracked_strdup(text);
    if (!entry->env[slot++]) return alloc_failed(entry, 9, status);
  }
  for (int32_t i = 0; i < nenvs; ++i) {
    entry->env[slot] = kitbag::tracked_strdup(envs[i] ? envs[i] : "");
    if (!entry->env[slot++]) return alloc_failed(entry, 9, status);
  }
  *status = 0;
  return entry;
}

int process_set_identity(WardenState* state, ProcessEntry* entry) {
  if (!entry || !entry->env) return 0;
  for (char** it = entry->env; *it; ++it) {
    std::string text;
    if (strncasecmp(*it, "CURNODEID", 9) == 0) {
      text = std::string("CURNODEID=") + (state->curnodeid ? state->curnodeid : "");
    } else if (strncasecmp(*it, "WARDENTYPE", 10) == 0) {
      text = std::string("WARDENTYPE=") + (state->slave ? "slave" : "master");
    } else {
      continue;
    }
    char* copy = kitbag::tracked_strdup(text);
    if (!copy) return SE_MEMORY;
    sys_free(*it);
    *it = copy;
  }
  return 0;
}

int setprocattr(WardenState* state, ProcessEntry* entry) {
  if (apr_pool_create(&entry->attrpool, state->pool) != APR_SUCCESS) {
    entry->attrpool = nullptr;
    sys_log_error("error creating process memory pool");
    return SE_APR_MEMPOOL;
  }
  if (apr_procattr_create(&entry->attr, entry->attrpool) != APR_SUCCESS) {
    unsetprocattr(entry);
    sys_log_error("error creating process attributes");
    return SE_APR_CREATEATTR;
  }
  // What the start does (spawn_child): the working folder "./" (the
  // hypervisor's own), standard input not redirected, standard output and
  // error each to a pipe whose child end blocks and whose hypervisor end
  // does not, the program started directly with the environment array
  // below, and a missing or not executable program failing the start here
  // instead of in the child. The record says the same.
  apr_procattr_dir_set(entry->attr, "./");
  apr_procattr_cmdtype_set(entry->attr, APR_PROGRAM);
  apr_procattr_error_check_set(entry->attr, 1);

  entry->childenv = build_child_env(state, entry, entry->attrpool);
  if (!entry->childenv) {
    unsetprocattr(entry);
    return SE_APR_MEMORY;
  }
  return 0;
}

void unsetprocattr(ProcessEntry* entry) {
  if (entry->attrpool) apr_pool_destroy(entry->attrpool);
  entry->attrpool = nullptr;
  entry->attr = nullptr;
  entry->childenv = nullptr;
  entry->proc.in = entry->proc.out = entry->proc.err = nullptr;
}

int startprocess(WardenState* state, ProcessEntry* entry) {
  // A restart drops the pipes of the process before: its last lines first.
  drain_to_end(state, entry);
  entry->proc.pid = 0;
  entry->status = PROCESS_NEW;
  unsetprocattr(entry);
  const int rc = setprocattr(state, entry);
  if (rc != 0) {
    sys_log_error("error %d setting process attributes", rc);
    return rc;
  }
  releaseServices(&entry->services);
  releaseDepends(&entry->depends);
  entry->started = entry->servicesknown = entry->dependsknown = entry->killed = entry->listenawaited = 0;

  const apr_status_t rv = spawn_child(entry);
  if (rv != APR_SUCCESS) {
    sys_log_error("error creating process %s (%s): %pm", entry->name, entry->exepath, &rv);
    entry->proc.pid = 0;
    entry->proc.out = entry->proc.err = nullptr;
    return SE_APR_PROCCREATE;
  }
  entry->status = PROCESS_RUNNING;
  ++entry->restartcount;
  sys_log_info("process %s pid (%d) port (%d) created", entry->name, static_cast<int>(entry->proc.pid),
               static_cast<int>(entry->port));
  return 0;
}

void stopprocess(WardenState* state, ProcessEntry* entry) {
  if (entry->status == PROCESS_RUNNING) {
    sys_log_info("sending stop signal to process:%s pid: %d", entry->name, static_cast<int>(entry->proc.pid));
    MB_Service* service = MB_CreateService(entry->address, entry->port, entry->name, __FILE__, __LINE__);
    if (service) {
      int status = 0;
      MB_SendOneWayMessage(nullptr, service, 0, TK_CMP_TERM_NOW, 0, nullptr, 1000000, &status, __FILE__, __LINE__);
      MB_ReleaseService(service);
    }
  } else {
    sys_log_info("skipping stop signal to process:%s pid: %d because it is not running", entry->name,
                 static_cast<int>(entry->proc.pid));
  }
  waitprocess(state, entry, apr_time_now() + state->stopwait);
}

void waitprocess(WardenState* state, ProcessEntry* entry, apr_time_t deadline) {
  const int pid = static_cast<int>(entry->proc.pid);
  bool closed = entry->status != PROCESS_RUNNING;
  while (!closed) {
    drain_component_output(state, entry, state->output_handler);
    int code = 0;
    apr_exit_why_e why = APR_PROC_EXIT;
    const apr_status_t rv = apr_proc_wait(&entry->proc, &code, &why, APR_NOWAIT);
    if (rv != APR_CHILD_NOTDONE) {
      if (rv == APR_CHILD_DONE) note_exit(entry, code, why);
      break;
    }
    apr_sleep(apr_time_from_msec(100));
    if (apr_time_now() < deadline) continue;
    sys_log_info("timeout reached stopping process:%s pid:%d - hypervisor will terminate it", entry->name, pid);
    apr_proc_kill(&entry->proc, SIGKILL);
    sys_log_info("process: %s pid:%d kill signal sent", entry->name, pid);
    // Reap it now: a killed child must not stay behind as a zombie.
    if (apr_proc_wait(&entry->proc, &code, &why, APR_WAIT) == APR_CHILD_DONE) note_exit(entry, code, why);
    break;
  }
  // What it wrote since the last read, its last lines above all (they are
  // written as it ends), is still in the pipes: read to their end.
  drain_to_end(state, entry);
  sys_log_info("process:%s pid: %d sucessfully closed", entry->name, pid);
  entry->status = PROCESS_ENDED;
  // Local listeners subscribed from the component's connection, whose
  // address need not be the one the hypervisor is configured with: by port.
  kitbag::AprLockGuard guard(state->sublock);
  removeListeners(state->subscriptions, nullptr, entry->port);
}

void releaseDepends(DependencyEntry** list) {
  while (list && *list) {
    DependencyEntry* dependency = *list;
    ll_cut(list, dependency);
    sys_free(dependency->type);
    sys_free(dependency->name);
    sys_free(dependency);
  }
}

void releaseprocess(ProcessEntry** entry) {
  if (!entry || !*entry) return;
  ProcessEntry* e = *entry;
  unsetprocattr(e);
  releaseServices(&e->services);
  releaseDepends(&e->depends);
  free_texts(e->argv);
  free_texts(e->env);
  sys_free(e->name);
  sys_free(e->exepath);
  sys_free(e->address);
  sys_free(e->location);
  sys_free(e);
  *entry = nullptr;
}

int32_t process_count(WardenState* state) { return ll_count(&state->processes); }
