/*
 * The fixture of the host's process tests: the real `peripherals` program
 * run as a child against the fake hypervisor of tests/bus, in a scratch
 * folder of its own that holds the bundle file the test writes and the
 * test libraries (drvprobe, drvprobe_ml, itfrelay, linked in under their
 * library file names so the host's lookup finds them). The probe and the
 * relay record their calls into one file, so a test sees the order of the
 * calls of both. The child's output is its log; it is killed by its pid
 * when it outlives its test.
 */
#ifndef PERIPHERALS_TEST_HOST_FIXTURE_H
#define PERIPHERALS_TEST_HOST_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_hypervisor.h"
#include "fake_peer.h"
#include "kitbag/cxx/xml.h"
#include "switchyard/message.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

extern char** environ;

namespace periph_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One child group of `Peripherals`: its name and keys in file order.
struct Peripheral {
  std::string name;
  std::vector<std::pair<std::string, std::string>> keys;
};

// A probe peripheral served by the relay, with further keys after Type.
inline Peripheral probe(const std::string& name, std::vector<std::pair<std::string, std::string>> more = {},
                        const std::string& type = "printer") {
  Peripheral p{name, {{"Type", type}, {"Driver", "drvprobe"}, {"Interface", "itfrelay"}}};
  p.keys.insert(p.keys.end(), more.begin(), more.end());
  return p;
}

// A bundle file whose `Peripherals` group holds the peripherals.
inline std::string bundle(const std::vector<Peripheral>& peripherals) {
  std::ostringstream out;
  out << "<?xml version=\"1.0\"?>\n<config version=\"1.0\">\n"
      << "<group name=\"Identification\"><key name=\"ComponentName\"><string>peripherals</string></key></group>\n"
      << "<group name=\"Peripherals\">\n";
  for (const Peripheral& p : peripherals) {
    out << "  <group name=\"" << kitbag::xml_escaped(p.name) << "\">";
    for (const auto& [key, value] : p.keys) {
      out << "<key name=\"" << kitbag::xml_escaped(key) << "\"><string>" << kitbag::xml_escaped(value) << "</string></key>";
    }
    out << "</group>\n";
  }
  out << "</group>\n</config>\n";
  return out.str();
}

struct MessageRelease {
  void operator()(MB_Message* m) const { MB_ReleaseMessage(m); }
};
using MessagePtr = std::unique_ptr<MB_Message, MessageRelease>;
struct ServiceRelease {
  void operator()(MB_Service* s) const { MB_ReleaseService(s); }
};
using ServicePtr = std::unique_ptr<MB_Service, ServiceRelease>;

inline std::string text_of(const MB_Message& m) {
  return m.data && m.size > 0 ? std::string(m.data, static_cast<size_t>(m.size)) : std::string();
}

// The lines of a file (the last one even without its line end).
inline std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Polls the condition every 20 ms until it holds or the limit passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// The value of `name=` in a recorded call.
inline std::string field(const std::string& line, const std::string& name) {
  const size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return {};
  const size_t start = at + name.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

class HostTest : public ::testing::Test {
 protected:
  using Environment = std::map<std::string, std::optional<std::string>>;

  void SetUp() override {
    ASSERT_NE(hypervisor.port(), 0);
    std::string pattern = (fs::temp_directory_path() / "periph-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    for (const auto& [file, target] : libraries()) fs::create_symlink(target, fs::path(dir) / file);
    component_port = switchyard_test::unused_port();
    endpoint.reset(MB_CreateService("127.0.0.1", component_port, nullptr, __FILE__, __LINE__));
    record = dir + "/record.txt";
    config = dir + "/loader.cfg";
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // The libraries in the child's folder: file name and the built file.
  static std::vector<std::pair<std::string, std::string>> libraries() {
    return {{"libdrvprobe.so", DRVPROBE_LIBRARY},
            {"libdrvprobe_ml.so", DRVPROBE_ML_LIBRARY},
            {"libitfrelay.so", ITFRELAY_LIBRARY}};
  }

  void write_bundle(const std::vector<Peripheral>& peripherals) { write_file(config, bundle(peripherals)); }
  static void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }

  // Starts the program in its folder; `changes` adds to (or, with nullopt,
  // removes from) the environment of the test.
  void launch(const Environment& changes = {}) {
    Environment env = {{"WARDENIP", "127.0.0.1"},
                       {"WARDENPORT", std::to_string(hypervisor.port())},
                       {"WARDENCOMPPORT", std::to_string(component_port)},
                       {"WARDENPID", std::to_string(getpid())},
                       {"WARDENCOMPNAME", "peripherals"},
                       {"LOADERCFG", config},
                       {"DRVPROBE_RECORD", record},
                       {"ITFRELAY_RECORD", record}};
    for (const auto& [name, value] : changes) env[name] = value;
    std::vector<std::string> texts;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (!env.contains(entry.substr(0, entry.find('=')))) texts.push_back(entry);
    }
    for (const auto& [name, value] : env) {
      if (value) texts.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    for (std::string& t : texts) envp.push_back(t.data());
    envp.push_back(nullptr);
    std::string program = PERIPHERALS_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir + "/output.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);
  }

  MessagePtr ask(int32_t token, const std::string& data = {}, int32_t format = FM_PARAM,
                 int64_t timeout = 10'000'000, const char* service = nullptr) {
    ServicePtr target(MB_CreateService("127.0.0.1", component_port, service, __FILE__, __LINE__));
    int status = 0;
    return MessagePtr(MB_SendMessage(nullptr, target.get(), static_cast<int32_t>(data.size()), token, format,
                                     data.empty() ? nullptr : data.data(), timeout, &status, __FILE__, __LINE__));
  }

  // TK_CMP_GETSERVICES, repeated (bounded) until the child listens.
  MessagePtr ask_when_listening(int32_t token) {
    MessagePtr reply;
    eventually([&] {
      reply = ask(token, {}, FM_PARAM, 2'000'000);
      return reply != nullptr || !running();
    });
    return reply;
  }

  // The start handshake as the hypervisor drives it.
  void handshake() {
    MessagePtr services = ask_when_listening(TK_CMP_GETSERVICES);
    ASSERT_NE(services, nullptr) << output();
    EXPECT_EQ(services->token, TK_SYS_NAK) << "the host offers no service before it has loaded";
    MessagePtr depends = ask(TK_CMP_GETDEPENDS);
    ASSERT_NE(depends, nullptr);
    EXPECT_EQ(depends->token, TK_SYS_NAK);
    MessagePtr started = ask(TK_CMP_START, std::string("FRESH_STARTUP\0", 14));
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(started->token, TK_SYS_ACK);
  }

  // Launches and runs the handshake.
  void start(const Environment& changes = {}) {
    launch(changes);
    handshake();
  }

  // The exit status once the child has exited within the limit; -1 when
  // it has not (or was ended by a signal).
  int exit_code(std::chrono::milliseconds limit = 20s) {
    if (pid <= 0) return exited;
    int wstatus = 0;
    const bool ended = eventually([&] { return waitpid(pid, &wstatus, WNOHANG) == pid; }, limit);
    if (!ended) return -1;
    pid = -1;
    exited = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return exited;
  }
  bool running() {
    if (pid <= 0) return false;
    int wstatus = 0;
    if (waitpid(pid, &wstatus, WNOHANG) != pid) return true;
    pid = -1;
    exited = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return false;
  }

  // TK_CMP_TERM_NOW answered TK_SYS_ACK, then the exit status.
  int stop() {
    MessagePtr reply = ask(TK_CMP_TERM_NOW, {}, FM_UNDEFINED);
    EXPECT_NE(reply, nullptr);
    if (reply) {
      EXPECT_EQ(reply->token, TK_SYS_ACK);
    }
    return exit_code();
  }

  // The registrations the fake hypervisor took: "name:type" in order.
  std::vector<std::string> registrations() const {
    std::vector<std::string> out;
    for (const bus_test::Request& r : hypervisor.requests(TK_CMP_REGSERVICE)) {
      const std::vector<std::string> texts = r.texts();
      if (texts.size() >= 2) out.push_back(texts[1] + ":" + texts[0]);
    }
    return out;
  }

  std::string output() const {
    std::ifstream in(dir + "/output.txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Whether a log line of the level ("ERROR", "WARN ", ...) holds the text.
  bool logged(const std::string& level, const std::string& text) const {
    for (const std::string& line : lines_of(dir + "/output.txt")) {
      if (line.rfind("<" + level + ">", 0) == 0 && line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> calls() const { return lines_of(record); }
  // The recorded calls that begin with the text, without their thread and time.
  std::vector<std::string> calls(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : calls()) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(0, line.find(" tid=")));
    }
    return out;
  }
  std::string library_path(const std::string& file) const { return dir + "/" + file; }

  bus_test::FakeHypervisor hypervisor;
  std::string dir;
  std::string record;
  std::string config;
  int component_port = 0;
  ServicePtr endpoint;
  pid_t pid = -1;
  int exited = -1;
};

}  // namespace periph_test

#endif
