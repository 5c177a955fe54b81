/* Test fixture of a component program that reaches the sample deployment's
 * databases through the persistence service: the deployment fixture's
 * databases (installed from larder.zip and created as larder creates them),
 * the test persistence service over them (every request recorded, faults
 * scriptable), the fake hypervisor that locates "Persistence", and the
 * program as a child process with a component's bus environment, its
 * output in <scratch>/output.txt. Needs DEPLOYMENT_DIR, LARDER_ZIP and
 * DBD_PLUGIN_DIR like the deployment fixture. */
#ifndef DEPLOYMENT_COMPONENT_PROCESS_H
#define DEPLOYMENT_COMPONENT_PROCESS_H

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "deployment_fixture.h"
#include "persistence/fake_persistence.h"
#include "support/bus_request.h"
#include "support/child.h"
#include "support/config_text.h"
#include "support/eventually.h"
#include "support/fake_hypervisor.h"
#include "support/fake_peer.h"
#include "support/scratch_dir.h"
#include "switchyard/tokens.h"

namespace deployment_test {

class ComponentProcessTest : public DeploymentTest {
 protected:
  void SetUp() override {
    DeploymentTest::SetUp();
    install_zip();
    ASSERT_EQ(start_larder(), 0);
    setup_ = persistence_test::sample_deployment_setup(dir_, defs_, procs_);
    persistence_ = std::make_unique<persistence_test::FakePersistence>(setup_);
    ASSERT_NE(persistence_->port(), 0);
    hypervisor_.locate("Persistence", "127.0.0.1", persistence_->port());
    port_ = quenzo_test::unused_port();
    config_ = dir_ + "/component.cfg";
  }

  void TearDown() override {
    if (child_ && child_->running()) child_->kill_now();
    child_.reset();
    persistence_.reset();
    DeploymentTest::TearDown();
  }

  // Writes the groups as the bundle file `config_` and starts `program` as
  // the component `name` of the fake hypervisor; `changes` adjust its
  // environment, then the `unset` variables are taken out.
  void launch_component(const std::string& program, const std::string& name,
                        const std::vector<quenzo_test::Group>& groups, const quenzo_test::Environment& changes = {},
                        const std::vector<std::string>& unset = {}) {
    quenzo_test::write_text(config_, quenzo_test::config_text(groups));
    spawn_component(program, name, changes, unset);
  }

  // Starts `program` as launch_component does, over the bundle file as it
  // stands (a restart).
  void spawn_component(const std::string& program, const std::string& name,
                       const quenzo_test::Environment& changes = {}, const std::vector<std::string>& unset = {}) {
    quenzo_test::ChildOptions options;
    options.env = {{"WARDENIP", "127.0.0.1"},
                   {"WARDENPORT", std::to_string(hypervisor_.port())},
                   {"WARDENCOMPPORT", std::to_string(port_)},
                   {"WARDENPID", std::to_string(getpid())},
                   {"WARDENCOMPNAME", name},
                   {"LOADERCFG", config_},
                   {"LD_LIBRARY_PATH", DBD_PLUGIN_DIR}};
    for (const auto& [variable, value] : changes) options.env[variable] = value;
    for (const std::string& variable : unset) options.env.erase(variable);
    options.workdir = dir_;
    options.output = quenzo_test::ChildOptions::Output::file;
    options.output_file = dir_ + "/output.txt";
    child_ = std::make_unique<quenzo_test::Child>(std::vector<std::string>{program}, options);
    ASSERT_GT(child_->pid(), 0);
  }

  quenzo_test::Answer ask(int32_t token, const std::string& data = {}, int32_t format = FM_PARAM,
                          int64_t timeout = 30'000'000) {
    return quenzo_test::ask("127.0.0.1", port_, token, data, format, timeout);
  }

  // The first step of the start handshake: the services answer, asked
  // until the program answers or ends (bounded).
  quenzo_test::Answer services() {
    quenzo_test::Answer answer;
    quenzo_test::eventually([&] {
      answer = ask(TK_CMP_GETSERVICES, {}, FM_PARAM, 2'000'000);
      return answer.arrived || !child_->running();
    });
    return answer;
  }

  // TK_CMP_TERM_NOW answered TK_SYS_ACK, then the exit status.
  int stop() {
    EXPECT_EQ(ask(TK_CMP_TERM_NOW, {}, FM_UNDEFINED).token, TK_SYS_ACK);
    return child_->exit_code(std::chrono::seconds(20));
  }

  std::string output() const { return quenzo_test::read_text(dir_ + "/output.txt"); }
  bool logged(const std::string& text) const { return output().find(text) != std::string::npos; }

  persistence_test::Setup setup_;
  quenzo_test::FakeHypervisor hypervisor_;
  std::unique_ptr<persistence_test::FakePersistence> persistence_;
  int port_ = 0;
  std::string config_;
  std::unique_ptr<quenzo_test::Child> child_;
};

}  // namespace deployment_test

#endif
