/*
 * Two real nodes for the update distribution's end-to-end tests.
 *
 * Node A runs `warden --service` with `sower` on a repository laid out for
 * node B ("storeB", platform kPlatform). Node B is a folder laid out as a
 * store machine: "work" holds the real `gatherer` (the test build, whose
 * clock setter only records), `potter` and `warden`, the versioned test
 * program "probe" and its library "probe.lib", ".sproutversion" and
 * "gatherer.cfg"; "data" holds B's node file, its bundles and the data file
 * "probe.dat"; "python/bin/python" names the platform; "log" receives every
 * log line of B and the probe's record. B's launcher is started by the
 * test, in the test's namespace or in another one (the second namespace of
 * a two-node test); everything it starts in turn is found by its working
 * folder and ended by its pid when the test ends.
 *
 * The probe, a component of B's bundles "probe", "retired" and "newcomp",
 * records each start in "log/probe.record": its component name, the
 * version of its script, the content of "probe.lib" and of "probe.dat",
 * "probe retired version 1 lib lib v1 data data v1". A version is whole
 * when all three match.
 */
#ifndef SPROUT_TESTS_UPDATE_NODES_H
#define SPROUT_TESTS_UPDATE_NODES_H

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "launcher_node.h"
#include "node_harness.h"
#include "support/child.h"
#include "support/config_text.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"

namespace update_test {

namespace fs = std::filesystem;
using quenzo_test::Group;
using quenzo_test::Key;

inline constexpr const char* kPlatform = launcher_test::kPlatform;
inline constexpr const char* kGroup = "225.9.9.1";
inline constexpr int kMcastPort = 7901;
inline constexpr int kPort = 14000;

inline std::string probe_script(int version) {
  return "#!/bin/sh\n# the probe, version " + std::to_string(version) +
         "\n"
         "echo \"$WARDENCOMPNAME version " +
         std::to_string(version) +
         " lib $(cat ./probe.lib) data $(cat \"$WARDENDATADIR/probe.dat\")\" >> ../log/probe.record\n"
         "exec " +
         quenzo_test::program("test_component") +
         " --name \"$WARDENCOMPNAME\" --service \"$WARDENCOMPNAME:Probe\" --exit-after 900\n";
}
inline std::string probe_lib(int version) { return "lib v" + std::to_string(version); }
inline std::string probe_data(int version) { return "data v" + std::to_string(version); }
// The record line of a whole version of a component.
inline std::string whole(const std::string& component, int version) {
  return component + " version " + std::to_string(version) + " lib " + probe_lib(version) + " data " +
         probe_data(version);
}

inline std::string probe_bundle(const std::string& name) {
  return quenzo_test::config_text({Group{"Identification", {{"ComponentName", {name}}}, {}},
                                   Group{"Process",
                                         {{"ExecutableModule", {"./probe"}},
                                          {"InitialState", {"automatic"}},
                                          {"OnAbnormalTermination", {"ignore"}},
                                          Key{"Arguments", {}, true}},
                                         {}}});
}

inline Group multicast_group() {
  return Group{"Multicast", {{"Group", {kGroup}}, {"Port", {std::to_string(kMcastPort)}}}, {}};
}

// The bundles of a version: "probe" always, "retired" in version 1 only,
// "newcomp" from version 2 on; B's node file.
inline std::map<std::string, std::string> bundles(int version, const std::string& address, int port) {
  std::map<std::string, std::string> files;
  files["bundles/loader.cfg"] = quenzo_test::node_config("storeB", address, port, {}, {multicast_group()});
  files["bundles/probe/loader.cfg"] = probe_bundle("probe");
  if (version == 1) files["bundles/retired/loader.cfg"] = probe_bundle("retired");
  if (version >= 2) files["bundles/newcomp/loader.cfg"] = probe_bundle("newcomp");
  return files;
}

class UpdateNodes {
 public:
  // A at `a_address` port 14000, B's hypervisor at `b_address` and
  // `b_port`.
  UpdateNodes(const std::string& a_address, const std::string& b_address, int b_port = kPort)
      : a_(a_address, kPort), b_address_(b_address), b_port_(b_port) {
    for (const char* folder : {"work", "data", "log", "outside"}) fs::create_directories(b(folder));
    b_root_.write("python/bin/python", std::string("#!/bin/sh\nprintf '") + kPlatform + "'\n");
    ::chmod(b("python/bin/python").c_str(), 0755);
    fs::copy_file(GATHERER_PROGRAM, b("work/gatherer"));
    fs::create_symlink(POTTER_PROGRAM, b("work/potter"));
    fs::create_symlink(quenzo_test::program("warden"), b("work/warden"));
    install(1);
    for (const auto& [name, text] : bundles(1, b_address_, b_port_)) b_root_.write("data/" + name, text);
    b_root_.write("work/gatherer.cfg", "<SproutClient>\n  <NodeId>storeB</NodeId>\n  <NoTimeSync>1</NoTimeSync>\n"
                                       "  <HypervisorService>" +
                                           b_tcp() +
                                           "</HypervisorService>\n"
                                           "  <Multicast ip=\"" +
                                           std::string(kGroup) + "\" port=\"" + std::to_string(kMcastPort) +
                                           "\"/>\n</SproutClient>\n");

    a_.configure("storeA", {}, {multicast_group()});
    a_.add_bundle("sower", quenzo_test::config_text({
                               Group{"Identification", {{"ComponentName", {"sower"}}}, {}},
                               Group{"Process",
                                     {{"ExecutableModule", {"sower"}},
                                      {"InitialState", {"automatic"}},
                                      {"OnAbnormalTermination", {"restart"}},
                                      Key{"Arguments", {}, true}},
                                     {}},
                               Group{"SproutServer", {{"rootFolder", {repo()}}}, {}},
                           }));
    publish(2);
  }
  ~UpdateNodes() {
    // B's processes first (its launchers, movers, hypervisor, probes).
    end_b();
  }
  UpdateNodes(const UpdateNodes&) = delete;
  UpdateNodes& operator=(const UpdateNodes&) = delete;

  quenzo_test::WardenNode& a() { return a_; }
  std::string repo() const { return a_.scratch().file("repo"); }
  std::string b(const std::string& relative) const { return b_root_.file(relative); }
  const quenzo_test::ScratchDir& b_root() const { return b_root_; }
  std::string b_read(const std::string& relative) const { return b_root_.read(relative); }
  std::string b_tcp() const { return b_address_ + ":" + std::to_string(b_port_); }

  // B's installed programs and data of a version (not its bundles).
  void install(int version) const {
    write_file(b("work/probe"), probe_script(version), 0755);
    write_file(b("work/probe.lib"), probe_lib(version), 0644);
    write_file(b("work/.sproutversion"), std::to_string(version), 0644);
    write_file(b("data/probe.dat"), probe_data(version), 0644);
  }

  // A's repository holds `version` for B (replacing what it held), with
  // `extra` bin files of the given size each. sower reads the version text
  // when it starts.
  void publish(int version, int extra_files = 0, size_t extra_size = 0) const {
    std::error_code ec;
    fs::remove_all(repo(), ec);
    const std::string bin = repo() + "/bin/" + kPlatform + "/";
    const std::string data = repo() + "/data/storeB/";
    fs::create_directories(bin);
    write_file(repo() + "/.sproutversion", std::to_string(version), 0644);
    write_file(bin + "probe", probe_script(version), 0755);
    write_file(bin + "probe.lib", probe_lib(version), 0644);
    write_file(data + "probe.dat", probe_data(version), 0644);
    for (const auto& [name, text] : bundles(version, b_address_, b_port_)) write_file(data + name, text, 0644);
    for (int i = 0; i < extra_files; ++i) {
      std::string bytes(extra_size, static_cast<char>('a' + version));
      bytes.replace(0, std::min<size_t>(16, extra_size), std::to_string(i) + "                ", 0,
                    std::min<size_t>(16, extra_size));
      write_file(bin + "blob" + std::to_string(i), bytes, 0644);
    }
  }

  // B's launcher started by the test with the arguments, inside the
  // namespace of `holder` (0: the test's); its log lines go to
  // "log/LOGNAME" (and its standard output beside it).
  std::unique_ptr<quenzo_test::Child> launch(const std::vector<std::string>& args = {}, pid_t holder = 0,
                                             const std::string& logname = "node.log") const {
    quenzo_test::ChildOptions o;
    o.workdir = b("work");
    o.netns = quenzo_test::netns_of(holder);
    const char* path = std::getenv("PATH");
    const char* libs = std::getenv("LD_LIBRARY_PATH");
    o.env["PATH"] = quenzo_test::programs_folder() + (path && *path ? std::string(":") + path : "");
    o.env["LD_LIBRARY_PATH"] =
        quenzo_test::libraries_folder() + (libs && *libs ? std::string(":") + libs : "");
    o.env["WARDENLOGFILE"] = b("log/" + logname);
    o.env["WARDENLOGLEVEL"] = std::nullopt;
    o.env["GATHERER_CLOCK_RECORD"] = b("log/clock.record");
    o.output = quenzo_test::ChildOptions::Output::file;
    o.output_file = b("log/" + logname + ".out");
    o.no_core_files = true;
    std::vector<std::string> command = {"./gatherer"};
    command.insert(command.end(), args.begin(), args.end());
    return std::make_unique<quenzo_test::Child>(command, o);
  }

  std::string b_log(const std::string& logname = "node.log") const { return b_read("log/" + logname); }
  // Waits (bounded) until B's log holds the text `n` times.
  bool b_logged(const std::string& text, size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(60),
                const std::string& logname = "node.log") const {
    return quenzo_test::eventually([&] { return launcher_test::LauncherNode::count(b_log(logname), text) >= n; },
                                   limit, std::chrono::milliseconds(5));
  }

  // sower's pid on A (0 while it is not running).
  pid_t sower_pid() const {
    const quenzo_test::Listed sower = quenzo_test::listed(a_.client({"--list"}).output, "sower");
    return sower.status == 1 ? sower.pid : 0;
  }
  // A's sower killed and started again by A's hypervisor (it reads the
  // repository's version text when it starts).
  bool restart_sower() {
    const pid_t old = sower_pid();
    if (old > 0) ::kill(old, SIGKILL);
    return quenzo_test::eventually(
               [&] {
                 const pid_t now = sower_pid();
                 return now > 0 && now != old;
               },
               std::chrono::seconds(30), std::chrono::milliseconds(100)) &&
           a_.wait_for_service("SproutServer");
  }

  // What of B's installed files differs from a version's, byte for byte
  // (the program, its library, the version text, the data file, the
  // bundles, and no loader file the version lacks): empty when B holds the
  // version whole.
  std::string installed_differs(int version) const {
    std::string differs;
    const auto check = [&](const std::string& relative, const std::string& expected) {
      if (!fs::exists(b(relative)) || b_read(relative) != expected) differs += relative + " ";
    };
    check("work/probe", probe_script(version));
    check("work/probe.lib", probe_lib(version));
    check("work/.sproutversion", std::to_string(version));
    check("data/probe.dat", probe_data(version));
    const std::map<std::string, std::string> expected = bundles(version, b_address_, b_port_);
    for (const auto& [name, text] : expected) check("data/" + name, text);
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(b("data/bundles"), ec)) {
      const std::string name = fs::relative(entry.path(), b("data")).string();
      if (entry.path().filename().string().starts_with("loader") && !expected.contains(name))
        differs += "data/" + name + " (not in the version) ";
    }
    return differs;
  }
  // The probe's record lines from line `since` on.
  std::vector<std::string> probe_runs_since(size_t since) const {
    std::vector<std::string> runs = probe_runs();
    return std::vector<std::string>(runs.begin() + static_cast<std::ptrdiff_t>(std::min(since, runs.size())),
                                    runs.end());
  }
  // Every start the probe recorded ran one version whole.
  std::string mixed_runs() const {
    std::string mixed;
    for (const std::string& run : probe_runs()) {
      bool whole_run = false;
      for (const char* component : {"probe", "retired", "newcomp"})
        for (int version = 1; version <= 3; ++version) whole_run = whole_run || run == whole(component, version);
      if (!whole_run) mixed += run + "\n";
    }
    return mixed;
  }
  // Waits (bounded) until B runs the version with exactly these
  // components: each recorded a whole start of it after record line
  // `since`, and B's hypervisor lists them, and only them, as running.
  testing::AssertionResult runs(int version, const std::vector<std::string>& components, size_t since,
                                std::chrono::milliseconds limit = std::chrono::seconds(120)) const {
    const bool started = quenzo_test::eventually(
        [&] {
          const std::vector<std::string> runs = probe_runs_since(since);
          for (const std::string& c : components)
            if (std::find(runs.begin(), runs.end(), whole(c, version)) == runs.end()) return false;
          return true;
        },
        limit, std::chrono::milliseconds(100));
    if (!started) return testing::AssertionFailure() << "version " << version << " did not start whole";
    std::vector<std::string> running;
    if (!quenzo_test::eventually([&] { return (running = b_running()) == components; }, std::chrono::seconds(30),
                                 std::chrono::milliseconds(200))) {
      std::string names;
      for (const std::string& n : running) names += n + " ";
      return testing::AssertionFailure() << "B runs: " << names;
    }
    return testing::AssertionSuccess();
  }
  std::vector<std::string> probe_runs() const {
    std::vector<std::string> runs;
    std::istringstream in(b_read("log/probe.record"));
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
  }
  // Waits (bounded) until the probe record holds the line.
  bool probe_ran(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(90)) const {
    return quenzo_test::eventually(
        [&] {
          for (const std::string& run : probe_runs())
            if (run == line) return true;
          return false;
        },
        limit, std::chrono::milliseconds(100));
  }
  // B's hypervisor through its command-line client (from the test's
  // namespace, over the veth pair when B is in the other one).
  quenzo_test::ChildResult b_client(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {quenzo_test::program("warden"), "--tcp", b_tcp()};
    all.insert(all.end(), args.begin(), args.end());
    return quenzo_test::run_child(all, std::chrono::seconds(30));
  }
  // The names of the components B's hypervisor lists as running.
  std::vector<std::string> b_running() const {
    std::vector<std::string> names;
    const std::string list = b_client({"--list"}).output;
    for (const char* name : {"probe", "retired", "newcomp"})
      if (quenzo_test::listed(list, name).status == 1) names.emplace_back(name);
    return names;
  }
  // Stops B's hypervisor (its launcher then ends with 0) and waits until
  // nothing of B runs.
  bool stop_b() const {
    b_client({"--stop"});
    return quenzo_test::eventually([&] { return launcher_test::processes_in(b_root_.path()).empty(); },
                                   std::chrono::seconds(30));
  }
  void end_b() const {
    for (pid_t pid : launcher_test::processes_in(b_root_.path())) ::kill(pid, SIGKILL);
  }

  static void write_file(const std::string& path, const std::string& text, mode_t mode) {
    fs::create_directories(fs::path(path).parent_path());
    quenzo_test::write_text(path, text);
    ::chmod(path.c_str(), mode);
  }

 private:
  quenzo_test::WardenNode a_;
  std::string b_address_;
  int b_port_;
  quenzo_test::ScratchDir b_root_{"nodeb"};
};

}  // namespace update_test

#endif
