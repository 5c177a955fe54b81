/*
 * The fixture of the host's process tests: the real `peripherals` program
 * run as a child against the fake hypervisor of the test support, in a scratch
 * folder of its own that holds the bundle file the test writes and the
 * test libraries (drvprobe, drvprobe_ml, itfrelay, and on request the
 * sample interface libraries, linked in under their library file names so
 * the host's lookup finds them). The probe and the
 * relay record their calls into one file, so a test sees the order of the
 * calls of both. The child's output is its log; it is killed by its pid
 * when it outlives its test.
 */
#ifndef PERIPHERALS_TEST_HOST_FIXTURE_H
#define PERIPHERALS_TEST_HOST_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kitbag/cxx/xml.h"
#include "support/bus_request.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/fake_hypervisor.h"
#include "support/fake_peer.h"
#include "support/scratch_dir.h"
#include "switchyard/message.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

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

using quenzo_test::MessagePtr;
using quenzo_test::ServicePtr;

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
  return quenzo_test::eventually(condition, limit, 20ms);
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
  using Environment = quenzo_test::Environment;

  void SetUp() override {
    ASSERT_NE(hypervisor.port(), 0);
    for (const auto& [file, target] : libraries()) fs::create_symlink(target, fs::path(dir) / file);
    component_port = quenzo_test::unused_port();
    endpoint.reset(MB_CreateService("127.0.0.1", component_port, nullptr, __FILE__, __LINE__));
    record = dir + "/record.txt";
    config = dir + "/loader.cfg";
  }

  // The libraries in the child's folder: file name and the built file.
  static std::vector<std::pair<std::string, std::string>> libraries() {
    return {{"libdrvprobe.so", DRVPROBE_LIBRARY},
            {"libdrvprobe_ml.so", DRVPROBE_ML_LIBRARY},
            {"libitfrelay.so", ITFRELAY_LIBRARY}};
  }

  // Links the sample interface libraries into the folder, where the host
  // finds them by type.
  void link_sample_interfaces() {
    for (const char* type : {"printer", "cashdrawer", "bumpbar", "buzzer", "linedisplay", "fiscalprinter", "msr"}) {
      const std::string file = std::string("lib") + type + ".so";
      fs::create_symlink(std::string(SAMPLE_INTERFACE_DIR) + "/" + file, fs::path(dir) / file);
    }
  }

  void write_bundle(const std::vector<Peripheral>& peripherals) { write_file(config, bundle(peripherals)); }
  static void write_file(const std::string& path, const std::string& text) { quenzo_test::write_text(path, text); }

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
    quenzo_test::ChildOptions options;
    options.env = env;
    options.workdir = dir;
    options.output = quenzo_test::ChildOptions::Output::file;
    options.output_file = dir + "/output.txt";
    options.truncate_output = true;
    child = std::make_unique<quenzo_test::Child>(std::vector<std::string>{PERIPHERALS_PROGRAM}, options);
    ASSERT_GT(child->pid(), 0);
  }

  MessagePtr ask(int32_t token, const std::string& data = {}, int32_t format = FM_PARAM,
                 int64_t timeout = 10'000'000, const char* service = nullptr) {
    ServicePtr target(MB_CreateService("127.0.0.1", component_port, service, __FILE__, __LINE__));
    int status = 0;
    return MessagePtr(MB_SendMessage(nullptr, target.get(), static_cast<int32_t>(data.size()), token, format,
                                     data.empty() ? nullptr : data.data(), timeout, &status, __FILE__, __LINE__));
  }

  // Sends `count` requests to the service at once, each on a thread of its own.
  std::vector<std::future<MessagePtr>> send_at_once(int count, const char* service, int64_t timeout = 30'000'000) {
    std::vector<std::future<MessagePtr>> replies;
    for (int i = 0; i < count; ++i) {
      replies.push_back(std::async(std::launch::async, [this, service, i, timeout] {
        return ask(TK_PRN_PRINT, "job" + std::to_string(i), FM_STRING, timeout, service);
      }));
    }
    return replies;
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
  int exit_code(std::chrono::milliseconds limit = 20s) { return child ? child->exit_code(limit) : -1; }
  bool running() { return child && child->running(); }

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
    for (const quenzo_test::Request& r : hypervisor.requests(TK_CMP_REGSERVICE)) {
      const std::vector<std::string> texts = r.texts();
      if (texts.size() >= 2) out.push_back(texts[1] + ":" + texts[0]);
    }
    return out;
  }

  std::string output() const { return quenzo_test::read_text(dir + "/output.txt"); }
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

  quenzo_test::FakeHypervisor hypervisor;
  quenzo_test::ScratchDir scratch{"periph-test"};
  std::string dir = scratch.path();
  std::string record;
  std::string config;
  int component_port = 0;
  ServicePtr endpoint;
  std::unique_ptr<quenzo_test::Child> child;
};

}  // namespace periph_test

#endif
