/*
 * The sample node's POS line on a store node (sale_fixture.h): the sample
 * deployment's persistence component, store configuration (store id 1),
 * sale control of POS 1, 2 and 9 and POS controller `tillmind` (POS 1, 2
 * and 9; POS 1's drawer "Drawer"), the sample node's kitchen display
 * controller `galley` and its stand-ins for what lies outside the system
 * (the translation service, the state and action listeners, the front end
 * "HttpInterface" recording every "POS%d" and "KDS%d" change with its
 * monotonic time into httpinterface.txt of the working folder, the
 * production system turning each order in progress into a production
 * order of GRILL), and a peripherals host whose drawer "Drawer" is the
 * probe driver. Shared by the acceptance and recovery tests of the demo
 * node and the monitor's test on it.
 */
#ifndef QUENZO_TEST_DEMO_NODE_H
#define QUENZO_TEST_DEMO_NODE_H

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "sale_fixture.h"

namespace sale_test {

class DemoNode : public SaleNode {
 protected:
  // The bundles of the demo node; `tillmind_policy` is the POS
  // controller's Process.OnAbnormalTermination ("restart" as in the
  // sample; "ignore" where a test must see it stay down).
  void add_demo_bundles(const std::string& tillmind_policy = "restart") {
    add_deployment_bundle("larder");
    for (const char* b : {"outletboard", "tabulon1", "tabulon2", "tabulon9"}) add_deployment_bundle(b);
    std::string tillmind = quenzo_test::deployment_bundle("tillmind");
    const std::string policy = "<key name=\"OnAbnormalTermination\"><string>restart</string></key>";
    ASSERT_NE(tillmind.find(policy), std::string::npos);
    tillmind.replace(tillmind.find(policy), policy.size(),
                     "<key name=\"OnAbnormalTermination\"><string>" + tillmind_policy + "</string></key>");
    add_bundle("tillmind", tillmind);
    for (const char* b : {"galley", "i18n", "posstates", "posactions", "httpinterface", "production"})
      add_bundle(b, quenzo_test::sample_bundle(b));
    // The host finds the probe driver and the drawer's interface library
    // in its working folder.
    namespace fs = std::filesystem;
    for (const char* library : {"libdrvprobe.so", "libcashdrawer.so"})
      fs::create_symlink(fs::path(quenzo_test::libraries_folder()) / library, fs::path(workdir()) / library);
    add_bundle("peripherals", quenzo_test::peripherals_bundle({quenzo_test::probe_device("Drawer", "cashdrawer")}));
  }

  // Starts the node with the environment given and waits (bounded) until
  // the persistence service, the order services of POS 1, 2 and 9, the
  // kitchen display controller, the stand-ins and the POS services serve.
  void start_demo(const quenzo_test::NodeEnvironment& env = {}) {
    env_ = env;
    env_.emplace_back("DRVPROBE_RECORD", scratch().file("probe.txt"));
    start(env_);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(wait_for_persistence()) << node_.output_tail();
    for (const char* service : {"KdsController", "HttpInterface", "ProductionSystem", "Drawer", "POS1", "POS2", "POS9"})
      ASSERT_TRUE(node_.wait_for_service(service, std::chrono::seconds(120))) << service << "\n"
                                                                              << node_.output_tail();
    for (const std::string pos : {"1", "2", "9"})
      ASSERT_TRUE(wait_for_orders("ORDERMGR" + pos, pos)) << node_.output_tail();
    ASSERT_TRUE(log_has("POS Controller started with success", std::chrono::seconds(120))) << node_.output_tail();
  }

  // A request without data to a device of the peripherals host, which
  // serves all its devices at one address and tells them apart by the
  // service the request names.
  quenzo_test::Answer ask_device(const std::string& device, int32_t token) const {
    const quenzo_test::Answer found = ask(TK_WARDEN_FIND_SERVICE, device, FM_STRING, 5'000'000);
    const std::vector<std::string> at = quenzo_test::split_params(found.data);
    if (found.token != TK_SYS_ACK || at.size() < 2) return {};
    return quenzo_test::ask(at[0], std::atoi(at[1].c_str()), token, {}, FM_STRING, 10'000'000, device.c_str());
  }

  // The front end's record of the changes it took.
  std::string frontend_record() const { return workdir() + "/httpinterface.txt"; }

  // The changes of a subject ("POS1", "KDS2") the front end recorded, in
  // order: their type and the event's data.
  struct Change {
    std::string type;
    std::string data;
  };
  std::vector<Change> changes(const std::string& subject) const {
    // A record line: the event's data, subject, type and delivery
    // fields, NUL-separated.
    static const std::regex event(R"(^\d+ TK_EVT_EVENT \d+ (.*)\\0((?:POS|KDS)\d+)\\0([^\\]*)\\0)");
    std::vector<Change> out;
    for (const std::string& line : quenzo_test::file_lines(frontend_record())) {
      std::smatch m;
      if (std::regex_search(line, m, event) && m[2] == subject) out.push_back({m[3], m[1]});
    }
    return out;
  }

 private:
  quenzo_test::NodeEnvironment env_;
};

}  // namespace sale_test

#endif
