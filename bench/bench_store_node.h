/*
 * A real store node for the benchmarks: `warden --service` as node
 * "store1" on 127.0.0.1:14000, its working folder holding the build's
 * larder.zip, and the bundles the benchmark adds (the sample deployment's
 * or its own). The persistence component gets a component name of this
 * process's own, so that its queue names never meet a test's. Starts a
 * node and multicasts: run the benchmark through tests/netns/run-in-netns.sh.
 * Header only (the store node fixture of the tests, without GoogleTest).
 */
#ifndef QUENZO_BENCH_STORE_NODE_H
#define QUENZO_BENCH_STORE_NODE_H

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "store_node.h"
#include "support/eventually.h"
#include "support/netns_guard.h"
#include "support/params.h"
#include "switchyard/tokens.h"

namespace quenzo_bench {

class StoreNode {
 public:
  // `larder_prefix` + this process's id names the persistence component.
  explicit StoreNode(const std::string& larder_prefix = "larderbench")
      : larder_name_(larder_prefix + std::to_string(getpid())) {
    workdir_ = node_.scratch().path() + "/node";
    std::filesystem::create_directories(workdir_);
    std::error_code ec;
    std::filesystem::copy_file(quenzo_test::larder_zip_path(), workdir_ + "/larder.zip", ec);
    node_.set_workdir(workdir_);
    node_.configure("store1");
  }
  ~StoreNode() {
    node_.command({"--stop"});
    node_.wait_exit(std::chrono::seconds(30));
    node_.kill_now();
  }
  StoreNode(const StoreNode&) = delete;
  StoreNode& operator=(const StoreNode&) = delete;

  // Empty when the benchmark may start a node here; otherwise why not.
  static std::string refusal() {
    std::string why;
    return quenzo_test::in_private_netns(&why) ? std::string() : "needs a private network namespace: " + why;
  }

  const std::string& workdir() const { return workdir_; }
  const std::string& larder_name() const { return larder_name_; }
  quenzo_test::WardenNode& node() { return node_; }
  const quenzo_test::WardenNode& node() const { return node_; }

  void add_bundle(const std::string& folder, const std::string& text) { node_.add_bundle(folder, text); }
  // A bundle of the sample deployment; larder's under this node's name,
  // offering its service under `persistence` (a process that already
  // holds a driver record of another "Persistence" keeps that location).
  void add_deployment_bundle(const std::string& name, const std::string& persistence = "Persistence") {
    std::string text = quenzo_test::deployment_bundle(name);
    if (name == "larder") {
      text = quenzo_test::renamed_bundle(text, larder_name_);
      const std::string service = R"(<key name="serviceName"><string>Persistence</string></key>)";
      if (const size_t at = text.find(service); at != std::string::npos && persistence != "Persistence")
        text.replace(at, service.size(), R"(<key name="serviceName"><string>)" + persistence + "</string></key>");
    }
    add_bundle(name, text);
  }

  // Starts the node and waits (bounded) until the persistence service
  // answers; false (with the node's output on stderr) when it does not.
  bool start(const std::string& persistence = "Persistence") {
    ready_ = node_.start() &&
             quenzo_test::eventually(
                 [&] { return ask_service(persistence, TK_PERSIST_GETINSTNBR, "", FM_PARAM, 5'000'000).token == TK_SYS_ACK; },
                 std::chrono::seconds(90), std::chrono::milliseconds(200));
    if (!ready_) std::fprintf(stderr, "---- node output (tail) ----\n%s\n", node_.output_tail(4000).c_str());
    return ready_;
  }
  bool ready() const { return ready_; }

  // One request to a service of the node, located through the hypervisor.
  quenzo_test::Answer ask_service(const std::string& service, int32_t token, const std::string& data, int32_t format,
                                  int64_t timeout_usec) const {
    const quenzo_test::Answer found = node_.ask(TK_WARDEN_FIND_SERVICE, service, FM_STRING, 5'000'000);
    const std::vector<std::string> where = quenzo_test::split_params(found.data);
    if (found.token != TK_SYS_ACK || where.size() < 2) return {};
    return quenzo_test::ask(where[0], std::atoi(where[1].c_str()), token, data, format, timeout_usec);
  }

 private:
  std::string larder_name_;
  std::string workdir_;
  quenzo_test::WardenNode node_;
  bool ready_ = false;
};

}  // namespace quenzo_bench

#endif
